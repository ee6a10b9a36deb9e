#include "fileops/path.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace fileops {
namespace {

constexpr char kSeparator = '\\';

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

bool IsDriveLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Length of the volume name at the front of path: 2 for "C:", else 0.
std::size_t VolumeLength(std::string_view path) {
  if (path.size() >= 2 && IsDriveLetter(path[0]) && path[1] == ':') return 2;
  return 0;
}

// Index of the last separator at or after from, or npos.
std::size_t LastSeparator(std::string_view path, std::size_t from) {
  for (std::size_t i = path.size(); i > from; --i) {
    if (IsSeparator(path[i - 1])) return i - 1;
  }
  return std::string_view::npos;
}

}  // namespace

std::string Clean(std::string_view path) {
  const std::size_t volume_length = VolumeLength(path);
  const std::string_view volume = path.substr(0, volume_length);
  const std::string_view rest = path.substr(volume_length);
  const bool rooted = !rest.empty() && IsSeparator(rest.front());

  // Walk the elements, keeping the surviving ones on a stack.
  std::vector<std::string_view> elements;
  std::size_t start = 0;
  while (start <= rest.size()) {
    std::size_t end = start;
    while (end < rest.size() && !IsSeparator(rest[end])) ++end;
    const std::string_view element = rest.substr(start, end - start);
    start = end + 1;

    if (element.empty() || element == ".") continue;
    if (element == "..") {
      if (!elements.empty() && elements.back() != "..") {
        elements.pop_back();
      } else if (!rooted) {
        elements.push_back(element);  // an unrooted path may start above "."
      }
      // A ".." at the root of a rooted path has nowhere to go: dropped.
      continue;
    }
    elements.push_back(element);
  }

  std::string result(volume);
  if (rooted) result += kSeparator;
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) result += kSeparator;
    result += elements[i];
  }
  if (!rooted && elements.empty()) result += '.';
  return result;
}

std::string Join(std::string_view a, std::string_view b) {
  if (b.empty()) return Clean(a);
  // An empty a would otherwise turn b into a rooted path.
  if (a.empty()) return Clean(b);
  std::string joined(a);
  joined += kSeparator;
  joined += b;
  return Clean(joined);
}

std::string Parent(std::string_view path) {
  const std::size_t volume_length = VolumeLength(path);
  // Trailing separators end no element: the parent of "a\b\" is "a", as
  // "b" is its last element. A root keeps its one separator.
  while (path.size() > volume_length + 1 && IsSeparator(path.back())) path.remove_suffix(1);
  const std::size_t last = LastSeparator(path, volume_length);
  if (last == std::string_view::npos) return Clean(path.substr(0, volume_length));
  return Clean(path.substr(0, last + 1));
}

std::string LastElement(std::string_view path) {
  path.remove_prefix(VolumeLength(path));
  while (!path.empty() && IsSeparator(path.back())) path.remove_suffix(1);
  const std::size_t last = LastSeparator(path, 0);
  if (last == std::string_view::npos) return std::string(path);
  return std::string(path.substr(last + 1));
}

bool IsInside(std::string_view target, std::string_view destination) {
  std::string prefix = Clean(destination);
  // A root such as "C:\" already ends with the separator.
  if (prefix.back() != kSeparator) prefix += kSeparator;
  // Equal length would be the destination itself, never inside it.
  return target.size() > prefix.size() && target.substr(0, prefix.size()) == prefix;
}

}  // namespace fileops
