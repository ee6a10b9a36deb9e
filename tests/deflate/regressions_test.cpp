// Every raw Deflate stream kept in fuzz/corpus once decoded differently
// from zlib on some path of the engine (or read out of bounds there): each
// must now give zlib's answer, bytes and error, under the settings it
// failed with, on worker threads and with its chunks run inline.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "deflate/inflate.h"
#include "support/deflate_writer.h"
#include "support/regression_ways.h"
#include "support/scratch.h"
#include "support/zip_writer.h"

namespace {

namespace fs = std::filesystem;

using testzip::Decoded;

Decoded Decode(const std::string& compressed, const flate::Options& options,
               std::size_t read_size) {
  return testzip::DecodeStream(testzip::ReaderOf(compressed), compressed.size(), options,
                               read_size);
}

std::vector<fs::path> FilesIn(const fs::path& folder, const std::string& extension = "") {
  std::vector<fs::path> files;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    if (entry.is_regular_file() && (extension.empty() || entry.path().extension() == extension)) {
      files.push_back(entry.path());
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

TEST(Regressions, EveryStreamInTheCorpusGivesZlibsAnswerEveryWay) {
  const std::vector<fs::path> streams = FilesIn(MAPDATA_FUZZ_CORPUS, ".deflate");
  ASSERT_FALSE(streams.empty()) << MAPDATA_FUZZ_CORPUS;
  for (const fs::path& path : streams) {
    const std::string compressed = testing_support::ReadFile(path);
    const testzip::Inflated zlib = testzip::InflateReference(compressed);
    for (const testzip::DecodeWay& way : testzip::RegressionWays(compressed.size())) {
      SCOPED_TRACE(path.filename().string() + ", " + way.name);
      const Decoded d = Decode(compressed, way.options, way.read_size);
      EXPECT_EQ(d.error, zlib.Error());
      EXPECT_EQ(d.out.size(), zlib.data.size());
      EXPECT_TRUE(d.out == zlib.data) << "output differs";
    }
  }
}

// The shared folder of finds (beside the checkout, where there is one):
// each of its files must be kept in fuzz/corpus as it is.
TEST(Regressions, TheCorpusKeepsEverySharedFind) {
  const fs::path shared = MAPDATA_SHARED_REGRESSIONS;
  if (!fs::is_directory(shared)) GTEST_SKIP() << "no " << shared.string();
  for (const fs::path& path : FilesIn(shared)) {
    SCOPED_TRACE(path.filename().string());
    const fs::path kept = fs::path(MAPDATA_FUZZ_CORPUS) / path.filename();
    ASSERT_TRUE(fs::is_regular_file(kept)) << "not in fuzz/corpus";
    EXPECT_TRUE(testing_support::ReadFile(kept) == testing_support::ReadFile(path))
        << "differs from the copy in fuzz/corpus";
  }
}

}  // namespace
