// Reads back what a built Windows .exe declares about itself: the DLLs it
// imports, its header flags, its manifest and its version information.
// Only what the tests look at; the file is trusted to be a linker's output,
// but every offset is still checked, so a broken file fails a test instead
// of crashing it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace pe {

struct VersionInfo {
  std::uint16_t file_version[4] = {};
  std::uint16_t product_version[4] = {};
  std::map<std::string, std::string> strings;  // StringFileInfo, UTF-8
};

struct ExeFile {
  std::uint16_t machine = 0;
  std::uint16_t characteristics = 0;
  std::uint32_t time_stamp = 0;  // COFF header TimeDateStamp, seconds since 1970 (UTC)
  std::uint16_t magic = 0;
  std::uint16_t subsystem = 0;
  std::uint16_t dll_characteristics = 0;
  std::uint32_t base_relocations_size = 0;
  std::vector<std::string> imports;  // DLL names as written
  std::string manifest;              // RT_MANIFEST resource 1, as stored
  bool has_version = false;
  VersionInfo version;
};

// Fills *exe from the file at path; false with *error when it cannot.
bool Read(const std::string& path, ExeFile* exe, std::string* error);

}  // namespace pe
