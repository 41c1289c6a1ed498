#pragma once
// CRC over the reflected polynomial 0xEDB88320 without initial or final inversion, as the
// transfer header carries it: "abc" from 0 gives 0xCA6598D0.

#include <cstddef>
#include <cstdint>

namespace quillon {

uint32_t Crc32Update(const uint8_t* data, size_t length, uint32_t crc);

}  // namespace quillon
