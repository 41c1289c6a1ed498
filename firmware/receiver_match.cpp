/*
 * Maps a receiver's reported boot version to the hardware code it expects, and decides whether an
 * Application image may go on. CheckReceiverMatch first fills in a missing hardware code from the
 * image's markers. An unknown boot version or code counts as a match, and the user is asked only
 * while MatchQuestionPending is set. Each Application test clears that flag.
 */
#include "firmware/receiver_match.h"

#include <array>

namespace quillon {

namespace {

struct BootRange {
    uint32_t firstVersion;
    HardwareCode code;
};

// Each range runs up to the next one's first version; the last is open.
constexpr std::array<BootRange, 9> kBootRanges{{
    {1, HardwareCode::Qrn},
    {10, HardwareCode::Vm1},
    {20, HardwareCode::Vmx},
    {30, HardwareCode::Boot30s},
    {40, HardwareCode::Vm2},
    {50, HardwareCode::Kt2},
    {70, HardwareCode::Kt3},
    {90, HardwareCode::Kt4},
    {100, HardwareCode::Kt5},
}};

}  // namespace

// Scans every range in ascending order and keeps the last one whose first version is at most
// bootVersion. For example, 75 passes 1 through 70 and gives Kt3, while 0 passes none and stays
// Unknown. The result is only right while the table stays sorted.
HardwareCode ExpectedHardwareCode(uint32_t bootVersion) {
    HardwareCode code = HardwareCode::Unknown;
    for (const auto& range : kBootRanges) {
        if (bootVersion >= range.firstVersion) code = range.code;
    }
    return code;
}

bool CheckReceiverMatch(FirmwareImage& image, ProgramType type, MatchState& state,
                        const std::function<bool()>& userAborts) {
    if (!IsApplicationType(type)) return true;

    if (image.GetHardwareCode() == HardwareCode::Unknown && image.IsLoaded()) {
        HardwareCode code = HardwareCode::Unknown;
        (void)FindImageMarkers(image.ImageBytes(), &code);
        image.SetHardwareCode(code);
    }

    bool suits = state.ReceiverBootVersion == 0 ||
                 image.GetHardwareCode() == HardwareCode::Unknown ||
                 image.GetHardwareCode() == ExpectedHardwareCode(state.ReceiverBootVersion);
    if (!state.MatchQuestionPending) suits = true;
    state.MatchQuestionPending = false;

    if (suits) return true;
    return !userAborts();
}

}  // namespace quillon
