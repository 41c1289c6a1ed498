#pragma once
// "--port auto": the one port a receiver is on when none is named.

#include <optional>
#include <string>
#include <vector>

#include "ports/port_list.h"

namespace quillon {

struct PortChoice {
    std::optional<size_t> index;  // the entry to use
    std::string problem;          // why there is none: nothing found, or which ones to choose from
    bool several = false;         // more than one would do: the person must name one
};

// A port on USB (a USB-serial adapter or a USB receiver) when it is the only one, since that is
// what gets plugged in for programming; else the only port of any kind.
PortChoice ChooseOnlyPort(const std::vector<PortEntry>& entries);

}  // namespace quillon
