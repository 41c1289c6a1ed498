// quillon-udev-rule IDS OUTPUT: writes the package's udev rule for the vendor:product pairs IDS
// (by commas or blanks) to OUTPUT. Run by the build, so that the package's rule and the one
// quillon-cli udev-rule prints come from one text.

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "ports/udev_rule.h"

namespace {

// Exactly four hexadecimal digits on each side: what the build's option allows.
bool IsPair(const std::string& text) {
    if (text.size() != 9 || text[4] != ':') return false;
    for (size_t i = 0; i < text.size(); ++i)
        if (i != 4 && std::isxdigit(static_cast<unsigned char>(text[i])) == 0) return false;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: quillon-udev-rule IDS OUTPUT\n";
        return 2;
    }
    const std::string ids = argv[1];
    std::vector<quillon::UsbId> pairs;
    size_t at = 0;
    while (at <= ids.size()) {
        const size_t end = std::min(ids.find_first_of(", \t", at), ids.size());
        const std::string item = ids.substr(at, end - at);
        at = end + 1;
        if (item.empty()) continue;
        quillon::UsbId id;
        if (!IsPair(item) || !quillon::ParseUsbId(item, id)) {
            std::cerr << "quillon-udev-rule: '" << item
                      << "' is not a vendor:product pair like 1234:abcd\n";
            return 1;
        }
        pairs.push_back(id);
    }
    const std::string rule =
        quillon::UdevRuleText(pairs, quillon::UdevRuleFor::Package, "the pairs built in");
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out << rule;
    out.close();
    if (!out) {
        std::cerr << "quillon-udev-rule: could not write " << argv[2] << "\n";
        return 1;
    }
    return 0;
}
