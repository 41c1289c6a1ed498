// `quillon --help` and `--version` print and exit without a display: the real program is run with
// no display to reach.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "platform/version.h"

namespace quillon {
namespace {

// Runs the built desktop program through a shell with the display variables removed and checks
// that the help flags and --version print their text and exit with status zero rather than needing
// a window. RunWithoutDisplay builds the command, reads the merged output through a pipe and times
// the run into a Ran record, which the test then inspects.
struct Ran {
    int exitCode = -1;
    std::string out;
    std::chrono::steady_clock::duration took{};
};

Ran RunWithoutDisplay(const std::string& argument) {
    // With all three variables unset Qt has no platform to open, so a run that tried to create a
    // window would fail or stall; 2>&1 folds stderr into the captured text.
    const std::string command = std::string("env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM ") +
                                QUILLON_DESKTOP_PATH + " " + argument + " 2>&1";
    Ran ran;
    const auto start = std::chrono::steady_clock::now();
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return ran;
    char buffer[512];
    while (fgets(buffer, sizeof buffer, pipe) != nullptr) ran.out += buffer;
    const int status = pclose(pipe);
    ran.took = std::chrono::steady_clock::now() - start;
    // A run ended by a signal gets -1, the same value a failed popen leaves in place.
    ran.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return ran;
}

TEST(CommandHelp, HelpAndVersionPrintAndExitWithoutAWindow) {
    for (const char* flag : {"--help", "-h"}) {
        SCOPED_TRACE(flag);
        const Ran ran = RunWithoutDisplay(flag);
        EXPECT_EQ(ran.exitCode, 0) << ran.out;
        EXPECT_EQ(ran.out.rfind("Usage: quillon ", 0), 0u) << ran.out;
        EXPECT_NE(ran.out.find("-COM:DEVICE"), std::string::npos);
        EXPECT_NE(ran.out.find("quillon-cli"), std::string::npos);
        EXPECT_LT(ran.took, std::chrono::seconds(1));
    }
    const Ran version = RunWithoutDisplay("--version");
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.out, "quillon " + std::string(kVersion) + "\n");
}

}  // namespace
}  // namespace quillon
