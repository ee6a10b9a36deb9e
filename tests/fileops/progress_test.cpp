/*
 * Checks the text of the progress display and when it is written. The formatting functions are
 * compared with literal strings; the line itself is driven with made-up times, so no test sleeps,
 * and its captured console output is compared byte for byte.
 */
#include "fileops/progress.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using fileops::ProgressLine;
using namespace std::chrono_literals;

TEST(HumanBytes, UsesBinaryUnitsWithOneDecimalBelowAHundred) {
  EXPECT_EQ(fileops::HumanBytes(0), "0 B");
  EXPECT_EQ(fileops::HumanBytes(1023), "1023 B");
  EXPECT_EQ(fileops::HumanBytes(1536), "1.5 KB");
  // From 100 units up the decimal is dropped, while 4.3 below keeps it.
  EXPECT_EQ(fileops::HumanBytes(210.0 * 1024 * 1024), "210 MB");
  EXPECT_EQ(fileops::HumanBytes(4.3 * 1024 * 1024 * 1024), "4.3 GB");
}

TEST(ProgressText, ShowsNamePercentSizesAndRateWithinSeventyNineColumns) {
  const std::uint64_t gib = 1ull << 30;
  // 1 GiB in 2.0 seconds is 512 MB/s, and 1 of 4 GiB is 25%.
  EXPECT_EQ(fileops::ProgressText("48KRN2024.sid", gib, 4 * gib, 2.0),
            "  48KRN2024.sid   25%  1.0 GB of 4.0 GB  512 MB/s");
  // A total of zero counts as complete, and zero elapsed time gives a zero rate, so neither
  // division is made with a zero divisor.
  EXPECT_EQ(fileops::ProgressText("empty", 0, 0, 0), "  empty  100%  0 B of 0 B  0 B/s");

  // A long name keeps its end; a multi-byte name is cut between characters.
  const std::string long_text = fileops::ProgressText(std::string(200, 'a') + "END.sid", 1, 2, 1);
  EXPECT_EQ(long_text.size(), 79u);
  EXPECT_EQ(long_text.substr(0, 5), "  ...");
  EXPECT_NE(long_text.find("END.sid   50%"), std::string::npos) << long_text;
  std::string accented;
  for (int i = 0; i < 100; ++i) accented += "\xc3\xa9";  // é
  const std::string cut = fileops::ProgressText(accented, 1, 2, 1);
  EXPECT_EQ(cut.substr(0, 5), "  ...");
  // Each é is the bytes c3 a9, so a9 straight after the dots would mean half a character was kept.
  EXPECT_EQ(static_cast<unsigned char>(cut[5]), 0xc3) << "cut inside a character";
}

TEST(ProgressTitle, NamesTheFileAndItsPercent) {
  EXPECT_EQ(fileops::ProgressTitle("48KRN2024.sid", 45, 100), "mapdata-update: 48KRN2024.sid 45%");
  EXPECT_EQ(fileops::ProgressTitle("empty.txt", 0, 0), "mapdata-update: empty.txt 100%");
}

TEST(ProgressLine, ShowsAfterASecondRefreshesSparinglyAndErasesItself) {
  ProgressLine line(true);
  testing::internal::CaptureStdout();
  line.Start("big.sid", 1000);
  // Start is given no time, so the ticks are offset from a clock reading taken right after it.
  const auto start = ProgressLine::Clock::now();
  line.Tick(100, start + 500ms);   // too early
  line.Tick(200, start + 1100ms);  // first showing
  line.Tick(300, start + 1200ms);  // too soon after it
  // 300 ms after the showing at 1100 ms is enough for a refresh; the 100 ms of the tick before was
  // not.
  line.Tick(400, start + 1400ms);
  line.Erase();
  line.Erase();  // nothing left to erase
  const std::string out = testing::internal::GetCapturedStdout();

  const std::string first = fileops::ProgressText("big.sid", 200, 1000, 1.1);
  const std::string second = fileops::ProgressText("big.sid", 400, 1000, 1.4);
  // Equal lengths let the second text cover the first completely, and one run of spaces erase
  // either.
  ASSERT_EQ(first.size(), second.size());
  EXPECT_EQ(out, "\r" + first + "\r" + second + "\r" + std::string(first.size(), ' ') + "\r");
}

TEST(ProgressLine, DisabledLineNeverWrites) {
  ProgressLine line(false);
  testing::internal::CaptureStdout();
  line.Start("big.sid", 1000);
  // Ten seconds is far past the first showing's delay, so only the disabled state can keep this
  // tick silent.
  line.Tick(500, ProgressLine::Clock::now() + 10s);
  line.Advance(600);
  line.Erase();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

}  // namespace
