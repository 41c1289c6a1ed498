#pragma once
// The debug output channel: line errors and transport reports that a developer may want to
// see, never the user. Texts are written unchanged.

#include <string_view>

namespace quillon {

class DebugChannel {
  public:
    virtual ~DebugChannel() = default;
    virtual void Write(std::string_view text) = 0;
};

// Writes to stderr when the environment variable QUILLON_DEBUG is "1", else discards.
DebugChannel& DefaultDebugChannel();

}  // namespace quillon
