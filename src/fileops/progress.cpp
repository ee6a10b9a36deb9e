/*
 * Draws a copy's progress as one console line rewritten in place, with the percentage repeated in
 * the title. Start resets the clock and the width, Tick redraws at a limited rate, and Erase
 * blanks what was drawn, so Erase has to come before the next Start. The text functions keep no
 * state and count columns in UTF-8 characters, not bytes.
 */
#include "fileops/progress.h"

#include <cstdio>

#include "sys/sys.h"

namespace fileops {
namespace {

constexpr auto kFirstShown = std::chrono::seconds(1);
constexpr auto kRefresh = std::chrono::milliseconds(250);
// A wrapped line could not be redrawn: "\r" returns only to the start of its last row.
constexpr std::size_t kMaxColumns = 79;

bool IsContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Columns a UTF-8 text takes, counting one per character.
std::size_t Columns(std::string_view text) {
  std::size_t columns = 0;
  for (char c : text) columns += !IsContinuationByte(c);
  return columns;
}

// Keeps the end of a long name, which tells files apart best, behind "...".
std::string FitName(std::string_view name, std::size_t max_columns) {
  if (Columns(name) <= max_columns) return std::string(name);
  std::size_t keep = max_columns > 3 ? max_columns - 3 : 0;
  std::size_t start = name.size();
  // Counting only first bytes makes the cut fall between characters. With 10 columns, 7 remain for
  // the name: "abcdefghijkl" becomes "...fghijkl".
  for (std::size_t columns = 0; start > 0 && columns < keep;) {
    --start;
    if (!IsContinuationByte(name[start])) ++columns;
  }
  return "..." + std::string(name.substr(start));
}

// Rounds down, so 999 of 1000 is 99; an empty total counts as finished. Multiplying as double
// cannot overflow.
int Percent(std::uint64_t done, std::uint64_t total) {
  return total == 0 ? 100 : static_cast<int>(done * 100.0 / static_cast<double>(total));
}

}  // namespace

std::string HumanBytes(double bytes) {
  static const char* const kUnits[] = {"B", "KB", "MB", "GB", "TB"};
  int unit = 0;
  // Stops at TB, however large the value; 1536 becomes "1.5 KB".
  while (bytes >= 1024 && unit < 4) {
    bytes /= 1024;
    ++unit;
  }
  char text[32];
  if (unit == 0 || bytes >= 100) {
    std::snprintf(text, sizeof text, "%.0f %s", bytes, kUnits[unit]);
  } else {
    std::snprintf(text, sizeof text, "%.1f %s", bytes, kUnits[unit]);
  }
  return text;
}

std::string ProgressTitle(std::string_view name, std::uint64_t done, std::uint64_t total) {
  return "mapdata-update: " + std::string(name) + " " + std::to_string(Percent(done, total)) + "%";
}

std::string ProgressText(std::string_view name, std::uint64_t done, std::uint64_t total,
                         double seconds) {
  const int percent = Percent(done, total);
  char numbers[96];
  std::snprintf(numbers, sizeof numbers, "  %3d%%  %s of %s  %s/s", percent,
                HumanBytes(static_cast<double>(done)).c_str(),
                HumanBytes(static_cast<double>(total)).c_str(),
                HumanBytes(seconds > 0 ? static_cast<double>(done) / seconds : 0).c_str());
  // Only the name gives way: numbers 30 columns wide leave it 79 - 2 - 30 = 47.
  const std::size_t room = kMaxColumns - 2 - Columns(numbers);
  return "  " + FitName(name, room) + numbers;
}

void ProgressLine::Start(std::string_view name, std::uint64_t total) {
  if (!enabled_) return;
  name_ = name;
  total_ = total;
  started_ = Clock::now();
  // A copy that ends within this delay draws no line, though its title is set at once.
  due_ = started_ + kFirstShown;
  shown_width_ = 0;
  titled_percent_ = 0;
  sys::SetTitle(ProgressTitle(name_, 0, total_));
}

void ProgressLine::Tick(std::uint64_t done, Clock::time_point now) {
  if (!enabled_ || now < due_) return;
  due_ = now + kRefresh;
  const double seconds = std::chrono::duration<double>(now - started_).count();
  std::string text = ProgressText(name_, done, total_, seconds);
  const std::size_t width = Columns(text);
  // Pad over what a longer earlier line left on screen.
  if (width < shown_width_) text.append(shown_width_ - width, ' ');
  sys::WriteText(sys::Stdout(), "\r" + text);
  // Only grows, so padding and Erase cover the widest text drawn since Start.
  if (width > shown_width_) shown_width_ = width;
  const int percent = Percent(done, total_);
  if (percent != titled_percent_) {
    titled_percent_ = percent;
    sys::SetTitle(ProgressTitle(name_, done, total_));
  }
}

void ProgressLine::Erase() {
  if (shown_width_ == 0) return;
  sys::WriteText(sys::Stdout(), "\r" + std::string(shown_width_, ' ') + "\r");
  shown_width_ = 0;
}

}  // namespace fileops
