#include <algorithm>
#include <iterator>

#include "sys/escaped_ranges.h"
#include "sys/sys.h"

namespace sys {
namespace {

// Whether code_point lies in one of the generated ranges.
constexpr bool IsEscaped(char32_t code_point) {
  // The first range that ends at or after code_point holds it, if any does.
  const auto range = std::lower_bound(
      std::begin(escaped::kRanges), std::end(escaped::kRanges), code_point,
      [](const escaped::Range& r, char32_t c) { return r.last < c; });
  return range != std::end(escaped::kRanges) && range->first <= code_point;
}

// The lookup needs the ranges in order and apart; Printable passes over
// printable ASCII (U+0020-U+007E) without one.
constexpr bool TableFitsLookup() {
  for (std::size_t i = 1; i < std::size(escaped::kRanges); ++i) {
    if (escaped::kRanges[i - 1].last + 1 >= escaped::kRanges[i].first) return false;
  }
  for (char32_t c = 0x20; c < 0x7F; ++c) {
    if (IsEscaped(c)) return false;
  }
  return true;
}
static_assert(TableFitsLookup());

struct Decoded {
  char32_t code_point = 0;
  std::size_t size = 0;  // 0: no well-formed character
};

// The character that the bytes at the start of text encode, if they are
// well-formed UTF-8: neither cut short nor overlong, no surrogate, nothing
// past U+10FFFF. The second byte's bounds rule out the last three.
Decoded DecodeFirst(std::string_view text) {
  const auto at = [text](std::size_t i) -> unsigned {
    return i < text.size() ? static_cast<unsigned char>(text[i]) : 0;
  };
  const unsigned lead = at(0);
  if (lead < 0x80) return {lead, 1};
  Decoded d;
  unsigned low = 0x80;
  unsigned high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    d = {lead & 0x1F, 2};
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    d = {lead & 0x0F, 3};
    if (lead == 0xE0) low = 0xA0;   // below U+0800: overlong
    if (lead == 0xED) high = 0x9F;  // U+D800-U+DFFF: surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    d = {lead & 0x07, 4};
    if (lead == 0xF0) low = 0x90;   // below U+10000: overlong
    if (lead == 0xF4) high = 0x8F;  // past U+10FFFF
  } else {
    return {};
  }
  for (std::size_t i = 1; i < d.size; ++i, low = 0x80, high = 0xBF) {
    const unsigned byte = at(i);
    if (byte < low || byte > high) return {};
    d.code_point = d.code_point << 6 | (byte & 0x3F);
  }
  return d;
}

}  // namespace

std::string Printable(std::string_view text) {
  constexpr char kHex[] = "0123456789ABCDEF";
  std::string shown;
  shown.reserve(text.size());
  std::size_t copied = 0;  // text before this is in shown
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead >= 0x20 && lead < 0x7F) {  // the common case
      ++i;
      continue;
    }
    const Decoded d = DecodeFirst(text.substr(i));
    if (d.size == 0) {
      // Not UTF-8 here: this byte as it is. The next byte is looked at
      // afresh, so a character right after invalid bytes is still found.
      ++i;
    } else if (!IsEscaped(d.code_point)) {
      i += d.size;
    } else {
      shown.append(text, copied, i - copied);
      for (const std::size_t end = i + d.size; i < end; ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        shown += "\\x";
        shown += kHex[byte >> 4];
        shown += kHex[byte & 0xF];
      }
      copied = i;
    }
  }
  shown.append(text, copied);
  return shown;
}

}  // namespace sys
