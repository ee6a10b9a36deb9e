// zip::Open: finding the end records, reading the central directory, and
// rejecting archives whose records do not agree.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>

#include "deflate/backend.h"
#include "zip/names.h"
#include "zip_test_util.h"

namespace {

using testzip::Member;
using ziptest::ArchiveTest;
using ziptest::Patch16;
using ziptest::Patch32;

// Shifts a Unix mode into the upper 16 bits of the external attributes and leaves the lower half,
// where the DOS attribute bits sit, at zero. Unix(0100444), for example, gives 0x81240000.
constexpr std::uint32_t Unix(unsigned mode) { return mode << 16; }

// Writes all cases into one archive and compares the parsed entries by position, so the table's
// order is also the order of the directory records.
TEST_F(ArchiveTest, ModesFollowTheCreatorSystem) {
  struct Case {
    // Cases that set no creator rely on the default of Member, and their expected modes are those
    // of a Unix-style creator.
    Member entry;
    // Set by the file type in the mode, by the DOS directory bit or by a trailing slash.
    // "unix-slash/" has the type of a regular file and must still come out as a directory.
    bool is_directory;
    // Permission, setuid, setgid and sticky bits only; the file type must be stripped, so 0107777
    // comes out as 07777.
    unsigned mode;
  };
  // For DOS-like creators the mode is made up from two bits: 0x10 marks a directory and 0x01
  // read-only. Files start from 0666 and directories from 0777, and read-only removes the write
  // bits. So 0x21 gives 0444, its 0x20 bit having no effect, and 0x11 gives 0555.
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
  // Must stop the test on a mismatch, as the loop below indexes both lists with the same i.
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

// Runs once per parameter value. Expected sizes, flags and checksums come from the members
// themselves; compressed sizes and header offsets are known only after building, so they come from
// the layout that Build fills in.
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
    // Computed afresh from the plain data, so the recorded checksum is compared with the content
    // and not with a value the builder reports.
    EXPECT_EQ(entry.crc32, flate::Crc32(0, written[i].data.data(), written[i].data.size()));
    EXPECT_EQ(entry.uncompressed_size, written[i].data.size());
    EXPECT_EQ(entry.compressed_size, layout.entries[i].compressed_size);
    EXPECT_EQ(entry.local_header_offset, layout.entries[i].local_header_offset);
    // Reading the entry back shows that the offset and sizes also lead to the right data, which
    // comparing the fields alone would not.
    std::string data;
    err = ziptest::ReadEntry(archive, entry, 4096, &data);
    EXPECT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(data, written[i].data);
  }
  zip::Close(&archive);
}

// Bool() yields false and true; the lambda turns them into the test name suffixes Plain and
// Forced.
INSTANTIATE_TEST_SUITE_P(Zip64, RecordedValuesTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Forced" : "Plain"; });

// With no entries there is no central record to read, so only the end records can show that the
// file is an archive.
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
  // Overwrites four bytes in place, so the comment keeps 65535 bytes, the most its 16-bit length
  // can state. The false record would read its own comment length from two 'c' bytes, 0x6363 or
  // 25443. Only 65535 - 60000 - 22 = 5513 bytes follow it, so it cannot be the end record. A
  // search backwards from the end of the file meets it before the real one.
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

// A Unicode Path extra field (0x7075): version 1, the CRC-32 of the stored
// name, the name in UTF-8.
std::string UnicodePath(std::string_view stored, std::string_view utf8, std::uint8_t version = 1,
                        std::uint32_t crc_change = 0) {
  std::string field;
  testzip::Put16(&field, 0x7075);
  // Counts one version byte, four CRC bytes and the name, but not the four bytes of tag and size.
  // For "b.txt" that is 10, and the whole field takes 14 bytes.
  testzip::Put16(&field, 5 + utf8.size());
  field += static_cast<char>(version);
  // The checksum ties the field to the stored name. A nonzero crc_change flips bits in it, so that
  // the field seems to belong to some other name.
  testzip::Put32(&field, flate::Crc32(0, stored.data(), stored.size()) ^ crc_change);
  field += utf8;
  return field;
}

// The table fixes an order of precedence. A flagged name that is valid UTF-8 wins; next comes a
// Unicode Path field with version 1, a matching CRC and valid UTF-8; then an unflagged name that
// is valid UTF-8; code page 437 is the last resort.
TEST_F(ArchiveTest, NamesComeOutAsUtf8) {
  constexpr std::uint16_t kUtf8 = 0x0800;
  struct Case {
    const char* title;
    std::string stored;
    std::uint16_t flags;
    std::string extra;  // central extra field
    std::string name;
  };
  // The length is given because the literal holds a zero byte, which would otherwise end the
  // string early. It is a complete field of an unrelated tag with a two-byte body, which the
  // reader has to step over to reach the Unicode Path field.
  const std::string other_tag = std::string("\x99\x99\x02\x00xy", 6);
  // The folder case must stay last, since the directory check after the loop picks it by position.
  const Case cases[] = {
      {"flagged UTF-8", "caf\xc3\xa9.txt", kUtf8, "", "caf\xc3\xa9.txt"},
      {"unflagged but valid UTF-8", "caf\xc3\xa9.txt", 0, "", "caf\xc3\xa9.txt"},
      {"code page 437", "\x81.txt", 0, "", "\u00fc.txt"},
      {"code page 437, another byte", "\x82.txt", 0, "", "\u00e9.txt"},
      {"code page 437 from end to end", "\x80\x9e\xb0\xe0\xfe\xff", 0, "",
       "\u00c7\u20a7\u2591\u03b1\u25a0\u00a0"},
      // Bytes that claim UTF-8 but are none are read as code page 437 too.
      {"flagged but invalid", "\x81.txt", kUtf8, "", "\u00fc.txt"},
      {"overlong dots are no dots", "\xc0\xae\xc0\xae/x", 0, "", "\u2514\u00ab\u2514\u00ab/x"},
      {"encoded surrogate", "\xed\xa0\x80.txt", 0, "", "\u03c6\u00e1\u00c7.txt"},
      {"Unicode Path field", "\x81.txt", 0, other_tag + UnicodePath("\x81.txt", "\u00fc-x.txt"),
       "\u00fc-x.txt"},
      {"Unicode Path field for other bytes", "\x81.txt", 0,
       UnicodePath("\x81.txt", "x.txt", 1, 1), "\u00fc.txt"},
      {"Unicode Path field of another version", "\x81.txt", 0,
       UnicodePath("\x81.txt", "x.txt", 2), "\u00fc.txt"},
      {"Unicode Path field that is not UTF-8", "\x81.txt", 0,
       UnicodePath("\x81.txt", "\xff.txt"), "\u00fc.txt"},
      {"flag before the Unicode Path field", "a.txt", kUtf8, UnicodePath("a.txt", "b.txt"), "a.txt"},
      {"Unicode Path field before unflagged UTF-8", "a.txt", 0, UnicodePath("a.txt", "b.txt"),
       "b.txt"},
      {"folder", "\x81/", 0, "", "\u00fc/"},
  };
  std::vector<Member> written;
  for (const Case& c : cases) {
    written.push_back({.name = c.stored, .data = "x", .flags = c.flags, .central_extra = c.extra});
  }
  // Every byte on its own: 255 names that must stay 255.
  for (int byte = 1; byte < 256; ++byte) written.push_back({.name = std::string(1, char(byte))});

  zip::Archive archive;
  sys::Error err = zip::Open(Save(testzip::Build(written)), &archive);
  ASSERT_TRUE(err.ok()) << err.message();
  ASSERT_EQ(archive.entries.size(), written.size());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].title);
    EXPECT_EQ(archive.entries[i].name, cases[i].name);
  }
  EXPECT_TRUE(archive.entries[std::size(cases) - 1].is_directory);
  // Two bytes decoded to the same name would collapse in the set and leave fewer than 255. Bytes
  // from 0x80 up are not valid UTF-8 on their own, so they also exercise the upper half of code
  // page 437.
  std::set<std::string> singles;
  for (std::size_t i = std::size(cases); i < archive.entries.size(); ++i) {
    singles.insert(archive.entries[i].name);
    EXPECT_TRUE(zip::IsValidUtf8(archive.entries[i].name)) << i;
  }
  EXPECT_EQ(singles.size(), 255u);
  zip::Close(&archive);
}

TEST_F(ArchiveTest, InconsistentArchivesAreRejected) {
  // The names are one byte long, and the damage to the ZIP64 field counts on that: 46 bytes of
  // fixed header, 1 of name and 2 of tag lead to the field's size.
  const std::vector<Member> two = {{.name = "a", .data = "first"},
                                      {.name = "b", .data = "second"}};
  using Damage = std::function<void(std::string*, const testzip::Layout&)>;
  struct Case {
    const char* name;
    bool zip64;
    Damage damage;  // applied to the bytes of `two`
  };
  // Each case breaks one fact in an otherwise valid archive. Numbers added to a layout offset are
  // field positions within that record. The ZIP64 locator takes the 20 bytes before the end record
  // and keeps its target at byte 8, hence end_offset - 12. Patching 1 at byte 52 of the ZIP64 end
  // record sets the upper half of the directory offset, which adds 2^32.
  const Case cases[] = {
      {"no end record", false,
       [](std::string* b, const auto& l) { (*b)[l.end_offset] = 'X'; }},
      {"comment longer than the file", false,
       [](std::string* b, const auto& l) { Patch16(b, l.end_offset + 20, 1); }},
      {"directory past the end", false,
       [](std::string* b, const auto& l) { Patch32(b, l.end_offset + 16, b->size() + 100); }},
      {"directory larger than recorded", false,
       [](std::string* b, const auto& l) {
         // Only the recorded size grows, by 30 bytes; the records themselves stay as they are.
         Patch32(b, l.end_offset + 12, l.central_directory_size + 30);
       }},
      {"bad central signature", false,
       [](std::string* b, const auto& l) { (*b)[l.central_directory_offset + 1] = 'X'; }},
      {"more records than stored", false,
       [](std::string* b, const auto& l) {
         // Both counts, for this disk and in total, change together, so they still agree with each
         // other and only the two stored records contradict them.
         Patch16(b, l.end_offset + 8, 3);
         Patch16(b, l.end_offset + 10, 3);
       }},
      {"fewer records than stored", false,
       [](std::string* b, const auto& l) {
         // After the one announced record, the bytes of the second are left over inside the
         // recorded directory size.
         Patch16(b, l.end_offset + 8, 1);
         Patch16(b, l.end_offset + 10, 1);
       }},
      {"name runs past the directory", false,
       [](std::string* b, const auto& l) { Patch16(b, l.central_directory_offset + 28, 500); }},
      {"saturated size without ZIP64 field", false,
       [](std::string* b, const auto& l) {
         // This value means that the real size is in a ZIP64 extra field, which a plain archive
         // does not have.
         Patch32(b, l.central_directory_offset + 20, 0xFFFFFFFF);
       }},
      {"ZIP64 locator points nowhere", true,
       [](std::string* b, const auto& l) { Patch32(b, l.end_offset - 12, 7); }},
      {"ZIP64 end record damaged", true,
       [](std::string* b, const auto& l) { (*b)[l.zip64_end_offset] = 'X'; }},
      {"ZIP64 directory offset past the end", true,
       [](std::string* b, const auto& l) { Patch32(b, l.zip64_end_offset + 52, 1); }},
      // Sums of these with sizes would wrap around past 2^64.
      {"ZIP64 end record offset near 2^64", true,
       [](std::string* b, const auto& l) { ziptest::Patch64(b, l.end_offset - 12, ~0ull - 1); }},
      {"ZIP64 directory offset near 2^64", true,
       [](std::string* b, const auto& l) { ziptest::Patch64(b, l.zip64_end_offset + 48, ~0ull - 1); }},
      {"ZIP64 directory size near 2^64", true,
       [](std::string* b, const auto& l) { ziptest::Patch64(b, l.zip64_end_offset + 40, ~0ull); }},
      {"ZIP64 field too short", true,
       [](std::string* b, const auto& l) {
         // Shrink the 24-byte field to 16: the offset is missing.
         Patch16(b, l.central_directory_offset + 46 + 1 + 2, 16);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testzip::Layout layout;
    // Built anew for each case, so damage does not add up and the layout matches the bytes about
    // to be patched.
    std::string bytes = testzip::Build(two, {.zip64 = c.zip64}, &layout);
    c.damage(&bytes, layout);
    std::string path = Save(bytes);
    zip::Archive archive;
    sys::Error err = zip::Open(path, &archive);
    EXPECT_EQ(err.message(), "zip: not a valid zip file");
    // A failed Open has to release the file itself, as the test does not call Close on this path.
    EXPECT_EQ(archive.file, sys::kNoHandle);
    // Nothing stays open: on Windows an open handle would block removal.
    std::error_code ec;
    EXPECT_TRUE(std::filesystem::remove(ziptest::FsPath(path), ec)) << ec.message();
  }
}

TEST_F(ArchiveTest, FilesThatAreNoArchiveAreRejected) {
  // An empty file, one shorter than the 22-byte end record, and one longer than the 65557 bytes
  // that an end record with the longest comment can span.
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
  // The text after the prefix comes from the system and differs between platforms, so the test
  // asks only that there is some.
  std::string prefix = "open " + path + ": ";
  EXPECT_EQ(err.message().substr(0, prefix.size()), prefix);
  EXPECT_GT(err.message().size(), prefix.size());
}

TEST_F(ArchiveTest, CloseTwiceIsHarmless) {
  std::string path = Save(testzip::Build({{.name = "a"}}));
  zip::Archive archive;
  ASSERT_TRUE(zip::Open(path, &archive).ok());
  zip::Close(&archive);
  // The reset handle is what tells the second Close that nothing is left to close.
  EXPECT_EQ(archive.file, sys::kNoHandle);
  zip::Close(&archive);
}

}  // namespace
