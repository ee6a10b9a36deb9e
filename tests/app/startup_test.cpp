#include "app/startup.h"

#include <gtest/gtest.h>

namespace {

TEST(RunLogPath, NumbersHaveNoLeadingZerosAndNoSeparators) {
  struct Case {
    sys::LocalTime start;
    const char* expected;
  };
  const Case cases[] = {
      {{2024, 8, 8, 9, 5, 0}, "LOGS\\LOG_WS-0142_882024_9_5.txt"},
      {{2024, 1, 1, 0, 0, 0}, "LOGS\\LOG_WS-0142_112024_0_0.txt"},
      {{2024, 12, 31, 23, 59, 59}, "LOGS\\LOG_WS-0142_12312024_23_59.txt"},
      // 1 November and 11 January give the same name.
      {{2024, 11, 1, 10, 30, 0}, "LOGS\\LOG_WS-0142_1112024_10_30.txt"},
      {{2024, 1, 11, 10, 30, 0}, "LOGS\\LOG_WS-0142_1112024_10_30.txt"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(app::RunLogPath("WS-0142", c.start, '\\'), c.expected);
  }
  EXPECT_EQ(app::RunLogPath("host", {2024, 8, 8, 9, 5, 0}, '/'), "LOGS/LOG_host_882024_9_5.txt");
}

}  // namespace
