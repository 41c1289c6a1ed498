/*
 * Checks a flash-repair script's form and reports the first fault found: its exact length, an
 * opening "aaa", printable ASCII throughout, and which characters each region of the script may
 * hold.
 */
#include <cctype>

#include "app/flash_repair_script.h"

namespace quillon {

std::string CheckFlashRepairScriptForm(std::string_view script) {
    if (script.size() != kFlashRepairScriptLength) {
        return "the script has " + std::to_string(script.size()) + " characters, not " +
               std::to_string(kFlashRepairScriptLength);
    }
    if (script.substr(0, 3) != "aaa") return "the script does not begin with \"aaa\"";
    for (size_t i = 0; i < script.size(); ++i) {
        const auto c = static_cast<unsigned char>(script[i]);
        if (c < 32 || c > 126) return "character " + std::to_string(i) + " is not printable ASCII";
        // Only upper-case A to F count as hexadecimal, so a lower-case "f" passes before
        // kFlashRepairHexOnlyFrom as an annotation letter and fails from there on.
        const bool hex = std::isdigit(c) != 0 || (c >= 'A' && c <= 'F');
        if (i >= kFlashRepairHexOnlyFrom && !hex) {
            return "character " + std::to_string(i) + " is not an upper-case hexadecimal digit";
        }
        const bool annotation = std::isalpha(c) != 0 || c == ' ' || c == '(' || c == ')';
        if (i >= 3 && i < kFlashRepairHexOnlyFrom && !hex && !annotation) {
            return "character " + std::to_string(i) + " is neither a digit nor an annotation";
        }
    }
    return {};
}

}  // namespace quillon
