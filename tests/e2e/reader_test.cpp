// Archives whose records or data are damaged, an encrypted entry, and names
// that are not UTF-8, each through the real program: the error, and exactly
// what is on disk after it. Both builds must give the same (the native one decodes
// with ISA-L, the .exe with zlib).
#include "e2e/fixture.h"

namespace e2e {
namespace {

struct Landed {
  std::string name;  // below C:\MapData\IMAGERY, as UTF-8
  std::string content;
};

struct Row {
  std::string title;
  std::vector<testzip::Member> entries;
  testzip::Options options{};
  std::string error{};  // a pattern; empty for a successful run
  std::vector<std::string> completed{};
  std::vector<Landed> files{};
  std::vector<Landed> placed{};  // in the folder before the run
};

class ReaderFaults : public Install {
 protected:
  void Check(const Row& row) {
    SCOPED_TRACE(row.title);
    fs::remove_all(Imagery());
    fs::create_directories(Imagery());
    for (const Landed& file : row.placed) WriteFile(Imagery() / file.name, file.content);
    fs::remove_all(workdir_ / "LOGS");
    WriteFile(workdir_ / "48KRN2024.sid.zip", testzip::Build(row.entries, row.options));
    WriteArchive("NEW_MAP_MXD.zip", {});
    const e2e::Result run = RunUntil(row.error.empty() ? kSuccessLastLine : kFailureLastLine);

    std::vector<std::string> completed;
    for (const std::string& name : row.completed) completed.push_back(Completed(name));
    ExpectLines(Lines(run.out),
                Concat({kBanner, completed,
                        row.error.empty() ? kSuccessScreen : FailureScreen(row.error)}));
    if (!row.error.empty()) {
      const std::vector<std::string> log = LogMessages();
      ASSERT_FALSE(log.empty());
      EXPECT_TRUE(std::regex_match(log.back(), std::regex("Error: " + row.error))) << log.back();
    }
    std::size_t files = 0;
    for (const auto& item : fs::directory_iterator(Imagery())) {
      (void)item;
      ++files;
    }
    EXPECT_EQ(files, row.files.size());
    for (const Landed& file : row.files) {
      const fs::path path = Imagery() / fs::path(std::u8string(file.name.begin(), file.name.end()));
      ASSERT_TRUE(fs::is_regular_file(path)) << file.name;
      const std::string content = ReadFile(path);
      EXPECT_EQ(content.size(), file.content.size()) << file.name;
      EXPECT_TRUE(content == file.content) << file.name;
    }
  }
};

// Compressible bytes that differ along the file.
std::string MapBytes(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7919) >> 5);
  return bytes;
}

TEST_F(ReaderFaults, EachFaultGivesItsErrorAndKeepsExactlyTheBytesBeforeIt) {
  const std::string kNotValid = Escape("zip: not a valid zip file");
  const std::string first = "the first entry's bytes";
  const std::string map = MapBytes(307200);
  const std::string good = MapBytes(100 * 1024);

  // Text whose last compressed byte, changed, makes the stream yield more
  // than the recorded size just before its data runs out; and the same
  // stream cut short. zlib gives the reference: every complete symbol.
  const std::string text = testzip::RandomWords(79890, 1);
  const std::string deflated = testzip::Deflate(text);
  std::string past_the_end;
  for (int flip = 1; flip < 256 && past_the_end.empty(); ++flip) {
    std::string damaged = deflated;
    damaged.back() = static_cast<char>(damaged.back() ^ flip);
    if (testzip::InflateReference(damaged).data.size() > text.size()) past_the_end = damaged;
  }
  ASSERT_FALSE(past_the_end.empty());
  const std::string cut = deflated.substr(0, deflated.size() - 20);

  testzip::Layout layout;
  const std::vector<testzip::Member> beyond = {{.name = "s.sid",
                                                .data = "data",
                                                .recorded_uncompressed_size = 1 << 20,
                                                .recorded_compressed_size = 1 << 20}};
  const std::string beyond_bytes = testzip::Build(beyond, {}, &layout);

  const Row rows[] = {
      // Windows reads at 2^64 - 2 from where the last read stopped, which
      // gave b.sid the bytes of a.sid.
      {"local header at 2^64 - 2",
       {{.name = "a.sid", .data = first},
        {.name = "b.sid",
         .data = "b",
         .recorded_local_header_offset = ~0ull - 1,
         .recorded_crc32 = 0}},
       {.zip64 = true},
       "EOF",
       {"a.sid"},
       {{"a.sid", first}, {"b.sid", ""}}},
      {"stored data running past the end of the archive",
       beyond,
       {},
       Escape("unexpected EOF"),
       {"s.sid"},
       {{"s.sid", beyond_bytes.substr(layout.entries[0].data_offset)}}},
      {"stored, 307,200 bytes recorded as 307,199",
       {{.name = "m.sid", .data = map, .recorded_uncompressed_size = 307199}},
       {},
       kNotValid,
       {"m.sid"},
       {{"m.sid", map.substr(0, 307199)}}},
      {"100 KiB of good blocks, then damage",
       {{.name = "g.sid",
         .data = good,
         .method = testzip::kDeflate,
         .compressed = testzip::Deflate(good, false) + std::string("\x07\x00\x00\x00", 4)}},
       {},
       "flate: corrupt input before offset [0-9]+",
       {"g.sid"},
       {{"g.sid", good}}},
      {"damaged end yields past the recorded size",
       {{.name = "t.txt", .data = text, .method = testzip::kDeflate, .compressed = past_the_end}},
       {},
       kNotValid,
       {"t.txt"},
       {{"t.txt", testzip::InflateReference(past_the_end).data.substr(0, text.size())}}},
      {"Deflate data cut short",
       {{.name = "t.txt", .data = text, .method = testzip::kDeflate, .compressed = cut}},
       {},
       Escape("unexpected EOF"),
       {"t.txt"},
       {{"t.txt", testzip::InflateReference(cut).data}}},
      // Refused before its target is opened: the file there keeps its bytes.
      {"encrypted entry over an existing file",
       {{.name = "a.sid", .data = first},
        {.name = "e.sid",
         .data = "secret",
         .method = testzip::kDeflate,
         .flags = testzip::kEncrypted,
         .compressed = std::string(64, '\xff')},
        {.name = "c.sid", .data = "c"}},
       {},
       Escape("zip: unsupported encryption"),
       {"a.sid"},
       {{"a.sid", first}, {"e.sid", "the old data set"}},
       {{"e.sid", "the old data set"}}},
      {"encrypted in the local header only, over an existing file",
       {{.name = "e.sid",
         .data = "secret",
         .method = testzip::kDeflate,
         .compressed = std::string(64, '\xff'),
         .local_flags = testzip::kEncrypted}},
       {},
       Escape("zip: unsupported encryption"),
       {},
       {{"e.sid", "the old data set"}},
       {{"e.sid", "the old data set"}}},
      // Code page 437: two names that Windows would otherwise both get as
      // U+FFFD, the second overwriting the first.
      {"names in code page 437",
       {{.name = "\x81.txt", .data = "first"}, {.name = "\x82.txt", .data = "second"}},
       {},
       "",
       {"\u00fc.txt", "\u00e9.txt"},
       {{"\u00fc.txt", "first"}, {"\u00e9.txt", "second"}}},
  };
  for (const Row& row : rows) Check(row);
}

}  // namespace
}  // namespace e2e
