/*
 * Keeps each area as a vector sized from the layout and filled with 0xFF. Each area also has an
 * extent, one past its highest programmed byte. Program raises the extent, Erase sets it to 0,
 * EraseRange may pull it back, and Load sets it to the loaded length. ProgrammedImage reads the
 * transfer header of the Application areas to cut out the image. Area names and processor bases
 * come from constant tables.
 */
#include "sim/flash_memory.h"

#include <algorithm>

#include "protocol/loader_packet.h"

namespace quillon::sim {

namespace {

struct ProcessorLayout {
    std::string_view marker;
    uint32_t applicationBase;
    uint32_t application2Base;
};

// Each entry pairs a marker with the two Application bases it sets. The other areas keep their
// bases.
constexpr ProcessorLayout kProcessorLayouts[] = {
    {"PXA1", 0x100000, 0x300000}, {"KST2", 0x8000, 0x80000},   {"MX31", 0x60000, 0x240000},
    {"OMAP", 0x80000, 0x800000},  {"SITA", 0x80000, 0x800000}, {"IMX6", 0x80000, 0x580000},
};

// Indexed by the enum's integer value, so the order must follow the FlashArea values.
constexpr std::array<std::string_view, kFlashAreaCount> kAreaNames = {"application", "application2",
                                                                      "system-services", "dsp"};

}  // namespace

std::string_view FlashAreaName(FlashArea area) {
    return kAreaNames[static_cast<size_t>(area)];
}

// On a name that matches no area, `out` is left untouched.
bool FlashAreaFromName(std::string_view name, FlashArea& out) {
    for (FlashArea a : kAllFlashAreas) {
        if (FlashAreaName(a) == name) {
            out = a;
            return true;
        }
    }
    return false;
}

bool ApplyProcessorLayout(std::string_view marker, FlashLayout& layout) {
    for (const auto& p : kProcessorLayouts) {
        if (p.marker == marker) {
            layout.base[static_cast<size_t>(FlashArea::Application)] = p.applicationBase;
            layout.base[static_cast<size_t>(FlashArea::Application2)] = p.application2Base;
            return true;
        }
    }
    return false;
}

FlashMemory::FlashMemory(const FlashLayout& layout) : layout_(layout) {
    for (FlashArea a : kAllFlashAreas) Bytes(a).assign(layout_.Size(a), kErasedByte);
}

void FlashMemory::Erase(FlashArea area) {
    auto& bytes = Bytes(area);
    std::fill(bytes.begin(), bytes.end(), kErasedByte);
    extent_[static_cast<size_t>(area)] = 0;
}

void FlashMemory::EraseRange(FlashArea area, size_t offset, size_t length) {
    auto& bytes = Bytes(area);
    if (offset >= bytes.size()) return;
    // The end is clipped to the area. With a size of 100, offset 90 and length 20, the end is 100.
    const size_t end = offset + std::min(length, bytes.size() - offset);
    std::fill(bytes.begin() + static_cast<ptrdiff_t>(offset),
              bytes.begin() + static_cast<ptrdiff_t>(end), kErasedByte);
    size_t& extent = extent_[static_cast<size_t>(area)];
    // The extent moves back to `offset` only when it lies in (offset, end]. With extent 50,
    // erasing [40,60) gives 40. Erasing [10,20) leaves 50, because the bytes above 20 stay
    // programmed.
    if (extent <= end && extent > offset) extent = offset;
}

FlashMemory::WriteResult FlashMemory::Program(FlashArea area, size_t offset, const uint8_t* data,
                                              size_t count) {
    auto& bytes = Bytes(area);
    // Written as a subtraction so that offset + count cannot overflow.
    if (offset > bytes.size() || count > bytes.size() - offset) return WriteResult::OutOfRange;
    for (size_t i = 0; i < count; ++i) {
        // Every bit set in the data must still be set in flash. Flash 0xF0 takes data 0x30, but
        // data 0x0F fails. All bytes are checked before any are copied, so a failed write changes
        // nothing.
        if ((bytes[offset + i] & data[i]) != data[i]) return WriteResult::NotErased;
    }
    std::copy(data, data + count, bytes.begin() + static_cast<ptrdiff_t>(offset));
    size_t& extent = extent_[static_cast<size_t>(area)];
    // A zero-byte write leaves the extent as it was.
    if (count > 0) extent = std::max(extent, offset + count);
    return WriteResult::Ok;
}

bool FlashMemory::Matches(FlashArea area, size_t offset, const uint8_t* data, size_t count) const {
    const auto& bytes = Bytes(area);
    if (offset > bytes.size() || count > bytes.size() - offset) return false;
    return std::equal(data, data + count, bytes.begin() + static_cast<ptrdiff_t>(offset));
}

std::span<const uint8_t> FlashMemory::Contents(FlashArea area) const {
    return Bytes(area);
}

size_t FlashMemory::ProgrammedExtent(FlashArea area) const {
    return extent_[static_cast<size_t>(area)];
}

std::vector<uint8_t> FlashMemory::ProgrammedImage(FlashArea area) const {
    const auto& bytes = Bytes(area);
    const size_t extent = ProgrammedExtent(area);
    size_t begin = 0;
    size_t end = extent;
    if (area == FlashArea::Application || area == FlashArea::Application2) {
        // With less than a header programmed, the image is empty.
        if (extent < kTransferHeaderSize) return {};
        // The length is read as 64-bit so that adding the header size cannot wrap. The end is
        // clipped to the extent: a header that says 1000 with an extent of 16 + 600 yields 600
        // bytes.
        const uint64_t length = ReadLe32(bytes.data() + kTransferHeaderLengthOffset);
        begin = kTransferHeaderSize;
        end = static_cast<size_t>(std::min<uint64_t>(kTransferHeaderSize + length, extent));
    }
    return {bytes.begin() + static_cast<ptrdiff_t>(begin),
            bytes.begin() + static_cast<ptrdiff_t>(end)};
}

bool FlashMemory::Load(FlashArea area, std::span<const uint8_t> data) {
    auto& bytes = Bytes(area);
    if (data.size() > bytes.size()) return false;
    // The whole area is erased first so nothing older survives behind the data. The extent becomes
    // the data's length, even when its last bytes are 0xFF.
    std::fill(bytes.begin(), bytes.end(), kErasedByte);
    std::copy(data.begin(), data.end(), bytes.begin());
    extent_[static_cast<size_t>(area)] = data.size();
    return true;
}

}  // namespace quillon::sim
