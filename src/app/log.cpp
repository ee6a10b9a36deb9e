#include "app/log.h"

#include <cstdio>
#include <mutex>
#include <new>
#include <string>

#include "sys/timeline.h"

namespace app {
namespace {

// Standard error until start-up has the run log open.
sys::Handle log_destination = sys::kNoHandle;

// The log is written from the main routine, and once, from another thread,
// by LogInterrupt; the lock also covers the current target and whether the
// install still runs.
std::mutex log_lock;
sys::Handle current_target = sys::kNoHandle;
std::string current_target_path;
bool install_running = true;

// The run log may be shared with other runs of the same minute. The caller
// holds log_lock.
void WriteLogLineLocked(const std::string& line) {
  if (log_destination == sys::kNoHandle) {
    sys::WriteText(sys::Stderr(), line);
  } else {
    sys::AppendRecord(log_destination, line);
  }
}

void WriteLogLine(const std::string& line) {
  const std::lock_guard<std::mutex> hold(log_lock);
  WriteLogLineLocked(line);
}

}  // namespace

std::string ListForm(std::initializer_list<std::string_view> operands) {
  std::string text;
  bool first = true;
  for (std::string_view operand : operands) {
    if (!first) text += ' ';
    first = false;
    text += operand;
  }
  text += '\n';
  return text;
}

std::string FormatForm(std::string_view format, std::string_view operand) {
  std::string text;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size() &&
        (format[i + 1] == 'v' || format[i + 1] == 's')) {
      text += operand;
      ++i;
    } else {
      text += format[i];
    }
  }
  return text;
}

std::string LogLine(const sys::LocalTime& time, std::string_view message) {
  char header[32];
  std::snprintf(header, sizeof header, "%04d/%02d/%02d %02d:%02d:%02d ", time.year, time.month,
                time.day, time.hour, time.minute, time.second);
  std::string line = header;
  line += message;
  if (line.back() != '\n') line += '\n';
  return line;
}

void SetLogDestination(sys::Handle handle) { log_destination = handle; }

void Log(std::initializer_list<std::string_view> operands) {
  WriteLogLine(LogLine(sys::Now(), ListForm(operands)));
}

void Logf(std::string_view format, std::string_view operand) {
  WriteLogLine(LogLine(sys::Now(), FormatForm(format, operand)));
}

void FlushLog() {
  TIMELINE_SPAN(kFlushFinal);
  if (log_destination != sys::kNoHandle) (void)sys::Flush(log_destination, "");
}

void Print(std::initializer_list<std::string_view> operands) {
  sys::WriteText(sys::Stdout(), ListForm(operands));
}

void SetCurrentTarget(sys::Handle handle, std::string_view path) {
  const std::lock_guard<std::mutex> hold(log_lock);
  current_target_path = path;
  current_target = handle;
}

void ClearCurrentTarget() {
  const std::lock_guard<std::mutex> hold(log_lock);
  current_target = sys::kNoHandle;
  current_target_path.clear();
}

std::string InterruptLine(std::string_view cause, std::string_view target) {
  std::string line = "Error: install interrupted (";
  line += cause;
  line += ')';
  if (!target.empty()) {
    line += " while extracting ";
    line += sys::Printable(target);
  }
  return line;
}

void LogInterrupt(std::string_view cause) {
  log_lock.lock();  // never given back: the process ends after this
  if (!install_running) return;
  // Without memory for the line, the flushes still save what was written.
  try {
    WriteLogLineLocked(LogLine(sys::Now(), InterruptLine(cause, current_target_path)));
  } catch (const std::bad_alloc&) {
  }
  FlushLog();
  if (current_target != sys::kNoHandle) (void)sys::Flush(current_target, "");
}

void EndInstall() {
  const std::lock_guard<std::mutex> hold(log_lock);
  install_running = false;
}

}  // namespace app
