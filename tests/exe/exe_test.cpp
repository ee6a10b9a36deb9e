// Checks the built Windows .exe as a Windows PC and its administrators see
// it: which DLLs it needs, its security flags, its manifest and its version.
//   exe_tests --exe=PATH --version=MAJOR.MINOR.PATCH [--commit=HASH] [--time-stamp=SECONDS]
// --commit: a release build of that commit (scripts/release); without it a
// development build. --time-stamp: the PE header's time stamp must be this
// (a release takes it from its commit's time).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <regex>
#include <string>

#include "exe/pe_file.h"

namespace {

std::string exe_path;
std::string version;  // MAJOR.MINOR.PATCH of the project
std::string commit;   // full hash of a release's commit; empty for a development build
std::string time_stamp;

class Exe : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    read_ = pe::Read(exe_path, &file_, &error);
    error_ = error;
  }
  void SetUp() override { ASSERT_TRUE(read_) << error_; }

  static pe::ExeFile file_;
  static bool read_;
  static std::string error_;
};
pe::ExeFile Exe::file_;
bool Exe::read_ = false;
std::string Exe::error_;

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// DLLs that every supported Windows installation has. A library linked as a
// DLL of its own (zlib1.dll, libisal.dll, libstdc++-6.dll, ...) is missing on
// a bare PC, and the program then cannot start at all.
bool ShipsWithWindows(const std::string& dll) {
  static const std::regex allowed(
      "(kernel32|kernelbase|ntdll|msvcrt|ucrtbase|api-ms-win-.*|advapi32|user32|shell32|"
      "shlwapi|ole32|oleaut32|bcrypt|ws2_32|version|userenv|secur32|crypt32|rpcrt4|dbghelp|"
      "psapi|synchronization)\\.dll");
  return std::regex_match(Lower(dll), allowed);
}

TEST_F(Exe, ImportsOnlyDllsThatShipWithWindows) {
  EXPECT_FALSE(file_.imports.empty());
  for (const std::string& dll : file_.imports) {
    EXPECT_TRUE(ShipsWithWindows(dll)) << exe_path << " needs " << dll
                                       << ", which a Windows PC does not have";
  }
}

TEST_F(Exe, IsA64BitConsoleProgramWithAddressRandomisationAndDep) {
  EXPECT_EQ(file_.machine, 0x8664) << "x64";
  EXPECT_EQ(file_.subsystem, 3) << "console subsystem";
  EXPECT_EQ(file_.dll_characteristics & 0x0040, 0x0040) << "DYNAMIC_BASE (ASLR)";
  EXPECT_EQ(file_.dll_characteristics & 0x0020, 0x0020) << "HIGH_ENTROPY_VA";
  EXPECT_EQ(file_.dll_characteristics & 0x0100, 0x0100) << "NX_COMPAT (DEP)";
  // Without relocations the loader cannot move the image, whatever the flag says.
  EXPECT_EQ(file_.characteristics & 0x0001, 0) << "relocations stripped";
  EXPECT_GT(file_.base_relocations_size, 0u);
}

TEST_F(Exe, ManifestAsksForNoElevationAndDeclaresWindows10UnicodeAndLongPaths) {
  const std::string& m = file_.manifest;
  ASSERT_FALSE(m.empty()) << "no embedded manifest";
  const char* const wanted[] = {
      R"(<requestedExecutionLevel level="asInvoker" uiAccess="false"/>)",
      R"(<supportedOS Id="{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"/>)",
      R"(>UTF-8</activeCodePage>)",
      R"(>true</longPathAware>)",
      R"(version=")",
  };
  for (const char* text : wanted) EXPECT_NE(m.find(text), std::string::npos) << text << "\n" << m;
  EXPECT_NE(m.find("version=\"" + version + ".0\""), std::string::npos) << m;
}

TEST_F(Exe, VersionInformationMatchesTheProjectVersion) {
  ASSERT_TRUE(file_.has_version) << "no version resource";
  const pe::VersionInfo& v = file_.version;
  const std::string text = version + ".0";
  const std::string numeric = std::to_string(v.file_version[0]) + "." +
                              std::to_string(v.file_version[1]) + "." +
                              std::to_string(v.file_version[2]) + "." +
                              std::to_string(v.file_version[3]);
  EXPECT_EQ(numeric, text) << "numeric FILEVERSION";
  EXPECT_EQ(0, std::memcmp(v.file_version, v.product_version, sizeof v.file_version));
  auto string = [&](const std::string& key) {
    auto it = v.strings.find(key);
    return it == v.strings.end() ? std::string("(missing)") : it->second;
  };
  EXPECT_EQ(string("FileVersion"), text);
  // Administrators read the product version (Explorer's Details tab,
  // inventory tools): it names a release's commit, or says development build.
  const std::string product =
      commit.empty() ? version + "-dev" : version + " (commit " + commit.substr(0, 12) + ")";
  EXPECT_EQ(string("ProductVersion"), product);
  EXPECT_EQ(string("OriginalFilename"), "mapdata-update.exe");
  EXPECT_EQ(string("ProductName"), "mapdata-update");
  EXPECT_EQ(string("FileDescription"), "Map data set update");
}

TEST_F(Exe, TimeStampIsTheOneAsked) {
  if (time_stamp.empty()) GTEST_SKIP() << "no --time-stamp given";
  EXPECT_EQ(std::to_string(file_.time_stamp), time_stamp);
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--exe=", 6) == 0) exe_path = argv[i] + 6;
    if (std::strncmp(argv[i], "--version=", 10) == 0) version = argv[i] + 10;
    if (std::strncmp(argv[i], "--commit=", 9) == 0) commit = argv[i] + 9;
    if (std::strncmp(argv[i], "--time-stamp=", 13) == 0) time_stamp = argv[i] + 13;
  }
  if (exe_path.empty() || version.empty() || (!commit.empty() && commit.size() != 40)) {
    fprintf(stderr,
            "usage: exe_tests --exe=PATH --version=MAJOR.MINOR.PATCH [--commit=FULL-HASH] "
            "[--time-stamp=SECONDS]\n");
    return 2;
  }
  return RUN_ALL_TESTS();
}
