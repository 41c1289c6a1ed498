/*
 * Maps the three-letter hardware tags to codes and back, scans data for the version and hardware
 * markers, turns version text into a tenfold integer, and builds and edits a FirmwareImage's
 * buffer. FromFileBytes lays out the buffer for the type, adopts it, and for Application types
 * fills the version text and hardware code by running FindImageMarkers over ImageBytes. ImageBytes
 * skips the same per-layout offset that FromFileBytes copied to. InsertInFront moves bytes from
 * the buffer's start, not from that offset.
 */
#include "firmware/firmware_image.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <new>

namespace quillon {

namespace {

struct TagEntry {
    std::string_view tag;
    HardwareCode code;
};

// Both lookups scan this table in order; Unknown and Boot30s have no entry, so HardwareTag gives
// them an empty view.
constexpr std::array<TagEntry, 8> kTags{{
    {"QRN", HardwareCode::Qrn},
    {"VM1", HardwareCode::Vm1},
    {"VMX", HardwareCode::Vmx},
    {"VM2", HardwareCode::Vm2},
    {"KT2", HardwareCode::Kt2},
    {"KT3", HardwareCode::Kt3},
    {"KT4", HardwareCode::Kt4},
    {"KT5", HardwareCode::Kt5},
}};

// The size test comes first so memcmp never reads past the data; the caller passes a pos below
// data.size(), so the subtraction cannot wrap.
bool MarkerAt(std::span<const uint8_t> data, size_t pos, std::string_view marker) {
    return data.size() - pos >= marker.size() &&
           std::memcmp(data.data() + pos, marker.data(), marker.size()) == 0;
}

// The version text behind a version marker whose digits start at `pos`: one digit after a
// leading '0' (which is dropped) or two digits otherwise, a '.', then up to 32 more characters.
// The end of the data or a zero byte cuts the text wherever it comes.
std::string VersionTextAt(std::span<const uint8_t> data, size_t pos) {
    std::string text;
    size_t lead = 2;
    // Example: the digits "0348" and then a zero byte give "3.48"; "1234" and then a zero byte
    // give "12.34".
    if (pos < data.size() && data[pos] == '0') {
        ++pos;
        lead = 1;
    }
    for (size_t i = 0; i < lead; ++i, ++pos) {
        if (pos >= data.size() || data[pos] == 0) return text;
        text.push_back(static_cast<char>(data[pos]));
    }
    text.push_back('.');
    // The '.' is already in place, so "07" and then a zero byte give "7.".
    for (size_t i = 0; i < marker::kVersionTailLength; ++i, ++pos) {
        if (pos >= data.size() || data[pos] == 0) break;
        text.push_back(static_cast<char>(data[pos]));
    }
    return text;
}

}  // namespace

HardwareCode HardwareCodeForTag(std::string_view tag) {
    for (const auto& entry : kTags) {
        if (entry.tag == tag) return entry.code;
    }
    return HardwareCode::Unknown;
}

std::string_view HardwareTag(HardwareCode code) {
    for (const auto& entry : kTags) {
        if (entry.code == code) return entry.tag;
    }
    return {};
}

std::string FindImageMarkers(std::span<const uint8_t> data, HardwareCode* hardwareCode) {
    std::string version;
    HardwareCode code = HardwareCode::Unknown;
    // Both markers begin with 'H'; only those positions need a closer look.
    const uint8_t* const begin = data.data();
    const uint8_t* const end = begin + data.size();
    for (const uint8_t* p = begin; p != end;) {
        p = static_cast<const uint8_t*>(std::memchr(p, 'H', static_cast<size_t>(end - p)));
        if (p == nullptr) break;
        const size_t pos = static_cast<size_t>(p - begin);
        if (MarkerAt(data, pos, marker::kVersion)) {
            // A later version marker replaces an earlier one, which is why the last one found is
            // returned.
            version = VersionTextAt(data, pos + marker::kVersion.size());
        } else if (MarkerAt(data, pos, marker::kHardware)) {
            // The tag must lie inside the data as well.
            const size_t tagPos = pos + marker::kHardware.size();
            // The size test also keeps the tag's three bytes inside the data when the marker ends
            // right at its end.
            if (data.size() - tagPos >= marker::kHardwareTagLength) {
                const std::string_view tag(reinterpret_cast<const char*>(begin + tagPos),
                                           marker::kHardwareTagLength);
                const HardwareCode found = HardwareCodeForTag(tag);
                // An unknown tag never replaces a code already found, so the result is the last
                // known tag.
                if (found != HardwareCode::Unknown) code = found;
            }
        }
        // The scan moves on by one byte, not past the marker, so a marker that starts inside
        // another marker's bytes is still found.
        ++p;
    }
    if (hardwareCode != nullptr) *hardwareCode = code;
    return version;
}

int32_t VersionNumber(std::string_view versionText) {
    // Only the leading run of digits, dots and spaces is read: "3.48 beta" gives "3.48 ", and the
    // leading spaces are removed next.
    const size_t prefixEnd = versionText.find_first_not_of(".0123456789 ");
    std::string_view prefix = versionText.substr(0, prefixEnd);
    const size_t first = prefix.find_first_not_of(' ');
    if (first == std::string_view::npos) return 0;
    prefix.remove_prefix(first);
    // from_chars reads the way a formatted read of a double does, but ignores the C locale, which
    // a desktop front-end may have set to one with a decimal comma.
    double value = 0.0;
    const auto [ptr, ec] = std::from_chars(prefix.data(), prefix.data() + prefix.size(), value,
                                           std::chars_format::fixed);
    (void)ptr;
    if (ec != std::errc()) return 0;
    // Example: "3.48" reads as 3.48, times ten is 34.8, and truncation gives 34.
    const double tenfold = std::trunc(value * 10.0);
    // A number too large for the header's field is no usable version.
    if (!(tenfold >= 0.0) || tenfold > static_cast<double>(INT32_MAX)) return 0;
    return static_cast<int32_t>(tenfold);
}

std::optional<FirmwareImage> FirmwareImage::FromFileBytes(ProgramType type,
                                                          std::span<const uint8_t> fileBytes) {
    // Keeping the size within kMaxFileBytes keeps size plus kSpareBytes within 32 bits, so the
    // uint32_t cast below cannot cut the length.
    if (type == ProgramType::None || fileBytes.size() > kMaxFileBytes) return std::nullopt;
    const auto length = static_cast<uint32_t>(fileBytes.size());
    FirmwareImage image;
    if (type == ProgramType::Dsp) {
        // DSP bytes are copied as they are, with no reserved or spare room, so Capacity() equals
        // Length().
        image.Adopt(type, std::vector<uint8_t>(fileBytes.begin(), fileBytes.end()), length);
        return image;
    }
    // Zero-filled; a 100-byte Application file gets 134 bytes: 16 reserved, the 100 file bytes,
    // then 18 zero bytes. A 100-byte System Services file gets its bytes and then 34 zero bytes.
    std::vector<uint8_t> buffer(fileBytes.size() + kSpareBytes);
    const size_t offset = IsApplicationType(type) ? kReservedBytes : 0;
    std::copy(fileBytes.begin(), fileBytes.end(), buffer.begin() + static_cast<ptrdiff_t>(offset));
    image.Adopt(type, std::move(buffer), length);
    if (IsApplicationType(type)) {
        HardwareCode code = HardwareCode::Unknown;
        // The markers are looked for only in the file's bytes, never in the reserved front.
        image.SetVersionText(FindImageMarkers(image.ImageBytes(), &code));
        image.SetHardwareCode(code);
    }
    return image;
}

std::span<uint8_t> FirmwareImage::ImageBytes() {
    if (!loaded_) return {};
    const size_t offset = IsApplicationType(layout_) ? kReservedBytes : 0;
    return {buffer_.data() + offset, length_};
}

std::span<const uint8_t> FirmwareImage::ImageBytes() const {
    if (!loaded_) return {};
    const size_t offset = IsApplicationType(layout_) ? kReservedBytes : 0;
    return {buffer_.data() + offset, length_};
}

void FirmwareImage::Unload() {
    // Swapping with an empty vector gives the storage back, which clear() would keep;
    // hardwareCode_ is left as it is.
    std::vector<uint8_t>().swap(buffer_);
    length_ = 0;
    loaded_ = false;
    layout_ = ProgramType::None;
    versionText_.clear();
}

// versionText_ and hardwareCode_ are left as they are; FromFileBytes sets them afterwards for
// Application types.
void FirmwareImage::Adopt(ProgramType layout, std::vector<uint8_t> buffer, uint32_t length) {
    buffer_ = std::move(buffer);
    length_ = length;
    layout_ = layout;
    loaded_ = true;
}

bool FirmwareImage::InsertInFront(std::span<const uint8_t> bytes) {
    if (!loaded_ || UINT32_MAX - length_ < bytes.size()) return false;
    const size_t needed = size_t{length_} + bytes.size();
    // Spare room is used first: 8 header bytes in front of a 100-byte System Services image need
    // 108 of its 134 bytes, so no resize happens.
    if (buffer_.size() < needed) {
        try {
            buffer_.resize(needed);
        } catch (const std::bad_alloc&) {
            return false;
        }
    }
    // memmove because the source and the destination overlap.
    std::memmove(buffer_.data() + bytes.size(), buffer_.data(), length_);
    std::memcpy(buffer_.data(), bytes.data(), bytes.size());
    length_ = static_cast<uint32_t>(needed);
    return true;
}

}  // namespace quillon
