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
#include "deflate/inflate.h"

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

struct StreamState;  // the entry's place in the archive, its checks, its decoder

// The data stream of one entry.
struct Stream {
  Stream();
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  std::unique_ptr<StreamState> state;
};

// The general-purpose flags of the entry's local header, which may differ
// from those of its central record. Fails as OpenEntry would when the
// header is not there, leaving *flags as it was.
sys::Error LocalFlags(const Archive& archive, const Entry& entry, std::uint16_t* flags);

// Reads the entry's local header and prepares its data stream. A Deflate
// entry is decoded as flate::OptionsFor says for its size on this machine,
// or with the options given.
sys::Error OpenEntry(const Archive& archive, const Entry& entry, Stream* stream,
                     const flate::Options* options = nullptr);

// Fills buffer with the next uncompressed bytes; *got == 0 marks the end of
// the data, after its size and CRC-32 were checked. A failure never comes
// with bytes: those read or decoded before it (up to the recorded size) are
// handed out first, and the failure comes with the next call, and again
// with every call after it.
sys::Error Read(Stream* stream, void* buffer, std::size_t size, std::size_t* got);

// After a failure: how many of the bytes Read handed out stand. Fewer than
// were handed out only when a decoder wrote past the point where the
// stream's answer stops (see deflate/inflate.h); the caller drops the rest.
std::uint64_t KeptSize(const Stream& stream);

void CloseEntry(Stream* stream);

}  // namespace zip
