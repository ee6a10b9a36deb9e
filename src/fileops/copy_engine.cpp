#include "fileops/copy_engine.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

#include "sys/sync.h"
#include "sys/thread.h"
#include "sys/timeline.h"

namespace fileops {
namespace {

// Each buffer is small enough to stay in the processor's L2 cache while the
// decoder fills it and the CRC reads it (1 MiB measured slower).
constexpr std::size_t kBufferSize = 256 * 1024;

// Page-aligned: the kernel copies from such a buffer into the page cache
// faster than from one off the page boundary (measured twice as fast).
constexpr std::size_t kBufferAlignment = 4096;

// How much written data may wait in the page cache before the disk is told
// to start on it, so that the flush at the end of a file waits for little.
constexpr std::uint64_t kWritebackStep = 8 << 20;

// How much written data may wait before the file is flushed while the copy
// goes on. Writeback alone hands the data to the disk, but the disk's own
// cache is emptied only by a flush, and that took about 70 ms for each
// 64 MiB file when it came all at once at the end.
constexpr std::uint64_t kFlushStep = 8 << 20;

// Flushes the target on a thread of its own each time kFlushStep more bytes
// were written, so that the disk makes the data durable while the copy
// goes on and the flush after the last write finds little left to do. The
// writer never waits for it. A flush that fails is kept and returned by
// Stop: the system reports a write-back failure to one flush only, so the
// flush after the last write may no longer see it.
class EarlyFlush {
 public:
  EarlyFlush(sys::Handle h, const std::string& target) : h_(h), target_(target) {}
  EarlyFlush(const EarlyFlush&) = delete;
  EarlyFlush& operator=(const EarlyFlush&) = delete;
  ~EarlyFlush() { Join(); }

  // Without a thread (none free, no memory) the file is flushed at the end
  // only, as before.
  void Start() { (void)sys::StartThread([this] { RunOrStop(); }, &thread_); }

  // The writer has written `done` bytes in all.
  void Written(std::uint64_t done) {
    if (!thread_.joinable()) return;
    bool due;
    {
      std::lock_guard lock(mutex_);
      written_ = done;
      due = written_ - flushed_ >= kFlushStep;
    }
    if (due) wake_.notify_one();
  }

  // Waits for a flush under way and ends the thread; the failure of the
  // flush it made last, which is its only one.
  sys::Error Stop() {
    Join();
    return std::move(error_);
  }

 private:
  void Join() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }
  void Run() {
    TIMELINE_THREAD("flush");
    for (;;) {
      std::uint64_t upto = 0;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return stop_ || written_ - flushed_ >= kFlushStep; });
        if (stop_) return;
        upto = written_;
      }
      sys::Error err = TIMELINE_TIMED(kFlushEarly, sys::Flush(h_, target_));
      std::lock_guard lock(mutex_);
      flushed_ = upto;
      if (!err.ok()) {
        error_ = std::move(err);
        return;
      }
    }
  }
  // An error text is a std::string: no exception may leave the thread.
  void RunOrStop() {
    try {
      Run();
    } catch (const std::bad_alloc&) {
      error_ = sys::OutOfMemory();
    }
  }

  sys::Handle h_;
  const std::string& target_;
  sys::Mutex mutex_;
  sys::CondVar wake_;
  std::uint64_t written_ = 0;  // bytes the writer has written
  std::uint64_t flushed_ = 0;  // bytes written before the last flush began
  bool stop_ = false;
  sys::Error error_;  // set by the thread only, read after it ended
  std::thread thread_;
};

// The writing side: writes in order, starts writeback, tells the early
// flush (if any) and moves the progress line.
class Output {
 public:
  Output(sys::Handle h, const std::string& target, ProgressLine* progress, std::uint64_t* done,
         EarlyFlush* early_flush = nullptr)
      : h_(h), target_(target), progress_(progress), done_(*done), early_flush_(early_flush) {}

  sys::Error Write(const char* data, std::size_t size) {
    sys::Error err = TIMELINE_TIMED(kWrite, sys::Write(h_, data, size, target_));
    if (!err.ok()) return err;
    done_ += size;
    if (early_flush_ != nullptr) early_flush_->Written(done_);
    progress_->Advance(done_);
    if (done_ - queued_ >= kWritebackStep) {
      TIMELINE_SPAN(kWriteback, done_);
      sys::StartWriteback(h_, queued_, done_ - queued_);
      queued_ = done_;
    }
    return {};
  }

 private:
  sys::Handle h_;
  const std::string& target_;
  ProgressLine* progress_;
  std::uint64_t& done_;       // bytes written, for the caller
  std::uint64_t queued_ = 0;  // bytes handed to the disk so far
  EarlyFlush* early_flush_;
};

}  // namespace

CopyEngine::CopyEngine(Options options)
    : options_(std::move(options)),
      // Without its memory the engine copies nothing, and says so (Ready).
      storage_(new (std::nothrow) char[kBufferCount * kBufferSize + kBufferAlignment]) {
  if (!storage_) return;
  void* start = storage_.get();
  std::size_t space = kBufferCount * kBufferSize + kBufferAlignment;
  char* const first =
      static_cast<char*>(std::align(kBufferAlignment, kBufferCount * kBufferSize, start, space));
  for (std::size_t i = 0; i < kBufferCount; ++i) ring_[i].data = first + i * kBufferSize;
}

sys::Error CopyEngine::Ready() const {
  if (!storage_) return sys::OutOfMemory();
  return {};
}

sys::Error CopyEngine::Copy(zip::Stream* stream, std::uint64_t size, sys::Handle h,
                            const std::string& target, ProgressLine* progress) {
  sys::Error err = Ready();
  if (!err.ok()) return err;
  std::uint64_t written = 0;
  // zip::Read and the writes make their error texts, and the progress line
  // its text, with std::string, which throws when memory runs out: that
  // ends the copy like any other failure, after the bytes before it.
  try {
    err = size < options_.threaded_from ? CopyInline(stream, h, target, progress, &written)
                                        : CopyThreaded(stream, size, h, target, progress, &written);
  } catch (const std::bad_alloc&) {
    err = sys::OutOfMemory();
  }
  if (err.ok()) return err;
  // A decoder may have handed out bytes past the point where the entry's
  // data proved damaged: they are not the entry's, and go.
  const std::uint64_t kept = zip::KeptSize(*stream);
  if (written > kept) {
    sys::Error cut = sys::Truncate(h, kept, target);
    if (!cut.ok()) return cut;
  }
  return err;
}

sys::Error CopyEngine::CopyInline(zip::Stream* stream, sys::Handle h, const std::string& target,
                                  ProgressLine* progress, std::uint64_t* written) {
  Output output(h, target, progress, written);
  char* const buffer = ring_[0].data;
  for (;;) {
    std::size_t got = 0;
    sys::Error err = zip::Read(stream, buffer, kBufferSize, &got);
    if (!err.ok()) return err;
    if (got == 0) return {};
    err = output.Write(buffer, got);
    if (!err.ok()) return err;
  }
}

// Buffer i of the entry goes into slot i % kBufferCount. The reader may fill
// slot i once the writer has given back buffer i - kBufferCount; the writer
// may write it once the reader has handed it over. The reader's last slot
// holds the end of the data or its failure; the writer then stops at that
// slot, or at its own first failure, after which it tells the reader to stop
// and waits for it.
sys::Error CopyEngine::CopyThreaded(zip::Stream* stream, std::uint64_t size, sys::Handle h,
                                    const std::string& target, ProgressLine* progress,
                                    std::uint64_t* written) {
  sys::Mutex mutex;
  sys::CondVar handed_over;  // the reader filled a slot
  sys::CondVar given_back;   // the writer emptied one, or stopped
  std::uint64_t filled = 0;           // buffers the reader has handed over
  std::uint64_t emptied = 0;          // buffers the writer has given back
  bool stop = false;                  // the writer wants no more
  bool reader_out_of_memory = false;  // the reader stopped for good after filled buffers

  // Waits until the writer has given back what slot i last held; false
  // once the writer wants no more.
  auto claim = [&](std::uint64_t i) {
    std::unique_lock lock(mutex);
    TIMELINE_SPAN(kWaitBuffer);
    given_back.wait(lock, [&] { return stop || i - emptied < kBufferCount; });
    return !stop;
  };
  auto hand_over = [&](std::uint64_t i) {
    {
      std::lock_guard lock(mutex);
      filled = i + 1;
    }
    handed_over.notify_one();
  };
  auto read = [&] {
    TIMELINE_THREAD("reader");
    std::uint64_t i = 0;
    for (;; ++i) {
      if (!claim(i)) return;
      Slot& slot = ring_[i % kBufferCount];
      slot.error = zip::Read(stream, slot.data, kBufferSize, &slot.size);
      const bool last = !slot.error.ok() || slot.size == 0;
      hand_over(i);
      if (last) return;
    }
  };
  // No exception may leave the reader thread (it would end the program):
  // memory the reader cannot have ends the data after the buffers it filled.
  auto read_or_stop = [&] {
    try {
      read();
    } catch (const std::bad_alloc&) {
      {
        std::lock_guard lock(mutex);
        reader_out_of_memory = true;
      }
      handed_over.notify_one();
    }
  };
  std::thread reader;
  if (!sys::StartThread(read_or_stop, &reader).ok()) {
    // No thread to be had (threads or memory exhausted): copy without one.
    return CopyInline(stream, h, target, progress, written);
  }

  // Only for an entry that crosses at least one step.
  EarlyFlush early_flush(h, target);
  if (size > kFlushStep) early_flush.Start();
  Output output(h, target, progress, written, &early_flush);
  sys::Error result;
  // The reader must be stopped and joined below whatever happens here: a
  // running thread's std::thread destroyed by an exception ends the program.
  try {
    for (std::uint64_t i = 0;; ++i) {
      {
        std::unique_lock lock(mutex);
        TIMELINE_SPAN(kWaitReader);
        handed_over.wait(lock, [&] { return filled > i || reader_out_of_memory; });
        if (filled <= i) {
          result = sys::OutOfMemory();
          break;
        }
      }
      Slot& slot = ring_[i % kBufferCount];
      if (!slot.error.ok() || slot.size == 0) {
        result = std::move(slot.error);
        slot.error = {};
        break;
      }
      result = output.Write(slot.data, slot.size);
      if (!result.ok()) break;
      {
        std::lock_guard lock(mutex);
        emptied = i + 1;
      }
      given_back.notify_one();
    }
  } catch (const std::bad_alloc&) {
    result = sys::OutOfMemory();
  }
  {
    std::lock_guard lock(mutex);
    stop = true;
  }
  given_back.notify_one();
  reader.join();
  // A failed early flush counts as the flush after the last write would:
  // after the copy's own failure.
  sys::Error flushed = early_flush.Stop();
  if (result.ok()) result = std::move(flushed);
  return result;
}

}  // namespace fileops
