/*
 * Picks the one port to use when none is named, and otherwise says why it cannot. If any entry is
 * on USB, only USB entries are candidates. Exactly one candidate gives its index; none or several
 * give a message, and the several case lists each candidate by port name (or friendly name) and
 * device path.
 */
#include "app/port_choice.h"

namespace quillon {
namespace {

std::string Listed(const std::vector<PortEntry>& entries, const std::vector<size_t>& which) {
    std::string text;
    for (const size_t i : which) {
        const PortEntry& e = entries[i];
        text += "\n  " + (e.portName.empty() ? e.friendlyName : e.portName) + "  " + e.devicePath;
    }
    return text;
}

}  // namespace

PortChoice ChooseOnlyPort(const std::vector<PortEntry>& entries) {
    std::vector<size_t> onUsb;
    std::vector<size_t> all;
    for (size_t i = 0; i < entries.size(); ++i) {
        all.push_back(i);
        if (entries[i].usb) onUsb.push_back(i);
    }
    // One serial port and one USB adapter give the adapter; two USB adapters give several.
    const std::vector<size_t>& pool = onUsb.empty() ? all : onUsb;
    PortChoice choice;
    if (pool.size() == 1) {
        choice.index = pool.front();
    } else if (pool.empty()) {
        choice.problem = "no serial port or USB receiver was found; plug the receiver in";
    } else {
        choice.several = true;
        choice.problem = "there are " + std::to_string(pool.size()) +
                         (onUsb.empty() ? " ports" : " ports on USB") +
                         "; name one with --port:" + Listed(entries, pool);
    }
    return choice;
}

}  // namespace quillon
