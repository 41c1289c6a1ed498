/*
 * Turns a dialog filter string into entries of a name and its patterns. Text after the first "||"
 * is cut off and the rest is split at '|' into fields read as name/pattern pairs. Each pattern
 * field is split again at ',' or ';', and the names and patterns are trimmed of spaces.
 */
#include "firmware/file_dialog.h"

namespace quillon {

namespace {

std::string_view Trim(std::string_view text) {
    const size_t first = text.find_first_not_of(' ');
    if (first == std::string_view::npos) return {};
    const size_t last = text.find_last_not_of(' ');
    return text.substr(first, last - first + 1);
}

// Always returns at least one piece: "a|b|" gives "a", "b" and an empty last piece.
std::vector<std::string_view> Split(std::string_view text, std::string_view separators) {
    std::vector<std::string_view> pieces;
    while (true) {
        const size_t at = text.find_first_of(separators);
        pieces.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return pieces;
        text.remove_prefix(at + 1);
    }
}

}  // namespace

std::vector<FileDialogFilterEntry> ParseFileDialogFilter(std::string_view filter) {
    // "||" ends the list.
    filter = filter.substr(0, filter.find("||"));
    const std::vector<std::string_view> fields = Split(filter, "|");
    std::vector<FileDialogFilterEntry> entries;
    // Fields are taken in pairs, so a lone last field has no partner and is dropped; "Binary Files
    // (*.bin) | *.bin | All Files | *.* " gives four fields and two entries.
    for (size_t i = 0; i + 1 < fields.size(); i += 2) {
        FileDialogFilterEntry entry{std::string(Trim(fields[i])), {}};
        for (const std::string_view pattern : Split(fields[i + 1], ",;")) {
            // Empty or all-space patterns, such as the gap in "*.bin,,", are skipped.
            if (!Trim(pattern).empty()) entry.patterns.emplace_back(Trim(pattern));
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

}  // namespace quillon
