// The real program on what looks like a PC with 2, 4 or 8 processors
// (tests/support/as-processors binds a list of that many over
// /sys/devices/system/cpu/online in a private mount namespace), given an
// imagery archive whose one entry holds more than 64 MiB of Deflate data:
// large enough to be decoded on several cores wherever the program counts
// enough processors. Whatever the count, what lands on disk and what the
// screen says must be what one decode by zlib gives: the whole file and the
// success screen for a sound entry; for a damaged or cut-short one, the
// bytes zlib writes before it stops, and where it stops as the error.
//
// Then the peak resident memory of the native program on the entry shapes
// that are hardest on a decoder working on several cores at once.
//
// The wrapper needs root; without it every case here is skipped, and says so.
#include <sys/wait.h>
#include <zlib.h>

#include <cstdio>
#include <map>
#include <memory>
#include <random>

#include "e2e/fixture.h"
#include "support/deflate_writer.h"

namespace e2e {
namespace {

const std::string kEntry = "48KRN2024.sid";
// Below this much compressed data an entry is decoded on one core.
constexpr std::size_t kLargeEntry = std::size_t{64} << 20;
constexpr long kPeakBoundKib = 24 * 1024;
constexpr char kBase64Letters[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Why the wrapper cannot show the program another processor count here
// (empty when it can), asked once.
const std::string& WrapperRefusal() {
  static const std::string refusal = [] {
    const std::string command = std::string(MAPDATA_AS_PROCESSORS) + " 1 true 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return std::string("cannot start as-processors");
    std::string said;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) said += buffer;
    const int status = pclose(pipe);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::string();
    return said.empty() ? std::string("as-processors failed") : said;
  }();
  return refusal;
}

RunOptions AsProcessors(unsigned count) {
  RunOptions options;
  options.run_under = {MAPDATA_AS_PROCESSORS, std::to_string(count)};
  options.timeout = std::chrono::seconds(600);
  return options;
}

// The first offset where two files differ, or their common length.
std::size_t FirstDifference(const std::string& a, const std::string& b) {
  const std::size_t common = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (a[i] != b[i]) return i;
  }
  return common;
}

// Base64 text of pseudo-random bytes in lines of 76: 64 letters that occur
// equally often and few repeats worth a match, so zlib's fastest level codes
// nearly all of it as literals (about 6 bits each), as the real imagery
// decodes: symbol by symbol.
struct LiteralHeavy {
  std::string text;
  std::string deflated;
};
const LiteralHeavy& TheLiteralHeavyEntry() {
  static const std::unique_ptr<LiteralHeavy> entry = [] {
    auto made = std::make_unique<LiteralHeavy>();
    std::string& text = made->text;
    text.resize(std::size_t{96} << 20);
    std::mt19937_64 random(2024);
    std::uint64_t bits = 0;
    int left = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (i % 77 == 76) {
        text[i] = '\n';
        continue;
      }
      if (left == 0) {
        bits = random();
        left = 10;
      }
      text[i] = kBase64Letters[bits & 63];
      bits >>= 6;
      --left;
    }
    made->deflated = testzip::Deflate(text, true, 1);
    return made;
  }();
  return *entry;
}

// One way of handing the program the large entry, and what zlib makes of it.
enum class Damage { kNone, kEarly, kMiddle, kLate, kCutShort };

struct Case {
  Damage damage;
  const char* name;
};
const Case kCases[] = {{Damage::kNone, "Sound"},
                       {Damage::kEarly, "ByteChangedEarly"},
                       {Damage::kMiddle, "ByteChangedInTheMiddle"},
                       {Damage::kLate, "ByteChangedNearTheEnd"},
                       {Damage::kCutShort, "CutShort"}};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

struct Expected {
  std::string compressed;  // the entry's data as the archive holds it
  std::string content;     // the file the program must leave
  std::string error;       // empty: the success screen
  std::string note;        // where the damage is
};

// The byte that holds the first bit of the first block that begins at or
// after offset, found with zlib, which stops at each block's start when asked.
std::size_t BlockStartFrom(const std::string& deflated, std::size_t offset) {
  z_stream stream{};
  if (inflateInit2(&stream, -15) != Z_OK) return 0;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(deflated.data()));
  stream.avail_in = static_cast<uInt>(deflated.size());
  std::string out(1 << 16, '\0');
  std::size_t start = 0;
  for (;;) {
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    if (inflate(&stream, Z_BLOCK) != Z_OK) break;
    // Bit 128: stopped at a block's start; 64: after the last block; the
    // low bits: how many bits of the last byte taken are still unused.
    if ((stream.data_type & 128) && !(stream.data_type & 64)) {
      const std::uint64_t bit = stream.total_in * 8 - static_cast<unsigned>(stream.data_type & 7);
      if (bit >= offset * std::uint64_t{8}) {
        start = static_cast<std::size_t>(bit / 8);
        break;
      }
    }
  }
  inflateEnd(&stream);
  return start;
}

// One byte changed near offset so that zlib stops with a Deflate error: the
// first that does, of the last byte before a block's start (which holds the
// end of the block before it: zlib then decodes the next header as data and
// writes what it makes of it) and the bytes of that block's header. zlib
// must also not write more than the entry's recorded size, past which the
// entry is invalid before its data is.
Expected ChangedByte(const LiteralHeavy& entry, std::size_t offset) {
  const std::size_t start = BlockStartFrom(entry.deflated, offset);
  for (std::size_t at = start - 1; start > 0 && at < start + 64; ++at) {
    Expected expected{entry.deflated, "", "", ""};
    expected.compressed[at] = static_cast<char>(~expected.compressed[at]);
    testzip::Inflated zlib = testzip::InflateReference(expected.compressed);
    if (zlib.outcome != testzip::Inflated::kCorrupt || zlib.data.size() > entry.text.size())
      continue;
    expected.content = std::move(zlib.data);
    expected.error = "flate: corrupt input before offset " + std::to_string(zlib.total_in);
    expected.note = "byte " + std::to_string(at) + " of " + std::to_string(entry.deflated.size()) +
                    " inverted (a block starts in byte " + std::to_string(start) +
                    "); zlib writes " + std::to_string(expected.content.size()) +
                    " bytes and stops";
    return expected;
  }
  ADD_FAILURE() << "no byte around the block start after " << offset << " makes a Deflate error";
  return {};
}

// Made on first use and kept while the cases for one kind of damage run
// (they run one after another), so that at most one damaged copy is held.
const Expected& ExpectedFor(Damage damage) {
  static Damage held = Damage::kNone;
  static std::unique_ptr<Expected> expected;
  if (expected && held == damage) return *expected;
  expected.reset();
  const LiteralHeavy& entry = TheLiteralHeavyEntry();
  const std::size_t size = entry.deflated.size();
  switch (damage) {
    case Damage::kNone:
      expected = std::make_unique<Expected>(Expected{entry.deflated, entry.text, "", "sound"});
      break;
    case Damage::kEarly:
      expected = std::make_unique<Expected>(ChangedByte(entry, 300000));
      break;
    case Damage::kMiddle:
      expected = std::make_unique<Expected>(ChangedByte(entry, size / 2 + 12345));
      break;
    case Damage::kLate:
      expected = std::make_unique<Expected>(ChangedByte(entry, size - 300000));
      break;
    case Damage::kCutShort: {
      std::string cut = entry.deflated.substr(0, size - 1000000);
      testzip::Inflated zlib = testzip::InflateReference(cut);
      EXPECT_EQ(zlib.outcome, testzip::Inflated::kCutShort);
      expected = std::make_unique<Expected>(Expected{
          std::move(cut), std::move(zlib.data), "unexpected EOF",
          "cut to " + std::to_string(size - 1000000) + " of " + std::to_string(size) + " bytes"});
      break;
    }
  }
  held = damage;
  return *expected;
}

class Processors : public Install {
 protected:
  void SetUp() override {
    if (!WrapperRefusal().empty()) GTEST_SKIP() << WrapperRefusal();
    Install::SetUp();
  }

  // The archive with the one large entry; the documents archive is empty.
  void WriteImagery(const std::string& compressed, const testzip::Member& recorded) {
    testzip::Member member = recorded;
    member.name = kEntry;
    member.method = testzip::kDeflate;
    member.compressed = compressed;
    WriteFile(workdir_ / "48KRN2024.sid.zip", testzip::Build({member}));
    WriteArchive("NEW_MAP_MXD.zip", {});
  }
};

// What the wrapper shows: the count the program's decoder goes by
// (sys::ProcessorCount), natively and under Wine, and natively the C++
// runtime's too. Under Wine the runtime counts the affinity mask instead,
// which the wrapper leaves alone; it is printed, not checked.
TEST_F(Processors, TheWrapperShowsTheProgramEachCount) {
  ASSERT_FALSE(TheTarget().processor_probe.empty()) << "--processor-probe= not given";
  for (unsigned count : {1u, 2u, 4u, 8u}) {
    RunOptions options = AsProcessors(count);
    options.program = TheTarget().processor_probe;
    const Result run = RunProgram(workdir_, options);
    ASSERT_TRUE(run.exited && run.exit_status == 0) << run.out << run.err;
    std::smatch seen;
    ASSERT_TRUE(std::regex_match(run.out, seen, std::regex(R"(sys (\d+) runtime (\d+)\r?\n)")))
        << run.out;
    EXPECT_EQ(seen[1].str(), std::to_string(count));
    if (!TheTarget().wine) {
      EXPECT_EQ(seen[2].str(), std::to_string(count));
    }
    std::printf("as-processors %u: sys::ProcessorCount %s, hardware_concurrency %s\n", count,
                seen[1].str().c_str(), seen[2].str().c_str());
  }
}

class LargeEntry : public Processors,
                   public testing::WithParamInterface<std::tuple<Case, unsigned>> {};

TEST_P(LargeEntry, GivesWhatZlibGivesOnEveryProcessorCount) {
  const auto& [kind, processors] = GetParam();
  const Expected& expected = ExpectedFor(kind.damage);
  ASSERT_FALSE(expected.compressed.empty());
  ASSERT_GT(expected.compressed.size(), kLargeEntry);
  SCOPED_TRACE(expected.note);
  const LiteralHeavy& entry = TheLiteralHeavyEntry();
  WriteImagery(expected.compressed, {.data = entry.text});

  const Result run = RunUntil(expected.error.empty() ? kSuccessLastLine : kFailureLastLine,
                              AsProcessors(processors));
  if (expected.error.empty()) {
    ExpectLines(Lines(run.out), Concat({kBanner, {Completed(kEntry)}, kSuccessScreen}));
  } else {
    // The file is reported once it is on disk, if only in part.
    ExpectLines(Lines(run.out),
                Concat({kBanner, {Completed(kEntry)}, FailureScreen(Escape(expected.error))}));
    const std::vector<std::string> log = LogMessages();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), "Error: " + expected.error);
  }
  const std::string content = ReadFile(Imagery() / kEntry);
  EXPECT_EQ(content.size(), expected.content.size());
  EXPECT_EQ(FirstDifference(content, expected.content), expected.content.size())
      << "the file differs from zlib's output from this offset on";
}

INSTANTIATE_TEST_SUITE_P(Processors, LargeEntry,
                         testing::Combine(testing::ValuesIn(kCases), testing::Values(2u, 4u, 8u)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  std::to_string(std::get<1>(info.param)) + "Processors";
                         });

// Entry shapes for the memory bound, each above kLargeEntry compressed:
// - literal-heavy: the entry above;
// - far copies: stretches of literals, then long stretches of copies of
//   3-32 bytes reaching 30-32 KiB back, then literals again;
// - copies of 3 and of 258 bytes from exactly 32 KiB back (which zlib never
//   writes: it reaches 32,506 bytes back at most), after 32 KiB of random
//   bytes: every later byte comes from a copy, and a stretch of 258-byte
//   copies puts out 137 bytes for every byte read.
enum class Shape { kLiteralHeavy, kFarCopies, kShortAndLongCopies };

struct ShapeCase {
  Shape shape;
  const char* name;
};
const ShapeCase kShapes[] = {{Shape::kLiteralHeavy, "LiteralHeavy"},
                             {Shape::kFarCopies, "FarCopies"},
                             {Shape::kShortAndLongCopies, "CopiesOf3And258From32KiBBack"}};

void PrintTo(const ShapeCase& c, std::ostream* out) { *out << c.name; }

struct Shaped {
  std::string deflated;
  std::uint64_t size = 0;
  std::uint32_t crc32 = 0;
};

Shaped Written(testzip::DeflateWriter* writer) {
  Shaped shaped;
  shaped.size = writer->size();
  shaped.crc32 = writer->crc32();
  shaped.deflated = writer->Finish();
  return shaped;
}

const Shaped& ShapedEntry(Shape shape) {
  static Shape held = Shape::kLiteralHeavy;
  static std::unique_ptr<Shaped> entry;
  if (entry && held == shape) return *entry;
  entry.reset();
  std::mt19937 random(7);
  testzip::DeflateWriter writer;
  switch (shape) {
    case Shape::kLiteralHeavy: {
      const LiteralHeavy& literal = TheLiteralHeavyEntry();
      const auto crc = crc32(0, reinterpret_cast<const Bytef*>(literal.text.data()),
                             static_cast<uInt>(literal.text.size()));
      entry = std::make_unique<Shaped>(
          Shaped{literal.deflated, literal.text.size(), static_cast<std::uint32_t>(crc)});
      break;
    }
    case Shape::kFarCopies:
      // 18 times: 2.8 million literals (2.1 MB compressed), then 800,000
      // copies (1.7 MB compressed, 14 MiB decoded).
      for (int stretch = 0; stretch < 18; ++stretch) {
        for (int i = 0; i < 2800000; ++i) {
          writer.Literal(static_cast<std::uint8_t>(kBase64Letters[random() % 64]));
        }
        writer.EndBlock();
        for (int i = 0; i < 800000; ++i) writer.Copy(3 + random() % 30, 32768 - random() % 2048);
        writer.EndBlock();
      }
      entry = std::make_unique<Shaped>(Written(&writer));
      break;
    case Shape::kShortAndLongCopies:
      // 8 times: 4.6 million copies of 3 bytes (8.2 MiB compressed), then
      // 140,000 copies of 258 bytes (0.25 MiB compressed, 34 MiB decoded).
      for (int i = 0; i < 32768; ++i) writer.Literal(static_cast<std::uint8_t>(random()));
      writer.EndBlock();
      for (int stretch = 0; stretch < 8; ++stretch) {
        for (int i = 0; i < 4600000; ++i) writer.Copy(3, 32768);
        writer.EndBlock();
        for (int i = 0; i < 140000; ++i) writer.Copy(258, 32768);
        writer.EndBlock();
      }
      entry = std::make_unique<Shaped>(Written(&writer));
      break;
  }
  held = shape;
  return *entry;
}

class PeakMemory : public Processors,
                   public testing::WithParamInterface<std::tuple<ShapeCase, unsigned>> {};

TEST_P(PeakMemory, StaysWithin24MiB) {
  if (TheTarget().wine) GTEST_SKIP() << "peak memory is measured on the native program only";
  if (TheTarget().sanitized) GTEST_SKIP() << "a sanitizer build's memory is not the program's";
  const auto& [shape, processors] = GetParam();
  const Shaped& entry = ShapedEntry(shape.shape);
  ASSERT_GT(entry.deflated.size(), kLargeEntry);
  WriteImagery(entry.deflated,
               {.recorded_crc32 = entry.crc32, .recorded_uncompressed_size = entry.size});

  const Result run = RunUntil(kSuccessLastLine, AsProcessors(processors));
  ExpectLines(Lines(run.out), Concat({kBanner, {Completed(kEntry)}, kSuccessScreen}));
  EXPECT_EQ(fs::file_size(Imagery() / kEntry), entry.size);
  std::printf("peak resident memory, %s, %u processors: %ld KiB (%.1f MiB)\n", shape.name,
              processors, run.peak_rss_kib, static_cast<double>(run.peak_rss_kib) / 1024);
  EXPECT_GT(run.peak_rss_kib, 0);
  EXPECT_LE(run.peak_rss_kib, kPeakBoundKib);
  fs::remove(Imagery() / kEntry);
}

INSTANTIATE_TEST_SUITE_P(Processors, PeakMemory,
                         testing::Combine(testing::ValuesIn(kShapes), testing::Values(4u, 8u)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  std::to_string(std::get<1>(info.param)) + "Processors";
                         });

}  // namespace
}  // namespace e2e
