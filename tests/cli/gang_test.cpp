// Many receivers at once: the gang's pure parts, and quillon-cli driving three simulated
// receivers, one of which dies mid-run.

#include "cli/gang.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "cli/cli_options.h"
#include "firmware/sample_firmware.h"
#include "tests/cli/child_process.h"

extern char** environ;

namespace quillon::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ReadText;
using testing::Spawn;
using testing::WaitExit;

TEST(Gang, MembersGetTheArgumentsWithoutAnyPort) {
    EXPECT_EQ(ArgsWithoutPorts({"program", "-p", "COM1", "--port", "COM2", "--port=COM3", "-pCOM4",
                                "--json", "fw.bin", "--", "-p"}),
              (std::vector<std::string>{"program", "--json", "fw.bin", "--", "-p"}));
}

TEST(Gang, ExitCodeIsZeroOnlyWhenEveryReceiverSucceeded) {
    const std::vector<std::pair<std::vector<int>, int>> cases = {
        {{0, 0, 0}, kExitSuccess},
        {{0, 1, 0}, kExitWarnings},
        {{0, 4, 6}, kExitNoDevice},  // the first that failed, in the order given
        {{6, 0, 4}, kExitReceiverError},
        {{1, 8}, kExitInterrupted},
    };
    for (const auto& [codes, expected] : cases) EXPECT_EQ(GangExitCode(codes), expected);
}

// A receiver that fails leaves the others finishing, and the table names it with its cause.
TEST(Gang, OneReceiverLostTheOthersFinish) {
    char pattern[] = "/tmp/quillon-gang-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path dir = pattern;
    setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    const auto image = MakeSampleApplication(48 * 1024, "0348", "KT2");
    const fs::path file = dir / "app.bin";
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));

    std::vector<pid_t> sims;
    std::vector<std::string> links;
    for (int i = 0; i < 3; ++i) {
        const fs::path flash = dir / ("flash" + std::to_string(i));
        fs::create_directories(flash);
        links.push_back((dir / ("rx" + std::to_string(i))).string());
        sims.push_back(Spawn({QUILLON_SIM_PATH, "--start=app", "--link", links.back(),
                              "--flash-dir", flash.string()},
                             dir / ("sim" + std::to_string(i) + ".out"), dir / "sim.err"));
        ASSERT_GT(sims.back(), 0);
    }
    for (const std::string& link : links) {
        for (int tries = 0; tries < 200 && !fs::exists(link); ++tries) std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(fs::exists(link));
    }
    const pid_t cli = Spawn({QUILLON_CLI_PATH, "program", "--port", links[0], "--port", links[1],
                             "--port", links[2], "--reply-timeout", "3", file.string()},
                            dir / "cli.out", dir / "cli.err");
    ASSERT_GT(cli, 0);
    // Once programming runs, the second receiver goes away.
    for (int tries = 0; tries < 500 && ReadText(dir / "cli.err").find("program 1") == std::string::npos;
         ++tries)
        std::this_thread::sleep_for(20ms);
    kill(sims[1], SIGKILL);
    waitpid(sims[1], nullptr, 0);
    const int code = WaitExit(cli, 60s);
    const std::string err = ReadText(dir / "cli.err");
    EXPECT_EQ(code, kExitNoDevice) << err;
    EXPECT_NE(err.find("Failed: " + links[1] + " (exit 4)"), std::string::npos) << err;
    for (int i : {0, 2}) {
        kill(sims[static_cast<size_t>(i)], SIGTERM);
        waitpid(sims[static_cast<size_t>(i)], nullptr, 0);
        const std::string flash = ReadText(dir / ("flash" + std::to_string(i)) / "application.bin");
        EXPECT_EQ(flash.substr(0, image.size()), std::string(image.begin(), image.end()))
            << "receiver " << i;
    }
    fs::remove_all(dir);
}

// Ctrl-C on a terminal reaches the whole job; every member must still stop cleanly (one SIGINT
// each, not the terminal's and then the gang's) and the gang exit "interrupted".
TEST(Gang, CtrlCStopsEveryMemberCleanly) {
    char pattern[] = "/tmp/quillon-gang-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path dir = pattern;
    setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    const auto image = MakeSampleApplication(200000, "0348", "KT2");
    const fs::path file = dir / "app.bin";
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE(run);
        const pid_t cli = Spawn({QUILLON_CLI_PATH, "program", "--port", "sim", "--port", "sim",
                                 "--port", "sim", "--json", file.string()},
                                dir / "cli.out", dir / "cli.err", {.ownGroup = true});
        ASSERT_GT(cli, 0);
        for (int tries = 0; tries < 1000 && ReadText(dir / "cli.out").find("\"progress\"") ==
                                               std::string::npos;
             ++tries)
            std::this_thread::sleep_for(10ms);
        // The terminal's signal reaches the job's group; the members must not be in it, or each
        // would get it twice (from the terminal and passed on), and the second ends it at once.
        std::istringstream children(
            ReadText("/proc/" + std::to_string(cli) + "/task/" + std::to_string(cli) + "/children"));
        int members = 0;
        for (pid_t child; children >> child;) {
            ++members;
            EXPECT_NE(getpgid(child), cli) << "member " << child << " shares the job's group";
        }
        EXPECT_EQ(members, 3);
        kill(-cli, SIGINT);
        const int code = WaitExit(cli, 60s);
        const std::string out = ReadText(dir / "cli.out");
        EXPECT_EQ(code, kExitInterrupted) << out;
        size_t interrupted = 0;
        for (size_t at = out.find("\"result\":\"interrupted\""); at != std::string::npos;
             at = out.find("\"result\":\"interrupted\"", at + 1))
            ++interrupted;
        EXPECT_EQ(interrupted, 3u) << out;
    }
    fs::remove_all(dir);
}

}  // namespace
}  // namespace quillon::cli
