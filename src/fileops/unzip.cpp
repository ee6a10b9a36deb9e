#include "fileops/unzip.h"

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>

#include "app/log.h"
#include "fileops/copy_engine.h"
#include "fileops/path.h"
#include "fileops/progress.h"
#include "sys/timeline.h"
#include "zip/zip.h"

namespace fileops {
namespace {

// Only the permission bits reach the disk: an archive must not be able to
// hand out set-user-ID, set-group-ID or sticky files.
constexpr unsigned kPermissionBits = 0777;

// General-purpose flag bit 0: the entry's data is encrypted.
constexpr std::uint16_t kFlagEncrypted = 0x0001;

// The flag counts in either record: an archive whose records disagree must
// not get its ciphertext written out as plain data. A local header that
// cannot be read is left to zip::OpenEntry, which reports it once the
// target is open, as for any other entry.
bool IsEncrypted(const zip::Archive& archive, const zip::Entry& entry) {
  if (entry.flags & kFlagEncrypted) return true;
  std::uint16_t local_flags = 0;
  return zip::LocalFlags(archive, entry, &local_flags).ok() && (local_flags & kFlagEncrypted);
}

sys::Error IllegalPath(const std::string& target) {
  return sys::Error::Failure(sys::Printable(target) + ": illegal file path");
}

// A target file's handle, closed however ExtractFile ends: also when memory
// runs out and the std library throws (see Unzip). While it is open, it is
// the run's current target, which an interrupted install names and
// flushes.
struct OpenTarget {
  OpenTarget() = default;
  OpenTarget(const OpenTarget&) = delete;
  OpenTarget& operator=(const OpenTarget&) = delete;
  ~OpenTarget() { Close(); }

  sys::Error Open(const std::string& path, unsigned perm) {
    sys::Error err = sys::Open(path, sys::kWrite | sys::kCreate | sys::kTruncate, perm, &h);
    if (err.ok()) app::SetCurrentTarget(h, path);
    return err;
  }
  void Close() {
    if (h == sys::kNoHandle) return;
    app::ClearCurrentTarget();
    sys::Close(h);
    h = sys::kNoHandle;
  }

  sys::Handle h = sys::kNoHandle;
};

sys::Error ExtractFile(const zip::Archive& archive, const zip::Entry& entry,
                       const std::string& target, CopyEngine* engine, ProgressLine* progress) {
  TIMELINE_SPAN(kEntry, entry.uncompressed_size);
  sys::Error err = MakeDirAll(Parent(target), 0777);
  if (!err.ok()) return err;

  const unsigned perm = entry.mode & kPermissionBits;
  OpenTarget file;
  err = file.Open(target, perm);
  if (!err.ok()) return err;
  const sys::Handle h = file.h;

  zip::Stream stream;
  err = zip::OpenEntry(archive, entry, &stream);
  if (!err.ok()) return err;  // the empty file stays behind

  // Names are shown escaped; the file on disk keeps its name as stored.
  const std::string name = sys::Printable(LastElement(target));
  sys::SizeHint(h, entry.uncompressed_size);
  progress->Start(name, entry.uncompressed_size);
  sys::Error copied = engine->Copy(&stream, entry.uncompressed_size, h, target, progress);
  // Installed means on disk: the operator may switch the PC off once the
  // run says it is complete. Whatever a failed copy wrote is kept as well.
  const sys::Error flushed = TIMELINE_TIMED(kFlushFinal, sys::Flush(h, target));
  if (copied.ok()) copied = flushed;
  progress->Erase();

  // Reported even after a failed copy: the file is on disk, if only in part.
  app::Print({"     -Completed:", name});
  app::Log({"Unzipped File:", sys::Printable(target)});
  file.Close();
  zip::CloseEntry(&stream);
  return copied;
}

sys::Error ExtractAll(const zip::Archive& archive, const std::string& destination) {
  // Its buffers serve every file of the archive.
  CopyEngine engine;
  sys::Error ready = engine.Ready();
  if (!ready.ok()) return ready;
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
    // The program has no password to decrypt with. Refused before the
    // entry's folder is made or its target opened, so that a file already
    // there keeps its bytes. (A folder entry carries no data: one marked
    // encrypted is made above like any other.)
    if (IsEncrypted(archive, entry)) return sys::Error::Failure("zip: unsupported encryption");
    sys::Error err = ExtractFile(archive, entry, target, &engine, &progress);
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
  // Paths, names, lines and the entries' stream states are std library
  // memory, which throws when none is left: that ends the extraction with
  // its failure, every file closed, as any other failure would.
  try {
    err = ExtractAll(archive, destination);
  } catch (const std::bad_alloc&) {
    err = sys::OutOfMemory();
  }
  zip::Close(&archive);
  return err;
}

}  // namespace fileops
