// Times decoding one archive entry into nothing: the decoder alone, without
// the disk. Prints seconds and output megabytes per second.
//
//   decode_time <archive> [threads [chunk KiB]]
//
// Without threads the entry goes through zip::Read, as Unzip reads it;
// with them through InflateParallel on that many workers (0: the
// sequential decoder behind it), and the CRC-32 is checked.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "zip/parallel_inflate.h"
#include "zip/zip.h"

namespace {

sys::Error ReadEntry(const zip::Archive& archive, const zip::Entry& entry, std::uint64_t* total) {
  zip::Stream stream;
  sys::Error err = zip::OpenEntry(archive, entry, &stream);
  std::vector<char> buffer(256 * 1024);
  while (err.ok()) {
    std::size_t got = 0;
    err = zip::Read(&stream, buffer.data(), buffer.size(), &got);
    if (got == 0) break;
    *total += got;
  }
  return err;
}

sys::Error InflateEntry(const zip::Archive& archive, const zip::Entry& entry, unsigned threads,
                        std::size_t chunk_kib, std::uint64_t* total) {
  std::uint8_t header[30];
  std::size_t got = 0;
  sys::Error err = sys::ReadAt(archive.file, entry.local_header_offset, header, sizeof header,
                               &got, archive.path);
  if (!err.ok()) return err;
  if (got < sizeof header) return sys::Error::Failure("short local header");
  const std::uint64_t data = entry.local_header_offset + 30 + (header[26] | header[27] << 8) +
                             (header[28] | header[29] << 8);
  const zip::deflate::ReadFn read = [&](std::uint64_t offset, void* buffer, std::size_t size,
                                        std::size_t* n) {
    if (offset >= entry.compressed_size) {
      *n = 0;
      return sys::Error{};
    }
    if (size > entry.compressed_size - offset) size = entry.compressed_size - offset;
    return sys::ReadAt(archive.file, data + offset, buffer, size, n, archive.path);
  };
  const zip::InflateSink sink = [](const std::uint8_t*, std::size_t) { return sys::Error{}; };
  zip::InflateResult result;
  zip::ParallelInflateOptions options;
  options.threads = threads;
  if (chunk_kib) options.chunk_size = chunk_kib << 10;
  err = threads ? zip::InflateParallel(read, entry.compressed_size, sink, options, &result)
                : zip::InflateSequential(read, entry.compressed_size, sink, &result);
  if (!err.ok()) return err;
  if (result.crc32 != entry.crc32) return sys::Error::Failure("CRC-32 differs");
  *total = result.size;
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: decode_time <archive> [threads [chunk KiB]]\n");
    return 2;
  }
  zip::Archive archive;
  sys::Error err = zip::Open(argv[1], &archive);
  if (err.ok() && archive.entries.empty()) err = sys::Error::Failure("no entry");
  if (!err.ok()) {
    std::fprintf(stderr, "decode_time: %s\n", err.message().c_str());
    return 1;
  }
  const zip::Entry& entry = archive.entries[0];
  const auto start = std::chrono::steady_clock::now();
  std::uint64_t total = 0;
  err = argc > 2 ? InflateEntry(archive, entry, std::strtoul(argv[2], nullptr, 10),
                                argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 0, &total)
                 : ReadEntry(archive, entry, &total);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!err.ok()) {
    std::fprintf(stderr, "decode_time: %s\n", err.message().c_str());
    return 1;
  }
  std::printf("%.3f s, %.0f MB/s\n", seconds, total / seconds / 1e6);
  return 0;
}
