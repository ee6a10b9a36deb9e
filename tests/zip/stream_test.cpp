// zip::OpenEntry and zip::Read: data round trips, and every way an entry's
// data can disagree with its records.
#include <gtest/gtest.h>

#include <functional>
#include <regex>

#include "deflate/backend.h"
#include "zip_test_util.h"

namespace {

using testzip::Member;
using ziptest::ArchiveTest;
using ziptest::Patch16;
using ziptest::Patch32;

// Each test walks a table of one-entry archives that testzip::Build assembles, Save writes to the
// temp folder and zip::Open opens. The entry is then read to its end or its first error, once with
// decoding on the calling thread and once on workers, and both runs must meet the same
// expectations. The tests check that intact data comes back whole, which error each kind of damage
// gives and whether it shows in OpenEntry or in Read, which bytes stand before a failure, and
// which offset is reported for corrupt Deflate data.
constexpr std::size_t kMiB = 1024 * 1024;

// Deflate on the calling thread, as opposed to on workers.
const flate::Options* Sequential() { return nullptr; }

// Non-final stored Deflate blocks holding data: valid input that ends
// without a final block.
std::string StoredBlocks(std::string_view data) {
  // Empty data yields no block at all, so the result is then an empty string.
  std::string out;
  while (!data.empty()) {
    // A stored block keeps its length in 16 bits, so 65535 bytes is the most one can hold. 400,000
    // bytes become six full blocks and one of 6,790, with 5 header bytes each: 400,035 bytes in
    // all.
    std::size_t n = std::min<std::size_t>(data.size(), 65535);
    // The block header is only three bits, but a stored block's data ends on a byte boundary, so
    // each header can start a fresh byte, with the remaining bits as padding.
    out += '\0';  // not final, stored
    // The length is followed by its one's complement, both low byte first. For n = 20,000 (0x4E20)
    // the four bytes are 20 4E DF B1. A decoder rejects the block if the two do not match.
    for (std::size_t v : {n, n ^ 0xFFFF}) {
      out += static_cast<char>(v & 0xFF);
      out += static_cast<char>((v >> 8) & 0xFF);
    }
    out.append(data.substr(0, n));
    data.remove_prefix(n);
  }
  return out;
}

// The archive is opened once per case and its entry read twice, so the second read also shows that
// the first left the archive usable. With a 3-byte buffer the 20,000 bytes take 6,667 calls that
// return data, the last one with 2 bytes.
TEST_F(ArchiveTest, DataRoundTrips) {
  struct Case {
    const char* name;
    Member entry;
    testzip::Options options;
    std::size_t buffer_size;
  };
  const std::string text = ziptest::Words(20000, 3);
  const Case cases[] = {
      {"stored empty", {.name = "e"}, {}, 16},
      {"deflate empty", {.name = "e", .method = testzip::kDeflate}, {}, 16},
      {"stored, tiny buffer", {.name = "s", .data = text}, {}, 3},
      {"deflate, tiny buffer", {.name = "d", .data = text, .method = testzip::kDeflate}, {}, 3},
      // Several input buffers' worth of compressed data.
      {"stored, several MB", {.name = "s", .data = ziptest::RandomBytes(3 * kMiB, 1)}, {},
       64 * 1024},
      {"deflate incompressible, several MB",
       {.name = "d", .data = ziptest::RandomBytes(3 * kMiB, 2), .method = testzip::kDeflate},
       {},
       64 * 1024},
      {"deflate text, buffer larger than the input window",
       {.name = "d", .data = ziptest::Words(6 * kMiB, 4), .method = testzip::kDeflate},
       {},
       kMiB},
      {"stored with descriptor",
       {.name = "s", .data = text, .flags = testzip::kDataDescriptor},
       {},
       4096},
      {"deflate with unsigned descriptor",
       {.name = "d",
        .data = text,
        .method = testzip::kDeflate,
        .flags = testzip::kDataDescriptor,
        .descriptor_signature = false},
       {},
       4096},
      {"ZIP64 deflate with descriptor",
       {.name = "d", .data = text, .method = testzip::kDeflate, .flags = testzip::kDataDescriptor},
       {.zip64 = true},
       4096},
      // The data starts after the local extra field, not the central one.
      {"local extra field only",
       {.name = "x", .data = text, .local_extra = std::string("\x99\x99\x04\x00" "abcd", 8)},
       {},
       4096},
      // A zero CRC-32 without a descriptor means none was recorded.
      {"recorded CRC zero", {.name = "z", .data = text, .recorded_crc32 = 0}, {}, 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = Save(testzip::Build({c.entry}, c.options));
    zip::Archive archive;
    sys::Error err = zip::Open(path, &archive);
    ASSERT_TRUE(err.ok()) << err.message();
    for (const flate::Options* options : {Sequential(), &ziptest::kSmallChunks}) {
      SCOPED_TRACE(options ? "workers" : "calling thread");
      std::string data;
      err = ziptest::ReadEntry(archive, archive.entries.at(0), c.buffer_size, &data, options);
      EXPECT_TRUE(err.ok()) << err.message();
      // Compared inside EXPECT_TRUE so that a mismatch prints the size read and not megabytes of
      // data.
      EXPECT_TRUE(data == c.entry.data) << "data differs, " << data.size() << " bytes read";
    }
    // Save uses the same file name for each case, so the archive is closed before the next case
    // overwrites it.
    zip::Close(&archive);
  }
}

TEST_F(ArchiveTest, DamagedEntriesFail) {
  using Damage = std::function<void(std::string*, const testzip::Layout&)>;
  struct Case {
    const char* name;
    Member entry;
    std::string expected;
    // Decides which call must report the error. When false, OpenEntry has to succeed and the
    // damage must surface while reading.
    bool at_open = false;  // OpenEntry fails, not Read
    // Patches the finished archive, for damage that is easiest to make by position. Other cases
    // change the Member instead, so that Build itself writes records that disagree with the data.
    // Null means no patching.
    Damage damage = nullptr;
    testzip::Options options{};
  };
  const std::string text = ziptest::Words(20000, 5);
  // Half of this is recorded as the compressed size in one case, which ends the input in the
  // middle of the stream.
  const std::uint64_t deflated_size = testzip::Deflate(text).size();
  // The cases that need a wrong checksum use crc ^ 1, which differs from the true value in one bit
  // and so can never equal it.
  const std::uint32_t crc = flate::Crc32(0, text.data(), text.size());
  const std::string kNotValid = "zip: not a valid zip file";
  const std::string kEof = "unexpected EOF";
  const std::string kChecksum = "zip: checksum error";
  const Member stored{.name = "s", .data = text};
  const Member deflated{.name = "d", .data = text, .method = testzip::kDeflate};
  // Takes the Member by value and returns the changed copy, so stored and deflated stay intact for
  // the cases after it.
  auto with = [](Member e, auto change) {
    change(e);
    return e;
  };

  // Two end-of-file errors are told apart. A local header that starts at or past the end gives
  // "EOF", since not one byte of it can be read; a header or data that starts inside the file but
  // is cut off gives "unexpected EOF".
  const Case cases[] = {
      {"local header at the end", stored, "EOF", true,
       [](std::string* b, const auto& l) { Patch32(b, l.central_directory_offset + 42, b->size()); }},
      {"local header past the end", stored, "EOF", true,
       [](std::string* b, const auto& l) {
         // The archive has one entry, so its central record starts at central_directory_offset,
         // and the 4 bytes at 42 in that record hold the local header's offset.
         Patch32(b, l.central_directory_offset + 42, b->size() + 1000);
       }},
      // Offsets no file reaches; on Windows 2^64 - 2 would read on from
      // where the last read stopped.
      {"ZIP64 local header at 2^63",
       with(stored, [](auto& s) { s.recorded_local_header_offset = 1ull << 63; }), "EOF", true,
       nullptr, {.zip64 = true}},
      {"ZIP64 local header at 2^64 - 2",
       with(stored, [](auto& s) { s.recorded_local_header_offset = ~0ull - 1; }), "EOF", true,
       nullptr, {.zip64 = true}},
      {"local header cut by the end", stored, kEof, true,
       [](std::string* b, const auto& l) {
         // Leaves 10 bytes where the fixed part of a local header needs 30.
         Patch32(b, l.central_directory_offset + 42, b->size() - 10);
       }},
      {"local header signature damaged", stored, kNotValid, true,
       [](std::string* b, const auto& l) { (*b)[l.entries[0].local_header_offset] = 'X'; }},
      {"unsupported method", with(stored, [](auto& s) { s.method = 12; }),
       "zip: unsupported compression algorithm", true},
      {"deflate cut short", with(deflated, [&](auto& s) {
         // Only the recorded size shrinks. The whole stream is still in the file, so the error
         // shows that reading stops at the recorded size.
         s.recorded_compressed_size = deflated_size / 2;
       }),
       kEof},
      // All data there, but the stream never reaches its final block.
      {"deflate without final block",
       with(deflated, [&](auto& s) { s.compressed = StoredBlocks(text); }), kEof},
      {"stored data past the archive end", with(stored, [](auto& s) {
         // 1 MiB is far more than the whole archive of a 20,000-byte text. Both sizes are raised
         // together because for stored data they are the same number, which leaves the end of the
         // file as the only thing wrong.
         s.recorded_compressed_size = 1 << 20;
         s.recorded_uncompressed_size = 1 << 20;
       }),
       kEof},
      {"local name length past the end", stored, kEof, false,
       [](std::string* b, const auto& l) { Patch16(b, l.entries[0].local_header_offset + 26, 0xFFFF); }},
      {"ZIP64 stored sizes 2^64 - 1", with(stored, [](auto& s) {
         s.recorded_compressed_size = ~0ull;
         s.recorded_uncompressed_size = ~0ull;
       }),
       kEof, false, nullptr, {.zip64 = true}},
      // The stream ends well, but the descriptor's offset would wrap around
      // to just before the data.
      {"ZIP64 descriptor after a compressed size of 2^64 - 1", with(deflated, [](auto& s) {
         // Without the flag there would be no descriptor to look for. Data offset plus 2^64 - 1
         // wraps to the data offset minus 1, a position that exists in the file, so a plain
         // addition would read a false descriptor there.
         s.flags = testzip::kDataDescriptor;
         s.recorded_compressed_size = ~0ull;
       }),
       kEof, false, nullptr, {.zip64 = true}},
      {"stored, more data than recorded",
       with(stored, [&](auto& s) { s.recorded_uncompressed_size = text.size() - 1; }), kNotValid},
      {"deflate, more data than recorded",
       with(deflated, [&](auto& s) { s.recorded_uncompressed_size = text.size() - 1; }),
       kNotValid},
      {"stored, less data than recorded",
       with(stored, [&](auto& s) { s.recorded_uncompressed_size = text.size() + 1; }), kEof},
      {"deflate, less data than recorded",
       with(deflated, [&](auto& s) { s.recorded_uncompressed_size = text.size() + 1; }), kEof},
      {"stored, CRC mismatch", with(stored, [&](auto& s) { s.recorded_crc32 = crc ^ 1; }),
       kChecksum},
      {"deflate, CRC mismatch", with(deflated, [&](auto& s) { s.recorded_crc32 = crc ^ 1; }),
       kChecksum},
      {"descriptor CRC differs", with(deflated, [&](auto& s) {
         s.flags = testzip::kDataDescriptor;
         s.descriptor_crc32 = crc ^ 1;
       }),
       kChecksum},
      {"descriptor agrees, data differs", with(deflated, [&](auto& s) {
         s.flags = testzip::kDataDescriptor;
         s.recorded_crc32 = crc ^ 1;
       }),
       kChecksum},
      {"zero CRC checked with a descriptor", with(stored, [&](auto& s) {
         // The counterpart of "recorded CRC zero" in DataRoundTrips: the same zero is ignored
         // there, but with the descriptor flag set it counts as a real checksum and must match.
         s.flags = testzip::kDataDescriptor;
         s.recorded_crc32 = 0;
       }),
       kChecksum},
      // Recorded sizes that reach to 8 bytes before the end of the file:
      // the descriptor would need 12.
      {"descriptor cut by the end", with(stored, [](auto& s) {
         s.flags = testzip::kDataDescriptor;
         s.descriptor_signature = false;
       }),
       kEof, false,
       [](std::string* b, const auto& l) {
         // Data offset plus this size lands 8 bytes before the end. The stored data thus runs on
         // through the real descriptor and into the central directory, and what is left is 4 bytes
         // short of a descriptor without signature.
         std::uint32_t size = b->size() - l.entries[0].data_offset - 8;
         // Compressed size at 20 and uncompressed size at 24 in the central record get the same
         // value, as stored data requires; otherwise the read would fail over the sizes before it
         // came to the descriptor.
         Patch32(b, l.central_directory_offset + 20, size);
         Patch32(b, l.central_directory_offset + 24, size);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testzip::Layout layout;
    std::string bytes = testzip::Build({c.entry}, c.options, &layout);
    // The patches need the offsets that Build has just put in layout. Calling an empty
    // std::function would throw, hence the test.
    if (c.damage) c.damage(&bytes, layout);
    zip::Archive archive;
    sys::Error err = zip::Open(Save(bytes), &archive);
    // Opening the archive must succeed even for damaged entries: the damage is to be reported for
    // the entry, not for the archive.
    ASSERT_TRUE(err.ok()) << err.message();
    const zip::Entry& entry = archive.entries.at(0);

    zip::Stream stream;
    err = zip::OpenEntry(archive, entry, &stream);
    // No stream was opened, so there is nothing to read and only the archive is closed.
    if (c.at_open) {
      EXPECT_EQ(err.message(), c.expected);
      zip::Close(&archive);
      continue;
    }
    ASSERT_TRUE(err.ok()) << err.message();
    // This first stream only proves that OpenEntry accepts the entry. The loop below opens a new
    // one for each way of decoding.
    zip::CloseEntry(&stream);
    for (const flate::Options* options : {Sequential(), &ziptest::kSmallChunks}) {
      SCOPED_TRACE(options ? "workers" : "calling thread");
      ASSERT_TRUE(zip::OpenEntry(archive, entry, &stream, options).ok());
      std::uint64_t handed_out = 0;
      std::string buffer(64 * 1024, '\0');
      std::size_t got = 0;
      do {
        err = zip::Read(&stream, buffer.data(), buffer.size(), &got);
        // Added before the error is looked at, so bytes handed out along with an error would count
        // against the limit too.
        handed_out += got;
      } while (err.ok() && got > 0);
      // The loop also ends on a normal end of data, so this check is what catches damage that went
      // unnoticed.
      EXPECT_EQ(err.message(), c.expected);
      EXPECT_EQ(got, 0u);
      // However wrong the records are, the caller never gets more than the recorded size: with
      // 20,000 bytes recorded as 19,999, at most 19,999 are handed out.
      EXPECT_LE(handed_out, entry.uncompressed_size);
      // The error stays: a caller that reads on learns nothing new.
      err = zip::Read(&stream, buffer.data(), buffer.size(), &got);
      EXPECT_EQ(err.message(), c.expected);
      EXPECT_EQ(got, 0u);
      zip::CloseEntry(&stream);
    }
    zip::Close(&archive);
  }
}

// A failure in the copy comes after every byte read or decoded before it,
// up to the recorded size: the caller writes them, then learns of it.
TEST_F(ArchiveTest, FailuresComeAfterEveryByteBeforeThem) {
  struct Case {
    const char* name;
    Member entry;
    std::string error;  // ending in "..." for a start
    // The exact bytes that must remain after ReadEntry has cut its output to zip::KeptSize. Empty
    // stands for everything from the entry's data to the end of the file, which is known only once
    // the archive is built.
    std::string kept;
    testzip::Options options{};
  };
  // 300 KiB, so that with the 256 KiB buffer used below the failure falls into the second buffer:
  // 262,144 bytes first, then at most 45,055 up to a recorded size of 307,199.
  const std::string text = ziptest::Words(307200, 21);
  const std::string good = ziptest::Words(100 * 1024, 22);
  const std::string deflated = testzip::Deflate(text);
  const std::string cut = deflated.substr(0, deflated.size() / 2);
  const std::string kNotValid = "zip: not a valid zip file";
  const Case cases[] = {
      {"stored, one byte more than recorded",
       {.name = "s", .data = text.substr(0, 1000), .recorded_uncompressed_size = 999}, kNotValid,
       text.substr(0, 999)},
      // More than one read's worth (256 KiB) before the extra byte.
      {"stored, 307,200 bytes recorded as 307,199",
       {.name = "s", .data = text, .recorded_uncompressed_size = 307199}, kNotValid,
       text.substr(0, 307199)},
      {"deflate, one byte more than recorded",
       {.name = "d", .data = text, .method = testzip::kDeflate,
        .recorded_uncompressed_size = 307199},
       kNotValid, text.substr(0, 307199)},
      // Whole blocks that decode in the same call as the damage after them
      // (a final block of the reserved type).
      {"100 KiB of good blocks, then damage",
       {.name = "d", .data = good, .method = testzip::kDeflate,
        .compressed = testzip::Deflate(good, false) + std::string("\x07\x00\x00\x00", 4)},
       "flate: corrupt input before offset ...", good},
      {"deflate cut short",
       {.name = "d", .data = text, .method = testzip::kDeflate, .compressed = cut}, "unexpected EOF",
       testzip::InflateReference(cut).data},
      {"stored data past the end of the archive",
       {.name = "s", .data = "data", .recorded_uncompressed_size = 1 << 20,
        .recorded_compressed_size = 1 << 20},
       "unexpected EOF", ""},  // kept: the rest of the archive, filled in below
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testzip::Layout layout;
    const std::string bytes = testzip::Build({c.entry}, c.options, &layout);
    // Stored data recorded as 1 MiB runs past "data" into the central directory and on to the last
    // byte, and all of that was read before the end was hit.
    const std::string kept = c.kept.empty() ? bytes.substr(layout.entries[0].data_offset) : c.kept;
    zip::Archive archive;
    sys::Error err = zip::Open(Save(bytes), &archive);
    ASSERT_TRUE(err.ok()) << err.message();
    for (const flate::Options* options : {Sequential(), &ziptest::kSmallChunks}) {
      SCOPED_TRACE(options ? "workers" : "calling thread");
      std::string data;
      err = ziptest::ReadEntry(archive, archive.entries.at(0), 256 * 1024, &data, options);
      if (c.error.ends_with("...")) {
        // Compares only the part before the dots, because the offset that follows is left open
        // here. CorruptDeflateReportsWhere checks it.
        EXPECT_TRUE(err.message().starts_with(c.error.substr(0, c.error.size() - 3)))
            << err.message();
      } else {
        EXPECT_EQ(err.message(), c.error);
      }
      // Checked apart from the content so that a failure shows both sizes.
      EXPECT_EQ(data.size(), kept.size());
      EXPECT_TRUE(data == kept);
    }
    zip::Close(&archive);
  }
}

TEST_F(ArchiveTest, CorruptDeflateReportsWhere) {
  struct Case {
    const char* name;
    // What the entry claims to contain. It gives the recorded size, while the damaged stream in
    // compressed is what gets decoded.
    std::string data;
    std::string compressed;
    std::uint64_t damage_at;  // offset of the first bad byte
  };
  const std::string big = ziptest::RandomBytes(400000, 9);
  const std::string prefix = StoredBlocks(big);
  const Case cases[] = {
      // 0x07: final block of the reserved type 3.
      {"reserved block type", "x", std::string("\x07\x00\x00\x00", 4), 0},
      {"stored block lengths disagree", "hello", std::string("\x01\x05\x00\x00\x00hello", 10), 1},
      // Damage after several input buffers: the offset counts them all.
      {"reserved block after 400 kB", big, prefix + std::string("\x07\x00\x00\x00", 4),
       prefix.size()},
      {"distance too far back", std::string(1000, 'x'), ziptest::kFarBackStream, 0},
  };
  const std::regex pattern("flate: corrupt input before offset ([0-9]+)");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = Save(testzip::Build(
        {{.name = "c", .data = c.data, .method = testzip::kDeflate, .compressed = c.compressed}}));
    zip::Archive archive;
    sys::Error err = zip::Open(path, &archive);
    ASSERT_TRUE(err.ok()) << err.message();
    std::string data;
    err = ziptest::ReadEntry(archive, archive.entries.at(0), 64 * 1024, &data);
    std::string parallel_data;
    const sys::Error parallel_err = ziptest::ReadEntry(
        archive, archive.entries.at(0), 64 * 1024, &parallel_data, &ziptest::kSmallChunks);
    // The message contains the offset, so workers must name the same position as the calling
    // thread although they decode in chunks, and must keep the same bytes before it.
    EXPECT_EQ(parallel_err.message(), err.message()) << "the workers report otherwise";
    EXPECT_TRUE(parallel_data == data);
    std::smatch match;
    // regex_match needs the whole message to fit. The assertion ends the test otherwise, so
    // match[1] below always holds digits.
    ASSERT_TRUE(std::regex_match(err.message(), match, pattern)) << err.message();
    std::uint64_t offset = std::stoull(match[1]);
    // The offset need not be exact, but must lie between the first bad byte and the end of the
    // stream. For the reserved block after 400 kB that is 400,035 to 400,039, which rules out an
    // offset counted from the last input buffer only, or one that wrapped around.
    EXPECT_GE(offset, c.damage_at);
    EXPECT_LE(offset, c.compressed.size());
    zip::Close(&archive);
  }
}

}  // namespace
