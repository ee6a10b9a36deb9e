// ZIP reading: the end records and central directory at Open, then one
// entry's data at a time through a bounded buffer.
#include "zip/zip.h"

#include <algorithm>
#include <new>
#include <utility>

#include "deflate/backend.h"
#include "sys/timeline.h"
#include "zip/names.h"

namespace zip {
namespace {

constexpr std::uint32_t kLocalHeaderSignature = 0x04034b50;
constexpr std::uint32_t kCentralHeaderSignature = 0x02014b50;
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kDescriptorSignature = 0x08074b50;

constexpr std::size_t kLocalHeaderSize = 30;
constexpr std::size_t kCentralHeaderSize = 46;
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kZip64EndSize = 56;
constexpr std::size_t kZip64LocatorSize = 20;
constexpr std::size_t kMaxComment = 65535;

constexpr std::uint16_t kZip64ExtraId = 0x0001;
constexpr std::uint32_t kSize32Unknown = 0xFFFFFFFF;

constexpr std::uint16_t kStored = 0;
constexpr std::uint16_t kDeflated = 8;
constexpr std::uint16_t kFlagDataDescriptor = 0x0008;

// Directory reads and compressed input both go through windows this large.
constexpr std::size_t kBufferSize = 256 * 1024;

std::uint16_t Get16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t Get32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t Get64(const std::uint8_t* p) {
  return static_cast<std::uint64_t>(Get32(p)) | (static_cast<std::uint64_t>(Get32(p + 4)) << 32);
}

sys::Error NotValid() { return sys::Error::Failure("zip: not a valid zip file"); }
sys::Error UnexpectedEof() { return sys::Error::Failure("unexpected EOF"); }
sys::Error ChecksumError() { return sys::Error::Failure("zip: checksum error"); }
sys::Error OutOfMemory() { return sys::Error::Failure("zip: out of memory"); }

// Bytes of the archive from offset to its end; 0 at or past the end. Every
// offset and length the archive records goes through this before a read,
// so that no sum of them can wrap around.
std::uint64_t BytesFrom(std::uint64_t archive_size, std::uint64_t offset) {
  return offset < archive_size ? archive_size - offset : 0;
}

// Reads exactly size bytes at offset; a short read means the archive is not
// laid out as its records claim.
sys::Error ReadRecord(const Archive& archive, std::uint64_t offset, void* buffer,
                      std::size_t size) {
  std::size_t got = 0;
  sys::Error err = sys::ReadAt(archive.file, offset, buffer, size, &got, archive.path);
  if (!err.ok()) return err;
  if (got < size) return NotValid();
  return {};
}

struct DirectoryLocation {
  std::uint64_t count = 0;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

// Finds the end-of-central-directory record, and the ZIP64 one when a
// locator precedes it, and reports where the central directory lies.
sys::Error LocateDirectory(const Archive& archive, DirectoryLocation* where) {
  if (archive.size < kEndSize) return NotValid();
  // The record is the last thing in the file but for a comment of up to
  // 65,535 bytes, so search backwards over that much.
  std::size_t tail_size =
      static_cast<std::size_t>(std::min<std::uint64_t>(archive.size, kEndSize + kMaxComment));
  std::uint64_t tail_start = archive.size - tail_size;
  std::vector<std::uint8_t> tail(tail_size);
  sys::Error err = ReadRecord(archive, tail_start, tail.data(), tail_size);
  if (!err.ok()) return err;

  std::size_t at = tail_size - kEndSize;
  for (;;) {
    const std::uint8_t* p = tail.data() + at;
    if (Get32(p) == kEndSignature && at + kEndSize + Get16(p + 20) <= tail_size) break;
    if (at == 0) return NotValid();
    --at;
  }
  const std::uint8_t* end = tail.data() + at;
  std::uint64_t end_offset = tail_start + at;
  std::uint64_t entries_here = Get16(end + 8);
  where->count = Get16(end + 10);
  where->size = Get32(end + 12);
  where->offset = Get32(end + 16);
  // The directory must lie before the end records.
  std::uint64_t limit = end_offset;

  if (end_offset >= kZip64LocatorSize) {
    std::uint8_t locator[kZip64LocatorSize];
    err = ReadRecord(archive, end_offset - kZip64LocatorSize, locator, sizeof locator);
    if (!err.ok()) return err;
    if (Get32(locator) == kZip64LocatorSignature) {
      std::uint64_t zip64_offset = Get64(locator + 8);
      if (zip64_offset > end_offset - kZip64LocatorSize ||
          end_offset - kZip64LocatorSize - zip64_offset < kZip64EndSize) {
        return NotValid();
      }
      std::uint8_t record[kZip64EndSize];
      err = ReadRecord(archive, zip64_offset, record, sizeof record);
      if (!err.ok()) return err;
      if (Get32(record) != kZip64EndSignature) return NotValid();
      entries_here = Get64(record + 24);
      where->count = Get64(record + 32);
      where->size = Get64(record + 40);
      where->offset = Get64(record + 48);
      limit = zip64_offset;
    }
  }

  // Archives split over several disks are not supported.
  if (entries_here != where->count) return NotValid();
  if (where->offset > limit || where->size > limit - where->offset) return NotValid();
  // Every record takes at least the fixed header.
  if (where->count > where->size / kCentralHeaderSize) return NotValid();
  return {};
}

// Hands out the central directory's bytes in order through a fixed window,
// so that a large directory is never read whole.
struct DirectoryReader {
  const Archive* archive;
  std::uint64_t next_offset;  // first byte not yet in the window
  std::uint64_t end_offset;
  // No larger than the directory: a small archive costs no 256 KiB.
  std::vector<std::uint8_t> window = std::vector<std::uint8_t>(
      static_cast<std::size_t>(std::min<std::uint64_t>(kBufferSize, end_offset - next_offset)));
  std::size_t begin = 0;
  std::size_t end = 0;

  // Makes the next size bytes available at *data (valid until the next call).
  // A directory that ends before them is not valid.
  sys::Error Take(std::size_t size, const std::uint8_t** data) {
    if (end - begin < size) {
      std::copy(window.begin() + begin, window.begin() + end, window.begin());
      end -= begin;
      begin = 0;
      std::size_t want = static_cast<std::size_t>(
          std::min<std::uint64_t>(window.size() - end, end_offset - next_offset));
      sys::Error err = ReadRecord(*archive, next_offset, window.data() + end, want);
      if (!err.ok()) return err;
      next_offset += want;
      end += want;
      if (end - begin < size) return NotValid();
    }
    *data = window.data() + begin;
    begin += size;
    return {};
  }

  bool AtEnd(std::size_t* left) const {
    *left = (end - begin) + static_cast<std::size_t>(end_offset - next_offset);
    return *left == 0;
  }
};

// Mode bits and directory flag from the creator system and the external
// attributes.
void SetMode(std::uint16_t version_made_by, std::uint32_t external, Entry* entry) {
  unsigned system = version_made_by >> 8;
  if (system == 3 || system == 19) {  // Unix, macOS: a Unix mode in the upper half
    unsigned unix_mode = external >> 16;
    entry->mode = unix_mode & 07777;
    entry->is_directory = (unix_mode & 0170000) == 0040000;
  } else if (system == 0 || system == 11 || system == 14) {  // MS-DOS attributes
    entry->is_directory = (external & 0x10) != 0;
    entry->mode = entry->is_directory ? 0777 : 0666;
    if (external & 0x01) entry->mode &= ~0222u;  // read-only
  }
  if (!entry->name.empty() && entry->name.back() == '/') entry->is_directory = true;
}

// Replaces the 32-bit sizes and offset that are saturated with the values of
// the ZIP64 extra field, which holds exactly those, in this order.
sys::Error ApplyZip64Extra(const std::uint8_t* extra, std::size_t size, Entry* entry) {
  bool need_uncompressed = entry->uncompressed_size == kSize32Unknown;
  bool need_compressed = entry->compressed_size == kSize32Unknown;
  bool need_offset = entry->local_header_offset == kSize32Unknown;
  if (!need_uncompressed && !need_compressed && !need_offset) return {};

  std::size_t at = 0;
  while (size - at >= 4) {
    std::uint16_t id = Get16(extra + at);
    std::size_t length = Get16(extra + at + 2);
    at += 4;
    if (length > size - at) break;  // damaged extra data: ignore the rest
    if (id == kZip64ExtraId) {
      const std::uint8_t* field = extra + at;
      std::size_t left = length;
      auto take = [&](std::uint64_t* value) {
        if (left < 8) return false;
        *value = Get64(field);
        field += 8;
        left -= 8;
        return true;
      };
      if (need_uncompressed && !take(&entry->uncompressed_size)) return NotValid();
      if (need_compressed && !take(&entry->compressed_size)) return NotValid();
      if (need_offset && !take(&entry->local_header_offset)) return NotValid();
      return {};
    }
    at += length;
  }
  return NotValid();
}

sys::Error ReadCentralRecord(DirectoryReader* reader, Entry* entry) {
  const std::uint8_t* header;
  sys::Error err = reader->Take(kCentralHeaderSize, &header);
  if (!err.ok()) return err;
  if (Get32(header) != kCentralHeaderSignature) return NotValid();
  std::uint16_t version_made_by = Get16(header + 4);
  entry->flags = Get16(header + 8);
  entry->method = Get16(header + 10);
  entry->crc32 = Get32(header + 16);
  entry->compressed_size = Get32(header + 20);
  entry->uncompressed_size = Get32(header + 24);
  std::size_t name_size = Get16(header + 28);
  std::size_t extra_size = Get16(header + 30);
  std::size_t comment_size = Get16(header + 32);
  std::uint32_t external = Get32(header + 38);
  entry->local_header_offset = Get32(header + 42);

  // header points into the window, which the next Take may move.
  const std::uint8_t* rest;
  err = reader->Take(name_size + extra_size + comment_size, &rest);
  if (!err.ok()) return err;
  const std::string_view stored(reinterpret_cast<const char*>(rest), name_size);
  const std::string_view extra(reinterpret_cast<const char*>(rest) + name_size, extra_size);
  entry->name = DecodeName(stored, entry->flags, extra);
  err = ApplyZip64Extra(rest + name_size, extra_size, entry);
  if (!err.ok()) return err;
  SetMode(version_made_by, external, entry);
  return {};
}

sys::Error ReadDirectory(Archive* archive) {
  sys::Error err = sys::FileSize(archive->file, archive->path, &archive->size);
  if (!err.ok()) return err;
  DirectoryLocation where;
  err = LocateDirectory(*archive, &where);
  if (!err.ok()) return err;

  DirectoryReader reader{archive, where.offset, where.offset + where.size};
  // The list grows only by records read: the recorded count may be damaged
  // or made up, and must not cost memory for records that are not there.
  for (std::uint64_t i = 0; i < where.count; ++i) {
    Entry entry;
    err = ReadCentralRecord(&reader, &entry);
    if (!err.ok()) return err;
    archive->entries.push_back(std::move(entry));
  }
  // A further record means the end record's count is wrong.
  std::size_t left = 0;
  if (!reader.AtEnd(&left) && left >= 4) {
    const std::uint8_t* next;
    err = reader.Take(4, &next);
    if (!err.ok()) return err;
    if (Get32(next) == kCentralHeaderSignature) return NotValid();
  }
  return {};
}

}  // namespace

struct StreamState {
  sys::Handle file = sys::kNoHandle;
  std::string path;  // the archive's, for read errors
  std::uint64_t archive_size = 0;
  Entry entry;
  std::uint64_t data_offset = 0;  // may lie past the end of a damaged archive
  std::uint64_t taken = 0;        // stored data read from the archive so far
  std::uint64_t produced = 0;     // bytes handed out
  std::uint32_t crc = 0;
  std::unique_ptr<flate::Stream> inflate;  // Deflate entries
  bool finished = false;
  sys::Error error;  // the first failure; every later call returns it again
};

Stream::Stream() = default;
Stream::~Stream() = default;

sys::Error Open(const std::string& path, Archive* archive) {
  Archive opened;
  sys::Error err;
  // The path, the directory's buffers, the entry list and the names take
  // their memory from the std library, which throws when none is left: that
  // is the archive's failure like any other.
  try {
    opened.path = path;
    err = sys::Open(path, sys::kRead | sys::kSequential, 0, &opened.file);
    if (err.ok()) err = ReadDirectory(&opened);
  } catch (const std::bad_alloc&) {
    err = OutOfMemory();
  }
  if (!err.ok()) {
    sys::Close(opened.file);
    return err;
  }
  *archive = std::move(opened);
  return {};
}

void Close(Archive* archive) {
  if (archive->file == sys::kNoHandle) return;
  sys::Close(archive->file);
  archive->file = sys::kNoHandle;
}

namespace {

// Reads the fixed part of the entry's local header and checks its signature.
sys::Error ReadLocalHeader(const Archive& archive, const Entry& entry,
                           std::uint8_t (&header)[kLocalHeaderSize]) {
  // Checked before the read: an offset the platform cannot take must not
  // reach it (on Windows some values even mean "where the last read ended").
  const std::uint64_t header_room = BytesFrom(archive.size, entry.local_header_offset);
  if (header_room == 0) return sys::Error::Failure("EOF");
  if (header_room < kLocalHeaderSize) return UnexpectedEof();
  std::size_t got = 0;
  sys::Error err = sys::ReadAt(archive.file, entry.local_header_offset, header, sizeof header, &got,
                               archive.path);
  if (!err.ok()) return err;
  if (got == 0) return sys::Error::Failure("EOF");
  if (got < sizeof header) return UnexpectedEof();
  if (Get32(header) != kLocalHeaderSignature) return NotValid();
  return {};
}

}  // namespace

sys::Error LocalFlags(const Archive& archive, const Entry& entry, std::uint16_t* flags) {
  std::uint8_t header[kLocalHeaderSize];
  sys::Error err = ReadLocalHeader(archive, entry, header);
  if (!err.ok()) return err;
  *flags = Get16(header + 6);
  return {};
}

sys::Error OpenEntry(const Archive& archive, const Entry& entry, Stream* stream,
                     const flate::Options* options) {
  stream->state.reset();
  std::uint8_t header[kLocalHeaderSize];
  sys::Error err = ReadLocalHeader(archive, entry, header);
  if (!err.ok()) return err;
  if (entry.method != kStored && entry.method != kDeflated) {
    return sys::Error::Failure("zip: unsupported compression algorithm");
  }

  auto state = std::make_unique<StreamState>();
  state->file = archive.file;
  state->path = archive.path;
  state->archive_size = archive.size;
  state->entry = entry;
  // The local name and extra field may differ in length from the central
  // ones. The header lies inside the archive, so this sum cannot wrap.
  state->data_offset =
      entry.local_header_offset + kLocalHeaderSize + Get16(header + 26) + Get16(header + 28);
  if (entry.method == kDeflated) {
    // Offsets count from the data's start; past the archive's end a read
    // finds nothing, so the data is cut short there.
    StreamState* st = state.get();
    const flate::ReadFn read = [st](std::uint64_t offset, void* buffer, std::size_t size,
                                    std::size_t* got) {
      *got = 0;
      const std::uint64_t at = st->data_offset + offset;
      if (at < st->data_offset) return sys::Error{};  // past any archive
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(size, BytesFrom(st->archive_size, at)));
      if (want == 0) return sys::Error{};
      return sys::ReadAt(st->file, at, buffer, want, got, st->path);
    };
    const flate::Options chosen =
        options != nullptr ? *options : flate::OptionsFor(entry.compressed_size);
    sys::Error err = flate::Stream::Open(read, entry.compressed_size, chosen, &state->inflate);
    if (!err.ok()) return err;
  }
  stream->state = std::move(state);
  return {};
}

namespace {

// Stored data goes from the archive straight into the caller's buffer.
sys::Error ReadStored(StreamState* s, std::uint8_t* out, std::size_t size, std::size_t* got) {
  std::uint64_t left = s->entry.compressed_size - s->taken;
  if (left == 0) return {};
  const std::uint64_t at = s->data_offset + s->taken;
  const std::uint64_t in_archive = BytesFrom(s->archive_size, at);
  if (in_archive == 0) return UnexpectedEof();  // the archive ends inside the data
  std::size_t want = static_cast<std::size_t>(std::min({std::uint64_t{size}, left, in_archive}));
  // Bytes read before a read error are handed out with it.
  sys::Error err = sys::ReadAt(s->file, at, out, want, got, s->path);
  s->taken += *got;
  if (!err.ok()) return err;
  if (*got == 0) return UnexpectedEof();
  return {};
}

// Size and CRC-32 checks once the data is over.
sys::Error Checks(StreamState* s) {
  const Entry& entry = s->entry;
  if (s->produced < entry.uncompressed_size) return UnexpectedEof();
  if (!(entry.flags & kFlagDataDescriptor)) {
    // Without a descriptor a zero CRC-32 means "not recorded".
    if (entry.crc32 != 0 && s->crc != entry.crc32) return ChecksumError();
    return {};
  }
  // The descriptor follows the data: optional signature, CRC-32, then the
  // sizes, which the central directory already gave. A Deflate stream can
  // end before its recorded compressed size, which may then reach past the
  // archive: the descriptor there is cut short.
  const std::uint64_t after_data = BytesFrom(s->archive_size, s->data_offset);
  if (entry.compressed_size >= after_data) return UnexpectedEof();
  std::uint8_t descriptor[16];
  std::size_t got = 0;
  sys::Error err = sys::ReadAt(s->file, s->data_offset + entry.compressed_size, descriptor,
                               sizeof descriptor, &got, s->path);
  if (!err.ok()) return err;
  std::size_t at = (got >= 4 && Get32(descriptor) == kDescriptorSignature) ? 4 : 0;
  if (got < at + 12) return UnexpectedEof();
  if (Get32(descriptor + at) != entry.crc32 || s->crc != entry.crc32) return ChecksumError();
  return {};
}

// A container check that fails on Deflate data may stand on bytes the
// faster decoders got wrong: zlib's verdict on them comes first.
sys::Error Audited(StreamState* s, sys::Error err, std::uint64_t handed) {
  if (err.ok() || !s->inflate) return err;
  sys::Error verdict = s->inflate->Audit(handed);
  return verdict.ok() ? err : verdict;
}

sys::Error Finish(StreamState* s) { return Audited(s, Checks(s), s->produced); }

}  // namespace

sys::Error Read(Stream* stream, void* buffer, std::size_t size, std::size_t* got) {
  *got = 0;
  StreamState* s = stream->state.get();
  if (s == nullptr) return sys::Error::Failure("zip: entry not open");
  if (!s->error.ok()) return s->error;
  if (s->finished || size == 0) return {};
  auto* out = static_cast<std::uint8_t*>(buffer);
  std::size_t n = 0;
  sys::Error err = s->inflate ? s->inflate->Read(out, size, &n) : ReadStored(s, out, size, &n);
  // Data past the recorded size is never handed out: it makes the entry
  // invalid, whatever else follows it.
  const std::uint64_t room = s->entry.uncompressed_size - s->produced;
  if (n > room) {
    n = static_cast<std::size_t>(room);
    err = Audited(s, NotValid(), s->entry.uncompressed_size);
    if (s->inflate) {
      const std::uint64_t kept = s->inflate->Kept();
      n = kept > s->produced
              ? static_cast<std::size_t>(std::min<std::uint64_t>(n, kept - s->produced))
              : 0;
    }
  }
  if (err.ok() && n == 0) {
    err = Finish(s);
    s->finished = err.ok();
  }
  s->produced += n;
  s->crc = TIMELINE_TIMED(kCheck, flate::Crc32(s->crc, out, n));
  if (!err.ok()) {
    // What was read before the failure goes out now, the failure next time.
    s->error = err;
    if (n == 0) return err;
  }
  *got = n;
  return {};
}

std::uint64_t KeptSize(const Stream& stream) {
  const StreamState* s = stream.state.get();
  if (s == nullptr) return 0;
  // All bytes handed out, unless the decoder found that some it wrote were
  // not the stream's.
  return s->inflate ? std::min(s->produced, s->inflate->Kept()) : s->produced;
}

void CloseEntry(Stream* stream) { stream->state.reset(); }

}  // namespace zip
