// Reader for ZIP archives (PKWARE APPNOTE 6.3), including ZIP64.
// Entries are listed in central-directory order; each entry's data is
// streamed through a fixed-size buffer, never held whole in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sys/sys.h"
#include "zip/parallel_inflate.h"

namespace zip {

// Mode bits as the extraction sees them: Unix permission bits (0777 plus
// set-user-ID 04000, set-group-ID 02000, sticky 01000).
struct Entry {
  std::string name;  // UTF-8, decoded from the stored bytes (see names.h)
  bool is_directory = false;
  unsigned mode = 0;
  std::uint16_t method = 0;
  std::uint16_t flags = 0;
  std::uint32_t crc32 = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint64_t local_header_offset = 0;
};

struct Archive {
  std::string path;
  sys::Handle file = sys::kNoHandle;
  std::uint64_t size = 0;
  std::vector<Entry> entries;
};

// Opens the archive and reads its central directory. On failure nothing
// stays open; memory that cannot be had fails with "zip: out of memory".
sys::Error Open(const std::string& path, Archive* archive);
void Close(Archive* archive);

struct StreamState;  // decoder state and input buffer

// The data stream of one entry.
struct Stream {
  Stream();
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  std::unique_ptr<StreamState> state;
};

// Reads the entry's local header and prepares its data stream.
sys::Error OpenEntry(const Archive& archive, const Entry& entry, Stream* stream);

// Fills buffer with the next uncompressed bytes; *got == 0 marks the end of
// the data, after its size and CRC-32 were checked. A failure never comes
// with bytes: those read or decoded before it (up to the recorded size) are
// handed out first, and the failure comes with the next call, and again
// with every call after it.
sys::Error Read(Stream* stream, void* buffer, std::size_t size, std::size_t* got);

// Whether the open entry is Deflate data large enough, on this machine, to
// be worth ReadInParallel.
bool WorthReadingInParallel(const Stream& stream);

// Takes the entry's first bytes faster on a machine with cores to spare:
// before any Read, decodes a Deflate entry on options.threads workers and
// hands its bytes to sink in order, up to the recorded size, until the data
// ends or the parallel decode stops short of that (damage, a read error,
// data that decodes faster on one core). Read then goes on from there: it
// hands out the rest, makes the size and CRC-32 checks and returns any
// failure exactly as if it had been used from the start. Does nothing for
// stored entries or once Read was called. Fails only when sink fails, with
// the sink's failure.
sys::Error ReadInParallel(Stream* stream, const InflateSink& sink,
                          const ParallelInflateOptions& options);

void CloseEntry(Stream* stream);

}  // namespace zip
