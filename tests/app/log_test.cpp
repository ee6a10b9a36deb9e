#include "app/log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include "support/scratch.h"

namespace {

TEST(ListForm, PutsExactlyOneSpaceBetweenOperands) {
  EXPECT_EQ(app::ListForm({"PC NAME:", "WS-0142"}), "PC NAME: WS-0142\n");
  // An operand that already ends in a space still gets its separator.
  EXPECT_EQ(app::ListForm({"Error: ", "open x: denied"}), "Error:  open x: denied\n");
  EXPECT_EQ(app::ListForm({""}), "\n");
  EXPECT_EQ(app::ListForm({"     -Completed:", "a.sid"}), "     -Completed: a.sid\n");
}

TEST(FormatForm, ReplacesThePlaceholderWithThePlainText) {
  EXPECT_EQ(app::FormatForm("Successfully deleted file: %v ", "48CADB.mxd"),
            "Successfully deleted file: 48CADB.mxd ");
  EXPECT_EQ(app::FormatForm("%s: illegal file path", "C:\\x"), "C:\\x: illegal file path");
  EXPECT_EQ(app::FormatForm("100%", "x"), "100%");
}

TEST(LogLine, HeaderIsZeroPaddedAndLineFeedAddedOnlyWhenMissing) {
  const sys::LocalTime t{2024, 8, 8, 9, 5, 7};
  EXPECT_EQ(app::LogLine(t, "PC NAME: WS-0142"), "2024/08/08 09:05:07 PC NAME: WS-0142\n");
  EXPECT_EQ(app::LogLine(t, "PC NAME: WS-0142\n"), "2024/08/08 09:05:07 PC NAME: WS-0142\n");
  EXPECT_EQ(app::LogLine({2025, 12, 31, 23, 59, 59}, "a\n\n"), "2025/12/31 23:59:59 a\n\n");
}

TEST(LogChannel, WritesWholeLinesWithHeaderToItsDestination) {
  testing_support::ScratchDir scratch;
  sys::Handle file;
  ASSERT_TRUE(
      sys::Open("channel.txt", sys::kWrite | sys::kCreate | sys::kAppend, 0666, &file).ok());
  app::SetLogDestination(file);
  app::Log({"Error: ", "x"});
  app::Logf("Successfully deleted file: %v ", "a.mxd");
  app::SetLogDestination(sys::kNoHandle);
  sys::Close(file);

  const std::string text = testing_support::ReadFile(scratch.path() / "channel.txt");
  const std::regex expected(
      "\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d Error:  x\n"
      "\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d Successfully deleted file: a.mxd \n");
  EXPECT_TRUE(std::regex_match(text, expected)) << text;
}

TEST(InterruptLine, NamesTheCauseAndTheFileBeingExtracted) {
  EXPECT_EQ(app::InterruptLine("window closed", "C:\\MapData\\IMAGERY\\48KRN2024.sid"),
            "Error: install interrupted (window closed) while extracting "
            "C:\\MapData\\IMAGERY\\48KRN2024.sid");
  EXPECT_EQ(app::InterruptLine("shutdown", ""), "Error: install interrupted (shutdown)");
  EXPECT_EQ(app::InterruptLine("log-off", "C:\\a\nb"),
            "Error: install interrupted (log-off) while extracting C:\\a\\x0Ab");
}

// LogInterrupt keeps the channel locked for good, so each call runs in a
// process of its own.
TEST(LogInterruptDeathTest, WritesOneLineWhileTheInstallRunsAndNothingAfter) {
  // A Windows death test runs the test again from its start in a new
  // process, with a scratch folder of its own.
  if (sys::PathSeparator() == '\\') GTEST_SKIP() << "portable code, run natively";
  testing_support::ScratchDir scratch;
  sys::Handle log, target;
  ASSERT_TRUE(sys::Open("log.txt", sys::kWrite | sys::kCreate | sys::kAppend, 0666, &log).ok());
  ASSERT_TRUE(sys::Open("t.sid", sys::kWrite | sys::kCreate, 0666, &target).ok());
  app::SetLogDestination(log);
  app::SetCurrentTarget(target, "C:\\MapData\\t.sid");
  EXPECT_EXIT(
      {
        app::LogInterrupt("terminated");
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        app::EndInstall();
        app::LogInterrupt("terminated");
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "");
  app::ClearCurrentTarget();
  app::SetLogDestination(sys::kNoHandle);
  sys::Close(target);
  sys::Close(log);

  const std::string text = testing_support::ReadFile(scratch.path() / "log.txt");
  const std::regex expected(
      "\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d Error: install interrupted \\(terminated\\) "
      "while extracting C:\\\\MapData\\\\t\\.sid\n");
  EXPECT_TRUE(std::regex_match(text, expected)) << text;
}

}  // namespace
