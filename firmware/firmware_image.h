#pragma once
// The one loaded firmware image of a programming view, the hardware codes and the two markers
// that Application images carry. Pure data handling: no file access here (see image_loader.h).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "firmware/program_type.h"

namespace quillon {

// The receiver hardware an Application image was built for, from its hardware marker's tag.
enum class HardwareCode : int {
    Unknown = 0,  // no tag found
    Qrn = 1,      // "QRN"
    Vm1 = 2,      // "VM1"
    Vmx = 3,      // "VMX"
    Boot30s = 4,  // expected for boot versions 30-39; no tag carries it
    Vm2 = 5,      // "VM2"
    Kt2 = 6,      // "KT2"
    Kt3 = 7,      // "KT3"
    Kt4 = 8,      // "KT4"
    Kt5 = 9,      // "KT5"
};

// The code for a 3-byte tag (exact bytes, case sensitive); Unknown when the tag is not known.
HardwareCode HardwareCodeForTag(std::string_view tag);
// The tag of a code; empty for Unknown and Boot30s.
std::string_view HardwareTag(HardwareCode code);

namespace marker {
// Followed by the version digits, ended by a zero byte.
inline constexpr std::string_view kVersion = "HIZOLT.THISISTHEAPPVERSION->";
// Followed by the 3-byte hardware tag. Spelt exactly so.
inline constexpr std::string_view kHardware = "HARDWAREVRSION->";
inline constexpr size_t kHardwareTagLength = 3;
// Characters after the digit(s) before the '.' that a version text may take.
inline constexpr size_t kVersionTailLength = 32;
}  // namespace marker

// Searches `data` for both markers. Returns the last version text found (empty when none);
// when `hardwareCode` is given it receives the last known hardware code found (Unknown when none).
std::string FindImageMarkers(std::span<const uint8_t> data, HardwareCode* hardwareCode = nullptr);

// Ten times the decimal version in `versionText` ("3.48" gives 34), truncated toward zero;
// 0 when the text holds no number, and 0 when the value does not fit a 32-bit signed integer.
int32_t VersionNumber(std::string_view versionText);

// The loaded image. Owns its buffer; at most one per programming view.
//
// Buffer layout by type:
//   Application, Application 2: 16 reserved bytes (the transfer header goes there), then the
//     file's bytes; Length() counts the file's bytes only.
//   System Services: the file's bytes from the buffer's start; once a load header was inserted,
//     its 8 bytes and then the file's bytes, and Length() counts the header too.
//   DSP: the kept record characters.
// Binary types get kSpareBytes of room beyond the file's length.
class FirmwareImage {
  public:
    static constexpr size_t kReservedBytes = 16;  // in front of Application images
    static constexpr size_t kSpareBytes = 34;     // capacity beyond the file's length
    // The largest file or text an image can hold: its capacity must fit 32 bits too.
    static constexpr uint64_t kMaxFileBytes = UINT32_MAX - kSpareBytes;

    // An image laid out as loading `fileBytes` as `type` would lay it out. Application types
    // also get their version text and hardware code from the markers. For DSP the bytes are
    // taken as the kept characters. nullopt for ProgramType::None or more than kMaxFileBytes.
    static std::optional<FirmwareImage> FromFileBytes(ProgramType type,
                                                      std::span<const uint8_t> fileBytes);

    // Loaded exactly when a buffer exists (an empty DSP file gives a loaded image of length 0).
    bool IsLoaded() const { return loaded_; }
    // The layout the bytes are in; None when not loaded.
    ProgramType Layout() const { return layout_; }

    // Buffer start (the transfer header's place for Application types); nullptr when not loaded.
    uint8_t* Buffer() { return loaded_ ? buffer_.data() : nullptr; }
    const uint8_t* Buffer() const { return loaded_ ? buffer_.data() : nullptr; }
    size_t Capacity() const { return buffer_.size(); }
    uint32_t Length() const { return length_; }

    // The image's own bytes: for Application types the Length() bytes after the reserved 16,
    // for the other types the Length() bytes from the buffer's start. Empty when not loaded.
    std::span<uint8_t> ImageBytes();
    std::span<const uint8_t> ImageBytes() const;

    const std::string& VersionText() const { return versionText_; }
    void SetVersionText(std::string text) { versionText_ = std::move(text); }
    void ClearVersionText() { versionText_.clear(); }

    HardwareCode GetHardwareCode() const { return hardwareCode_; }
    void SetHardwareCode(HardwareCode code) { hardwareCode_ = code; }

    // Frees the buffer, sets the length to 0 and clears the version text. The hardware code
    // stays until the next load overwrites it.
    void Unload();

    // Takes `buffer` as the image's storage laid out for `layout`; `length` as Length().
    // The caller guarantees the layout fits: length (+16 for Application types) <= buffer size.
    void Adopt(ProgramType layout, std::vector<uint8_t> buffer, uint32_t length);

    // Moves the image bytes (from the buffer's start) towards the end and puts `bytes` in
    // front; Length() grows by their count. False, with nothing changed, when the length would
    // no longer fit 32 bits or the buffer cannot grow. Used for System Services load headers.
    bool InsertInFront(std::span<const uint8_t> bytes);

  private:
    std::vector<uint8_t> buffer_;
    uint32_t length_ = 0;
    bool loaded_ = false;
    ProgramType layout_ = ProgramType::None;
    std::string versionText_;
    HardwareCode hardwareCode_ = HardwareCode::Unknown;
};

}  // namespace quillon
