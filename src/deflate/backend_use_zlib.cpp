// The build decodes with zlib.
#include "deflate/backend.h"

namespace flate {

std::unique_ptr<Inflater> Inflater::Create() { return CreateZlibInflater(); }

std::uint32_t Crc32(std::uint32_t crc, const void* data, std::size_t size) {
  return ZlibCrc32(crc, data, size);
}

}  // namespace flate
