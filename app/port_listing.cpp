/*
 * Resolves which listed port to use and whether it can be opened. ChooseOnlyPort picks the only
 * candidate, preferring USB. FindPortByName turns a --port text into a port by by-id link name or
 * serial number. MayOpenPort tests read and write access to a device node, and UdevRuleForUser
 * builds a local udev rule for the enumerator's libusb IDs.
 */
#include "app/port_listing.h"

#include <unistd.h>

#include "ports/udev_rule.h"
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
    // Ports marked onUsb are the only candidates when there are any.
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

namespace quillon {

NamedPort FindPortByName(std::string_view text, const std::vector<ListedPort>& ports,
                         const std::filesystem::path& byIdRoot) {
    NamedPort found;
    // With the serial prefix, only serial numbers are matched, never by-id names.
    const bool serialOnly = text.substr(0, kSerialPrefix.size()) == kSerialPrefix;
    if (serialOnly) text.remove_prefix(kSerialPrefix.size());
    if (text.empty()) {
        found.problem = "--port serial: needs the serial number (see quillon-cli ports)";
        return found;
    }
    const std::string name(text);
    // A name holding '/' or equal to "." or ".." is not tried as a by-id link, so the link stays a
    // direct entry of byIdRoot.
    if (!serialOnly && name.find('/') == std::string::npos && name != "." && name != "..") {
        const std::filesystem::path link = byIdRoot / name;
        for (const ListedPort& p : ports) {
            // A listed port with that by-id link keeps its listed selection; a link that exists
            // but is not listed is opened by its path.
            if (!p.identity.byId.empty() && p.identity.byId == link.string()) {
                found.port = p.port;
                return found;
            }
        }
        std::error_code ec;
        // The error_code form does not throw, and a failure counts as no link.
        if (std::filesystem::exists(link, ec)) {
            found.port = PortSelection::DevicePath(link.string());
            return found;
        }
    }
    std::vector<size_t> carriers;
    for (size_t i = 0; i < ports.size(); ++i)
        if (!ports[i].identity.serial.empty() && ports[i].identity.serial == name)
            carriers.push_back(i);
    if (carriers.size() == 1) {
        found.port = ports[carriers.front()].port;
    } else if (carriers.empty()) {
        found.problem = "no port has the " +
                        std::string(serialOnly ? "serial number" : "by-id name or serial number") +
                        " \"" + name + "\" (see quillon-cli ports)";
    } else {
        found.several = true;
        found.problem = std::to_string(carriers.size()) + " ports have the serial number \"" +
                        name + "\"; name one by its COM number or by-id name:";
        for (const size_t i : carriers) {
            const ListedPort& p = ports[i];
            // Each carrier is shown by its node when known (else its device), then by its by-id
            // link's file name.
            found.problem += "\n  " + p.ShortName() + "  " +
                             (p.identity.node.empty() ? p.device : p.identity.node);
            if (!p.identity.byId.empty())
                found.problem += "  " + std::filesystem::path(p.identity.byId).filename().string();
        }
    }
    return found;
}

LocalUdevRule UdevRuleForUser(const PortEnumerator& ports, const std::string& settingsFile) {
    const std::vector<UsbId> ids = ports.LibusbIds();
    // The text passed to UdevRuleText names where the ID pairs come from: the built-in ones, plus
    // the settings file when one is named.
    const std::string covers = settingsFile.empty()
                                   ? std::string("the pairs built in")
                                   : "the pairs built in and those of " + settingsFile;
    return {UdevRuleText(ids, UdevRuleFor::Local, covers), ids.size()};
}

}  // namespace quillon
