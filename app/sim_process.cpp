/*
 * Runs the simulator as a child process with its standard output on a pipe, then waits up to five
 * seconds for its first line and keeps that line as the device path. Stop closes the pipe, sends
 * SIGTERM, sends SIGKILL if the child is still alive after two seconds, and reaps it. A failed
 * Start calls Stop itself, so the destructor's later Stop finds nothing open.
 */
#include "app/sim_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>

extern char** environ;

namespace quillon {
namespace {

constexpr int kStartTimeoutMs = 5000;
constexpr auto kStopGrace = std::chrono::milliseconds(2000);

}  // namespace

std::string FindSimProgram() {
    // An empty QUILLON_SIM counts as unset, so the search moves on to the folder of the running
    // executable.
    if (const char* env = std::getenv("QUILLON_SIM"); env != nullptr && *env != '\0') return env;
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        const auto beside = self.parent_path() / "quillon-sim";
        if (std::filesystem::exists(beside, ec)) return beside.string();
    }
    return "quillon-sim";  // from PATH
}

SimProcess::~SimProcess() {
    Stop();
}

bool SimProcess::Start(const std::vector<std::string>& options, std::string& error) {
    int out[2];
    // The dup2 onto stdout gives the child a copy without the close-on-exec flag, so only the
    // parent's ends stay out of other programs.
    if (pipe2(out, O_CLOEXEC) != 0) {
        error = std::string("cannot start the simulated receiver: ") + std::strerror(errno);
        return false;
    }
    const std::string program = FindSimProgram();
    // It ends with this process, whatever way this one ends.
    std::vector<std::string> args{program, "--exit-with-parent"};
    args.insert(args.end(), options.begin(), options.end());
    std::vector<char*> argv;
    // argv points into the strings of args, so args must stay alive until posix_spawnp returns.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    // A group of its own: Ctrl-C on the terminal is for the program that runs the session,
    // which stops its procedure and then ends the simulator itself.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    const int rc =
        posix_spawnp(&pid_, program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    // With the parent's write end closed, read returns 0 once the child exits, so the wait loop
    // stops instead of blocking.
    close(out[1]);
    // posix_spawnp returns its error number instead of setting errno, hence strerror(rc).
    if (rc != 0) {
        close(out[0]);
        pid_ = -1;
        error = "cannot start " + program + ": " + std::strerror(rc) +
                " (build it, or set QUILLON_SIM to its path)";
        return false;
    }

    // The first line is the device path.
    std::string line;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartTimeoutMs);
    while (line.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{out[0], POLLIN, 0};
        // A timeout or a poll error ends the wait with whatever bytes have already arrived.
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buffer[256];
        const ssize_t n = read(out[0], buffer, sizeof buffer);
        if (n <= 0) break;
        line.append(buffer, static_cast<size_t>(n));
    }
    // The pipe is stored before the check so that Stop closes it on failure too.
    outFd_ = out[0];
    const size_t end = line.find('\n');
    // An empty first line fails like a missing newline, and any bytes after the newline are
    // dropped.
    if (end == std::string::npos || end == 0) {
        Stop();
        error = "the simulated receiver did not start (see its messages above)";
        return false;
    }
    devicePath_ = line.substr(0, end);
    return true;
}

void SimProcess::Stop() {
    if (outFd_ >= 0) close(outFd_);
    outFd_ = -1;
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + kStopGrace;
    int status = 0;
    // Checks every 10 ms without blocking; a return other than 0, including -1 when there is no
    // such child, ends the loop.
    while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            break;
        }
        usleep(10000);
    }
    pid_ = -1;
}

}  // namespace quillon
