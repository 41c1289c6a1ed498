/*
 * Reads the steady clock in milliseconds and keeps only the low 32 bits, so the tick wraps.
 */
#include "platform/clock.h"

namespace quillon {

[[gnu::hot]] Tick SteadyTickSource::GetTickCount() const {
    using namespace std::chrono;
    const auto ms = duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
    return static_cast<Tick>(static_cast<uint64_t>(ms));
}

}  // namespace quillon
