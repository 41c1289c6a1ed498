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

}  // namespace quillon
