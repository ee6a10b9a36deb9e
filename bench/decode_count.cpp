// Counts the multi-core decoder's choices on one archive entry (the
// counters build only, sys/counters.h): chunks followed, passed and why,
// chunks lost to starts that stood but were no block boundary, retries,
// waits, bytes the calling thread decoded by itself, hand-overs.
//
//   decode_count <archive> <chunk KiB> [workers [threads] [keep]]
//
// By default the chunks run inline on the calling thread, so that every
// chunk's start is decided when it is first looked at and the counts
// depend on the stream alone, not on thread timing (inline, a chunk keeps
// all its pieces until it is followed: the budget is the largest, so that
// none stops for memory); `threads` runs real workers with the default
// budget (a chunk whose worker decided its start only after the calling
// thread had passed it then counts as lost too). `keep` turns the ratio
// check off (text and stored data are then decoded on workers too).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sys/counters.h"
#include "zip/zip.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: decode_count <archive> <chunk KiB> [workers [threads] [keep]]\n");
    return 2;
  }
  flate::Options options;
  options.workers = argc > 3 ? static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10)) : 2;
  options.parallel.chunk_size = std::strtoul(argv[2], nullptr, 10) << 10;
  options.parallel.inline_chunks = true;
  // Inline, a chunk keeps all its pieces until it is followed: room for
  // the largest, so that none stops for memory.
  options.parallel.memory = flate::kLargestMemory;
  for (int i = 4; i < argc; ++i) {
    if (std::string(argv[i]) == "threads") {
      options.parallel.inline_chunks = false;
      options.parallel.memory = flate::ParallelOptions{}.memory;
    }
    if (std::string(argv[i]) == "keep") options.parallel.ratio_check = false;
  }
  zip::Archive archive;
  sys::Error err = zip::Open(argv[1], &archive);
  if (err.ok() && archive.entries.empty()) err = sys::Error::Failure("no entry");
  zip::Stream stream;
  if (err.ok()) err = zip::OpenEntry(archive, archive.entries[0], &stream, &options);
  std::vector<char> buffer(256 * 1024);
  std::uint64_t total = 0;
  while (err.ok()) {
    std::size_t got = 0;
    err = zip::Read(&stream, buffer.data(), buffer.size(), &got);
    if (got == 0) break;
    total += got;
  }
  if (!err.ok()) {
    std::fprintf(stderr, "decode_count: %s\n", err.message().c_str());
    return 1;
  }
  const std::uint64_t chunk = options.parallel.chunk_size;
  std::printf("chunks %llu\n", static_cast<unsigned long long>(
                                   (archive.entries[0].compressed_size + chunk - 1) / chunk));
  for (int i = 0; i < counters::kCounterCount; ++i) {
    const auto counter = static_cast<counters::Counter>(i);
    std::printf("%s %llu\n", counters::Name(counter),
                static_cast<unsigned long long>(counters::Get(counter)));
  }
  std::printf("bytes %llu\n", static_cast<unsigned long long>(total));
  return 0;
}
