/*
 * Provides one process-wide debug channel that copies text to stderr only when QUILLON_DEBUG is
 * exactly "1".
 */
#include "platform/debug.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace quillon {
namespace {

class StderrDebugChannel final : public DebugChannel {
  public:
    StderrDebugChannel() {
        const char* flag = std::getenv("QUILLON_DEBUG");
        // The variable is read once, on the first call to DefaultDebugChannel, and later changes
        // are not seen; values such as "true" or "10" leave it off.
        enabled_ = flag != nullptr && std::strcmp(flag, "1") == 0;
    }
    void Write(std::string_view text) override {
        if (enabled_) std::fwrite(text.data(), 1, text.size(), stderr);
    }

  private:
    bool enabled_ = false;
};

}  // namespace

DebugChannel& DefaultDebugChannel() {
    static StderrDebugChannel channel;
    return channel;
}

}  // namespace quillon
