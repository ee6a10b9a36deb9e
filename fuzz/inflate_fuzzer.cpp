// Decodes each input every way the Deflate engine can (on the calling
// thread, on workers with small chunks, read in small and large pieces) and
// aborts unless every way gives zlib's answer on the whole stream: the same
// bytes that stand, and the same error, offset included.
//
// The one answer allowed to differ from zlib's is the engine's documented
// one for a Huffman code that does not fill its code space (zlib refuses
// it, ISA-L decodes on): where zlib stops at a block header for that kind
// of reason, every way must still give the same answer as the others.
//
// The input is taken as a raw Deflate stream after a first byte that picks
// the chunk, piece and worker counts and the read size. When it is also a
// ZIP archive (the unzip fuzzer's corpus), every Deflate entry in it is
// compared too.
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "deflate/inflate.h"
#include "zip/zip.h"

namespace {

std::string archive_path;

struct Decoded {
  std::string out;  // the bytes that stand
  std::string error;
  bool operator==(const Decoded&) const = default;
};

// The stream is the bytes [begin, begin + size) of data; reads past the
// data's end find nothing, as in an archive cut short.
Decoded Decode(const std::uint8_t* data, std::size_t data_size, std::uint64_t begin,
               std::uint64_t size, const flate::Options& options, std::size_t read_size) {
  Decoded d;
  const flate::ReadFn read = [&](std::uint64_t offset, void* buffer, std::size_t want,
                                 std::size_t* got) {
    const std::uint64_t at = begin + offset;
    *got = 0;
    if (offset < size && at < data_size) {
      *got =
          static_cast<std::size_t>(std::min<std::uint64_t>({want, size - offset, data_size - at}));
      std::memcpy(buffer, data + at, *got);
    }
    return sys::Error{};
  };
  std::unique_ptr<flate::Stream> stream;
  sys::Error err = flate::Stream::Open(read, size, options, &stream);
  std::string buffer(read_size, '\0');
  while (err.ok()) {
    std::size_t got = 0;
    err = stream->Read(reinterpret_cast<std::uint8_t*>(buffer.data()), buffer.size(), &got);
    if (err.ok() && got == 0) break;
    if (err.ok()) d.out.append(buffer.data(), got);
  }
  if (!err.ok() && stream) d.out.resize(std::min<std::uint64_t>(d.out.size(), stream->Kept()));
  d.error = err.message();
  return d;
}

// zlib's raw inflate given the whole stream; *header_refused when it stopped
// at a code set it found incomplete or oversubscribed.
Decoded Zlib(const std::uint8_t* data, std::size_t data_size, std::uint64_t begin,
             std::uint64_t size, bool* header_refused) {
  Decoded d;
  const std::size_t available =
      begin < data_size ? static_cast<std::size_t>(std::min<std::uint64_t>(size, data_size - begin))
                        : 0;
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) std::abort();
  z.next_in = const_cast<Bytef*>(data + begin);
  z.avail_in = static_cast<uInt>(available);
  std::string buffer(64 * 1024, '\0');
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(buffer.data());
    z.avail_out = static_cast<uInt>(buffer.size());
    const int status = inflate(&z, Z_NO_FLUSH);
    d.out.append(buffer.data(), buffer.size() - z.avail_out);
    if (status == Z_STREAM_END) break;
    if (status != Z_OK && status != Z_BUF_ERROR) {
      d.error = "flate: corrupt input before offset " + std::to_string(z.total_in);
      const std::string msg = z.msg ? z.msg : "";
      *header_refused = msg == "invalid code lengths set" || msg == "invalid literal/lengths set" ||
                        msg == "invalid distances set";
      break;
    }
    if (z.avail_out != 0 && z.avail_in == 0) {
      d.error = "unexpected EOF";
      break;
    }
  }
  inflateEnd(&z);
  return d;
}

flate::Options Pick(std::uint8_t knob) {
  static constexpr std::size_t kChunks[] = {48, 200, 1000, 5000};
  static constexpr std::size_t kPieces[] = {300, 4096};
  flate::Options options;
  options.workers = 1 + ((knob >> 3) % 3);
  options.parallel.chunk_size = kChunks[knob & 3];
  options.parallel.piece_size = kPieces[(knob >> 2) & 1];
  options.parallel.memory = (knob >> 5) & 1 ? 0 : 1 << 20;  // 0: as few buffers as may be
  options.parallel.ratio_check = (knob >> 7) != 0;
  return options;
}

void Report(const char* way, const Decoded& got, const Decoded& want) {
  std::fprintf(stderr,
               "inflate_fuzzer: %s differs from zlib's answer:\n"
               "  %s: %zu bytes, \"%s\"\n  zlib: %zu bytes, \"%s\"\n",
               way, way, got.out.size(), got.error.c_str(), want.out.size(), want.error.c_str());
  std::abort();
}

void Compare(const std::uint8_t* data, std::size_t data_size, std::uint64_t begin,
             std::uint64_t size, std::uint8_t knob) {
  static constexpr std::size_t kReads[] = {1, 7, 300, 4096, 65536, 256 * 1024};
  bool header_refused = false;
  const Decoded zlib = Zlib(data, data_size, begin, size, &header_refused);
  const Decoded alone = Decode(data, data_size, begin, size, {}, kReads[knob % 6]);
  const Decoded workers = Decode(data, data_size, begin, size, Pick(knob), kReads[(knob / 6) % 6]);
  if (!(alone == workers)) Report("workers", workers, alone);
  if (!(alone == zlib) && !header_refused) Report("the engine", alone, zlib);
}

std::uint32_t Get16(const std::uint8_t* p) { return p[0] | (p[1] << 8); }

void CompareEntries(const std::uint8_t* data, std::size_t size) {
  FILE* file = std::fopen(archive_path.c_str(), "wb");
  if (!file || std::fwrite(data, 1, size, file) != size) std::abort();
  std::fclose(file);
  zip::Archive archive;
  if (!zip::Open(archive_path, &archive).ok()) return;
  for (const zip::Entry& entry : archive.entries) {
    if (entry.method != 8 || entry.local_header_offset > size ||
        size - entry.local_header_offset < 30) {
      continue;
    }
    const std::uint8_t* header = data + entry.local_header_offset;
    const std::uint64_t begin =
        entry.local_header_offset + 30 + Get16(header + 26) + Get16(header + 28);
    for (std::uint8_t knob : {0x00, 0x2D, 0x93})
      Compare(data, size, begin, entry.compressed_size, knob);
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
  Compare(data, size, 1, size - 1, data[0]);
  if (size >= 4 && std::memcmp(data, "PK", 2) == 0) CompareEntries(data, size);
  return 0;
}
