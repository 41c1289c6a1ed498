// quillon-schedules: runs seeded schedules of the host against the simulated receiver and checks
// that what must hold under any timing holds. A failing seed is shrunk to a short schedule that
// is printed with what happened, and written to a file that --schedule replays.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "platform/parse_number.h"
#include "schedules/schedule.h"
#include "schedules/world.h"

namespace {

using namespace quillon::schedules;

// Printed as it stands by -h and --help. The exit statuses it lists are the values main, RunOne
// and Fail return.
constexpr const char* kUsage = R"(Usage: quillon-schedules [OPTIONS]

Runs seeded schedules of one programming session each (the real engine, link and framer against
the simulated receiver, on a manual clock) and checks after each: every procedure ends once and
in time, "done" only with the flash equal to the image, no block outside its area, nothing that
writes after the end. A failing seed is shrunk and printed with its story, and written to
schedule-SEED.txt.

  --count N        run N schedules (default 10000)
  --from SEED      first seed (default 1); seeds follow one another
  --hours H        run until H hours have passed (a long run), whatever --count says
  --seed SEED      run that one seed and print its schedule and story
  --schedule FILE  run the schedule in FILE (as written on a failure) and print its story
  -h, --help       this text

Exit status: 0 when every schedule held, 1 when one failed, 2 on a usage error.
)";

// Prints the schedule's text, then the log, then each end and each violation, with "--" lines
// between the parts. The log is empty unless Run was asked to keep one. The closing line appears
// only when nothing was violated.
void PrintStory(const Schedule& schedule, const Verdict& verdict) {
    std::cout << ToText(schedule) << "--\n";
    for (const std::string& line : verdict.log) std::cout << line << '\n';
    std::cout << "--\n";
    for (const std::string& end : verdict.ends) std::cout << "end: " << end << '\n';
    for (const std::string& v : verdict.violations) std::cout << "VIOLATED: " << v << '\n';
    if (verdict.Holds()) std::cout << "every property held\n";
}

// Runs once with the log kept and turns the verdict into the process's exit status: 0 if it held,
// 1 if not.
int RunOne(const Schedule& schedule) {
    const Verdict verdict = Run(schedule, true);
    PrintStory(schedule, verdict);
    return verdict.Holds() ? 0 : 1;
}

// Shrinks the failing schedule and writes it, after a "#" header line naming the seed, to a file
// named after that seed. Shrink's runs keep no log, so the small schedule is run once more with
// the log kept before it is printed. Always returns 1.
int Fail(uint64_t seed, const Schedule& schedule) {
    std::cout << "seed " << seed << " fails; shrinking...\n";
    const Schedule small = Shrink(schedule);
    const std::string file = "schedule-" + std::to_string(seed) + ".txt";
    std::ofstream(file) << "# quillon-schedules --seed " << seed << " (shrunk)\n" << ToText(small);
    PrintStory(small, Run(small, true));
    std::cout << "written to " << file << "; replay: quillon-schedules --schedule " << file
              << "; the seed itself: quillon-schedules --seed " << seed << '\n';
    return 1;
}

// Any value from 0 to UINT64_MAX is accepted. On a rejected value `out` becomes 0 and false is
// returned, so the caller treats the option as bad.
bool Number(const char* text, uint64_t& out) {
    const auto n = quillon::ParseNumber<uint64_t>(text, 0, UINT64_MAX);
    out = n.value_or(0);
    return n.has_value();
}

}  // namespace

// Options are read left to right. --schedule and --seed run at once and return, so anything after
// them is ignored, and a --count or --from before them has no effect. An option without its value,
// or with a value Number rejects, falls to the last branch and exits with 2.
int main(int argc, char** argv) {
    uint64_t count = 10000, from = 1, hours = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        uint64_t value = 0;
        if (a == "-h" || a == "--help") {
            std::cout << kUsage;
            return 0;
        } else if (a == "--schedule" && hasValue) {
            std::ifstream in(argv[++i]);
            if (!in) {
                std::cerr << "quillon-schedules: cannot read " << argv[i] << '\n';
                return 2;
            }
            std::stringstream text;
            text << in.rdbuf();
            std::string error;
            const auto schedule = Parse(text.str(), error);
            if (!schedule) {
                std::cerr << "quillon-schedules: " << argv[i] << ": " << error << '\n';
                return 2;
            }
            return RunOne(*schedule);
        } else if (a == "--seed" && hasValue && Number(argv[i + 1], value)) {
            ++i;
            return RunOne(Generate(value));
        } else if (a == "--count" && hasValue && Number(argv[i + 1], value)) {
            ++i;
            count = value;
        } else if (a == "--from" && hasValue && Number(argv[i + 1], value)) {
            ++i;
            from = value;
        } else if (a == "--hours" && hasValue && Number(argv[i + 1], value)) {
            ++i;
            hours = value;
        } else {
            std::cerr << "quillon-schedules: bad option " << a << " (see --help)\n";
            return 2;
        }
    }
    // `until` is computed even when hours is 0; it is then never consulted.
    const auto start = std::chrono::steady_clock::now();
    const auto until = start + std::chrono::hours(hours);
    uint64_t ran = 0;
    for (uint64_t seed = from;; ++seed) {
        // With no --hours, the run stops after `count` seeds; with --hours, only the clock
        // decides. For example, --from 5 --count 3 runs seeds 5, 6 and 7.
        if (hours == 0 ? ran >= count : std::chrono::steady_clock::now() >= until) break;
        const Schedule schedule = Generate(seed);
        // Runs without a log to keep the loop fast. The first failing seed ends the whole run with
        // Fail's status.
        if (!Run(schedule).Holds()) return Fail(seed, schedule);
        ++ran;
        if (ran % 100000 == 0) std::cerr << ran << " schedules held\n";
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The rate is guarded against a zero elapsed time, which can happen when --count is 0.
    std::printf("%llu schedules from seed %llu held in %.1f s (%.0f a second)\n",
                static_cast<unsigned long long>(ran), static_cast<unsigned long long>(from),
                seconds, seconds > 0 ? static_cast<double>(ran) / seconds : 0.0);
    return 0;
}
