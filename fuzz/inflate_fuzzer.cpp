// Decodes each input both ways, with InflateParallel on small chunks and
// with InflateSequential, and aborts when the two differ in any byte, in
// the size or CRC-32, or in the error.
//
// The input is taken as a raw Deflate stream after a first byte that picks
// the chunk, piece and thread counts. When it is also a ZIP archive (the
// unzip fuzzer's corpus), every Deflate entry in it is compared too.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "zip/parallel_inflate.h"
#include "zip/zip.h"

namespace {

std::string archive_path;

struct Decoded {
  std::string out;
  zip::InflateResult result;
  std::string error;
};

// The stream is the bytes [begin, begin + size) of data; reads past the
// data's end find nothing, as in an archive cut short.
Decoded Decode(const std::uint8_t* data, std::size_t data_size, std::uint64_t begin,
               std::uint64_t size, const zip::ParallelInflateOptions* options) {
  Decoded d;
  const zip::deflate::ReadFn read = [&](std::uint64_t offset, void* buffer, std::size_t want,
                                        std::size_t* got) {
    const std::uint64_t at = begin + offset;
    *got = 0;
    if (offset < size && at < data_size) {
      *got = static_cast<std::size_t>(std::min<std::uint64_t>({want, size - offset, data_size - at}));
      std::memcpy(buffer, data + at, *got);
    }
    return sys::Error{};
  };
  const zip::InflateSink sink = [&](const std::uint8_t* bytes, std::size_t n) {
    d.out.append(reinterpret_cast<const char*>(bytes), n);
    return sys::Error{};
  };
  const sys::Error err = options ? zip::InflateParallel(read, size, sink, *options, &d.result)
                                 : zip::InflateSequential(read, size, sink, &d.result);
  d.error = err.message();
  return d;
}

void Compare(const std::uint8_t* data, std::size_t data_size, std::uint64_t begin,
             std::uint64_t size, const zip::ParallelInflateOptions& options) {
  const Decoded sequential = Decode(data, data_size, begin, size, nullptr);
  const Decoded parallel = Decode(data, data_size, begin, size, &options);
  if (parallel.error != sequential.error || parallel.out != sequential.out ||
      parallel.result.size != sequential.result.size ||
      parallel.result.crc32 != sequential.result.crc32) {
    std::fprintf(stderr,
                 "inflate_fuzzer: decoders differ (chunk %zu, piece %zu, threads %u):\n"
                 "  sequential: %zu bytes, \"%s\"\n  parallel:   %zu bytes, \"%s\"\n",
                 options.chunk_size, options.piece_size, options.threads, sequential.out.size(),
                 sequential.error.c_str(), parallel.out.size(), parallel.error.c_str());
    std::abort();
  }
}

zip::ParallelInflateOptions Pick(std::uint8_t knob) {
  static constexpr std::size_t kChunks[] = {48, 200, 1000, 5000};
  static constexpr std::size_t kPieces[] = {300, 4096};
  zip::ParallelInflateOptions options;
  options.chunk_size = kChunks[knob & 3];
  options.piece_size = kPieces[(knob >> 2) & 1];
  options.threads = 1 + ((knob >> 3) % 3);
  options.pieces_per_chunk = 1 + ((knob >> 5) & 3);
  options.ratio_check = (knob >> 7) != 0;
  return options;
}

std::uint32_t Get16(const std::uint8_t* p) { return p[0] | (p[1] << 8); }

void CompareEntries(const std::uint8_t* data, std::size_t size) {
  FILE* file = std::fopen(archive_path.c_str(), "wb");
  if (!file || std::fwrite(data, 1, size, file) != size) std::abort();
  std::fclose(file);
  zip::Archive archive;
  if (!zip::Open(archive_path, &archive).ok()) return;
  for (const zip::Entry& entry : archive.entries) {
    if (entry.method != 8 || entry.local_header_offset > size || size - entry.local_header_offset < 30) {
      continue;
    }
    const std::uint8_t* header = data + entry.local_header_offset;
    const std::uint64_t begin = entry.local_header_offset + 30 + Get16(header + 26) + Get16(header + 28);
    for (std::uint8_t knob : {0x00, 0x2D}) Compare(data, size, begin, entry.compressed_size, Pick(knob));
  }
  zip::Close(&archive);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  archive_path = "/tmp/inflate_fuzzer-" + std::to_string(getpid()) + ".zip";
  std::atexit([] { std::remove(archive_path.c_str()); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Compare(data, size, 1, size - 1, Pick(data[0]));
  if (size >= 4 && std::memcmp(data, "PK", 2) == 0) CompareEntries(data, size);
  return 0;
}
