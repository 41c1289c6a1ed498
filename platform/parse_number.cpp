/*
 * Reads a leading decimal as "%d" would, through from_chars, so the locale plays no part and a
 * number too big for int gives nothing.
 */
#include "platform/parse_number.h"

#include <cctype>

namespace quillon {

std::optional<int> ReadLeadingDecimal(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    // from_chars refuses a '+', so it is skipped here; a '-' is left for from_chars to take.
    if (i < text.size() && text[i] == '+') ++i;
    const char* first = text.data() + i;
    const char* last = text.data() + text.size();
    int value = 0;
    const auto [end, error] = std::from_chars(first, last, value);
    if (error != std::errc() || end == first) return std::nullopt;
    return value;
}

}  // namespace quillon
