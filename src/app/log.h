// The process-wide log channel and the two message forms shared by the log
// and the console.
//
// List form: operands joined by single spaces, ended with a line feed.
// Format form: "%v" (or "%s") in the format replaced by the operand.
// A log line is the header "YYYY/MM/DD HH:MM:SS " (local time of writing),
// the message, and a line feed unless the message already ends with one.
// Every line goes out with one write call.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "sys/sys.h"

namespace app {

std::string ListForm(std::initializer_list<std::string_view> operands);
std::string FormatForm(std::string_view format, std::string_view operand);
std::string LogLine(const sys::LocalTime& time, std::string_view message);

// The channel writes to standard error until start-up points it at the run
// log, where it stays for the rest of the process.
void SetLogDestination(sys::Handle handle);

void Log(std::initializer_list<std::string_view> operands);
void Logf(std::string_view format, std::string_view operand);

// Returns once the run log's lines are on disk. A failure is ignored: the
// log is where it would be reported.
void FlushLog();

// Console (standard output): the same forms, without a header.
void Print(std::initializer_list<std::string_view> operands);

// The file being extracted: set once it is open, cleared before it is
// closed, so that an interrupted install can name it and flush it.
void SetCurrentTarget(sys::Handle handle, std::string_view path);
void ClearCurrentTarget();

// "Error: install interrupted (<cause>)", with " while extracting <target>"
// while a file is being extracted.
std::string InterruptLine(std::string_view cause, std::string_view target);

// For the install ended from outside, from a thread of its own: logs the
// interrupt line and flushes the log, then flushes what the current target
// holds, in that order, since the system may end the process before the
// target is on disk. The log's lock stays taken, so that nothing is logged
// or closed after the line until the process ends. Once EndInstall has
// been called, it does nothing: the install is no longer running.
void LogInterrupt(std::string_view cause);
void EndInstall();

}  // namespace app
