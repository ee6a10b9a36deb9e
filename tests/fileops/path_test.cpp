/*
 * Checks how Windows-style paths are handled purely as text: either slash counts as a separator,
 * and expected results are written with backslashes. Tables pair inputs with results, and a
 * failing row prints its input. The containment test chains two calls, handing what Join returns
 * to IsInside, so ".." elements are resolved before the comparison. The tests share no state and
 * create no files, so their order does not matter.
 */
#include "fileops/path.h"

#include <gtest/gtest.h>

#include <string>

namespace fileops {
namespace {

struct Case {
  std::string input;
  std::string want;
};

TEST(PathTest, Clean) {
  // Elements cancel from left to right: in "a\..\.." the first ".." removes "a", and the second
  // finds nothing to remove and stays. Directly below a root it is dropped instead, so
  // "C:\..\..\x" gives "C:\x". "C:" without a separator is not a root, which is why "C:a\..\.."
  // keeps one ".." as "C:..".
  const Case cases[] = {
      {"", "."},
      {".", "."},
      {"a\\\\\\b", "a\\b"},
      {"a/./b/", "a\\b"},
      {"a\\b\\..\\c", "a\\c"},
      {"abc\\..\\", "."},
      {"a\\..\\..", ".."},
      {"..\\..\\a", "..\\..\\a"},
      {"a\\b\\..\\..\\..\\c", "..\\c"},
      {"\\..\\a", "\\a"},
      {"\\", "\\"},
      {"//", "\\"},
      {"C:", "C:."},
      {"C:\\", "C:\\"},
      {"C:/", "C:\\"},
      {"C:\\..\\..\\x", "C:\\x"},
      {"C:a\\..\\..", "C:.."},
      {"C:\\MapData\\.\\IMAGERY\\\\", "C:\\MapData\\IMAGERY"},
      {"c:/MapData//BDATASET/", "c:\\MapData\\BDATASET"},
  };
  for (const Case& c : cases) EXPECT_EQ(Clean(c.input), c.want) << "input: " << c.input;
}

TEST(PathTest, Join) {
  EXPECT_EQ(Join("C:\\MapData", "IMAGERY"), "C:\\MapData\\IMAGERY");
  EXPECT_EQ(Join("C:\\", "x"), "C:\\x");
  EXPECT_EQ(Join("a\\", "\\b"), "a\\b");
  EXPECT_EQ(Join("a\\.", ""), "a");
  // An empty first part adds no separator; with one, the relative "b" would turn into the rooted
  // "\b".
  EXPECT_EQ(Join("", "b\\"), "b");
}

TEST(PathTest, Parent) {
  // A root and "." are their own parents, so code that climbs with Parent must stop once the
  // result equals its input.
  const Case cases[] = {
      {"C:\\a\\b", "C:\\a"}, {"C:\\a", "C:\\"}, {"C:\\", "C:\\"},
      {"C:a", "C:."},        {"a", "."},        {".", "."},
      {"a/b/c", "a\\b"},     {"\\a", "\\"},     {"\\", "\\"},
      // Trailing separators end no element, as for LastElement.
      {"a\\b\\", "a"},       {"C:\\a\\b//", "C:\\a"}, {"a\\", "."},
      {"\\a\\", "\\"},       {"C:\\\\", "C:\\"},  {"C:a\\", "C:."},
  };
  for (const Case& c : cases) EXPECT_EQ(Parent(c.input), c.want) << "input: " << c.input;
}

TEST(PathTest, LastElement) {
  const Case cases[] = {
      {"C:\\a\\b", "b"}, {"C:\\a\\b\\\\", "b"}, {"a/b.sid", "b.sid"}, {"a", "a"}, {"C:x", "x"},
  };
  for (const Case& c : cases) EXPECT_EQ(LastElement(c.input), c.want) << "input: " << c.input;
}

// Where an archive entry name lands and whether it stays inside the
// destination it is extracted to.
TEST(PathTest, EntryContainment) {
  const std::string kImagery = "C:\\MapData\\IMAGERY";
  struct ContainmentCase {
    std::string destination;
    std::string name;
    std::string target;
    bool inside;
  };
  const ContainmentCase cases[] = {
      {kImagery, "x.sid", "C:\\MapData\\IMAGERY\\x.sid", true},
      {kImagery, "..\\x.sid", "C:\\MapData\\x.sid", false},
      {kImagery, "a/../../x.sid", "C:\\MapData\\x.sid", false},
      // Names that come down to the destination itself.
      {kImagery, "", kImagery, false},
      {kImagery, ".", kImagery, false},
      {kImagery, "./", kImagery, false},
      {kImagery, "/", kImagery, false},
      // A rooted name is still taken below the destination.
      {kImagery, "/abs/x.sid", "C:\\MapData\\IMAGERY\\abs\\x.sid", true},
      {kImagery, "C:\\Windows\\x", "C:\\MapData\\IMAGERY\\C:\\Windows\\x", true},
      {kImagery, "dir/sub\\\\x.sid", "C:\\MapData\\IMAGERY\\dir\\sub\\x.sid", true},
      {kImagery, "a\\..\\..\\IMAGERY\\x.sid", "C:\\MapData\\IMAGERY\\x.sid", true},
      // Shares the destination's text but not its folder.
      {kImagery, "..\\IMAGERY2\\x", "C:\\MapData\\IMAGERY2\\x", false},
      {kImagery + "\\", "x", "C:\\MapData\\IMAGERY\\x", true},
      {"dest\\IMAGERY", "../x", "dest\\x", false},
      {"dest\\IMAGERY", "sub/x", "dest\\IMAGERY\\sub\\x", true},
      {"C:\\", "x", "C:\\x", true},
      {"C:\\", "..", "C:\\", false},
  };
  for (const ContainmentCase& c : cases) {
    const std::string target = Join(c.destination, c.name);
    EXPECT_EQ(target, c.target) << c.destination << " + " << c.name;
    // The destination goes in as the row has it, not cleaned, so IsInside must cope with
    // "IMAGERY", "IMAGERY\" and the root "C:\" alike.
    EXPECT_EQ(IsInside(target, c.destination), c.inside) << c.destination << " + " << c.name;
  }
}

TEST(PathTest, IsInsideComparesBytes) {
  // Differing case alone makes a path count as outside, even where the file system would take both
  // spellings for one folder.
  EXPECT_FALSE(IsInside("C:\\mapdata\\IMAGERY\\x", "C:\\MapData\\IMAGERY"));
  EXPECT_FALSE(IsInside("C:\\MapData\\IMAGERY", "C:\\MapData\\IMAGERY"));
  EXPECT_FALSE(IsInside("C:\\MapData", "C:\\MapData\\IMAGERY"));
}

}  // namespace
}  // namespace fileops
