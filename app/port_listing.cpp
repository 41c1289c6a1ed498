#include "app/port_listing.h"

#include <unistd.h>

#include "ports/usb_libusb.h"

namespace quillon {
namespace {

std::string Listed(const std::vector<ListedPort>& ports, const std::vector<size_t>& which) {
    std::string text;
    for (const size_t i : which) text += "\n  " + ports[i].ShortName() + "  " + ports[i].device;
    return text;
}

}  // namespace

OnlyPort ChooseOnlyPort(const std::vector<ListedPort>& ports) {
    std::vector<size_t> onUsb;
    std::vector<size_t> all;
    for (size_t i = 0; i < ports.size(); ++i) {
        all.push_back(i);
        if (ports[i].onUsb) onUsb.push_back(i);
    }
    const std::vector<size_t>& pool = onUsb.empty() ? all : onUsb;
    OnlyPort choice;
    if (pool.size() == 1) {
        choice.index = pool.front();
    } else if (pool.empty()) {
        choice.problem = "no serial port or USB receiver was found; plug the receiver in";
    } else {
        choice.several = true;
        choice.problem = "there are " + std::to_string(pool.size()) +
                         (onUsb.empty() ? " ports" : " ports on USB") +
                         "; name one with --port:" + Listed(ports, pool);
    }
    return choice;
}

bool MayOpenPort(const std::string& device) {
    const std::string node =
        device.starts_with(kLibusbPathPrefix) ? LibusbDeviceNode(device) : device;
    return !node.empty() && ::access(node.c_str(), R_OK | W_OK) == 0;
}

}  // namespace quillon
