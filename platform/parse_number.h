#pragma once
// Numbers read from text that a person or a file supplied: the whole text or nothing, within
// bounds, never an exception, independent of the locale.

#include <charconv>
#include <optional>
#include <string_view>
#include <system_error>

namespace quillon {

// The whole of `text` as a number of `base` in [lowest, highest]. No sign, blank, prefix or
// trailing character is accepted.
template <typename T>
std::optional<T> ParseNumber(std::string_view text, T lowest, T highest, int base = 10) {
    T value{};
    const char* first = text.data();
    const char* last = first + text.size();
    // from_chars takes a leading '-' for signed types; a '+' or an empty text it refuses.
    if (first == last) return std::nullopt;
    const auto [end, error] = std::from_chars(first, last, value, base);
    if (error != std::errc() || end != last || value < lowest || value > highest)
        return std::nullopt;
    return value;
}

// A decimal number at the start of `text` as "%d" reads one: blanks, an optional sign, digits;
// whatever follows is ignored. Nothing when no digit comes or the number does not fit.
std::optional<int> ReadLeadingDecimal(std::string_view text);

}  // namespace quillon
