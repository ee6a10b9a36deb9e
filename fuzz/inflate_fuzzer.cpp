// Decodes Deflate streams every way the engine can (the backend alone, on
// worker threads, with the chunks run inline on the calling thread, read in
// pieces of several sizes; zlib through the engine's own backend) and
// aborts unless every way gives zlib's answer on the whole stream: the same
// bytes that stand, and the same error, offset included.
//
// An input that begins with 'G' is a script for the stream builder
// (deflate_builder.h), which also picks the settings. Any other input is a
// raw Deflate stream (the regression files in fuzz/corpus among them),
// decoded under the settings those once failed with
// (support/regression_ways.h); when it is also a ZIP archive (the unzip
// fuzzer's corpus), every Deflate entry in it is compared too.
// A raw stream beginning with 'G' is a final block of the reserved type,
// refused at its first byte: nothing is lost to the tag.
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "deflate/backend.h"
#include "deflate/inflate.h"
#include "deflate_builder.h"
#include "support/regression_ways.h"
#include "zip/zip.h"

namespace {

std::string archive_path;

using testzip::Decoded;

// The stream is the bytes [begin, begin + size) of data; reads past the
// data's end find nothing, as in an archive cut short.
struct Input {
  const std::uint8_t* data;
  std::size_t data_size;
  std::uint64_t begin;
  std::uint64_t size;
  std::size_t Available() const {
    return begin < data_size
               ? static_cast<std::size_t>(std::min<std::uint64_t>(size, data_size - begin))
               : 0;
  }
};

Decoded Decode(const Input& input, const flate::Options& options, std::size_t read_size) {
  const flate::ReadFn read = [&](std::uint64_t offset, void* buffer, std::size_t want,
                                 std::size_t* got) {
    *got = offset < input.Available()
               ? static_cast<std::size_t>(std::min<std::uint64_t>(want, input.Available() - offset))
               : 0;
    std::memcpy(buffer, input.data + input.begin + offset, *got);
    return sys::Error{};
  };
  return testzip::DecodeStream(read, input.size, options, read_size);
}

std::string CorruptBefore(std::uint64_t offset) {
  return "flate: corrupt input before offset " + std::to_string(offset);
}

// zlib's raw inflate given the whole stream.
Decoded Zlib(const Input& input) {
  Decoded d;
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) std::abort();
  z.next_in = const_cast<Bytef*>(input.data + input.begin);
  z.avail_in = static_cast<uInt>(input.Available());
  std::string buffer(64 * 1024, '\0');
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(buffer.data());
    z.avail_out = static_cast<uInt>(buffer.size());
    const int status = inflate(&z, Z_NO_FLUSH);
    d.out.append(buffer.data(), buffer.size() - z.avail_out);
    if (status == Z_STREAM_END) break;
    if (status != Z_OK && status != Z_BUF_ERROR) {
      d.error = CorruptBefore(z.total_in);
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

// The engine's zlib backend (the decoder of record inside the engine), fed
// in pieces of read_size as the engine feeds it.
Decoded ZlibBackend(const Input& input, std::size_t read_size) {
  Decoded d;
  std::unique_ptr<flate::Inflater> zlib = flate::CreateZlibInflater();
  if (!zlib) std::abort();
  const std::uint8_t* in = input.data + input.begin;
  std::size_t left = input.Available();
  std::string out(std::max<std::size_t>(read_size, 64), '\0');
  for (;;) {
    const std::size_t feed = std::min(left, read_size);
    std::size_t consumed = 0, produced = 0;
    const flate::Inflater::Status status = zlib->Inflate(
        in, feed, &consumed, reinterpret_cast<std::uint8_t*>(out.data()), out.size(), &produced);
    in += consumed;
    left -= consumed;
    d.out.append(out.data(), produced);
    if (status == flate::Inflater::Status::kStreamEnd) break;
    if (status == flate::Inflater::Status::kCorrupt ||
        (produced == 0 && consumed == 0 && feed > 0)) {
      d.error = CorruptBefore(zlib->TotalIn());
      break;
    }
    if (produced == 0 && left == 0) {
      d.error = "unexpected EOF";
      break;
    }
  }
  return d;
}

using Way = testzip::DecodeWay;

[[noreturn]] void Report(const std::string& way, const Decoded& got, const char* other,
                         const Decoded& want) {
  std::size_t at = 0;
  while (at < got.out.size() && at < want.out.size() && got.out[at] == want.out[at]) ++at;
  std::fprintf(stderr,
               "inflate_fuzzer: %s differs from %s (first difference at byte %zu):\n"
               "  %s: %zu bytes, \"%s\"\n  %s: %zu bytes, \"%s\"\n",
               way.c_str(), other, at, way.c_str(), got.out.size(), got.error.c_str(), other,
               want.out.size(), want.error.c_str());
  std::abort();
}

void Compare(const Input& input, const std::vector<Way>& ways) {
  const Decoded zlib = Zlib(input);
  const Decoded backend = ZlibBackend(input, ways[0].read_size);
  if (!(backend == zlib)) Report("the zlib backend", backend, "zlib", zlib);
  for (const Way& way : ways) {
    const Decoded d = Decode(input, way.options, way.read_size);
    if (!(d == zlib)) Report(way.name, d, "zlib", zlib);
  }
}

std::string Describe(const char* what, const flate::Options& o, std::size_t read_size) {
  char text[200];
  std::snprintf(text, sizeof text,
                "%s (%u workers, chunks of %zu, pieces of %zu, memory %zu%s), reads of %zu", what,
                o.workers, o.parallel.chunk_size, o.parallel.piece_size, o.parallel.memory,
                o.parallel.ratio_check ? ", ratio check" : "", read_size);
  return text;
}

void CompareGenerated(const std::uint8_t* data, std::size_t size) {
  const fuzzgen::Generated g = fuzzgen::Generate(data, size);
  flate::Options on_threads = g.options;
  flate::Options inline_chunks = g.options;
  inline_chunks.parallel.inline_chunks = true;
  const std::vector<Way> ways = {
      {"alone, reads of " + std::to_string(g.read_sizes[0]), {}, g.read_sizes[0]},
      {"alone, reads of " + std::to_string(g.read_sizes[1]), {}, g.read_sizes[1]},
      {Describe("threads", on_threads, g.read_sizes[1]), on_threads, g.read_sizes[1]},
      {Describe("inline", inline_chunks, g.read_sizes[0]), inline_chunks, g.read_sizes[0]},
  };
  // To keep a find as a raw stream in fuzz/corpus: run the fuzzer on the
  // one input with INFLATE_FUZZER_WRITE=<file>.
  if (const char* path = std::getenv("INFLATE_FUZZER_WRITE")) {
    FILE* file = std::fopen(path, "wb");
    if (!file || std::fwrite(g.stream.data(), 1, g.stream.size(), file) != g.stream.size())
      std::abort();
    std::fclose(file);
    for (const Way& way : ways) std::fprintf(stderr, "inflate_fuzzer: %s\n", way.name.c_str());
  }
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(g.stream.data());
  Compare({bytes, g.stream.size(), 0, g.stream.size()}, ways);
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
    Compare({data, size, begin, entry.compressed_size},
            testzip::RegressionWays(entry.compressed_size));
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
  if (data[0] == 'G') {
    CompareGenerated(data + 1, size - 1);
    return 0;
  }
  Compare({data, size, 0, size}, testzip::RegressionWays(size));
  if (size >= 4 && std::memcmp(data, "PK", 2) == 0) CompareEntries(data, size);
  return 0;
}
