// Copies one entry's data into its target file. Reading the archive,
// decoding with the CRC-32 check, and writing overlap: a reader thread fills
// a small ring of fixed-size buffers while the calling thread writes them
// out in order. How an entry is decoded is the reader's business (zip::Read).
// Memory stays the same whatever the entry's size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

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

  // Streams the open entry into the open file h, advancing progress after
  // every buffer written. size is the entry's recorded uncompressed size.
  // Returns the first failure in the order of the data: every byte before
  // it is in the file and none after it. A write failure stops the reading;
  // a read or decode failure comes after every byte before it is written,
  // and the file is cut back to the bytes that stand (zip::KeptSize). Any
  // reader thread has ended when this returns.
  sys::Error Copy(zip::Stream* stream, std::uint64_t size, sys::Handle h,
                  const std::string& target, ProgressLine* progress);

 private:
  struct Slot {
    char* data = nullptr;
    std::size_t size = 0;  // bytes in data; 0 with ok error: end of the entry
    sys::Error error;
  };

  sys::Error CopyInline(zip::Stream* stream, sys::Handle h, const std::string& target,
                        ProgressLine* progress, std::uint64_t* written);
  sys::Error CopyThreaded(zip::Stream* stream, sys::Handle h, const std::string& target,
                          ProgressLine* progress, std::uint64_t* written);

  Options options_;
  std::vector<char> storage_;
  std::vector<Slot> ring_;
};

}  // namespace fileops
