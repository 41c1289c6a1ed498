/*
 * Builds the text of a udev rules file for a list of USB vendor:product pairs. The file holds a
 * comment header saying where the pairs come from and how to write a local copy, then two rules
 * per distinct pair between a GOTO that skips removals and its LABEL. Hex4 gives the lower-case
 * digits that both the header list and the rule attributes use, so the two always agree.
 */
#include "ports/udev_rule.h"

#include <algorithm>
#include <cstdio>

namespace quillon {
namespace {

std::string Hex4(uint16_t value) {
    char text[8];
    // %04x pads to four digits, so 0x403 becomes "0403"; a uint16_t never needs more than four,
    // which the 8-byte buffer holds with its terminator.
    std::snprintf(text, sizeof text, "%04x", static_cast<unsigned>(value));
    return text;
}

}  // namespace

std::string UsbIdText(const UsbId& id) {
    return Hex4(id.vendor) + ":" + Hex4(id.product);
}

std::string UdevRuleText(const std::vector<UsbId>& ids, UdevRuleFor kind, std::string_view covers) {
    std::vector<UsbId> unique;
    // Keeps the first of each duplicate in its original place, so {A, B, A} yields {A, B}.
    for (const UsbId& id : ids)
        if (std::find(unique.begin(), unique.end(), id) == unique.end()) unique.push_back(id);
    std::string list;
    for (const UsbId& id : unique) list += " " + UsbIdText(id);
    // With no pairs the header still ends in ": none", and the body holds only the GOTO and its
    // LABEL with no rules between.
    if (list.empty()) list = " none";
    // Where the ids come from may hold any byte (a settings path): a line break there would
    // end the comment and start a rule that root installs.
    std::string from(covers);
    for (char& c : from)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';

    // udev resolves a GOTO within its own file; distinct labels keep the two rules apart anyway.
    const std::string label = kind == UdevRuleFor::Package ? "quillon_end" : "quillon_local_end";
    std::string text =
        "# Quillon: USB receivers for the user at the console and for the plugdev group, and "
        "not for\n"
        "# ModemManager.\n"
        "#\n"
        "# Quillon opens a USB receiver through libusb, that is the device's node "
        "/dev/bus/usb/BBB/DDD,\n"
        "# for a device whose vendor:product pair it knows: the pairs built in (CMake option\n"
        "# QUILLON_USB_IDS) and those of its settings file (group UsbReceivers, key Ids). This "
        "rule\n"
        "# covers " +
        from + ":" + list + "\n#\n";
    text += kind == UdevRuleFor::Package
                ? "# For receivers that only the settings name, write a local rule for them (as "
                  "the user whose\n"
                  "# settings they are) and have udev read it:\n"
                : "# Written by quillon-cli udev-rule; write it again when the settings change:\n";
    text += "#   quillon-cli udev-rule | sudo tee " + std::string(kLocalUdevRulePath) +
            "\n"
            "#   sudo udevadm control --reload; sudo udevadm trigger\n";
    text +=
        "#\n"
        "# For each pair, the first line gives the device node to the logged-in user (uaccess) "
        "and to\n"
        "# the members of plugdev (a headless station, a CI runner, a service account); the "
        "second keeps\n"
        "# ModemManager away from every port of the device. Serial ports stay with the dialout "
        "group.\n"
        "\n"
        "ACTION==\"remove\", GOTO=\"" +
        label + "\"\n";
    // The first line matches the device node itself (DEVTYPE usb_device) to set its group, mode
    // and tag. The second uses SUBSYSTEMS and ATTRS, which match any device below it, so each
    // interface and port of the receiver gets the ignore flag.
    for (const UsbId& id : unique) {
        const std::string vendor = Hex4(id.vendor);
        const std::string product = Hex4(id.product);
        text += "SUBSYSTEM==\"usb\", ENV{DEVTYPE}==\"usb_device\", ATTR{idVendor}==\"" + vendor +
                "\", ATTR{idProduct}==\"" + product +
                "\", TAG+=\"uaccess\", GROUP=\"plugdev\", MODE=\"0660\"\n";
        text += "SUBSYSTEMS==\"usb\", ATTRS{idVendor}==\"" + vendor + "\", ATTRS{idProduct}==\"" +
                product + "\", ENV{ID_MM_DEVICE_IGNORE}=\"1\"\n";
    }
    // The label closes the block the remove GOTO jumps to, so a removal event skips every rule
    // above.
    text += "LABEL=\"" + label + "\"\n";
    return text;
}

}  // namespace quillon
