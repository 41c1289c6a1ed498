// Schedules of faults and timings read from the fuzzer's bytes, so that coverage guides the
// search for a timing that breaks the engine: any property that fails aborts with the shrunk
// schedule and its story.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "schedules/schedule.h"
#include "schedules/world.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace quillon::schedules;
    const Schedule schedule = Decode({data, size});
    if (Run(schedule).Holds()) return 0;
    const Schedule small = Shrink(schedule);
    const Verdict verdict = Run(small, true);
    std::fprintf(stderr, "%s--\n", ToText(small).c_str());
    for (const auto& line : verdict.log) std::fprintf(stderr, "%s\n", line.c_str());
    for (const auto& v : verdict.violations) std::fprintf(stderr, "VIOLATED: %s\n", v.c_str());
    std::abort();
}
