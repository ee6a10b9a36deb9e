// The timeline build's recorder (sys/timeline.h). Linux only: the samples
// come from /proc.
//
// Each thread appends fixed-size records to a buffer of its own, made on its
// first record and kept to the end of the process, so that no record takes
// a lock or a system call: a span costs two reads of the monotonic clock.
// A sampler thread reads, every few milliseconds, the kernel's unwritten
// bytes (/proc/meminfo), the machine's busy time (/proc/stat) and each
// recorded thread's time on a core and waiting for one (schedstat). The
// dump is text, one record a line, for bench/timeline/record to draw.
#include "sys/timeline.h"

#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace timeline {
namespace {

// What the sampler records, after the spans' activities.
enum Sample : std::uint16_t {
  kDirty = kActivityCount,  // KiB dirty in the page cache (value), at begin
  kKernelWriteback,         // KiB under writeback, at begin
  kMachineBusy,             // all cores' busy time in [begin, end), clock ticks
  kThreadRun,               // ns the subject thread ran in [begin, end)
  kThreadRunnable,          // ns it was ready to run but had no core
};

// As the dump names them: the activities, then the samples, in order.
const char* const kNames[] = {
    "entry",           "decode.worker",    "search",       "follow",
    "decode.on",       "decode.backend",   "check",        "wait.chunk",
    "wait.memory",     "wait.piece",       "wait.buffer",  "wait.reader",
    "write",           "writeback",        "flush.early",  "flush.final",
    "dirty",           "kernel.writeback", "machine.busy", "thread.run",
    "thread.runnable",
};
static_assert(std::size(kNames) == kThreadRunnable + 1);

constexpr auto kSampleEvery = std::chrono::milliseconds(5);

// Records a thread keeps; any after these are counted, not kept.
constexpr std::size_t kCapacity = std::size_t{1} << 18;

struct Record {
  std::int64_t begin;  // ns of the monotonic clock
  std::int64_t end;
  std::uint64_t value;
  std::uint32_t kind;
  std::uint32_t subject;  // the thread a sample is about
};

struct ThreadLog {
  char name[32] = "thread";
  long tid = 0;
  std::uint32_t index = 0;
  std::atomic<std::size_t> count{0};
  std::uint64_t dropped = 0;
  Record records[kCapacity];  // left uninitialised: pages are touched as used
};

std::int64_t Now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

const std::int64_t start_ns = Now();
const char* const out_path = std::getenv("MAPDATA_TIMELINE");

std::mutex logs_mutex;
std::vector<ThreadLog*> logs;  // never freed: the dump reads them at exit
thread_local ThreadLog* this_thread = nullptr;

std::once_flag sampler_started;
std::thread sampler;
std::mutex sampler_mutex;
std::condition_variable sampler_wake;
bool sampler_stop = false;
std::once_flag dumped;

ThreadLog* Register() {
  auto* log = new ThreadLog;
  log->tid = static_cast<long>(syscall(SYS_gettid));
  std::lock_guard lock(logs_mutex);
  log->index = static_cast<std::uint32_t>(logs.size());
  logs.push_back(log);
  return log;
}

void Append(ThreadLog* log, const Record& record) {
  const std::size_t n = log->count.load(std::memory_order_relaxed);
  if (n == kCapacity) {
    ++log->dropped;
    return;
  }
  log->records[n] = record;
  log->count.store(n + 1, std::memory_order_release);
}

// A whole small /proc file; empty when it cannot be read (a thread that ended).
std::string ReadSmallFile(const char* path) {
  std::string text;
  std::FILE* f = std::fopen(path, "r");
  if (f == nullptr) return text;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
  std::fclose(f);
  return text;
}

std::uint64_t MeminfoKib(const std::string& meminfo, const char* field) {
  const std::size_t at = meminfo.find(field);
  if (at == std::string::npos) return 0;
  return std::strtoull(meminfo.c_str() + at + std::strlen(field), nullptr, 10);
}

// All cores' busy clock ticks since boot: the first line of /proc/stat
// without idle and iowait.
std::uint64_t MachineBusyTicks() {
  const std::string stat = ReadSmallFile("/proc/stat");
  std::uint64_t v[8] = {};
  if (std::sscanf(stat.c_str(), "cpu %lu %lu %lu %lu %lu %lu %lu %lu", &v[0], &v[1], &v[2], &v[3],
                  &v[4], &v[5], &v[6], &v[7]) != 8) {
    return 0;
  }
  return v[0] + v[1] + v[2] + v[5] + v[6] + v[7];
}

struct ThreadTimes {
  bool seen = false;
  std::uint64_t run = 0;
  std::uint64_t runnable = 0;
};

void SampleThreads(ThreadLog* own, std::int64_t from, std::int64_t to,
                   std::vector<ThreadTimes>* times) {
  std::vector<std::pair<std::uint32_t, long>> threads;
  {
    std::lock_guard lock(logs_mutex);
    for (const ThreadLog* log : logs) threads.emplace_back(log->index, log->tid);
  }
  times->resize(threads.size());
  for (const auto& [index, tid] : threads) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%ld/schedstat", tid);
    ThreadTimes now;
    if (std::sscanf(ReadSmallFile(path).c_str(), "%lu %lu", &now.run, &now.runnable) != 2) continue;
    now.seen = true;
    ThreadTimes& before = (*times)[index];
    if (before.seen) {
      Append(own, {from, to, now.run - before.run, kThreadRun, index});
      Append(own, {from, to, now.runnable - before.runnable, kThreadRunnable, index});
    }
    before = now;
  }
}

void Sample() {
  // Signals stay with the threads that expect them.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  this_thread = Register();
  std::strcpy(this_thread->name, "sampler");
  std::vector<ThreadTimes> times;
  std::uint64_t busy_before = MachineBusyTicks();
  std::int64_t before = Now();
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    {
      std::unique_lock lock(sampler_mutex);
      next += kSampleEvery;
      if (sampler_wake.wait_until(lock, next, [] { return sampler_stop; })) return;
    }
    const std::int64_t now = Now();
    const std::string meminfo = ReadSmallFile("/proc/meminfo");
    Append(this_thread, {now, now, MeminfoKib(meminfo, "\nDirty:"), kDirty, 0});
    Append(this_thread, {now, now, MeminfoKib(meminfo, "\nWriteback:"), kKernelWriteback, 0});
    const std::uint64_t busy = MachineBusyTicks();
    Append(this_thread, {before, now, busy - busy_before, kMachineBusy, 0});
    busy_before = busy;
    SampleThreads(this_thread, before, now, &times);
    before = now;
  }
}

void WriteDump() {
  {
    std::lock_guard lock(sampler_mutex);
    sampler_stop = true;
  }
  sampler_wake.notify_one();
  if (sampler.joinable()) sampler.join();
  const std::string part = std::string(out_path) + ".part";
  std::FILE* f = std::fopen(part.c_str(), "w");
  if (f == nullptr) return;
  std::fprintf(f, "# timeline: ns since the program started; ticks of %ld Hz\n",
               sysconf(_SC_CLK_TCK));
  std::fprintf(f, "cores %ld\n", sysconf(_SC_NPROCESSORS_ONLN));
  std::lock_guard lock(logs_mutex);
  for (const ThreadLog* log : logs) {
    std::fprintf(f, "thread %u %ld %s %lu\n", log->index, log->tid, log->name,
                 static_cast<unsigned long>(log->dropped));
  }
  for (const ThreadLog* log : logs) {
    const std::size_t n = log->count.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < n; ++i) {
      const Record& r = log->records[i];
      std::fprintf(f, "%u %s %ld %ld %lu %u\n", log->index, kNames[r.kind],
                   static_cast<long>(r.begin - start_ns), static_cast<long>(r.end - start_ns),
                   static_cast<unsigned long>(r.value), r.subject);
    }
  }
  // Renamed only once whole, so that a reader waiting for it never reads half.
  if (std::fclose(f) == 0) std::rename(part.c_str(), out_path);
}

void StartSampler() {
  std::atexit(Dump);
  sampler = std::thread(Sample);
}

// The calling thread's log; nullptr when nothing is recorded.
ThreadLog* Log() {
  if (out_path == nullptr) return nullptr;
  if (this_thread == nullptr) {
    this_thread = Register();
    std::call_once(sampler_started, StartSampler);
  }
  return this_thread;
}

}  // namespace

Span::Span(Activity activity, std::uint64_t value)
    : begin_(Now()), value_(value), activity_(activity) {}

Span::~Span() {
  ThreadLog* log = Log();
  if (log != nullptr) Append(log, {begin_, Now(), value_, activity_, 0});
}

void NameThread(const char* name) {
  ThreadLog* log = Log();
  if (log == nullptr) return;
  std::strncpy(log->name, name, sizeof log->name - 1);
}

void Dump() {
  if (out_path == nullptr) return;
  std::call_once(dumped, WriteDump);
}

}  // namespace timeline
