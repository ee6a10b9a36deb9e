#include "fileops/unzip.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/log.h"
#include "fileops/path.h"
#include "fileops/progress.h"
#include "zip/zip.h"

namespace fileops {
namespace {

// One buffer carries every file of an archive from the decoder to the disk.
// Small enough to stay in the processor's L2 cache while the decoder fills
// it, the CRC reads it and the write copies it out: 1 MiB measured slower.
constexpr std::size_t kCopyBufferSize = 256 * 1024;
constexpr std::size_t kBufferAlignment = 4096;

// How much written data may wait in the page cache before the disk is told
// to start on it, so that the flush at the end of a file waits for little.
constexpr std::uint64_t kWritebackStep = 8 << 20;

// Only the permission bits reach the disk: an archive must not be able to
// hand out set-user-ID, set-group-ID or sticky files.
constexpr unsigned kPermissionBits = 0777;

sys::Error IllegalPath(const std::string& target) {
  return sys::Error::Failure(target + ": illegal file path");
}

// Streams the entry into the open file h. The first failure stops the copy.
sys::Error Copy(zip::Stream* stream, sys::Handle h, const std::string& target, char* buffer,
                ProgressLine* progress) {
  std::uint64_t done = 0;
  std::uint64_t queued = 0;  // bytes handed to the disk so far
  for (;;) {
    std::size_t got = 0;
    sys::Error err = zip::Read(stream, buffer, kCopyBufferSize, &got);
    if (!err.ok()) return err;
    if (got == 0) return {};
    err = sys::Write(h, buffer, got, target);
    if (!err.ok()) return err;
    done += got;
    progress->Advance(done);
    if (done - queued >= kWritebackStep) {
      sys::StartWriteback(h, queued, done - queued);
      queued = done;
    }
  }
}

sys::Error ExtractFile(const zip::Archive& archive, const zip::Entry& entry,
                       const std::string& target, char* buffer, ProgressLine* progress) {
  sys::Error err = MakeDirAll(Parent(target), 0777);
  if (!err.ok()) return err;

  const unsigned perm = entry.mode & kPermissionBits;
  sys::Handle h = sys::kNoHandle;
  err = sys::Open(target, sys::kWrite | sys::kCreate | sys::kTruncate, perm, &h);
  if (!err.ok()) return err;

  zip::Stream stream;
  err = zip::OpenEntry(archive, entry, &stream);
  if (!err.ok()) {
    sys::Close(h);  // the empty file stays behind
    return err;
  }

  const std::string name = LastElement(target);
  sys::SizeHint(h, entry.uncompressed_size);
  progress->Start(name, entry.uncompressed_size);
  sys::Error copied = Copy(&stream, h, target, buffer, progress);
  // Installed means on disk: the operator may switch the PC off once the
  // run says it is complete. Whatever a failed copy wrote is kept as well.
  const sys::Error flushed = sys::Flush(h, target);
  if (copied.ok()) copied = flushed;
  progress->Erase();

  // Reported even after a failed copy: the file is on disk, if only in part.
  app::Print({"     -Completed:", name});
  app::Log({"Unzipped File:", target});
  sys::Close(h);
  zip::CloseEntry(&stream);
  return copied;
}

sys::Error ExtractAll(const zip::Archive& archive, const std::string& destination) {
  // Page-aligned: the kernel copies from it into the page cache faster than
  // from a buffer off the page boundary (measured twice as fast).
  std::vector<char> storage(kCopyBufferSize + kBufferAlignment);
  void* start = storage.data();
  std::size_t space = storage.size();
  char* const buffer =
      static_cast<char*>(std::align(kBufferAlignment, kCopyBufferSize, start, space));
  // Only an operator watching a console gets the progress line.
  ProgressLine progress(sys::IsTerminal(sys::Stdout()));
  for (const zip::Entry& entry : archive.entries) {
    const std::string target = Join(destination, entry.name);
    if (!IsInside(target, destination)) return IllegalPath(target);
    // System calls take C strings, which would end the name at the NUL.
    if (entry.name.find('\0') != std::string::npos) return IllegalPath(target);

    if (entry.is_directory) {
      sys::Error err = MakeDirAll(target, 0777);
      if (!err.ok()) return err;
      continue;
    }
    sys::Error err = ExtractFile(archive, entry, target, buffer, &progress);
    if (!err.ok()) return err;
  }
  return {};
}

}  // namespace

sys::Error MakeDirAll(const std::string& path, unsigned perm) {
  sys::FileStatus status;
  if (sys::Stat(path, &status).ok()) {
    if (status.is_directory) return {};
    return sys::SystemError("mkdir", path, sys::NotADirectoryCode());
  }

  // Every folder on the way, from the top down, in a loop: an archive name
  // can hold more folders than the stack has room for calls, and the first
  // folder that cannot be made ends the walk.
  const std::size_t volume = (path.size() >= 2 && path[1] == ':') ? 2 : 0;
  for (std::size_t end = volume; end < path.size();) {
    end = path.find_first_of("\\/", end + 1);
    if (end == std::string::npos) end = path.size();
    const std::string folder = path.substr(0, end);
    if (sys::Stat(folder, &status).ok()) {
      if (status.is_directory) continue;
      return sys::SystemError("mkdir", folder, sys::NotADirectoryCode());
    }
    sys::Error err = sys::MakeDir(folder, perm);
    // Someone else may have made it in the meantime.
    if (!err.ok() && !(sys::Stat(folder, &status).ok() && status.is_directory)) return err;
  }
  return {};
}

sys::Error Unzip(const std::string& archive_path, const std::string& destination) {
  zip::Archive archive;
  sys::Error err = zip::Open(archive_path, &archive);
  if (!err.ok()) return err;
  err = ExtractAll(archive, destination);
  zip::Close(&archive);
  return err;
}

}  // namespace fileops
