// Writes archives the way common ZIP tools do, with zlib for Deflate and
// CRC-32 so that the reader under test is checked against another
// implementation of both.
#include "support/zip_writer.h"

#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <random>

namespace testzip {
namespace {

constexpr std::uint32_t kSaturated32 = 0xFFFFFFFF;
constexpr std::uint16_t kSaturated16 = 0xFFFF;
// A fixed time stamp (2024-01-01 00:00) keeps archives reproducible.
constexpr std::uint16_t kDosTime = 0;
constexpr std::uint16_t kDosDate = ((2024 - 1980) << 9) | (1 << 5) | 1;

std::uint32_t Crc(std::string_view data) {
  return static_cast<std::uint32_t>(
      crc32_z(0, reinterpret_cast<const Bytef*>(data.data()), data.size()));
}

// The values one entry records, after overrides.
struct Recorded {
  std::uint32_t crc32;
  std::uint64_t compressed_size;
  std::uint64_t uncompressed_size;
  std::uint64_t local_header_offset;
};

void PutLocalHeader(std::string* out, const Member& entry, const Recorded& rec, bool zip64) {
  bool descriptor = entry.flags & kDataDescriptor;
  std::string extra;
  if (zip64) {
    Put16(&extra, 0x0001);
    Put16(&extra, 16);
    Put64(&extra, descriptor ? 0 : rec.uncompressed_size);
    Put64(&extra, descriptor ? 0 : rec.compressed_size);
  }
  extra += entry.local_extra;

  Put32(out, 0x04034b50);
  Put16(out, zip64 ? 45 : 20);
  Put16(out, entry.local_flags.value_or(entry.flags));
  Put16(out, entry.method);
  Put16(out, kDosTime);
  Put16(out, kDosDate);
  Put32(out, descriptor ? 0 : rec.crc32);
  Put32(out, zip64 ? kSaturated32 : descriptor ? 0 : rec.compressed_size);
  Put32(out, zip64 ? kSaturated32 : descriptor ? 0 : rec.uncompressed_size);
  Put16(out, entry.name.size());
  Put16(out, extra.size());
  *out += entry.name;
  *out += extra;
}

void PutDescriptor(std::string* out, const Member& entry, const Recorded& rec, bool zip64) {
  if (entry.descriptor_signature) Put32(out, 0x08074b50);
  Put32(out, entry.descriptor_crc32.value_or(rec.crc32));
  if (zip64) {
    Put64(out, rec.compressed_size);
    Put64(out, rec.uncompressed_size);
  } else {
    Put32(out, rec.compressed_size);
    Put32(out, rec.uncompressed_size);
  }
}

void PutCentralHeader(std::string* out, const Member& entry, const Recorded& rec, bool zip64) {
  std::string extra;
  if (zip64) {
    Put16(&extra, 0x0001);
    Put16(&extra, 24);
    Put64(&extra, rec.uncompressed_size);
    Put64(&extra, rec.compressed_size);
    Put64(&extra, rec.local_header_offset);
  }
  Put32(out, 0x02014b50);
  Put16(out, (entry.creator << 8) | (zip64 ? 45 : 20));
  Put16(out, zip64 ? 45 : 20);
  Put16(out, entry.central_flags.value_or(entry.flags));
  Put16(out, entry.method);
  Put16(out, kDosTime);
  Put16(out, kDosDate);
  Put32(out, rec.crc32);
  Put32(out, zip64 ? kSaturated32 : rec.compressed_size);
  Put32(out, zip64 ? kSaturated32 : rec.uncompressed_size);
  Put16(out, entry.name.size());
  Put16(out, extra.size() + entry.central_extra.size());
  Put16(out, 0);  // comment
  Put16(out, 0);  // disk number
  Put16(out, 0);  // internal attributes
  Put32(out, entry.external_attributes);
  Put32(out, zip64 ? kSaturated32 : rec.local_header_offset);
  *out += entry.name;
  *out += extra;
  *out += entry.central_extra;
}

void PutEndRecords(std::string* out, std::uint64_t count, const Options& options,
                   Layout* layout) {
  std::uint64_t dir_offset = layout->central_directory_offset;
  std::uint64_t dir_size = layout->central_directory_size;
  if (options.zip64) {
    layout->zip64_end_offset = out->size();
    Put32(out, 0x06064b50);
    Put64(out, 44);  // size of the rest of this record
    Put16(out, (kUnix << 8) | 45);
    Put16(out, 45);
    Put32(out, 0);  // this disk
    Put32(out, 0);  // disk with the directory
    Put64(out, count);
    Put64(out, count);
    Put64(out, dir_size);
    Put64(out, dir_offset);

    Put32(out, 0x07064b50);
    Put32(out, 0);  // disk with the ZIP64 end record
    Put64(out, layout->zip64_end_offset);
    Put32(out, 1);  // total disks
  }
  layout->end_offset = out->size();
  Put32(out, 0x06054b50);
  Put16(out, 0);
  Put16(out, 0);
  Put16(out, options.zip64 ? kSaturated16 : count);
  Put16(out, options.zip64 ? kSaturated16 : count);
  Put32(out, options.zip64 ? kSaturated32 : dir_size);
  Put32(out, options.zip64 ? kSaturated32 : dir_offset);
  Put16(out, options.comment.size());
  *out += options.comment;
}

}  // namespace

std::string Deflate(std::string_view data, bool final_block, int level) {
  z_stream stream{};
  if (deflateInit2(&stream, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    std::fputs("testzip: deflateInit2 failed\n", stderr);
    std::abort();
  }
  std::string out(deflateBound(&stream, data.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  int result = deflate(&stream, final_block ? Z_FINISH : Z_FULL_FLUSH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (result != (final_block ? Z_STREAM_END : Z_OK)) {
    std::fputs("testzip: deflate failed\n", stderr);
    std::abort();
  }
  return out;
}

std::string Build(const std::vector<Member>& entries, const Options& options,
                  Layout* layout) {
  Layout local_layout;
  if (layout == nullptr) layout = &local_layout;
  *layout = {};
  std::string out;
  std::vector<Recorded> recorded;

  for (const Member& entry : entries) {
    std::string data = entry.compressed ? *entry.compressed
                       : entry.method == kDeflate ? Deflate(entry.data)
                                                  : entry.data;
    Recorded rec{entry.recorded_crc32.value_or(Crc(entry.data)),
                 entry.recorded_compressed_size.value_or(data.size()),
                 entry.recorded_uncompressed_size.value_or(entry.data.size()),
                 entry.recorded_local_header_offset.value_or(out.size())};
    Layout::Item item;
    item.local_header_offset = out.size();
    PutLocalHeader(&out, entry, rec, options.zip64);
    item.data_offset = out.size();
    item.compressed_size = data.size();
    out += data;
    if (entry.flags & kDataDescriptor) {
      item.descriptor_offset = out.size();
      PutDescriptor(&out, entry, rec, options.zip64);
    }
    layout->entries.push_back(item);
    recorded.push_back(rec);
  }

  layout->central_directory_offset = out.size();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    PutCentralHeader(&out, entries[i], recorded[i], options.zip64);
  }
  layout->central_directory_size = out.size() - layout->central_directory_offset;
  PutEndRecords(&out, entries.size(), options, layout);
  return out;
}

Inflated InflateReference(std::string_view compressed) {
  Inflated result;
  z_stream stream{};
  if (inflateInit2(&stream, -15) != Z_OK) {
    std::fputs("testzip: inflateInit2 failed\n", stderr);
    std::abort();
  }
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  stream.avail_in = static_cast<uInt>(compressed.size());
  std::string buffer(64 * 1024, '\0');
  for (;;) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer.data());
    stream.avail_out = static_cast<uInt>(buffer.size());
    int status = inflate(&stream, Z_NO_FLUSH);
    result.data.append(buffer.data(), buffer.size() - stream.avail_out);
    if (status == Z_STREAM_END) break;
    if (status != Z_OK && status != Z_BUF_ERROR) {
      result.outcome = Inflated::kCorrupt;
      break;
    }
    if (stream.avail_out != 0 && stream.avail_in == 0) {
      result.outcome = Inflated::kCutShort;
      break;
    }
  }
  result.total_in = stream.total_in;
  inflateEnd(&stream);
  return result;
}

std::string Inflated::Error() const {
  if (outcome == kCorrupt) return "flate: corrupt input before offset " + std::to_string(total_in);
  if (outcome == kCutShort) return "unexpected EOF";
  return "";
}

std::string RandomWords(std::size_t size, std::uint32_t seed) {
  std::mt19937 engine(seed);
  std::string out;
  out.reserve(size + 16);
  while (out.size() < size) {
    for (unsigned letters = 2 + engine() % 8; letters > 0; --letters) {
      out += static_cast<char>('a' + engine() % 26);
    }
    out += engine() % 12 == 0 ? '\n' : ' ';
  }
  out.resize(size);
  return out;
}

sys::Error WriteFile(const std::string& path, std::string_view bytes) {
  sys::Handle file;
  sys::Error err = sys::Open(path, sys::kWrite | sys::kCreate | sys::kTruncate, 0644, &file);
  if (!err.ok()) return err;
  err = sys::Write(file, bytes.data(), bytes.size(), path);
  sys::Close(file);
  return err;
}

}  // namespace testzip
