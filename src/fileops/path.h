// Lexical path rules, with Windows semantics: "\" is the separator ("/"
// counts as one too) and a drive letter such as "C:" is a volume name.
// Nothing here asks the file system. Results always use "\".
#pragma once

#include <string>
#include <string_view>

namespace fileops {

// The shortest equivalent path: repeated separators collapse, "." elements
// go, an inner ".." takes the element before it with it, a ".." above the
// root of a rooted path is dropped (an unrooted path keeps leading ".."),
// a trailing separator goes unless the path is a root, and the volume name
// stays at the front. Nothing left becomes "." (after the volume, if any).
std::string Clean(std::string_view path);

// Clean(a + "\" + b). An empty a or b leaves just the other one, cleaned.
std::string Join(std::string_view a, std::string_view b);

// path without its last element, cleaned: "C:\a\b" -> "C:\a",
// "C:\a\b\" -> "C:\a", "C:\a" -> "C:\", "a" -> ".". A root is its own
// parent. The last element is the one LastElement gives.
std::string Parent(std::string_view path);

// The text after the last separator, once trailing separators and the
// volume name are set aside: "C:\a\b\" -> "b".
std::string LastElement(std::string_view path);

// True when target lies strictly inside destination: it must begin with
// Clean(destination) + "\" (just Clean(destination) for a root such as
// "C:\"), compared byte for byte, and go on past it. target is expected to
// be clean already, as Join makes it.
bool IsInside(std::string_view target, std::string_view destination);

}  // namespace fileops
