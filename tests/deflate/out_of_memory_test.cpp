// The Deflate engine when memory or a thread is refused at any one point,
// on the calling thread and with workers: every decode ends with the bytes
// and the answer it gives without the fault, or with a failure value after
// bytes that stand; never with an exception or an abort. support/fail_alloc
// makes the k-th allocation or thread start fail, for k = 1, 2, ... until a
// decode no longer comes to the k-th. Every buffer of the multi-core
// decoder's memory budget must come back by its end, too.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "deflate/inflate.h"
#include "support/deflate_writer.h"
#include "support/fail_alloc.h"
#include "support/zip_writer.h"

namespace {

struct Decoded {
  std::string out;
  std::string error;
  bool injected = false;  // the armed failure came
};

// arm is called once the test's own memory is had: only the engine's
// allocations count.
Decoded Decode(const std::string& compressed, const flate::Options& options,
               void (*arm)(std::uint64_t) = nullptr, std::uint64_t k = 0) {
  Decoded d;
  d.out.reserve(1 << 20);
  d.error.reserve(256);
  const flate::ReadFn read = testzip::ReaderOf(compressed);
  std::unique_ptr<flate::Stream> stream;
  std::string buffer(64 * 1024, '\0');
  const std::uint64_t lost_before = flate::LostBuffers();
  if (arm != nullptr) arm(k);
  sys::Error err = flate::Stream::Open(read, compressed.size(), options, &stream);
  while (err.ok()) {
    std::size_t got = 0;
    err = stream->Read(reinterpret_cast<std::uint8_t*>(buffer.data()), buffer.size(), &got);
    if (err.ok() && got == 0) break;
    if (err.ok()) d.out.append(buffer.data(), got);
  }
  if (!err.ok() && stream) d.out.resize(std::min<std::uint64_t>(d.out.size(), stream->Kept()));
  stream.reset();  // its workers end here
  d.injected = testing_support::Disarm();
  // Every buffer of the multi-core decoder's budget came back, whichever
  // allocation failed: a lost one would leave later chunks less memory.
  EXPECT_EQ(flate::LostBuffers(), lost_before);
  d.error = err.message();
  return d;
}

void WalkFaults(const std::string& compressed, const flate::Options& options, bool threads) {
  const Decoded clean = Decode(compressed, options);
  for (std::uint64_t k = 1;; ++k) {
    const auto arm_threads = [](std::uint64_t n) { testing_support::FailThreadStartAfter(n); };
    const auto arm_memory = [](std::uint64_t n) { testing_support::FailAllocationAfter(n); };
    const Decoded d = Decode(compressed, options, threads ? +arm_threads : +arm_memory, k);
    const bool injected = d.injected;
    SCOPED_TRACE((threads ? "thread start " : "allocation ") + std::to_string(k));
    if (d.error == clean.error) {
      EXPECT_TRUE(d.out == clean.out) << d.out.size() << " bytes, " << clean.out.size();
    } else {
      // Memory ran out: what went out before it stands, as the clean decode has it.
      EXPECT_EQ(d.error, "out of memory");
      EXPECT_EQ(clean.out.compare(0, d.out.size(), d.out), 0);
    }
    if (!injected) break;
    ASSERT_LT(k, 100000u) << "the walk does not end";
  }
}

TEST(DeflateFaults, RefusedMemoryOrThreadsNeverEndTheProcess) {
  const std::string text = testzip::RandomWords(300000, 81);
  const std::string sound = testzip::Deflate(text);
  std::string damaged = sound;
  damaged[damaged.size() / 2] ^= 0x5A;
  const flate::Options workers{
      .workers = 3,
      .parallel = {.chunk_size = 8 * 1024, .piece_size = 8 * 1024, .ratio_check = false}};
  for (const auto& [name, compressed] :
       {std::pair{"sound", sound}, std::pair{"damaged", damaged}}) {
    SCOPED_TRACE(name);
    for (bool threads : {false, true}) {
      WalkFaults(compressed, {}, threads);
      WalkFaults(compressed, workers, threads);
    }
  }
}

}  // namespace
