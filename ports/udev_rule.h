#pragma once
// The udev rule for USB receivers reached through libusb: their device nodes for the user at
// the console and for the plugdev group, and ModemManager kept away from them. One text for the
// rule the package installs (the pairs built in) and for the one quillon-cli udev-rule writes
// for a user's settings.

#include <string>
#include <string_view>
#include <vector>

#include "ports/usb_libusb.h"

namespace quillon {

// Where the local rule goes: beside the package's, read after it.
inline constexpr std::string_view kLocalUdevRulePath = "/etc/udev/rules.d/60-quillon-local.rules";

enum class UdevRuleFor {
    Package,  // installed as /usr/lib/udev/rules.d/60-quillon.rules: the pairs built in
    Local,    // for /etc/udev/rules.d/60-quillon-local.rules: the pairs a user's settings add
};

// The rule for `ids` (duplicates once, in the order given). `covers` says in its comment where
// the ids come from ("the pairs built in").
std::string UdevRuleText(const std::vector<UsbId>& ids, UdevRuleFor kind, std::string_view covers);

// "vvvv:pppp", lower case, as udev compares the attributes.
std::string UsbIdText(const UsbId& id);

}  // namespace quillon
