#pragma once
// printf-style formatting into a std::string, for the program's fixed status and log texts.

#include <algorithm>
#include <cstdio>
#include <string>

namespace quillon {

template <typename... Args>
std::string Format(const char* format, Args... args) {
    char text[256];
    const int n = std::snprintf(text, sizeof text, format, args...);
    if (n <= 0) return {};
    return std::string(text, std::min(static_cast<size_t>(n), sizeof text - 1));
}

}  // namespace quillon
