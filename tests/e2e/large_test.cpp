// Archives that stress size and names: a ZIP64 archive over 4 GiB, and
// entry names that Windows treats specially.
#include <zlib.h>

#include <cstdint>
#include <fstream>

#include "e2e/fixture.h"

namespace e2e {
namespace {

using testzip::Put16;
using testzip::Put32;
using testzip::Put64;

// CRC-32 of size zero bytes, by doubling instead of reading gigabytes.
std::uint32_t Crc32OfZeros(std::uint64_t size) {
  std::uint32_t result = crc32(0, nullptr, 0);
  std::uint32_t power = crc32(0, reinterpret_cast<const Bytef*>("\0"), 1);  // 1 zero byte
  std::uint64_t power_size = 1;
  for (std::uint64_t left = size; left > 0; left >>= 1) {
    if (left & 1) result = static_cast<std::uint32_t>(crc32_combine64(result, power, static_cast<z_off64_t>(power_size)));
    power = static_cast<std::uint32_t>(crc32_combine64(power, power, static_cast<z_off64_t>(power_size)));
    power_size <<= 1;
  }
  return result;
}

std::string LocalHeader(const std::string& name, std::uint32_t crc, std::uint32_t size,
                        const std::string& extra) {
  std::string h;
  Put32(&h, 0x04034b50);
  Put16(&h, 45);  // version needed: ZIP64
  Put16(&h, 0);   // flags
  Put16(&h, 0);   // stored
  Put32(&h, 0);   // time, date
  Put32(&h, crc);
  Put32(&h, size);
  Put32(&h, size);
  Put16(&h, static_cast<std::uint16_t>(name.size()));
  Put16(&h, static_cast<std::uint16_t>(extra.size()));
  return h + name + extra;
}

std::string CentralHeader(const std::string& name, std::uint32_t crc, std::uint32_t size,
                          std::uint32_t offset, const std::string& extra) {
  std::string h;
  Put32(&h, 0x02014b50);
  Put16(&h, (3 << 8) | 45);  // made by Unix
  Put16(&h, 45);
  Put16(&h, 0);
  Put16(&h, 0);
  Put32(&h, 0);
  Put32(&h, crc);
  Put32(&h, size);
  Put32(&h, size);
  Put16(&h, static_cast<std::uint16_t>(name.size()));
  Put16(&h, static_cast<std::uint16_t>(extra.size()));
  Put16(&h, 0);  // comment
  Put16(&h, 0);  // disk
  Put16(&h, 0);  // internal attributes
  Put32(&h, 0100644u << 16);
  Put32(&h, offset);
  return h + name + extra;
}

// A stored entry of more than 4 GiB of zeros (a hole in a sparse file, so it
// costs no disk), followed by a small entry whose local header lies past
// 4 GiB: sizes and offsets are only in the ZIP64 fields.
TEST_F(Install, Zip64ArchiveOverFourGibibytesExtractsInFlatMemory) {
  const std::uint64_t big = (std::uint64_t{4} << 30) + (16u << 20) + 7;
  const std::uint32_t big_crc = Crc32OfZeros(big);
  const std::string small = "side file";
  const std::uint32_t small_crc =
      crc32(0, reinterpret_cast<const Bytef*>(small.data()), static_cast<uInt>(small.size()));

  std::string big_sizes;
  Put16(&big_sizes, 1);
  Put16(&big_sizes, 16);
  Put64(&big_sizes, big);
  Put64(&big_sizes, big);
  const std::string first = LocalHeader("48KRN2024.sid", big_crc, 0xFFFFFFFF, big_sizes);
  const std::uint64_t second_offset = first.size() + big;
  const std::string second = LocalHeader("48KRN2024.sid.xml", small_crc, 9, "") + small;

  std::string offset_extra;
  Put16(&offset_extra, 1);
  Put16(&offset_extra, 8);
  Put64(&offset_extra, second_offset);
  const std::string directory =
      CentralHeader("48KRN2024.sid", big_crc, 0xFFFFFFFF, 0, big_sizes) +
      CentralHeader("48KRN2024.sid.xml", small_crc, 9, 0xFFFFFFFF, offset_extra);
  const std::uint64_t directory_offset = second_offset + second.size();

  std::string end;
  const std::uint64_t zip64_end_offset = directory_offset + directory.size();
  Put32(&end, 0x06064b50);
  Put64(&end, 44);
  Put16(&end, 45);
  Put16(&end, 45);
  Put32(&end, 0);
  Put32(&end, 0);
  Put64(&end, 2);
  Put64(&end, 2);
  Put64(&end, directory.size());
  Put64(&end, directory_offset);
  Put32(&end, 0x07064b50);  // locator
  Put32(&end, 0);
  Put64(&end, zip64_end_offset);
  Put32(&end, 1);
  Put32(&end, 0x06054b50);
  Put16(&end, 0);
  Put16(&end, 0);
  Put16(&end, 2);
  Put16(&end, 2);
  Put32(&end, static_cast<std::uint32_t>(directory.size()));
  Put32(&end, 0xFFFFFFFF);
  Put16(&end, 0);

  {
    std::ofstream archive(workdir_ / "48KRN2024.sid.zip", std::ios::binary);
    archive.write(first.data(), static_cast<std::streamsize>(first.size()));
    archive.seekp(static_cast<std::streamoff>(second_offset));  // leaves the hole
    const std::string rest = second + directory + end;
    archive.write(rest.data(), static_cast<std::streamsize>(rest.size()));
    ASSERT_TRUE(archive.good());
  }
  WriteArchive("NEW_MAP_MXD.zip", {});

  e2e::RunOptions options;
  options.last_stdout = kSuccessLastLine;
  options.timeout = std::chrono::seconds(600);
  e2e::Result run = e2e::RunProgram(workdir_, options);
  ASSERT_TRUE(run.saw_last_line) << run.out << run.err;
  ExpectLines(Lines(run.out), Concat({kBanner,
                                      {Completed("48KRN2024.sid"), Completed("48KRN2024.sid.xml")},
                                      kSuccessScreen}));
  EXPECT_EQ(fs::file_size(Imagery() / "48KRN2024.sid"), big);
  EXPECT_EQ(ReadFile(Imagery() / "48KRN2024.sid.xml"), small);
  // Entries stream through a fixed buffer, whatever their size.
  std::printf("peak resident memory: %ld KiB\n", run.peak_rss_kib);
  if (!TheTarget().wine) {
    EXPECT_GT(run.peak_rss_kib, 0);
    EXPECT_LT(run.peak_rss_kib, 32 * 1024);
  }
  fs::remove(Imagery() / "48KRN2024.sid");
}

// On Windows the \\?\ form keeps device names and long paths inside the
// destination as plain files; elsewhere they are plain names anyway.
TEST_F(Install, DeviceNamesAndLongPathsLandAsFilesInTheDestination) {
  const std::string long_folder(120, 'd');
  const std::string long_name = long_folder + "/" + long_folder + "/" + std::string(60, 'f') + ".mxd";
  WriteArchive("48KRN2024.sid.zip", {{.name = "CON", .data = "console data"},
                                     {.name = "aux.txt", .data = "aux data"},
                                     {.name = "NUL", .data = "null data"}});
  WriteArchive("NEW_MAP_MXD.zip", {{.name = long_name, .data = "long"}});

  e2e::Result run = RunUntil(kSuccessLastLine);
  ExpectLines(Lines(run.out), Concat({kBanner,
                                      {Completed("CON"), Completed("aux.txt"), Completed("NUL"),
                                       Completed(std::string(60, 'f') + ".mxd")},
                                      kSuccessScreen}));
  EXPECT_EQ(ReadFile(Imagery() / "CON"), "console data");
  EXPECT_EQ(ReadFile(Imagery() / "aux.txt"), "aux data");
  EXPECT_EQ(ReadFile(Imagery() / "NUL"), "null data");
  EXPECT_EQ(ReadFile(Documents() / long_folder / long_folder / (std::string(60, 'f') + ".mxd")), "long");
}

}  // namespace
}  // namespace e2e
