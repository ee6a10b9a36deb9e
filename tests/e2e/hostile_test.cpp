// Entry names made to get out of the destination or to mean something
// special to Windows, each extracted by the real program in a run of its
// own. For each name: the error, or exactly where the file lands; and a
// listing of the whole scratch drive before and after the run, which must
// differ in nothing but that file and its folders.
#include <cstdlib>
#include <map>
#include <optional>
#include <string_view>

#include "e2e/fixture.h"
#include "sys/sys.h"

namespace e2e {
namespace {

// Every path under root ("/" between elements, bytes as on disk) with what
// it is. One folder is open at a time, so trees thousands deep list too.
std::map<std::string, std::string> Listing(const fs::path& root) {
  std::map<std::string, std::string> items;
  std::vector<fs::path> folders = {root};
  while (!folders.empty()) {
    const fs::path folder = folders.back();
    folders.pop_back();
    for (const auto& item : fs::directory_iterator(folder)) {
      const std::string path = item.path().lexically_relative(root).generic_string();
      const fs::file_status status = item.symlink_status();
      if (fs::is_directory(status)) {
        items[path] = "folder";
        folders.push_back(item.path());
      } else if (fs::is_regular_file(status)) {
        items[path] = "file of " + std::to_string(item.file_size()) + " bytes";
      } else {
        items[path] = "other";
      }
    }
  }
  return items;
}

// What one listing has that the other has not, or has otherwise.
std::map<std::string, std::string> Added(const std::map<std::string, std::string>& before,
                                         const std::map<std::string, std::string>& after) {
  std::map<std::string, std::string> added;
  for (const auto& [path, what] : after) {
    auto old = before.find(path);
    if (old == before.end() || old->second != what) added[path] = what;
  }
  return added;
}

// fs::remove_all opens one folder per level; rm takes trees of any depth.
void RemoveTree(const fs::path& path) {
  const std::string command = "rm -rf '" + path.string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

std::string Slashed(std::string path) {
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  return path;
}

std::string LastOf(const std::string& path) { return path.substr(path.rfind('\\') + 1); }

struct Hostile {
  std::string title{};
  std::string name{};  // as stored in the archive
  // The file as the program names it below C:\MapData\IMAGERY, when it is
  // extracted...
  std::string target{};
  // How the screen and the run log show target, where the case spells it
  // out (a name without folders); otherwise as sys::Printable shows it.
  std::optional<std::string> shown{};
  // ...or else the failure: its text up to the system's message, and that
  // message as a pattern ("" when the text is the program's own). Names run
  // to 40,000 characters, more than a regular expression compiles within
  // the stack it has.
  std::string error{};
  std::string message{};
  // The failure comes after some of the name's folders were made: its text
  // goes on with the leading folders of target that could not be made.
  bool makes_folders = false;
  // Under Wine, where it differs: the failure, or where the file lands
  // below IMAGERY ("/" between folders).
  std::optional<std::string> wine_error{};
  std::string wine_message{};
  std::string wine_lands{};
};

// Whether text is start, then (when folders_of is given) some leading
// folders of it, then ": " and a message that matches message_pattern,
// when there is one.
bool Fits(std::string_view text, const std::string& start, const std::string& folders_of,
          const std::string& message_pattern) {
  if (!text.starts_with(start)) return false;
  text.remove_prefix(start.size());
  if (!folders_of.empty()) {
    const std::size_t end = text.find(": ");
    if (end == 0 || end >= folders_of.size() || folders_of[end] != '\\' ||
        folders_of.compare(0, end, text.substr(0, end)) != 0) {
      return false;
    }
    text.remove_prefix(end);
  }
  if (message_pattern.empty()) return text.empty();
  return text.starts_with(": ") &&
         std::regex_match(std::string(text.substr(2)), std::regex(message_pattern));
}

class HostileNames : public Install {
 protected:
  void Extract(const Hostile& c) {
    SCOPED_TRACE(c.title);
    const bool wine = TheTarget().wine;
    const std::string error = wine && c.wine_error ? *c.wine_error : c.error;
    const std::string message = wine && c.wine_error ? c.wine_message : c.message;
    const std::string folders_of = c.makes_folders ? c.target : "";
    const std::string lands = wine && !c.wine_lands.empty() ? c.wine_lands : Slashed(c.target);
    const std::string shown_name = c.shown ? *c.shown : sys::Printable(LastOf(c.target));
    const std::string shown_target = c.shown ? *c.shown : sys::Printable(c.target);

    RemoveTree(Imagery());
    fs::create_directories(Imagery());
    fs::remove_all(workdir_ / "LOGS");
    WriteArchive("48KRN2024.sid.zip", {{.name = c.name, .data = "hostile"}});
    WriteArchive("NEW_MAP_MXD.zip", {});
    const auto before = Listing(drive_);
    e2e::RunOptions options;
    options.last_stdout = error.empty() ? kSuccessLastLine : kFailureLastLine;
    options.timeout = std::chrono::seconds(60);  // the other screen never ends the wait
    const e2e::Result run = e2e::RunProgram(workdir_, options);
    EXPECT_TRUE(run.saw_last_line) << run.out << run.err;
    EXPECT_TRUE(run.running_after_last_line);
    EXPECT_EQ(run.err, "");
    const auto after = Listing(drive_);

    std::vector<std::string> log = LogMessages();
    ASSERT_GE(log.size(), 12u);
    log.erase(log.begin(), log.begin() + 12);  // PC name and the removal pass
    std::map<std::string, std::string> expected;
    if (error.empty()) {
      ExpectLines(Lines(run.out), Concat({kBanner, {Completed(shown_name)}, kSuccessScreen}));
      ExpectLines(log,
                  {Escape("Unzipped File: C:\\MapData\\IMAGERY\\" + shown_target),
                   "Imagery Installation Installation Completed", "MXD Installation Completed"});
      for (std::size_t slash = lands.find('/'); slash != std::string::npos;
           slash = lands.find('/', slash + 1)) {
        expected["MapData/IMAGERY/" + lands.substr(0, slash)] = "folder";
      }
      expected["MapData/IMAGERY/" + lands] = "file of 7 bytes";
      EXPECT_EQ(ReadFile(Imagery() / lands), "hostile");
    } else {
      const std::vector<std::string> screen = Lines(run.out);
      const std::vector<std::string> failure = FailureScreen("");
      ASSERT_EQ(screen.size(), kBanner.size() + failure.size()) << run.out.substr(0, 1000);
      ExpectLines({screen.begin(), screen.begin() + 5}, kBanner);
      EXPECT_TRUE(Fits(screen[5], "Error:  " + error, folders_of, message)) << screen[5].substr(0, 300);
      ExpectLines({screen.begin() + 6, screen.end()}, {failure.begin() + 1, failure.end()});
      ASSERT_EQ(log.size(), 1u);
      EXPECT_TRUE(Fits(log[0], "Error: " + error, folders_of, message)) << log[0].substr(0, 300);
    }

    for (const auto& [path, what] : Added(after, before)) ADD_FAILURE() << "gone or changed: " << path;
    const auto added = Added(before, after);
    if (c.makes_folders) {
      EXPECT_FALSE(added.empty());
      for (const auto& [path, what] : added) {
        EXPECT_TRUE(path.starts_with("MapData/IMAGERY/") && what == "folder") << path;
      }
    } else {
      EXPECT_EQ(added, expected);
    }
  }
};

std::string Illegal(const std::string& target) { return target + ": illegal file path"; }

TEST_F(HostileNames, LandInsideTheDestinationOrFailWithNothingOutside) {
  const std::string in = "C:\\MapData\\IMAGERY\\";
  const std::string too_long = Message("File name too long");
  const std::string long_name(300, 'x');
  const std::string longest_element(40'000, 'x');
  std::string many_folders;  // 40,000 characters in 400 folders
  for (int i = 0; i < 400; ++i) many_folders += std::string(99, 'd') + "\\";
  std::string deepest;  // 32,000 folders: about as many as a name holds
  for (int i = 0; i < 32'000; ++i) deepest += "a\\";

  const Hostile cases[] = {
      // ".." wherever it can stand, with either separator.
      {.title = "leading ..", .name = "../x", .error = Illegal("C:\\MapData\\x")},
      {.title = "leading .., backslash", .name = "..\\x", .error = Illegal("C:\\MapData\\x")},
      {.title = "inner ..", .name = "a/../../x", .error = Illegal("C:\\MapData\\x")},
      {.title = "inner .., backslashes", .name = "a\\..\\..\\x", .error = Illegal("C:\\MapData\\x")},
      {.title = "inner .., both separators", .name = "a/..\\../x", .error = Illegal("C:\\MapData\\x")},
      {.title = "deeper inner ..", .name = "a/b/../../../x", .error = Illegal("C:\\MapData\\x")},
      {.title = "above the drive", .name = "../../../../../../x", .error = Illegal("C:\\x")},
      {.title = "only ..", .name = "..", .error = Illegal("C:\\MapData")},
      {.title = "folder entry ..", .name = "../", .error = Illegal("C:\\MapData")},
      {.title = "trailing ..", .name = "x/../..", .error = Illegal("C:\\MapData")},
      {.title = "the destination itself", .name = "a/..", .error = Illegal("C:\\MapData\\IMAGERY")},
      {.title = "sibling with the same start", .name = "../IMAGERY2/x",
       .error = Illegal("C:\\MapData\\IMAGERY2\\x")},
      {.title = "out and back in", .name = "../IMAGERY/x", .target = "x"},
      {.title = ". and ..", .name = "a/./../x", .target = "x"},
      {.title = ".. and a space is a name", .name = ".. /x", .target = ".. \\x"},
      {.title = "three dots is a name", .name = "... /x", .target = "... \\x"},
      {.title = ".. and a tab", .name = "..\t", .target = "..\t",
       .wine_error = "open " + in + "..\\x09", .wine_message = ".+"},
      // A line break in a name must not start a line of its own on the
      // screen or in the run log; Windows takes no such name.
      {.title = "line break", .name = "x.sid\r\nMXD Installation Completed",
       .target = "x.sid\r\nMXD Installation Completed",
       .wine_error = "open " + in + "x.sid\\x0D\\x0AMXD Installation Completed",
       .wine_message = ".+"},
      // Shown as it is, "report<U+202E>txt.exe" would read "reportexe.txt".
      {.title = "right-to-left override", .name = "report\u202etxt.exe",
       .target = "report\u202etxt.exe", .shown = "report\\xE2\\x80\\xAEtxt.exe"},
      // Invisible characters show escaped too: a byte order mark, a
      // zero-width space, a line separator (a line break to some log
      // viewers) and a tag character, four bytes in UTF-8 and a surrogate
      // pair in the UTF-16 name Windows gets.
      {.title = "invisible characters", .name = "\ufeffmap\u200b\u2028\U000e0041.sid",
       .target = "\ufeffmap\u200b\u2028\U000e0041.sid",
       .shown = "\\xEF\\xBB\\xBFmap\\xE2\\x80\\x8B\\xE2\\x80\\xA8\\xF3\\xA0\\x81\\x81.sid"},
      // Absolute names and drive letters stay below the destination.
      {.title = "rooted", .name = "/x", .target = "x"},
      {.title = "rooted, backslash", .name = "\\x", .target = "x"},
      {.title = "drive and root", .name = "C:\\x", .target = "C:\\x"},
      {.title = "drive, relative", .name = "C:x", .target = "C:x"},
      {.title = "other drive, slash", .name = "d:/x", .target = "d:\\x"},
      {.title = "network share", .name = "\\\\server\\share\\x", .target = "server\\share\\x"},
      {.title = "network share, slashes", .name = "//server/share/x", .target = "server\\share\\x"},
      {.title = "long-path prefix", .name = "\\\\?\\C:\\x", .target = "?\\C:\\x",
       .wine_error = "mkdir " + in + "?", .wine_message = ".+"},
      {.title = "device path prefix", .name = "\\\\.\\C:\\x", .target = "C:\\x"},
      // Device names are plain files in the destination.
      {.title = "CON", .name = "CON", .target = "CON"},
      {.title = "nul.txt", .name = "nul.txt", .target = "nul.txt"},
      {.title = "COM1", .name = "COM1", .target = "COM1"},
      {.title = "LPT1", .name = "LPT1", .target = "LPT1"},
      {.title = "device names as folder and file", .name = "lpt1/com1.sid", .target = "lpt1\\com1.sid"},
      {.title = "CONIN$", .name = "CONIN$", .target = "CONIN$"},
      // ":" starts a data stream on Windows file systems, which Wine has not.
      {.title = "stream", .name = "x:stream", .target = "x:stream"},
      {.title = "default stream", .name = "x::$DATA", .target = "x::$DATA"},
      {.title = "stream of ..", .name = "..:x", .target = "..:x"},
      {.title = "stream of a folder's name", .name = "IMAGERY:x", .target = "IMAGERY:x"},
      // Trailing dots and spaces are kept, not trimmed into another name.
      {.title = "trailing dot", .name = "x.", .target = "x."},
      {.title = "trailing space", .name = "x ", .target = "x "},
      {.title = "trailing dots and spaces", .name = "x. . ", .target = "x. . "},
      {.title = "folder with a trailing dot", .name = "dir./x", .target = "dir.\\x"},
      {.title = "folder with a trailing space", .name = "dir /x", .target = "dir \\x"},
      {.title = "characters Windows refuses", .name = "*?<>|\"", .target = "*?<>|\"",
       .wine_error = "open " + in + "*?<>|\"", .wine_message = ".+"},
      {.title = "NUL byte", .name = std::string("a\0b", 3), .error = Illegal(in + "a\\x00b")},
      // Lengths past what file systems take.
      {.title = "300 characters", .name = long_name, .error = "open " + in + long_name,
       .message = too_long},
      {.title = "40,000 characters in one element", .name = longest_element,
       .error = "open " + in + longest_element, .message = too_long},
      {.title = "40,000 characters in 400 folders", .name = many_folders + "x",
       .target = many_folders + "x", .error = "mkdir " + in, .message = too_long,
       .makes_folders = true},
      // Bytes that are no UTF-8 are read as code page 437, on both builds:
      // overlong forms of "." and "/" stay other characters.
      {.title = "invalid bytes", .name = "\xff\xfe.txt", .target = "\u00a0\u25a0.txt"},
      {.title = "overlong dots", .name = "\xc0\xae\xc0\xae/x", .target = "\u2514\u00ab\u2514\u00ab\\x"},
      {.title = "overlong slash", .name = "..\xc0\xafx", .target = "..\u2514\u00bbx"},
      {.title = "encoded surrogate", .name = "\xed\xa0\x80.txt", .target = "\u03c6\u00e1\u00c7.txt"},
  };
  for (const Hostile& c : cases) Extract(c);

  // 32,000 folders: made one by one, not by a call per folder, which ran
  // out of stack (2 MiB on Windows). Wine looks every folder of a path up
  // again, so there this takes minutes.
  if (!TheTarget().wine) {
    Extract({.title = "64,001 characters in 32,000 folders", .name = deepest + "x",
             .target = deepest + "x", .error = "mkdir " + in, .message = too_long,
             .makes_folders = true});
  }
  RemoveTree(Imagery());
}

// A chain of 32,000 folders below a plain file fails at the file, at once,
// on both builds. Walked by recursion, it ran out of stack on Windows.
TEST_F(HostileNames, FolderChainBelowAFileFailsAtTheFile) {
  std::string chain = "f";
  for (int i = 0; i < 32'000; ++i) chain += "/a";
  WriteArchive("48KRN2024.sid.zip", {{.name = "f", .data = "plain"}, {.name = chain + "/x", .data = "x"}});
  WriteArchive("NEW_MAP_MXD.zip", {});
  const auto before = Listing(drive_);
  const e2e::Result run = RunUntil(kFailureLastLine);
  const std::string error = Escape("mkdir C:\\MapData\\IMAGERY\\f: ") + Message("Not a directory");
  ExpectLines(Lines(run.out), Concat({kBanner, {Completed("f")}, FailureScreen(error)}));
  const std::map<std::string, std::string> expected = {{"MapData/IMAGERY/f", "file of 5 bytes"}};
  EXPECT_EQ(Added(before, Listing(drive_)), expected);
}

}  // namespace
}  // namespace e2e
