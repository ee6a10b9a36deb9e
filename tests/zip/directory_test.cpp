// zip::Open: finding the end records, reading the central directory, and
// rejecting archives whose records do not agree.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "zip/codec.h"
#include "zip_test_util.h"

namespace {

using testzip::Member;
using ziptest::ArchiveTest;
using ziptest::Patch16;
using ziptest::Patch32;

constexpr std::uint32_t Unix(unsigned mode) { return mode << 16; }

TEST_F(ArchiveTest, ModesFollowTheCreatorSystem) {
  struct Case {
    Member entry;
    bool is_directory;
    unsigned mode;
  };
  const Case cases[] = {
      {{.name = "ro", .external_attributes = Unix(0100444)}, false, 0444},
      {{.name = "suid", .external_attributes = Unix(0104755)}, false, 04755},
      {{.name = "all-special", .external_attributes = Unix(0107777)}, false, 07777},
      {{.name = "dir-by-type", .external_attributes = Unix(0040750)}, true, 0750},
      {{.name = "link", .external_attributes = Unix(0120777)}, false, 0777},
      {{.name = "mac", .creator = 19, .external_attributes = Unix(0100640)}, false, 0640},
      {{.name = "unix-slash/", .external_attributes = Unix(0100644)}, true, 0644},
      {{.name = "dos", .creator = testzip::kMsDos, .external_attributes = 0x20}, false, 0666},
      {{.name = "dos-ro", .creator = testzip::kMsDos, .external_attributes = 0x21}, false, 0444},
      {{.name = "dos-dir", .creator = testzip::kMsDos, .external_attributes = 0x10}, true, 0777},
      {{.name = "dos-ro-dir", .creator = testzip::kMsDos, .external_attributes = 0x11}, true,
       0555},
      {{.name = "vfat-ro", .creator = 11, .external_attributes = 0x01}, false, 0444},
      {{.name = "vfat-dir", .creator = 14, .external_attributes = 0x10}, true, 0777},
      // Other systems' attributes mean nothing here, even Unix-looking ones.
      {{.name = "ntfs", .creator = 10, .external_attributes = Unix(0100644)}, false, 0},
      {{.name = "ntfs-dir/", .creator = 10, .external_attributes = 0x10}, true, 0},
  };
  std::vector<Member> written;
  for (const Case& c : cases) written.push_back(c.entry);
  std::string path = Save(testzip::Build(written));

  zip::Archive archive;
  sys::Error err = zip::Open(path, &archive);
  ASSERT_TRUE(err.ok()) << err.message();
  ASSERT_EQ(archive.entries.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const zip::Entry& entry = archive.entries[i];
    SCOPED_TRACE(cases[i].entry.name);
    EXPECT_EQ(entry.name, cases[i].entry.name);
    EXPECT_EQ(entry.is_directory, cases[i].is_directory);
    EXPECT_EQ(entry.mode, cases[i].mode) << std::oct << entry.mode;
  }
  zip::Close(&archive);
}

// Sizes, offsets and CRC-32 as recorded, from the 32-bit fields or from the
// ZIP64 extra field and end records.
class RecordedValuesTest : public ArchiveTest, public ::testing::WithParamInterface<bool> {};

TEST_P(RecordedValuesTest, MatchWhatWasWritten) {
  std::vector<Member> written = {
      {.name = "empty"},
      {.name = "text", .data = ziptest::Words(5000, 1), .method = testzip::kDeflate},
      {.name = "streamed",
       .data = "descriptor",
       .method = testzip::kDeflate,
       .flags = testzip::kDataDescriptor},
      {.name = "raw", .data = "stored bytes"},
  };
  testzip::Layout layout;
  std::string path = Save(testzip::Build(written, {.zip64 = GetParam()}, &layout));

  zip::Archive archive;
  sys::Error err = zip::Open(path, &archive);
  ASSERT_TRUE(err.ok()) << err.message();
  ASSERT_EQ(archive.entries.size(), written.size());
  for (std::size_t i = 0; i < written.size(); ++i) {
    const zip::Entry& entry = archive.entries[i];
    SCOPED_TRACE(entry.name);
    EXPECT_EQ(entry.name, written[i].name);
    EXPECT_EQ(entry.method, written[i].method);
    EXPECT_EQ(entry.flags, written[i].flags);
    EXPECT_EQ(entry.crc32, zip::Crc32(0, written[i].data.data(), written[i].data.size()));
    EXPECT_EQ(entry.uncompressed_size, written[i].data.size());
    EXPECT_EQ(entry.compressed_size, layout.entries[i].compressed_size);
    EXPECT_EQ(entry.local_header_offset, layout.entries[i].local_header_offset);
    std::string data;
    err = ziptest::ReadEntry(archive, entry, 4096, &data);
    EXPECT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(data, written[i].data);
  }
  zip::Close(&archive);
}

INSTANTIATE_TEST_SUITE_P(Zip64, RecordedValuesTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Forced" : "Plain"; });

TEST_F(ArchiveTest, EmptyArchivesAreValid) {
  for (bool zip64 : {false, true}) {
    std::string path = Save(testzip::Build({}, {.zip64 = zip64}));
    zip::Archive archive;
    sys::Error err = zip::Open(path, &archive);
    ASSERT_TRUE(err.ok()) << "zip64=" << zip64 << ": " << err.message();
    EXPECT_TRUE(archive.entries.empty());
    zip::Close(&archive);
  }
}

TEST_F(ArchiveTest, LongestCommentIsFound) {
  // The comment holds an end signature whose comment length does not fit
  // the file: the search must pass over it to the real record.
  std::string comment(65535, 'c');
  comment.replace(60000, 4, "PK\x05\x06");
  std::string path = Save(
      testzip::Build({{.name = "a", .data = "x"}, {.name = "b", .data = "y"}},
                     {.comment = comment}));
  zip::Archive archive;
  sys::Error err = zip::Open(path, &archive);
  ASSERT_TRUE(err.ok()) << err.message();
  ASSERT_EQ(archive.entries.size(), 2u);
  EXPECT_EQ(archive.entries[1].name, "b");
  zip::Close(&archive);
}

TEST_F(ArchiveTest, InconsistentArchivesAreRejected) {
  const std::vector<Member> two = {{.name = "a", .data = "first"},
                                      {.name = "b", .data = "second"}};
  using Damage = std::function<void(std::string*, const testzip::Layout&)>;
  struct Case {
    const char* name;
    bool zip64;
    Damage damage;  // applied to the bytes of `two`
  };
  const Case cases[] = {
      {"no end record", false,
       [](std::string* b, const auto& l) { (*b)[l.end_offset] = 'X'; }},
      {"comment longer than the file", false,
       [](std::string* b, const auto& l) { Patch16(b, l.end_offset + 20, 1); }},
      {"directory past the end", false,
       [](std::string* b, const auto& l) { Patch32(b, l.end_offset + 16, b->size() + 100); }},
      {"directory larger than recorded", false,
       [](std::string* b, const auto& l) {
         Patch32(b, l.end_offset + 12, l.central_directory_size + 30);
       }},
      {"bad central signature", false,
       [](std::string* b, const auto& l) { (*b)[l.central_directory_offset + 1] = 'X'; }},
      {"more records than stored", false,
       [](std::string* b, const auto& l) {
         Patch16(b, l.end_offset + 8, 3);
         Patch16(b, l.end_offset + 10, 3);
       }},
      {"fewer records than stored", false,
       [](std::string* b, const auto& l) {
         Patch16(b, l.end_offset + 8, 1);
         Patch16(b, l.end_offset + 10, 1);
       }},
      {"name runs past the directory", false,
       [](std::string* b, const auto& l) { Patch16(b, l.central_directory_offset + 28, 500); }},
      {"saturated size without ZIP64 field", false,
       [](std::string* b, const auto& l) {
         Patch32(b, l.central_directory_offset + 20, 0xFFFFFFFF);
       }},
      {"ZIP64 locator points nowhere", true,
       [](std::string* b, const auto& l) { Patch32(b, l.end_offset - 12, 7); }},
      {"ZIP64 end record damaged", true,
       [](std::string* b, const auto& l) { (*b)[l.zip64_end_offset] = 'X'; }},
      {"ZIP64 directory offset past the end", true,
       [](std::string* b, const auto& l) { Patch32(b, l.zip64_end_offset + 52, 1); }},
      {"ZIP64 field too short", true,
       [](std::string* b, const auto& l) {
         // Shrink the 24-byte field to 16: the offset is missing.
         Patch16(b, l.central_directory_offset + 46 + 1 + 2, 16);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testzip::Layout layout;
    std::string bytes = testzip::Build(two, {.zip64 = c.zip64}, &layout);
    c.damage(&bytes, layout);
    std::string path = Save(bytes);
    zip::Archive archive;
    sys::Error err = zip::Open(path, &archive);
    EXPECT_EQ(err.message(), "zip: not a valid zip file");
    EXPECT_EQ(archive.file, sys::kNoHandle);
    // Nothing stays open: on Windows an open handle would block removal.
    std::error_code ec;
    EXPECT_TRUE(std::filesystem::remove(ziptest::FsPath(path), ec)) << ec.message();
  }
}

TEST_F(ArchiveTest, FilesThatAreNoArchiveAreRejected) {
  const std::string contents[] = {"", "hello", ziptest::RandomBytes(100000, 7)};
  for (const std::string& bytes : contents) {
    zip::Archive archive;
    sys::Error err = zip::Open(Save(bytes), &archive);
    EXPECT_EQ(err.message(), "zip: not a valid zip file") << bytes.size() << " bytes";
  }
}

TEST_F(ArchiveTest, MissingFileGivesTheOpenError) {
  std::string path = PathOf("missing.zip");
  zip::Archive archive;
  sys::Error err = zip::Open(path, &archive);
  ASSERT_FALSE(err.ok());
  std::string prefix = "open " + path + ": ";
  EXPECT_EQ(err.message().substr(0, prefix.size()), prefix);
  EXPECT_GT(err.message().size(), prefix.size());
}

TEST_F(ArchiveTest, CloseTwiceIsHarmless) {
  std::string path = Save(testzip::Build({{.name = "a"}}));
  zip::Archive archive;
  ASSERT_TRUE(zip::Open(path, &archive).ok());
  zip::Close(&archive);
  EXPECT_EQ(archive.file, sys::kNoHandle);
  zip::Close(&archive);
}

}  // namespace
