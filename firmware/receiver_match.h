#pragma once
// Does a loaded Application image suit the receiver that is connected? The answer comes from the
// image's hardware tag and the boot version the receiver's loader reported; on a mismatch the
// user decides, once per file and per loader announcement.

#include <cstdint>
#include <functional>
#include <string_view>

#include "firmware/firmware_image.h"
#include "firmware/program_type.h"

namespace quillon {

// Kept beside the image by the programming view; the procedures write it.
struct MatchState {
    // The boot version the receiver's loader reported last; 0 until one was reported.
    uint32_t ReceiverBootVersion = 0;
    // Set when a file is opened and when the loader announces itself; cleared by every match
    // test of an Application or Application 2 image.
    bool MatchQuestionPending = true;
};

inline constexpr std::string_view kMismatchQuestion =
    "Loaded File does not appear to match Receiver ... Do you wish to Abort?";
inline constexpr std::string_view kMismatchCaption = "File & App not matched";

// The hardware code that a receiver with this boot version expects; Unknown for 0.
HardwareCode ExpectedHardwareCode(uint32_t bootVersion);

// True to go on, false when the user chose to abort. Always true for the types other than
// Application and Application 2. May fill in the image's hardware code. On a mismatch it asks
// `userAborts` (the front-end puts kMismatchQuestion to the user) and goes on unless it says so.
bool CheckReceiverMatch(FirmwareImage& image, ProgramType type, MatchState& state,
                        const std::function<bool()>& userAborts);

}  // namespace quillon
