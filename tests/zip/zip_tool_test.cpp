// Archives made by the common `zip` command, written to a file and streamed
// to a pipe (which makes it use data descriptors). Native builds only.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "zip_test_util.h"

namespace {

using ziptest::ArchiveTest;

#ifndef _WIN32
// Packs a small tree with the zip command, once to a file and once through a pipe, then holds both
// archives to the same table of names, modes and contents using zip::Open and ReadEntry. Both
// archives are written before either is opened. The test is skipped on Windows and where the
// command does not run.
void WriteText(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}
#endif

TEST_F(ArchiveTest, ReadsArchivesMadeByZipTool) {
#ifdef _WIN32
  GTEST_SKIP() << "the zip command is only used on native builds";
#else
  namespace fs = std::filesystem;
  const std::string text = ziptest::Words(300000, 11);
  const std::string binary = ziptest::RandomBytes(70000, 12);
  fs::create_directories(dir_ / "in" / "sub");
  WriteText(dir_ / "in" / "a.txt", text);
  WriteText(dir_ / "in" / "sub" / "b.bin", binary);
  // Set explicitly because the modes of new files depend on the umask, and the table below expects
  // exactly these.
  fs::permissions(dir_ / "in" / "a.txt", fs::perms(0640));
  fs::permissions(dir_ / "in" / "sub" / "b.bin", fs::perms(0755));
  fs::permissions(dir_ / "in" / "sub", fs::perms(0750));

  const std::string in = (dir_ / "in").string();
  const std::string to_file = "cd '" + in + "' && zip -q -X -r ../file.zip a.txt sub";
  const std::string to_pipe = "cd '" + in + "' && zip -q -X -r - a.txt sub | cat > ../pipe.zip";
  // A pipeline returns the status of cat, its last command, so it is the first command that
  // reveals a missing zip.
  if (std::system(to_file.c_str()) != 0 || std::system(to_pipe.c_str()) != 0) {
    GTEST_SKIP() << "the zip command is not available";
  }

  for (const char* name : {"file.zip", "pipe.zip"}) {
    SCOPED_TRACE(name);
    zip::Archive archive;
    sys::Error err = zip::Open(PathOf(name), &archive);
    ASSERT_TRUE(err.ok()) << err.message();
    ASSERT_EQ(archive.entries.size(), 3u);
    struct Expected {
      const char* name;
      bool is_directory;
      unsigned mode;
      const std::string* data;
    };
    // Compared by index, so the order must be that of the archive: a.txt, then sub and its
    // content.
    const Expected expected[] = {
        {"a.txt", false, 0640, &text},
        {"sub/", true, 0750, nullptr},
        {"sub/b.bin", false, 0755, &binary},
    };
    for (std::size_t i = 0; i < std::size(expected); ++i) {
      const zip::Entry& entry = archive.entries[i];
      SCOPED_TRACE(entry.name);
      EXPECT_EQ(entry.name, expected[i].name);
      EXPECT_EQ(entry.is_directory, expected[i].is_directory);
      EXPECT_EQ(entry.mode, expected[i].mode) << std::oct << entry.mode;
      // A directory has no data to compare, and the null pointer must not reach the comparison
      // below.
      if (expected[i].data == nullptr) continue;
      std::string data;
      err = ziptest::ReadEntry(archive, entry, 32 * 1024, &data);
      EXPECT_TRUE(err.ok()) << err.message();
      EXPECT_TRUE(data == *expected[i].data) << data.size() << " bytes read";
    }
    if (std::string(name) == "pipe.zip") {
      // Bit 3 marks a data descriptor. Without it the piped archive would test nothing that
      // file.zip does not.
      EXPECT_TRUE(archive.entries[0].flags & 0x0008) << "expected a data descriptor";
    }
    zip::Close(&archive);
  }
#endif
}

}  // namespace
