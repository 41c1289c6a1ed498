#pragma once
// Recognising a System Services image by its first bytes, and the 8-byte load header that two
// processor families need in front of it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "firmware/firmware_image.h"

namespace quillon {

// One recognisable start of a System Services image.
struct SystemServicesSignature {
    size_t offset;
    std::array<uint8_t, 8> bytes;  // in file order
};

// Tried in this order; the first that matches counts.
inline constexpr std::array<SystemServicesSignature, 5> kSystemServicesSignatures{{
    // 1: branch over the vectors.
    {0, {0x0E, 0x00, 0x00, 0xEA, 0x01, 0xF6, 0x8F, 0xE2}},
    // 2: load-PC vector entries; an "OMAP" or "SITA" tag at 32-35 asks for a load header.
    {0, {0x28, 0xF0, 0x9F, 0xE5, 0x28, 0xF0, 0x9F, 0xE5}},
    // 3: branch, then load-PC vector entries.
    {0, {0x12, 0x00, 0x00, 0xEA, 0x28, 0xF0, 0x9F, 0xE5}},
    // 4: signature 2 behind a load header: an image that was prepared already.
    {8, {0x28, 0xF0, 0x9F, 0xE5, 0x28, 0xF0, 0x9F, 0xE5}},
    // 5: i.MX image vector table (tag 0xD1, length 32, version 0x40, entry 0x87800000).
    {0, {0xD1, 0x00, 0x20, 0x40, 0x00, 0x00, 0x80, 0x87}},
}};

// A System Services image, load header included, may be at most this long.
inline constexpr uint32_t kMaxSystemServicesLength = 65536;

// Written in front of OMAP and Sitara System Services images; both fields little-endian.
struct LoadHeader {
    static constexpr size_t kSize = 8;
    static constexpr uint32_t kOmapLoadAddress = 0x40200800;
    static constexpr uint32_t kSitaraLoadAddress = 0x402F0400;
    // Where the family tag ("OMAP" or "SITA") sits in an image with signature 2.
    static constexpr size_t kFamilyTagOffset = 32;

    uint32_t size;  // OMAP: the image length before the header; Sitara: that + 8
    uint32_t loadAddress;

    std::array<uint8_t, kSize> Bytes() const;
};

// The 0-based index into kSystemServicesSignatures of the first signature that matches the
// start of `bytes`; nullopt when none does.
std::optional<size_t> MatchSystemServicesSignature(std::span<const uint8_t> bytes);

// True when `image` (laid out as System Services: bytes from the buffer's start) is an
// acceptable System Services image. Puts a LoadHeader in front of an OMAP or Sitara image that
// has none yet, so running it again changes nothing.
bool CheckSystemServicesImage(FirmwareImage& image);

}  // namespace quillon
