#include "app/startup.h"

#include <cstdlib>
#include <new>

#include "app/log.h"

namespace app {

std::string RunLogPath(const std::string& host, const sys::LocalTime& start, char separator) {
  using std::to_string;
  return std::string("LOGS") + separator + "LOG_" + host + "_" + to_string(start.month) +
         to_string(start.day) + to_string(start.year) + "_" + to_string(start.hour) + "_" +
         to_string(start.minute) + ".txt";
}

namespace {

// Heap the start-up needs, with room to spare for the C++ runtime's own
// reserve, from which it reports a failed allocation.
constexpr std::size_t kStartUpHeap = 256 * 1024;

void OpenRunLog() {
  const sys::LocalTime start = sys::Now();

  std::string host;
  if (!sys::HostName(&host).ok()) {
    Print({"Error Getting Computer Name"});
    Log({"Error Getting Computer Name"});
    sys::Exit(1);
  }

  const std::string path = RunLogPath(host, start, sys::PathSeparator());

  // A failure to create LOGS is left for the open below to report.
  sys::FileStatus status;
  if (!sys::Stat("LOGS", &status).ok()) (void)sys::MakeDir("LOGS", 0750);

  sys::Handle run_log = sys::kNoHandle;
  sys::Error opened = sys::Open(path, sys::kRead | sys::kWrite | sys::kAppend | sys::kCreate, 0666,
                                &run_log);
  if (!opened.ok()) {
    Logf("error opening file: %v", opened.message());
    sys::Exit(1);
  }
  // The run log stays open for the life of the process.
  SetLogDestination(run_log);
  Log({"PC NAME:", host});
}

}  // namespace

void StartUp() {
  // Where the address space has no room for the heap's first blocks, the
  // runtime could not even report a failed allocation and would end the
  // process in an abort. With no run log yet to write to, the process ends
  // with a status instead, as when the run log cannot be opened.
  void* room = std::malloc(kStartUpHeap);
  if (room == nullptr) sys::Exit(1);
  std::free(room);
  try {
    OpenRunLog();
  } catch (const std::bad_alloc&) {
    sys::Exit(1);
  }
}

}  // namespace app
