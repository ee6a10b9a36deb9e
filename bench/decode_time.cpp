// Times decoding one archive entry into nothing: the decoder alone, without
// the disk. Prints seconds, output megabytes per second, and the peak
// resident memory where the system tells it.
//
//   decode_time <archive> [workers [chunk KiB]]
//
// The entry goes through zip::Read, as Unzip reads it, with the size and
// CRC-32 checks. Without workers it is decoded as the program would on this
// machine; with them on that many workers (0: the calling thread alone).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "zip/zip.h"

namespace {

sys::Error ReadEntry(const zip::Archive& archive, const zip::Entry& entry,
                     const flate::Options* options, std::uint64_t* total) {
  zip::Stream stream;
  sys::Error err = zip::OpenEntry(archive, entry, &stream, options);
  std::vector<char> buffer(256 * 1024);
  while (err.ok()) {
    std::size_t got = 0;
    err = zip::Read(&stream, buffer.data(), buffer.size(), &got);
    if (got == 0) break;
    *total += got;
  }
  return err;
}

// VmHWM from /proc/self/status; empty where there is none.
std::string PeakMemory() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return line.substr(6);
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: decode_time <archive> [workers [chunk KiB]]\n");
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
  flate::Options options;
  if (argc > 2) {
    options.workers = static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10));
    if (argc > 3) options.parallel.chunk_size = std::strtoul(argv[3], nullptr, 10) << 10;
  }
  const auto start = std::chrono::steady_clock::now();
  std::uint64_t total = 0;
  err = ReadEntry(archive, entry, argc > 2 ? &options : nullptr, &total);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!err.ok()) {
    std::fprintf(stderr, "decode_time: %s\n", err.message().c_str());
    return 1;
  }
  std::printf("%.3f s, %.0f MB/s, peak%s\n", seconds, total / seconds / 1e6, PeakMemory().c_str());
  return 0;
}
