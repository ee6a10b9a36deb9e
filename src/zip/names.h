// Entry names as UTF-8, whatever encoding the archive stored them in.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zip {

// The name of a central-directory record as UTF-8: the stored bytes when
// the record says they are UTF-8 (flag bit 11), else the Unicode Path extra
// field (0x7075) when its CRC-32 matches the stored bytes, else the stored
// bytes when they are valid UTF-8, else the stored bytes read as code page
// 437, which the format names for names without the flag. Stored bytes
// that claim UTF-8 but are not valid go on to the later rules, so that
// every name comes out valid UTF-8 and distinct names never collapse into
// the same replacement characters on Windows.
std::string DecodeName(std::string_view stored, std::uint16_t flags, std::string_view extra);

bool IsValidUtf8(std::string_view text);

}  // namespace zip
