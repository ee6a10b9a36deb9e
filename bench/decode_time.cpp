// Times decoding one archive entry into nothing: the decoder alone, without
// the disk. Prints seconds, output megabytes per second, and the peak
// resident memory where the system tells it.
//
//   decode_time <archive> [workers [chunk KiB [keep]]]
//   decode_time <archive> ours|backend
//
// The entry goes through zip::Read, as Unzip reads it, with the size and
// CRC-32 checks. Without workers it is decoded as the program would on this
// machine; with them on that many workers (0: the calling thread alone);
// with `keep` the multi-core decode does not hand text or stored data to the
// backend at the stream's start, as it otherwise does.
//
// `ours` and `backend` compare the two decoders per core: the entry's raw
// Deflate stream, read in 256 KiB pieces, decoded from its start to its end
// on the calling thread into a 256 KiB buffer, no CRC-32, no other thread:
// our decoder (as the multi-core decoder runs it once the window is known)
// or the build's backend (ISA-L, or zlib).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "deflate/backend.h"
#include "deflate/decoder.h"
#include "zip/zip.h"

namespace {

// Where the entry's compressed bytes begin: past its local header.
sys::Error DataOffset(const zip::Archive& archive, const zip::Entry& entry,
                      std::uint64_t* offset) {
  unsigned char header[30];
  std::size_t got = 0;
  sys::Error err = sys::ReadAt(archive.file, entry.local_header_offset, header, sizeof header,
                               &got, archive.path);
  if (err.ok() && got != sizeof header) err = sys::Error::Failure("short local header");
  if (!err.ok()) return err;
  *offset = entry.local_header_offset + 30 + (header[26] | header[27] << 8) +
            (header[28] | header[29] << 8);
  return {};
}

sys::Error DecodeOurs(const flate::ReadFn& read, std::uint64_t size, std::uint64_t* total) {
  flate::BitInput in(read, size, 256 * 1024);
  if (!in.Seek(0)) return sys::Error::Failure("read failed");
  flate::Decoder decoder(&in);
  constexpr std::size_t kBuffer = 256 * 1024;
  std::vector<std::uint8_t> out(flate::kWindowSize + kBuffer + flate::kCopySlack);
  std::size_t pos = 0;
  std::size_t begin = 0;
  for (;;) {
    const flate::Status status = decoder.Decode(out.data(), &pos, out.size() - flate::kCopySlack);
    if (status == flate::Status::kBlockEnd) continue;
    *total += pos - begin;
    if (status == flate::Status::kStreamEnd) return {};
    if (status != flate::Status::kOutputFull) return sys::Error::Failure("our decoder stopped");
    // The last 32 KiB stay as the window, as the multi-core decoder keeps it.
    const std::size_t keep = std::min(pos, flate::kWindowSize);
    std::memmove(out.data(), out.data() + pos - keep, keep);
    pos = begin = keep;
  }
}

sys::Error DecodeBackend(const flate::ReadFn& read, std::uint64_t size, std::uint64_t* total) {
  std::unique_ptr<flate::Inflater> inflater = flate::Inflater::Create();
  if (!inflater) return sys::Error::Failure("no backend");
  std::vector<std::uint8_t> in(256 * 1024);
  std::vector<std::uint8_t> out(256 * 1024);
  std::uint64_t taken = 0;
  std::size_t begin = 0;
  std::size_t end = 0;
  for (;;) {
    if (begin == end && taken < size) {
      std::size_t got = 0;
      sys::Error err = read(taken, in.data(), std::min<std::uint64_t>(in.size(), size - taken),
                            &got);
      if (!err.ok()) return err;
      taken += got;
      begin = 0;
      end = got;
    }
    std::size_t consumed = 0;
    std::size_t produced = 0;
    const flate::Inflater::Status status = inflater->Inflate(
        in.data() + begin, end - begin, &consumed, out.data(), out.size(), &produced);
    begin += consumed;
    *total += produced;
    if (status == flate::Inflater::Status::kStreamEnd) return {};
    if (status == flate::Inflater::Status::kCorrupt) return sys::Error::Failure("corrupt");
    if (produced == 0 && consumed == 0 && begin == end && taken == size) {
      return sys::Error::Failure("cut short");
    }
  }
}

// One decoder over the entry's raw stream on this thread alone.
sys::Error DecodeOneThread(const zip::Archive& archive, const zip::Entry& entry, bool ours,
                           std::uint64_t* total) {
  std::uint64_t offset = 0;
  sys::Error err = DataOffset(archive, entry, &offset);
  if (!err.ok()) return err;
  const flate::ReadFn read = [&](std::uint64_t at, void* buffer, std::size_t size,
                                 std::size_t* got) {
    return sys::ReadAt(archive.file, offset + at, buffer, size, got, archive.path);
  };
  return ours ? DecodeOurs(read, entry.compressed_size, total)
              : DecodeBackend(read, entry.compressed_size, total);
}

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
    std::fprintf(stderr,
                 "usage: decode_time <archive> [workers [chunk KiB [keep]] | ours | backend]\n");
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
  const std::string mode = argc > 2 ? argv[2] : "";
  const bool one_thread = mode == "ours" || mode == "backend";
  flate::Options options;
  if (argc > 2 && !one_thread) {
    options.workers = static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10));
    if (argc > 3) options.parallel.chunk_size = std::strtoul(argv[3], nullptr, 10) << 10;
    // "keep": the multi-core decode goes on whatever the stream's ratio.
    if (argc > 4 && std::string(argv[4]) == "keep") options.parallel.ratio_check = false;
  }
  const auto start = std::chrono::steady_clock::now();
  std::uint64_t total = 0;
  err = one_thread ? DecodeOneThread(archive, entry, mode == "ours", &total)
                   : ReadEntry(archive, entry, argc > 2 ? &options : nullptr, &total);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!err.ok()) {
    std::fprintf(stderr, "decode_time: %s\n", err.message().c_str());
    return 1;
  }
  std::printf("%.3f s, %.0f MB/s, peak%s\n", seconds, total / seconds / 1e6, PeakMemory().c_str());
  return 0;
}
