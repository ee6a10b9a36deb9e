#pragma once

#include <string>

#include "sys/sys.h"

namespace app {

// Relative path of this run's log: LOGS<sep>LOG_<host>_<month><day><year>_
// <hour>_<minute>.txt, numbers in plain decimal without leading zeros.
std::string RunLogPath(const std::string& host, const sys::LocalTime& start, char separator);

// Reads the clock and host name, opens the run log and points the log
// channel at it, then logs the PC name. Ends the process with status 1 when
// the host name, the run log or the memory for them cannot be had; returns
// only on success.
void StartUp();

}  // namespace app
