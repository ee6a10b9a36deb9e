// Times decoding one archive entry into nothing: the decoder alone, without
// the disk. Prints seconds and output megabytes per second.
//
//   decode_time <archive> [entry index]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "zip/zip.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: decode_time <archive> [entry index]\n");
    return 2;
  }
  const std::size_t index = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 0;
  zip::Archive archive;
  sys::Error err = zip::Open(argv[1], &archive);
  if (err.ok() && index >= archive.entries.size()) err = sys::Error::Failure("no such entry");
  if (!err.ok()) {
    std::fprintf(stderr, "decode_time: %s\n", err.message().c_str());
    return 1;
  }
  const auto start = std::chrono::steady_clock::now();
  zip::Stream stream;
  err = zip::OpenEntry(archive, archive.entries[index], &stream);
  std::vector<char> buffer(256 * 1024);
  std::uint64_t total = 0;
  while (err.ok()) {
    std::size_t got = 0;
    err = zip::Read(&stream, buffer.data(), buffer.size(), &got);
    if (got == 0) break;
    total += got;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!err.ok()) {
    std::fprintf(stderr, "decode_time: %s\n", err.message().c_str());
    return 1;
  }
  std::printf("%.3f s, %.0f MB/s\n", seconds, total / seconds / 1e6);
  return 0;
}
