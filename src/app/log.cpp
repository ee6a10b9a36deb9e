#include "app/log.h"

#include <cstdio>
#include <string>

namespace app {
namespace {

// Standard error until start-up has the run log open.
sys::Handle log_destination = sys::kNoHandle;

// The run log may be shared with other runs of the same minute.
void WriteLogLine(const std::string& line) {
  if (log_destination == sys::kNoHandle) {
    sys::WriteText(sys::Stderr(), line);
  } else {
    sys::AppendRecord(log_destination, line);
  }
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
    if (format[i] == '%' && i + 1 < format.size() && (format[i + 1] == 'v' || format[i + 1] == 's')) {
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
  if (log_destination != sys::kNoHandle) (void)sys::Flush(log_destination, "");
}

void Print(std::initializer_list<std::string_view> operands) {
  sys::WriteText(sys::Stdout(), ListForm(operands));
}

}  // namespace app
