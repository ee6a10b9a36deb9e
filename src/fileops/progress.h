// A status line that rewrites itself in place while a large file is being
// extracted, so that an operator can see the program working. Shown only on
// an interactive console, and erased before the file's "-Completed:" line,
// so that transcripts and the run log never see it. The console window's
// title follows the file and its percent.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace fileops {

// "  <name>  42%  1.8 GB of 4.3 GB  210 MB/s", at most 79 columns.
std::string ProgressText(std::string_view name, std::uint64_t done, std::uint64_t total,
                         double seconds);

// "mapdata-update: <name> 42%", for the console window's title, which the
// taskbar shows while the window is minimised.
std::string ProgressTitle(std::string_view name, std::uint64_t done, std::uint64_t total);

// Bytes in binary units: "512 B", "1.5 KB", "210 MB", "4.3 GB".
std::string HumanBytes(double bytes);

class ProgressLine {
 public:
  using Clock = std::chrono::steady_clock;

  // A disabled line never calls the clock and never writes.
  explicit ProgressLine(bool enabled) : enabled_(enabled) {}

  void Start(std::string_view name, std::uint64_t total);
  // Called after every buffer written: one clock read, and a write only
  // when the line is due (first after a second, then a few times a second).
  void Advance(std::uint64_t done) {
    if (enabled_) Tick(done, Clock::now());
  }
  // Clears the line, if one was shown, leaving the cursor at its start.
  void Erase();

  // For tests: the same as Advance at a given moment.
  void Tick(std::uint64_t done, Clock::time_point now);

 private:
  bool enabled_;
  std::string name_;
  std::uint64_t total_ = 0;
  Clock::time_point started_{};
  Clock::time_point due_{};
  std::size_t shown_width_ = 0;  // columns of the line on screen; 0: none
  int titled_percent_ = -1;      // the percent in the window's title
};

}  // namespace fileops
