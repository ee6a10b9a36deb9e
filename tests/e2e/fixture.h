// What the end-to-end tests share: a scratch working folder and C: drive
// for each test, the program's fixed screens, and line matching.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"
#include "support/scratch.h"
#include "support/zip_writer.h"

namespace e2e {

namespace fs = std::filesystem;
using testing_support::ReadFile;
using testing_support::WriteFile;

inline const char* const kImagery[] = {"48KRN2017.sid", "48KRN2017.sid.xml", "48KRN2017.sdw",
                                "48KRN2017.sid.aux.xml", "48KRN2017.sid.ovr"};
inline const char* const kDocuments[] = {"48CADB.mxd",    "48CADBTRN.mxd",    "48CADBSTG.mxd",
                                  "48MOBILEB.mxd", "48MOBILEBTRN.mxd", "48MOBILEBSTG.mxd"};

// text as a regular expression that matches exactly it.
inline std::string Escape(const std::string& text) {
  return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

class EndToEnd : public testing::Test {
 protected:
  void SetUp() override {
    drive_ = TheTarget().drive_c;
    fs::remove_all(drive_ / "MapData");
    fs::create_directories(Imagery());
    fs::create_directories(Documents());
    workdir_ = scratch_.path() / "work";
    fs::create_directories(workdir_);
  }

  fs::path Imagery() const { return drive_ / "MapData" / "IMAGERY"; }
  fs::path Documents() const { return drive_ / "MapData" / "BDATASET"; }

  // A system message: exact on Linux; under Wine only present, since its
  // texts differ from a real Windows.
  std::string Message(const std::string& linux_text) const {
    return TheTarget().wine ? ".+" : Escape(linux_text);
  }

  // Each message must match its pattern, in order.
  static void ExpectLines(const std::vector<std::string>& messages,
                          const std::vector<std::string>& patterns) {
    ASSERT_EQ(messages.size(), patterns.size()) << Joined(messages);
    for (std::size_t i = 0; i < patterns.size(); ++i) {
      EXPECT_TRUE(std::regex_match(messages[i], std::regex(patterns[i])))
          << "line " << i + 1 << ": " << messages[i] << "\nexpected: " << patterns[i];
    }
  }

  static std::string Joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    return text;
  }

  std::string RemovalError(const std::string& folder, const std::string& name,
                           const std::string& linux_message) const {
    return Escape("Error: remove C:\\MapData\\" + folder + "\\" + name + ": ") +
           Message(linux_message);
  }

  testing_support::ScratchDir scratch_;
  fs::path drive_;
  fs::path workdir_;
};

inline const std::vector<std::string> kBanner = {
    Escape("Installing Imagery......."), "", "DO NOT CLOSE THIS WINDOW UNTIL PROMPTED TO DO SO", "",
    "Unzipped:"};
inline const std::vector<std::string> kSuccessScreen = {"", "Imagery/MXD Installation Completed", "", "",
                                                 Escape("You may now close this window.")};
inline const std::string kSuccessLastLine = "You may now close this window.\n";
inline const std::string kFailureLastLine = "You may close this window now.\n";

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  std::string line;
  while (std::getline(stream, line)) lines.push_back(line);
  if (!text.empty() && text.back() != '\n') lines.push_back("NO LINE FEED AT END");
  return lines;
}

inline std::vector<std::string> Concat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Checks condition every 2 ms until it holds or limit has passed; whether
// it held.
inline bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// strace's output file, once the tracer saw the program end (it writes its
// last lines then); what there is after 10 s otherwise.
inline std::vector<std::string> TraceOfEndedProgram(const fs::path& trace_file) {
  std::string text;
  WaitFor([&] { return (text = ReadFile(trace_file)).find("+++ killed by") != std::string::npos; },
          std::chrono::seconds(10));
  return Lines(text);
}

// Index of the first or the last traced line that holds every one of the
// parts, or -1.
inline bool HoldsAll(const std::string& line, std::initializer_list<std::string> parts) {
  for (const std::string& part : parts) {
    if (line.find(part) == std::string::npos) return false;
  }
  return true;
}
inline long FirstLine(const std::vector<std::string>& trace,
                      std::initializer_list<std::string> parts, long from = 0) {
  for (std::size_t i = static_cast<std::size_t>(std::max(from, 0L)); i < trace.size(); ++i) {
    if (HoldsAll(trace[i], parts)) return static_cast<long>(i);
  }
  return -1;
}
inline long LastLine(const std::vector<std::string>& trace,
                     std::initializer_list<std::string> parts) {
  for (std::size_t i = trace.size(); i > 0; --i) {
    if (HoldsAll(trace[i - 1], parts)) return static_cast<long>(i - 1);
  }
  return -1;
}

inline std::vector<std::string> FailureScreen(const std::string& error_pattern) {
  return {"Error:  " + error_pattern, "", "Install Failed: See Log File", "",
          Escape("You may close this window now.")};
}

inline std::string Completed(const std::string& name) { return Escape("     -Completed: " + name); }

class Install : public EndToEnd {
 protected:
  void WriteArchive(const std::string& name, const std::vector<testzip::Member>& entries) {
    WriteFile(workdir_ / name, testzip::Build(entries));
  }

  // All 11 superseded files, the second one read-only.
  void PlaceOldFiles() {
    for (const char* name : kImagery) WriteFile(Imagery() / name, "old");
    for (const char* name : kDocuments) WriteFile(Documents() / name, "old");
    fs::permissions(Imagery() / kImagery[1], fs::perms::owner_read | fs::perms::group_read);
  }

  std::vector<std::string> RemovalLines() const {
    std::vector<std::string> lines;
    for (const char* name : kImagery) lines.push_back(Escape("Successfully deleted file: " + std::string(name) + " "));
    for (const char* name : kDocuments) lines.push_back(Escape("Successfully deleted file: " + std::string(name) + " "));
    return lines;
  }

  std::vector<std::string> LogMessages() const {
    const fs::path log = e2e::OnlyRunLog(workdir_);
    EXPECT_FALSE(log.empty());
    return log.empty() ? std::vector<std::string>{} : Messages(ReadFile(log));
  }

  // The run must stay open after its last screen line.
  e2e::Result RunUntil(const std::string& last_line, e2e::RunOptions options = {}) {
    options.last_stdout = last_line;
    e2e::Result run = e2e::RunProgram(workdir_, options);
    EXPECT_TRUE(run.saw_last_line) << run.out << run.err;
    EXPECT_TRUE(run.running_after_last_line);
    EXPECT_EQ(run.err, "");
    return run;
  }

  // Start-up could not open the run log: status 1, nothing on standard
  // output, the header and the reason on standard error.
  void ExpectRunLogNotOpened(const e2e::Result& run, const std::string& linux_message) const {
    EXPECT_TRUE(run.exited);
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.out, "");
    const std::string sep = TheTarget().wine ? R"(\\)" : "/";
    const std::regex expected(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d error opening file: open LOGS)" +
                              sep + R"(LOG_.+\.txt: )" + Message(linux_message) + "\n");
    EXPECT_TRUE(std::regex_match(run.err, expected)) << run.err;
  }
};

}  // namespace e2e
