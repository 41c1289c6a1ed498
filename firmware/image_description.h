#pragma once
// A loaded image described for a person: its type, size, and what it says of itself (version
// and hardware for the Applications, whether a System Services image is acceptable). The
// command-line "info" and the desktop's form show the same words.

#include <string>
#include <string_view>

#include "firmware/firmware_image.h"
#include "firmware/program_type.h"

namespace quillon {

// "Application", "Application 2", "System Services", "DSP"; "unknown" for None.
std::string_view ProgramTypeName(ProgramType type);

struct ImageDescription {
    // "Application, 40000 bytes, version 0348, hardware KT2".
    std::string text;
    // False for a System Services image that would be refused.
    bool acceptable = true;
};

// `image` as loaded for `type`. A System Services image is checked as programming checks it
// (which may put its load header in front; checking again changes nothing).
ImageDescription DescribeImage(FirmwareImage& image, ProgramType type);

}  // namespace quillon
