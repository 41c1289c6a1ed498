#pragma once
// The kind of image the user works with.

namespace quillon {

enum class ProgramType : int {
    None = -1,
    Application = 0,
    Application2 = 1,
    SystemServices = 2,
    Dsp = 3,
};

// Not a ProgramType: the erase command's extra selector value for "erase all".
inline constexpr int kEraseAllSelectorValue = 4;

// Application and Application 2 share one layout: 16 reserved bytes, then the file's bytes.
constexpr bool IsApplicationType(ProgramType type) {
    return type == ProgramType::Application || type == ProgramType::Application2;
}

// The types that are read as binary images (DSP files are text).
constexpr bool IsBinaryType(ProgramType type) {
    return IsApplicationType(type) || type == ProgramType::SystemServices;
}

}  // namespace quillon
