// End-to-end runs of the real program on a scratch working folder and a
// scratch C: drive, natively or under Wine.
#include <unistd.h>

#include "e2e/fixture.h"

namespace e2e {
namespace {

TEST_F(Install, RemovalPassLogsEveryRowInOrder) {
  WriteFile(Imagery() / "48KRN2017.sid", "old");
  WriteFile(Imagery() / "48KRN2017.sid.xml", "old");
  fs::permissions(Imagery() / "48KRN2017.sid.xml", fs::perms::owner_read | fs::perms::group_read);
  fs::create_directory(Imagery() / "48KRN2017.sdw");
  fs::create_directories(Imagery() / "48KRN2017.sid.aux.xml" / "inside");
  WriteFile(Documents() / "48CADB.mxd", "old");
  WriteFile(Documents() / "48MOBILEBSTG.mxd", "old");

  RunUntil(kFailureLastLine);

  const fs::path log = e2e::OnlyRunLog(workdir_);
  ASSERT_FALSE(log.empty());
  std::smatch name;
  const std::string file_name = log.filename().string();
  ASSERT_TRUE(std::regex_match(file_name, name, std::regex(R"(LOG_(.+)_\d{5,8}_\d{1,2}_\d{1,2}\.txt)")))
      << file_name;
  const std::string host = name[1];
  if (!TheTarget().wine) {
    char buffer[256] = {};
    gethostname(buffer, sizeof buffer - 1);
    EXPECT_EQ(host, buffer);
  }

  const std::string missing = "No such file or directory";
  ExpectLines(Messages(ReadFile(log)),
              {
                  Escape("PC NAME: " + host),
                  Escape("Successfully deleted file: 48KRN2017.sid "),
                  Escape("Successfully deleted file: 48KRN2017.sid.xml "),
                  Escape("Successfully deleted file: 48KRN2017.sdw "),
                  RemovalError("IMAGERY", "48KRN2017.sid.aux.xml", "Directory not empty"),
                  RemovalError("IMAGERY", "48KRN2017.sid.ovr", missing),
                  Escape("Successfully deleted file: 48CADB.mxd "),
                  RemovalError("BDATASET", "48CADBTRN.mxd", missing),
                  RemovalError("BDATASET", "48CADBSTG.mxd", missing),
                  RemovalError("BDATASET", "48MOBILEB.mxd", missing),
                  RemovalError("BDATASET", "48MOBILEBTRN.mxd", missing),
                  Escape("Successfully deleted file: 48MOBILEBSTG.mxd "),
                  Escape("Error: open 48KRN2024.sid.zip: ") + Message(missing),
              });
  for (const char* gone : {"48KRN2017.sid", "48KRN2017.sid.xml", "48KRN2017.sdw"}) {
    EXPECT_FALSE(fs::exists(Imagery() / gone)) << gone;
  }
  EXPECT_TRUE(fs::exists(Imagery() / "48KRN2017.sid.aux.xml" / "inside"));
}

TEST_F(Install, SuccessfulRunInstallsBothArchivesAndWaitsWithoutLoad) {
  PlaceOldFiles();
  std::string imagery(3 << 20, '\0');
  for (std::size_t i = 0; i < imagery.size(); ++i) imagery[i] = static_cast<char>((i * 7919) >> 5);
  WriteArchive("48KRN2024.sid.zip",
               {{.name = "48KRN2024.sid", .data = imagery, .method = testzip::kDeflate},
                {.name = "overviews/", .external_attributes = 0040755u << 16},
                {.name = "overviews/48KRN2024.sid.ovr", .data = "overview", .method = testzip::kDeflate}});
  // Nested folders without entries of their own.
  WriteArchive("NEW_MAP_MXD.zip",
               {{.name = "48CADB.mxd", .data = "map one"},
                {.name = "layers/roads/roads.lyr", .data = "roads", .method = testzip::kDeflate}});

  e2e::RunOptions options;
  options.last_stdout = kSuccessLastLine;
  options.linger = std::chrono::seconds(2);
  e2e::Result run = e2e::RunProgram(workdir_, options);
  ASSERT_TRUE(run.saw_last_line) << run.out << run.err;
  EXPECT_TRUE(run.running_after_last_line);
  // The wait after the last screen takes (almost) no processor time.
  EXPECT_GE(run.cpu_seconds_after_last_line, 0);
  EXPECT_LT(run.cpu_seconds_after_last_line, 0.2);
  EXPECT_EQ(run.err, "");

  ExpectLines(Lines(run.out), Concat({kBanner,
                                      {Completed("48KRN2024.sid"), Completed("48KRN2024.sid.ovr"),
                                       Completed("48CADB.mxd"), Completed("roads.lyr")},
                                      kSuccessScreen}));
  ExpectLines(LogMessages(),
              Concat({{"PC NAME: .+"},
                      RemovalLines(),
                      {Escape("Unzipped File: C:\\MapData\\IMAGERY\\48KRN2024.sid"),
                       Escape("Unzipped File: C:\\MapData\\IMAGERY\\overviews\\48KRN2024.sid.ovr"),
                       "Imagery Installation Installation Completed",
                       Escape("Unzipped File: C:\\MapData\\BDATASET\\48CADB.mxd"),
                       Escape("Unzipped File: C:\\MapData\\BDATASET\\layers\\roads\\roads.lyr"),
                       "MXD Installation Completed"}}));
  // Compared whole, but never printed: it is megabytes.
  EXPECT_TRUE(ReadFile(Imagery() / "48KRN2024.sid") == imagery);
  EXPECT_EQ(ReadFile(Imagery() / "overviews" / "48KRN2024.sid.ovr"), "overview");
  EXPECT_EQ(ReadFile(Documents() / "48CADB.mxd"), "map one");
  EXPECT_EQ(ReadFile(Documents() / "layers" / "roads" / "roads.lyr"), "roads");
  for (const char* name : kImagery) EXPECT_FALSE(fs::exists(Imagery() / name)) << name;
  for (const char* name : kDocuments) {
    if (name == std::string("48CADB.mxd")) continue;  // installed again
    EXPECT_FALSE(fs::exists(Documents() / name)) << name;
  }
}

TEST_F(Install, MissingImageryArchiveFailsBeforeStepTwo) {
  WriteArchive("NEW_MAP_MXD.zip", {{.name = "48CADB.mxd", .data = "map"}});
  e2e::Result run = RunUntil(kFailureLastLine);
  const std::string error = Escape("open 48KRN2024.sid.zip: ") + Message("No such file or directory");
  ExpectLines(Lines(run.out), Concat({kBanner, FailureScreen(error)}));
  std::vector<std::string> log = LogMessages();
  ASSERT_EQ(log.size(), 13u);
  EXPECT_TRUE(std::regex_match(log.back(), std::regex("Error: " + error))) << log.back();
  EXPECT_FALSE(fs::exists(Documents() / "48CADB.mxd"));
}

TEST_F(Install, MissingDocumentArchiveFailsAfterStepOne) {
  WriteArchive("48KRN2024.sid.zip", {{.name = "48KRN2024.sid", .data = "imagery"}});
  e2e::Result run = RunUntil(kFailureLastLine);
  const std::string error = Escape("open NEW_MAP_MXD.zip: ") + Message("No such file or directory");
  ExpectLines(Lines(run.out), Concat({kBanner, {Completed("48KRN2024.sid")}, FailureScreen(error)}));
  std::vector<std::string> log = LogMessages();
  ASSERT_EQ(log.size(), 15u);
  EXPECT_EQ(log[12], "Unzipped File: C:\\MapData\\IMAGERY\\48KRN2024.sid");
  EXPECT_EQ(log[13], "Imagery Installation Installation Completed");
  EXPECT_TRUE(std::regex_match(log[14], std::regex("Error: " + error))) << log[14];
}

TEST_F(Install, ArchivesWithoutEntriesAreSuccessfulSteps) {
  WriteArchive("48KRN2024.sid.zip", {});
  WriteArchive("NEW_MAP_MXD.zip", {});
  e2e::Result run = RunUntil(kSuccessLastLine);
  ExpectLines(Lines(run.out), Concat({kBanner, kSuccessScreen}));
  std::vector<std::string> log = LogMessages();
  ASSERT_EQ(log.size(), 14u);
  EXPECT_EQ(log[12], "Imagery Installation Installation Completed");
  EXPECT_EQ(log[13], "MXD Installation Completed");
}

TEST_F(Install, FailureInStepTwoKeepsWhatWasInstalled) {
  WriteArchive("48KRN2024.sid.zip", {{.name = "48KRN2024.sid", .data = "imagery"}});
  WriteArchive("NEW_MAP_MXD.zip",
               {{.name = "48CADB.mxd", .data = "first"},
                {.name = "48CADBTRN.mxd", .data = "second", .recorded_crc32 = 0x12345678}});
  e2e::Result run = RunUntil(kFailureLastLine);
  ExpectLines(Lines(run.out),
              Concat({kBanner,
                      {Completed("48KRN2024.sid"), Completed("48CADB.mxd"), Completed("48CADBTRN.mxd")},
                      FailureScreen("zip: checksum error")}));
  std::vector<std::string> log = LogMessages();
  ASSERT_EQ(log.size(), 17u);
  EXPECT_EQ(log[14], "Unzipped File: C:\\MapData\\BDATASET\\48CADB.mxd");
  EXPECT_EQ(log[15], "Unzipped File: C:\\MapData\\BDATASET\\48CADBTRN.mxd");
  EXPECT_EQ(log[16], "Error: zip: checksum error");
  EXPECT_EQ(ReadFile(Imagery() / "48KRN2024.sid"), "imagery");
  EXPECT_EQ(ReadFile(Documents() / "48CADB.mxd"), "first");
  EXPECT_EQ(ReadFile(Documents() / "48CADBTRN.mxd"), "second");
}

TEST_F(Install, LogsAsPlainFileEndsWithStatusOneAndReasonOnStandardError) {
  WriteFile(workdir_ / "LOGS", "not a folder");
  e2e::Result run = e2e::RunProgram(workdir_, {});
  ExpectRunLogNotOpened(run, "Not a directory");
  EXPECT_EQ(ReadFile(workdir_ / "LOGS"), "not a folder");
}

TEST_F(Install, RunsInTheSameMinuteAppendWholeLinesToOneLog) {
  constexpr int kRuns = 4;
  // Each run ends on a line of some 40 KB, many pages: a log that took it
  // in pieces, interleaved with the other runs' lines, would show it torn.
  const std::string long_name(40'000, 'x');
  WriteArchive("48KRN2024.sid.zip", {{.name = long_name, .data = "x"}});
  const std::string long_line = "Error: open C:\\MapData\\IMAGERY\\" + long_name + ": ";
  e2e::RunOptions options;
  options.last_stdout = kFailureLastLine;
  for (int attempt = 0; attempt < 3; ++attempt) {
    fs::remove_all(workdir_ / "LOGS");
    std::vector<e2e::Result> runs = e2e::RunConcurrently(workdir_, kRuns, options);
    for (const auto& run : runs) {
      EXPECT_TRUE(run.saw_last_line);
      EXPECT_EQ(run.err, "");
    }
    const fs::path log = e2e::OnlyRunLog(workdir_);
    if (log.empty()) continue;  // the minute turned between the starts
    std::vector<std::string> messages = Messages(ReadFile(log));
    ASSERT_EQ(messages.size(), 13u * kRuns);
    int pc_names = 0;
    int long_lines = 0;
    for (const auto& message : messages) {
      if (message.starts_with(long_line) && message.size() < long_line.size() + 200) {
        ++long_lines;
        continue;
      }
      // Long text is not given to the regular expression, which recurses per character.
      if (message.size() > 1000) {
        ADD_FAILURE() << "torn line: " << message.substr(0, 80);
        continue;
      }
      EXPECT_TRUE(std::regex_match(message, std::regex("PC NAME: .+|Successfully deleted file: .+ |"
                                                       "Error: remove .+: .+")))
          << message;
      pc_names += message.rfind("PC NAME: ", 0) == 0;
    }
    EXPECT_EQ(pc_names, kRuns);
    EXPECT_EQ(long_lines, kRuns);
    return;
  }
  FAIL() << "the runs never shared one minute";
}

}  // namespace
}  // namespace e2e
