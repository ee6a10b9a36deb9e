#include "exe/pe_file.h"

#include <fstream>
#include <iterator>

namespace pe {
namespace {

constexpr std::uint32_t kImportDirectory = 1;
constexpr std::uint32_t kResourceDirectory = 2;
constexpr std::uint32_t kBaseRelocationDirectory = 5;
constexpr std::uint32_t kVersionType = 16;   // RT_VERSION
constexpr std::uint32_t kManifestType = 24;  // RT_MANIFEST

// Little-endian reads that fail instead of reading past the end.
struct Bytes {
  const std::string& data;
  bool ok = true;

  std::uint32_t Get(std::size_t at, int size) {
    if (at > data.size() || data.size() - at < static_cast<std::size_t>(size)) {
      ok = false;
      return 0;
    }
    std::uint32_t value = 0;
    for (int i = size - 1; i >= 0; --i) {
      value = (value << 8) | static_cast<unsigned char>(data[at + static_cast<std::size_t>(i)]);
    }
    return value;
  }
  std::uint16_t U16(std::size_t at) { return static_cast<std::uint16_t>(Get(at, 2)); }
  std::uint32_t U32(std::size_t at) { return Get(at, 4); }
};

struct Section {
  std::uint32_t address, size, file_offset, file_size;
};

struct Image {
  Bytes bytes;
  std::vector<Section> sections;

  // File offset of a relative virtual address, or npos.
  std::size_t Offset(std::uint32_t rva) const {
    for (const Section& s : sections) {
      const std::uint32_t span = s.size > s.file_size ? s.size : s.file_size;
      if (rva >= s.address && rva - s.address < span && rva - s.address < s.file_size) {
        return s.file_offset + (rva - s.address);
      }
    }
    return std::string::npos;
  }

  std::string CString(std::uint32_t rva) const {
    const std::size_t at = Offset(rva);
    if (at == std::string::npos) return {};
    const std::size_t end = bytes.data.find('\0', at);
    return bytes.data.substr(at, end == std::string::npos ? std::string::npos : end - at);
  }
};

// UTF-16LE to UTF-8 (the version strings are plain text; surrogates pass).
std::string Utf8(const std::string& data, std::size_t at, std::size_t units) {
  std::string out;
  for (std::size_t i = 0; i < units && at + 2 * i + 1 < data.size(); ++i) {
    const unsigned c = static_cast<unsigned char>(data[at + 2 * i]) |
                       (static_cast<unsigned char>(data[at + 2 * i + 1]) << 8);
    if (c == 0) break;
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// The data of the first resource of a type (any name, any language).
bool FindResource(Image& image, std::size_t root, std::uint32_t type, std::string* data) {
  Bytes& b = image.bytes;
  std::size_t directory = root;
  std::uint32_t wanted = type;
  for (int level = 0; level < 3; ++level) {
    const std::size_t named = b.U16(directory + 12);
    const std::size_t ids = b.U16(directory + 14);
    std::uint32_t target = 0;
    bool found = false;
    for (std::size_t i = 0; i < named + ids && b.ok; ++i) {
      const std::size_t entry = directory + 16 + 8 * i;
      const std::uint32_t id = b.U32(entry);
      if (level == 0 && ((id & 0x80000000u) || id != wanted)) continue;
      target = b.U32(entry + 4);
      found = true;
      break;
    }
    if (!found || !b.ok) return false;
    const bool subdirectory = (target & 0x80000000u) != 0;
    if ((level < 2) != subdirectory) return false;
    directory = root + (target & 0x7FFFFFFFu);
  }
  // directory now names an IMAGE_RESOURCE_DATA_ENTRY.
  const std::uint32_t rva = b.U32(directory);
  const std::uint32_t size = b.U32(directory + 4);
  const std::size_t at = image.Offset(rva);
  if (!b.ok || at == std::string::npos || at + size > b.data.size()) return false;
  *data = b.data.substr(at, size);
  return true;
}

std::size_t Align4(std::size_t at) { return (at + 3) & ~std::size_t{3}; }

// One VS_VERSIONINFO block: length, value length, type, key, value,
// children; all aligned to 4 bytes from the start of the resource.
void ReadVersionBlock(const std::string& data, std::size_t at, std::size_t end,
                      const std::string& parent, VersionInfo* info) {
  Bytes b{data};
  const std::size_t length = b.U16(at);
  const std::size_t value_length = b.U16(at + 2);
  const std::uint16_t type = b.U16(at + 4);
  if (!b.ok || length < 6 || at + length > end) return;
  std::size_t key_end = at + 6;
  while (key_end + 1 < at + length && (data[key_end] != 0 || data[key_end + 1] != 0)) key_end += 2;
  const std::string key = Utf8(data, at + 6, (key_end - at - 6) / 2);
  const std::size_t value = Align4(key_end + 2);
  std::size_t children = value;
  if (type == 1) {  // text, counted in UTF-16 units
    if (parent == "table") info->strings[key] = Utf8(data, value, value_length);
    children = Align4(value + 2 * value_length);
  } else {
    if (key == "VS_VERSION_INFO" && value_length >= 52 && b.U32(value) == 0xFEEF04BDu) {
      const std::uint32_t parts[4] = {b.U32(value + 8), b.U32(value + 12), b.U32(value + 16),
                                      b.U32(value + 20)};
      for (int i = 0; i < 2; ++i) {
        info->file_version[2 * i] = static_cast<std::uint16_t>(parts[i] >> 16);
        info->file_version[2 * i + 1] = static_cast<std::uint16_t>(parts[i]);
        info->product_version[2 * i] = static_cast<std::uint16_t>(parts[2 + i] >> 16);
        info->product_version[2 * i + 1] = static_cast<std::uint16_t>(parts[2 + i]);
      }
    }
    children = Align4(value + value_length);
  }
  // StringFileInfo holds string tables, each of which holds the strings.
  const std::string role = key == "StringFileInfo" ? "file-info" : parent == "file-info" ? "table" : key;
  while (children + 6 <= at + length) {
    const std::size_t child_length = b.U16(children);
    if (!b.ok || child_length == 0) break;
    ReadVersionBlock(data, children, at + length, role, info);
    children = Align4(children + child_length);
  }
}

}  // namespace

bool Read(const std::string& path, ExeFile* exe, std::string* error) {
  std::ifstream file(path, std::ios::binary);
  const std::string data((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (data.size() < 0x40 || data.compare(0, 2, "MZ") != 0) {
    *error = path + ": not an executable";
    return false;
  }
  Image image{Bytes{data}, {}};
  Bytes& b = image.bytes;
  const std::size_t header = b.U32(0x3C);
  if (!b.ok || data.compare(header, 4, std::string("PE\0\0", 4)) != 0) {
    *error = path + ": no PE header";
    return false;
  }
  const std::size_t coff = header + 4;
  exe->machine = b.U16(coff);
  const std::size_t section_count = b.U16(coff + 2);
  exe->time_stamp = b.U32(coff + 4);
  const std::size_t optional_size = b.U16(coff + 16);
  exe->characteristics = b.U16(coff + 18);
  const std::size_t optional = coff + 20;
  exe->magic = b.U16(optional);
  if (exe->magic != 0x20B) {
    *error = path + ": not a 64-bit image";
    return false;
  }
  exe->subsystem = b.U16(optional + 68);
  exe->dll_characteristics = b.U16(optional + 70);
  const std::uint32_t directory_count = b.U32(optional + 108);
  auto directory = [&](std::uint32_t index, std::uint32_t* rva, std::uint32_t* size) {
    *rva = *size = 0;
    if (index >= directory_count) return;
    *rva = b.U32(optional + 112 + 8 * index);
    *size = b.U32(optional + 112 + 8 * index + 4);
  };
  for (std::size_t i = 0; i < section_count; ++i) {
    const std::size_t s = optional + optional_size + 40 * i;
    image.sections.push_back({b.U32(s + 12), b.U32(s + 8), b.U32(s + 20), b.U32(s + 16)});
  }
  std::uint32_t rva, size;
  directory(kBaseRelocationDirectory, &rva, &exe->base_relocations_size);

  directory(kImportDirectory, &rva, &size);
  for (std::size_t at = image.Offset(rva); rva != 0 && at != std::string::npos; at += 20) {
    const std::uint32_t name = b.U32(at + 12);
    if (!b.ok || name == 0) break;
    exe->imports.push_back(image.CString(name));
  }

  directory(kResourceDirectory, &rva, &size);
  const std::size_t resources = rva ? image.Offset(rva) : std::string::npos;
  if (resources != std::string::npos) {
    FindResource(image, resources, kManifestType, &exe->manifest);
    std::string version;
    if (FindResource(image, resources, kVersionType, &version)) {
      exe->has_version = true;
      ReadVersionBlock(version, 0, version.size(), "", &exe->version);
    }
  }
  if (!b.ok) {
    *error = path + ": a header points past the end of the file";
    return false;
  }
  return true;
}

}  // namespace pe
