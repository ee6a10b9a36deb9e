// The build decodes with ISA-L.
#include "deflate/backend.h"

namespace flate {

std::unique_ptr<Inflater> Inflater::Create() { return CreateIsalInflater(); }

std::uint32_t Crc32(std::uint32_t crc, const void* data, std::size_t size) {
  return IsalCrc32(crc, data, size);
}

}  // namespace flate
