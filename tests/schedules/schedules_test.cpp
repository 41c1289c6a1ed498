// The engine under any timing: seeded schedules of faults against the simulated receiver, and
// the schedules that found faults before, kept as they were shrunk.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "schedules/schedule.h"
#include "schedules/world.h"

namespace quillon::schedules {
namespace {

// Runs the schedule a second time with logging on (the `true` argument) and builds the report
// shown when a check fails: the schedule in its text form, then each log line, then each broken
// property prefixed with "VIOLATED: ". It is only called inside failure messages, so passing runs
// never pay for the extra run.
std::string Story(const Schedule& schedule) {
    const Verdict verdict = schedules::Run(schedule, true);
    std::string text = ToText(schedule);
    for (const std::string& line : verdict.log) text += line + '\n';
    for (const std::string& v : verdict.violations) text += "VIOLATED: " + v + '\n';
    return text;
}

// A schedule that does not parse is a non-fatal failure carrying the parser's error, and an empty
// Schedule comes back, so the remaining cases still run.
Schedule Read(const char* text) {
    std::string error;
    auto schedule = Parse(text, error);
    EXPECT_TRUE(schedule) << error;
    return schedule ? *schedule : Schedule{};
}

TEST(Schedules, TextFormReadsBackAsTheSameSchedule) {
    // Every schedule drawn for seeds 1 to 300 is printed with ToText and parsed back, and it must
    // compare equal to what was drawn.
    for (uint64_t seed = 1; seed <= 300; ++seed) {
        const Schedule drawn = Generate(seed);
        std::string error;
        const auto read = Parse(ToText(drawn), error);
        ASSERT_TRUE(read) << error << '\n' << ToText(drawn);
        EXPECT_EQ(*read, drawn) << ToText(drawn);
    }
    // An unknown action word must be refused, and the error must point at the line it is on.
    std::string error;
    EXPECT_FALSE(Parse("action fly app\n", error));
    EXPECT_NE(error.find("line 1"), std::string::npos);
}

// Schedules that once failed, shrunk; each names the fault it found.
TEST(Schedules, SchedulesThatFoundFaultsHold) {
    // `fault` is the trace label, `schedule` is the text that Read parses, and `end` is the
    // expected first entry of the verdict's ends, or nullptr when only the properties are checked.
    const struct {
        const char* fault;
        const char* schedule;
        const char* end;
    } cases[] = {
        {"a receiver powered up before the run: the chain it started ended the program",
         "action program app bytes=600 loader=1 autobaud=1 usb=0 verify=0 at=1000\n"
         "receiver start=off form=A obey=1 boot=20 window=1500 latency=1 erase=250 "
         "maxbaud=230400 version=50\n"
         "at 500 power-on\n",
         "program: done"},
        {"a program reply sent twice, the copy read apart from it: done with blocks missing",
         "action program app bytes=988 loader=1 autobaud=0 usb=0 verify=0 at=1000\n"
         "receiver start=app form=B obey=0 boot=20 window=400 latency=6 erase=250 "
         "maxbaud=19200 version=50\n"
         "reply 3 twice 9\n"
         "reply 5 twice 0\n",
         "program: done"},
        {"a loader that restarts on the retried reboot while its boot takes a second: the "
         "capture never held and the chain looped",
         "action program app bytes=1 loader=1 autobaud=1 usb=0 verify=0 at=1000\n"
         "receiver start=off form=B obey=1 boot=1000 window=3000 latency=1 erase=250 "
         "maxbaud=230400 version=50\n"
         "at 1 power-on\n",
         "program: done"},
        {"announcements that kept resetting the wait: a reboot that never ended",
         "action reboot app2 bytes=1 loader=0 autobaud=1 usb=1 verify=0 at=1000\n"
         "receiver start=loader form=A obey=1 boot=1000 window=3000 latency=1 erase=250 "
         "maxbaud=230400 version=30\n"
         "reply 1 drop\n",
         nullptr},
        {"a receiver restarted mid-transfer after a copied reply: done with a block missing",
         "action program app bytes=988 loader=1 autobaud=0 usb=0 verify=0 at=1000\n"
         "receiver start=app form=B obey=0 boot=20 window=400 latency=6 erase=250 "
         "maxbaud=19200 version=50\n"
         "reply 3 twice 0\n"
         "at 1884 power-cycle\n",
         nullptr},
        {"a quick extra reply shortened the wait for the real last one",
         "action program app bytes=1 loader=1 autobaud=0 usb=0 verify=0 at=1000\n"
         "receiver start=app form=A obey=0 boot=20 window=400 latency=40 erase=250 "
         "maxbaud=19200 version=30\n"
         "reply 2 delay 3520\n"
         "at 3178 stray type=23 word=0 value=0\n",
         nullptr},
        {"a rate confirmation nobody asked for switched the port: the real answer to a verify "
         "came as noise, and a stray 'verified' passed for it",
         "action verify app bytes=1 loader=1 autobaud=1 usb=0 verify=0 at=1000\n"
         "receiver start=app form=A obey=1 boot=20 window=400 latency=6 erase=12000 "
         "maxbaud=115200 version=50\n"
         "reply 5 burst 1\n"
         "at 1921 stray type=25 word=0 value=0\n"
         "at 2016 stray type=28 word=0 value=24\n",
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        const Schedule schedule = Read(c.schedule);
        const Verdict verdict = schedules::Run(schedule);
        EXPECT_TRUE(verdict.Holds()) << Story(schedule);
        // Checking the end catches a run that keeps every property yet stops short, for example a
        // program that must still reach "program: done".
        if (c.end != nullptr) {
            ASSERT_FALSE(verdict.ends.empty()) << Story(schedule);
            EXPECT_EQ(verdict.ends.front(), c.end) << Story(schedule);
        }
    }
}

// Seeds drawn in two halves so that two cores share them; QUILLON_SCHEDULES sets the total
// (the build sets its default: fewer under a sanitizer).
class ManySchedules : public ::testing::TestWithParam<int> {};

TEST_P(ManySchedules, EveryPropertyHolds) {
    uint64_t total = QUILLON_SCHEDULES_DEFAULT;
    // The environment variable overrides the build default; it is read in base 10, so text that is
    // not a number gives 0 and no seeds run.
    if (const char* env = std::getenv("QUILLON_SCHEDULES")) total = std::strtoull(env, nullptr, 10);
    const uint64_t half = total / 2;
    // With a total of 1000, half is 500: parameter 0 runs seeds 1 to 500 and parameter 1 runs
    // seeds 501 to 1000.
    const uint64_t from = 1 + static_cast<uint64_t>(GetParam()) * half;
    for (uint64_t seed = from; seed < from + half; ++seed) {
        const Schedule schedule = Generate(seed);
        if (schedules::Run(schedule).Holds()) continue;
        // A failing seed is shrunk before it is reported, and the message gives the command that
        // replays it. FAIL() returns from the test, so each half reports at most its first failing
        // seed.
        const Schedule small = Shrink(schedule);
        FAIL() << "seed " << seed << " fails (quillon-schedules --seed " << seed << "); shrunk:\n"
               << Story(small);
    }
}

// Parameters 0 and 1 choose which half of the seeds `from` starts at.
INSTANTIATE_TEST_SUITE_P(Halves, ManySchedules, ::testing::Values(0, 1));

}  // namespace
}  // namespace quillon::schedules
