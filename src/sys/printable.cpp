#include "sys/sys.h"

namespace sys {
namespace {

// How many bytes at the start of text make up one character that Printable
// escapes: 1 for a C0 control or DEL, 2 for a C1 control, 3 for a
// bidirectional control; 0 for anything else. Lead bytes never continue a
// sequence, so matching the exact UTF-8 forms finds these characters
// wherever they are well-formed, after invalid bytes too.
std::size_t ControlSize(std::string_view text) {
  const auto at = [text](std::size_t i) -> unsigned {
    return i < text.size() ? static_cast<unsigned char>(text[i]) : 0;
  };
  if (at(0) < 0x20 || at(0) == 0x7F) return 1;
  if (at(0) == 0xC2 && at(1) >= 0x80 && at(1) <= 0x9F) return 2;                   // U+0080-U+009F
  if (at(0) == 0xE2 && at(1) == 0x80 && at(2) >= 0xAA && at(2) <= 0xAE) return 3;  // U+202A-U+202E
  if (at(0) == 0xE2 && at(1) == 0x81 && at(2) >= 0xA6 && at(2) <= 0xA9) return 3;  // U+2066-U+2069
  return 0;
}

}  // namespace

std::string Printable(std::string_view text) {
  constexpr char kHex[] = "0123456789ABCDEF";
  std::string shown;
  shown.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t escaped = ControlSize(text.substr(i));
    if (escaped == 0) {
      shown += text[i++];
      continue;
    }
    for (; escaped > 0; --escaped, ++i) {
      const auto byte = static_cast<unsigned char>(text[i]);
      shown += "\\x";
      shown += kHex[byte >> 4];
      shown += kHex[byte & 0xF];
    }
  }
  return shown;
}

}  // namespace sys
