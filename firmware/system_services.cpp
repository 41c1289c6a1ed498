/*
 * Recognises a System Services image by the first entry of kSystemServicesSignatures that matches
 * its start. CheckSystemServicesImage then reads the OMAP or Sitara family tag from the bytes as
 * loaded, inserts a LoadHeader in front of those two families, and only then applies the length
 * limit.
 */
#include "firmware/system_services.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace quillon {

namespace {

constexpr size_t kOmapSitaraSignature = 1;  // index of signature 2
constexpr std::string_view kOmapTag = "OMAP";
constexpr std::string_view kSitaraTag = "SITA";

// Writes the least significant byte first, so 0x40200800 becomes 00 08 20 40.
void PutLe32(uint8_t* out, uint32_t value) {
    out[0] = static_cast<uint8_t>(value);
    out[1] = static_cast<uint8_t>(value >> 8);
    out[2] = static_cast<uint8_t>(value >> 16);
    out[3] = static_cast<uint8_t>(value >> 24);
}

bool TagAt(std::span<const uint8_t> bytes, size_t offset, std::string_view tag) {
    return bytes.size() >= offset + tag.size() &&
           std::memcmp(bytes.data() + offset, tag.data(), tag.size()) == 0;
}

}  // namespace

std::array<uint8_t, LoadHeader::kSize> LoadHeader::Bytes() const {
    std::array<uint8_t, kSize> out{};
    PutLe32(out.data(), size);
    PutLe32(out.data() + 4, loadAddress);
    return out;
}

// Bounds are checked before comparing, so an image shorter than offset plus 8 bytes fails that
// signature instead of reading past its end.
std::optional<size_t> MatchSystemServicesSignature(std::span<const uint8_t> bytes) {
    for (size_t i = 0; i < kSystemServicesSignatures.size(); ++i) {
        const auto& sig = kSystemServicesSignatures[i];
        if (bytes.size() >= sig.offset + sig.bytes.size() &&
            std::equal(sig.bytes.begin(), sig.bytes.end(), bytes.begin() + sig.offset)) {
            return i;
        }
    }
    return std::nullopt;
}

bool CheckSystemServicesImage(FirmwareImage& image) {
    if (!image.IsLoaded()) return false;
    const std::span<const uint8_t> bytes(image.Buffer(), image.Length());
    const std::optional<size_t> match = MatchSystemServicesSignature(bytes);
    if (!match) return false;

    // Signature 2 with neither tag gets no header and is still accepted.
    if (*match == kOmapSitaraSignature) {
        const uint32_t oldLength = image.Length();
        std::optional<LoadHeader> header;
        if (TagAt(bytes, LoadHeader::kFamilyTagOffset, kOmapTag)) {
            header = LoadHeader{oldLength, LoadHeader::kOmapLoadAddress};
        } else if (TagAt(bytes, LoadHeader::kFamilyTagOffset, kSitaraTag)) {
            // Example: a 32768-byte Sitara image gets size 32776, while an OMAP one gets 32768.
            header = LoadHeader{oldLength + static_cast<uint32_t>(LoadHeader::kSize),
                                LoadHeader::kSitaraLoadAddress};
        }
        if (header && !image.InsertInFront(header->Bytes())) return false;
    }
    // The length is measured after insertion, so the header counts: a 65530-byte OMAP image grows
    // to 65538 and is refused.
    return image.Length() <= kMaxSystemServicesLength;
}

}  // namespace quillon
