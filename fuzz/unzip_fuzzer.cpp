// Feeds arbitrary bytes, as an archive, to the ZIP reader and to Unzip.
//
// Each process works in a C: folder of its own, C:\fuzz-<pid>, holding the
// input as in.zip and the destination IMAGERY. For every input it checks
// what must hold whatever the bytes are:
//   - reads keep their contract (never more than asked, never past the
//     recorded size, nothing handed out with an error, the end only once the
//     whole recorded size came out);
//   - every failure carries one of the program's own error texts;
//   - a Deflate entry decoded on workers, under settings that the input's
//     second and third last bytes choose from the whole range the engine
//     admits (chunks of a few bytes among them), keeps the same bytes and
//     gives the same failure as decoded on the calling thread;
//   - Unzip keeps every rule whichever way its entries decode: an input
//     whose last byte is odd has it extract entries of at least that many
//     compressed bytes on workers under those settings, as a PC with
//     several processors extracts large ones;
//   - nothing at all appears on the drive outside the destination, and
//     nothing in it is a link.
// A broken rule prints what broke and aborts, which the fuzzer reports as
// a crash with the input that caused it.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/log.h"
#include "fileops/unzip.h"
#include "deflate/backend.h"
#include "deflate/inflate.h"
#include "zip/zip.h"

namespace {

namespace fs = std::filesystem;

std::string work;         // C:\fuzz-<pid>
std::string archive;      // C:\fuzz-<pid>\in.zip
std::string destination;  // C:\fuzz-<pid>\IMAGERY
fs::path drive;           // the folder that stands for C:
fs::path native_work;
fs::path native_destination;

[[noreturn]] void Broken(const std::string& what) {
  std::fprintf(stderr, "unzip_fuzzer: %s\n", what.c_str());
  std::abort();
}

bool StartsWith(std::string_view text, std::string_view start) {
  return text.substr(0, start.size()) == start;
}

bool IsDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// "op path: message" for a path in this process's C: folder.
bool IsSystemError(std::string_view text) {
  for (std::string_view op : {"open ", "read ", "write ", "mkdir "}) {
    if (!StartsWith(text, op)) continue;
    std::string_view rest = text.substr(op.size());
    return StartsWith(rest, work) && rest.find(": ", work.size()) != std::string_view::npos;
  }
  return false;
}

constexpr std::string_view kCorrupt = "flate: corrupt input before offset ";

bool IsKnownError(std::string_view text) {
  for (std::string_view exact : {"zip: not a valid zip file", "EOF", "unexpected EOF",
                                 "zip: unsupported compression algorithm", "zip: checksum error",
                                 "zip: unsupported encryption"}) {
    if (text == exact) return true;
  }
  if (StartsWith(text, kCorrupt)) return IsDigits(text.substr(kCorrupt.size()));
  // The refused target, cleaned: it may lie anywhere on the drive.
  if (text.ends_with(": illegal file path")) return StartsWith(text, "C:\\");
  return IsSystemError(text);
}

void ExpectKnown(const sys::Error& err, const char* where) {
  if (!err.ok() && !IsKnownError(err.message())) {
    Broken(std::string(where) + " gave an unknown error text: " + err.message());
  }
}

// Streams every entry through a small buffer and checks the Read contract.
void ReadAllEntries() {
  zip::Archive opened;
  sys::Error err = zip::Open(archive, &opened);
  ExpectKnown(err, "zip::Open");
  if (!err.ok()) return;
  std::vector<std::uint8_t> buffer(4096);
  for (const zip::Entry& entry : opened.entries) {
    zip::Stream stream;
    err = zip::OpenEntry(opened, entry, &stream);
    ExpectKnown(err, "zip::OpenEntry");
    if (!err.ok()) continue;
    std::uint64_t total = 0;
    for (;;) {
      std::size_t got = 0;
      err = zip::Read(&stream, buffer.data(), buffer.size(), &got);
      if (got > buffer.size()) Broken("Read handed out more than asked for");
      if (!err.ok()) {
        ExpectKnown(err, "zip::Read");
        if (got != 0) Broken("Read handed out bytes with an error");
        // Whichever decoder: the damage lies within the entry's data.
        if (StartsWith(err.message(), kCorrupt) &&
            std::stoull(err.message().substr(kCorrupt.size())) > entry.compressed_size) {
          Broken("damage reported past the entry's data: " + err.message());
        }
        break;
      }
      if (got == 0) {
        if (total != entry.uncompressed_size) Broken("Read ended before the recorded size");
        break;
      }
      total += got;
      if (total > entry.uncompressed_size) Broken("Read went past the recorded size");
    }
    zip::CloseEntry(&stream);
  }
  zip::Close(&opened);
}

// An entry's bytes as a CRC-32 and a count, and its failure, if any.
struct Outcome {
  std::uint64_t size = 0;
  std::uint32_t crc = 0;
  std::string error;
  bool operator==(const Outcome&) const = default;
};

Outcome ReadOneWay(const zip::Archive& opened, const zip::Entry& entry,
                   const flate::Options* options) {
  Outcome out;
  zip::Stream stream;
  sys::Error err = zip::OpenEntry(opened, entry, &stream, options);
  std::string bytes;
  std::vector<char> buffer(4096);
  while (err.ok()) {
    std::size_t got = 0;
    err = zip::Read(&stream, buffer.data(), buffer.size(), &got);
    if (err.ok() && got == 0) break;
    bytes.append(buffer.data(), got);
  }
  if (!err.ok()) bytes.resize(std::min<std::uint64_t>(bytes.size(), zip::KeptSize(stream)));
  out.size = bytes.size();
  out.crc = flate::Crc32(0, bytes.data(), bytes.size());
  out.error = err.message();
  zip::CloseEntry(&stream);
  return out;
}

// Settings of the multi-core decoder taken from two bytes of the input,
// across the range each setting admits, its edges included: chunks of a
// few compressed bytes make every speculative path run on a fuzzer's small
// entries.
flate::Options SettingsFrom(std::uint8_t a, std::uint8_t b) {
  static constexpr unsigned kWorkers[4] = {1, 2, 3, flate::kMostWorkers};
  static constexpr std::size_t kChunks[4] = {flate::kSmallestChunk, 64, 300, 4096};
  static constexpr std::size_t kPieces[4] = {flate::kSmallestPiece, flate::kSmallestPiece + 1,
                                             1024, flate::kLargestPiece};
  static constexpr std::size_t kMemory[4] = {0, 1 << 20, 12 << 20, flate::kLargestMemory};
  return {.workers = kWorkers[a & 3],
          .parallel = {.chunk_size = kChunks[(a >> 2) & 3],
                       .piece_size = kPieces[(a >> 4) & 3],
                       .memory = kMemory[a >> 6],
                       .ratio_check = (b & 1) != 0,
                       .inline_chunks = (b & 2) != 0}};
}

// Each Deflate entry decoded on the calling thread and on workers.
void CompareDecodes(const flate::Options& on_workers) {
  zip::Archive opened;
  if (!zip::Open(archive, &opened).ok()) return;
  const flate::Options alone{};
  for (const zip::Entry& entry : opened.entries) {
    if (entry.method != 8) continue;
    const Outcome one = ReadOneWay(opened, entry, &alone);
    const Outcome workers = ReadOneWay(opened, entry, &on_workers);
    if (!(one == workers)) {
      Broken("workers' read differs: " + std::to_string(workers.size) + " bytes, \"" +
             workers.error + "\" against " + std::to_string(one.size) + " bytes, \"" +
             one.error + "\"");
    }
  }
  zip::Close(&opened);
}

// Everything under the drive must be this process's in.zip, the
// destination, or inside the destination; other processes' folders are
// fuzz-<pid> too.
void ExpectNothingOutside() {
  std::error_code error;
  for (const auto& top : fs::directory_iterator(drive, error)) {
    if (!StartsWith(top.path().filename().string(), "fuzz-")) {
      Broken("created on the drive: " + top.path().string());
    }
  }
  for (const auto& item : fs::directory_iterator(native_work, error)) {
    if (item.path() != native_destination && item.path() != native_work / "in.zip") {
      Broken("created outside the destination: " + item.path().string());
    }
  }
  for (const auto& item : fs::recursive_directory_iterator(native_destination, error)) {
    if (item.is_symlink()) Broken("link made: " + item.path().string());
  }
}

void RemoveDestination() {
  std::error_code error;
  for (const auto& item : fs::recursive_directory_iterator(native_destination, error)) {
    fs::permissions(item.path(), fs::perms::owner_all, fs::perm_options::add, error);
  }
  fs::remove_all(native_destination, error);
  if (fs::exists(native_destination)) Broken("the destination could not be emptied");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::string pid = std::to_string(getpid());
  work = "C:\\fuzz-" + pid;
  archive = work + "\\in.zip";
  destination = work + "\\IMAGERY";
  drive = MAPDATA_DRIVE_C;
  native_work = drive / ("fuzz-" + pid);
  native_destination = native_work / "IMAGERY";
  fs::create_directories(native_work);
  // The console lines and the log go nowhere: the checks need neither.
  int null = open("/dev/null", O_WRONLY);
  dup2(null, STDOUT_FILENO);
  app::SetLogDestination(null);
  // One process's folder goes when it ends.
  std::atexit([] {
    std::error_code error;
    fs::remove_all(native_work, error);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  sys::Handle file = sys::kNoHandle;
  if (!sys::Open(archive, sys::kWrite | sys::kCreate | sys::kTruncate, 0644, &file).ok()) {
    Broken("cannot write " + archive);
  }
  if (!sys::Write(file, data, size, archive).ok()) Broken("cannot write " + archive);
  sys::Close(file);

  ReadAllEntries();
  const flate::Options settings =
      SettingsFrom(size > 1 ? data[size - 2] : 0, size > 2 ? data[size - 3] : 0);
  CompareDecodes(settings);
  const bool on_workers = size > 0 && (data[size - 1] & 1) != 0;
  flate::OverrideOptions(on_workers ? &settings : nullptr, on_workers ? data[size - 1] : 0);
  const sys::Error err = fileops::Unzip(archive, destination);
  flate::OverrideOptions(nullptr, 0);
  ExpectKnown(err, "Unzip");
  ExpectNothingOutside();
  RemoveDestination();
  return 0;
}
