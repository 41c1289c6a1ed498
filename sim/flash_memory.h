#pragma once
// The simulated receiver's flash: four areas, each a window of bytes that starts at a base
// address. Erased bytes read 0xFF; programming may only clear bits, as on real flash, so
// writing the same data twice is harmless while writing over other data fails.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace quillon::sim {

enum class FlashArea : int {
    Application = 0,
    Application2 = 1,
    SystemServices = 2,
    Dsp = 3,  // the DSP's own flash: text characters, reached only through DSP commands
};
inline constexpr size_t kFlashAreaCount = 4;
inline constexpr std::array<FlashArea, kFlashAreaCount> kAllFlashAreas = {
    FlashArea::Application, FlashArea::Application2, FlashArea::SystemServices, FlashArea::Dsp};

// Lower-case name used in file names and options: "application", "application2",
// "system-services", "dsp".
std::string_view FlashAreaName(FlashArea area);
bool FlashAreaFromName(std::string_view name, FlashArea& out);

inline constexpr uint8_t kErasedByte = 0xFF;
// Application images carry a 16-byte transfer header in front: 0, header value, image length,
// image CRC (32-bit little-endian each).
inline constexpr size_t kTransferHeaderSize = 16;
inline constexpr size_t kTransferHeaderLengthOffset = 8;
inline constexpr size_t kTransferHeaderCrcOffset = 12;

// Receiver flash layout defaults.
inline constexpr uint32_t kApplicationBaseFormA = 0x20000;
inline constexpr uint32_t kApplicationBaseFormB = 0x8000;
inline constexpr uint32_t kApplication2Base = 0x80000;
inline constexpr uint32_t kSystemServicesBase = 0;
inline constexpr size_t kDefaultApplicationSize = 4 * 1024 * 1024;
inline constexpr size_t kDefaultApplication2Size = 4 * 1024 * 1024;
inline constexpr size_t kSystemServicesSize = 64 * 1024;
inline constexpr size_t kDefaultDspSize = 1024 * 1024;

struct FlashLayout {
    std::array<uint32_t, kFlashAreaCount> base{kApplicationBaseFormA, kApplication2Base,
                                               kSystemServicesBase, 0};
    std::array<size_t, kFlashAreaCount> size{kDefaultApplicationSize, kDefaultApplication2Size,
                                             kSystemServicesSize, kDefaultDspSize};
    uint32_t Base(FlashArea a) const { return base[static_cast<size_t>(a)]; }
    size_t Size(FlashArea a) const { return size[static_cast<size_t>(a)]; }
};

// Receivers built on some processors place the Application areas elsewhere; images for them
// carry a four-letter processor marker. Sets both Application bases for a known marker
// ("PXA1", "KST2", "MX31", "OMAP", "SITA", "IMX6"); false for any other text.
bool ApplyProcessorLayout(std::string_view marker, FlashLayout& layout);

class FlashMemory {
  public:
    enum class WriteResult { Ok, OutOfRange, NotErased };

    explicit FlashMemory(const FlashLayout& layout = {});

    const FlashLayout& Layout() const { return layout_; }
    uint32_t Base(FlashArea a) const { return layout_.Base(a); }
    size_t Size(FlashArea a) const { return layout_.Size(a); }

    // Sets the whole area to 0xFF.
    void Erase(FlashArea area);
    // Sets [offset, offset + length) to 0xFF, clipped to the area.
    void EraseRange(FlashArea area, size_t offset, size_t length);
    // Programs `count` bytes at `offset` (from the area's start). Nothing is written unless the
    // whole range lies in the area and every byte can be reached by clearing bits only.
    WriteResult Program(FlashArea area, size_t offset, const uint8_t* data, size_t count);
    // Whether the flash holds exactly these bytes at `offset`; false when out of range.
    bool Matches(FlashArea area, size_t offset, const uint8_t* data, size_t count) const;

    // The whole area, erased bytes included.
    std::span<const uint8_t> Contents(FlashArea area) const;
    // One past the highest byte programmed since the area was last erased (or loaded).
    size_t ProgrammedExtent(FlashArea area) const;
    // What a person compares with the source file: for the two Application areas the image
    // bytes behind the transfer header, as many as the header's length says (fewer when the
    // transfer stopped early; none when no header is programmed); for the other areas every
    // byte up to the programmed extent.
    std::vector<uint8_t> ProgrammedImage(FlashArea area) const;
    // Replaces the area's start with `bytes` (the rest erased); false when they do not fit.
    bool Load(FlashArea area, std::span<const uint8_t> bytes);

  private:
    std::vector<uint8_t>& Bytes(FlashArea a) { return bytes_[static_cast<size_t>(a)]; }
    const std::vector<uint8_t>& Bytes(FlashArea a) const { return bytes_[static_cast<size_t>(a)]; }

    FlashLayout layout_;
    std::array<std::vector<uint8_t>, kFlashAreaCount> bytes_;
    std::array<size_t, kFlashAreaCount> extent_{};
};

}  // namespace quillon::sim
