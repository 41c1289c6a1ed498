#pragma once
// What the file-open dialog offers for each program type. The filter strings are handed to the
// dialog as they are: '|' separates display names and patterns, spaces included, "||" ends.

#include <string>
#include <string_view>
#include <vector>

#include "firmware/program_type.h"

namespace quillon {

struct FileDialogChoice {
    std::string_view filter;
    std::string_view initialName;
};

inline constexpr FileDialogChoice kBinaryFileChoice{
    "Binary Files (*.bin) | *.bin | All Files | *.* ||", "*.bin"};
inline constexpr FileDialogChoice kSystemServicesFileChoice{
    "Binary Files (*.bin, *.imx) | *.bin, *.imx | All Files | *.* ||", "*.bin; *.imx"};
inline constexpr FileDialogChoice kDspFileChoice{"Hex Files (*.hex) | *.hex | All Files | *.* ||",
                                                 "*.hex"};
// The dialog's default extension, for every type.
inline constexpr std::string_view kFileDialogDefaultExtension = "hex";

// Application, Application 2 and None share the binary choice.
constexpr FileDialogChoice FileDialogChoiceFor(ProgramType type) {
    switch (type) {
        case ProgramType::SystemServices:
            return kSystemServicesFileChoice;
        case ProgramType::Dsp:
            return kDspFileChoice;
        default:
            return kBinaryFileChoice;
    }
}

// One entry of a filter string, trimmed: "Binary Files (*.bin, *.imx)" with {"*.bin", "*.imx"}.
struct FileDialogFilterEntry {
    std::string name;
    std::vector<std::string> patterns;
};

// Splits a filter string into its entries, for toolkits that take names and patterns apart.
std::vector<FileDialogFilterEntry> ParseFileDialogFilter(std::string_view filter);

}  // namespace quillon
