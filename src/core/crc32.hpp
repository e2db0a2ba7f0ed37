#pragma once
// The CRC-32 of ZIP archives (the one zlib computes), continued over more
// bytes. libdeflate's, which uses the processor's carry-less multiply: more
// than twice as fast as zlib's on the packages this program checks.
#include <libdeflate.h>

#include <cstddef>
#include <cstdint>

namespace core {

inline std::uint32_t crc32(std::uint32_t crc, const void* data, std::size_t size) {
  return static_cast<std::uint32_t>(::libdeflate_crc32(crc, data, size));
}

}  // namespace core
