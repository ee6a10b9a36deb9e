#include "app/log.h"

#include <gtest/gtest.h>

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
  ASSERT_TRUE(sys::Open("channel.txt", sys::kWrite | sys::kCreate | sys::kAppend, 0666, &file).ok());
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

}  // namespace
