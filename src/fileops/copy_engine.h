// Copies one entry's data into its target file. Reading the archive,
// decoding with the CRC-32 check, and writing overlap: a reader thread fills
// a small ring of fixed-size buffers while the calling thread writes them
// out in order. How an entry is decoded is the reader's business (zip::Read).
// Memory stays the same whatever the entry's size.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "fileops/progress.h"
#include "sys/sys.h"
#include "zip/zip.h"

namespace fileops {

class CopyEngine {
 public:
  // Entries larger than this get the reader thread; smaller ones are copied
  // on the calling thread, where starting a thread would cost more than it
  // gains. Tests lower it to run the threaded path on small data.
  static constexpr std::uint64_t kThreadedFrom = 1 << 20;

  struct Options {
    std::uint64_t threaded_from = kThreadedFrom;
  };

  CopyEngine() : CopyEngine(Options{}) {}
  explicit CopyEngine(Options options);
  CopyEngine(const CopyEngine&) = delete;
  CopyEngine& operator=(const CopyEngine&) = delete;

  // Fails when the engine's buffers could not be had; it then copies
  // nothing.
  sys::Error Ready() const;

  // Streams the open entry into the open file h, advancing progress after
  // every buffer written. size is the entry's recorded uncompressed size.
  // Returns the first failure in the order of the data: every byte before
  // it is in the file and none after it. A write failure stops the reading;
  // a read or decode failure comes after every byte before it is written,
  // and the file is cut back to the bytes that stand (zip::KeptSize).
  // Memory that cannot be had is such a failure ("out of memory"); a
  // reader thread that cannot be started leaves the copy to the calling
  // thread. An entry of more than 8 MiB is also flushed on a thread of its
  // own while it is copied (the caller still flushes it after the last
  // write); a failure of such a flush is returned as the caller's flush
  // would report it, after any failure of the copy itself. Every thread
  // has ended when this returns.
  sys::Error Copy(zip::Stream* stream, std::uint64_t size, sys::Handle h,
                  const std::string& target, ProgressLine* progress);

 private:
  // Four buffers let the reader run a megabyte ahead of the writer.
  static constexpr std::size_t kBufferCount = 4;

  struct Slot {
    char* data = nullptr;
    std::size_t size = 0;  // bytes in data; 0 with ok error: end of the entry
    sys::Error error;
  };

  sys::Error CopyInline(zip::Stream* stream, sys::Handle h, const std::string& target,
                        ProgressLine* progress, std::uint64_t* written);
  sys::Error CopyThreaded(zip::Stream* stream, std::uint64_t size, sys::Handle h,
                          const std::string& target, ProgressLine* progress,
                          std::uint64_t* written);

  Options options_;
  std::unique_ptr<char[]> storage_;  // null when its memory could not be had
  std::array<Slot, kBufferCount> ring_{};
};

}  // namespace fileops
