#pragma once
// What the throughput benchmarks share: the transfer's sizes on the line, starting a program
// with its output in a file, CPU seconds, and the time of a status in quillon-cli's JSON lines.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstddef>
#include <string>
#include <vector>

extern char** environ;

namespace quillon::bench {

constexpr size_t kImageBytes = 1024 * 1024;
constexpr size_t kBlock = 256;
constexpr size_t kBlockPacket = kBlock + 25;
constexpr size_t kReply = 17;
constexpr size_t kHeader = 16;

// Starts `args` with standard output into `out` and standard error discarded; -1 on failure.
inline pid_t Spawn(std::vector<std::string> args, const std::string& out) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

inline double CpuSeconds(const rusage& u) {
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The "t" of the first status event whose text starts with `textPrefix`; -1 when none.
inline double StatusTime(const std::string& jsonLines, const std::string& textPrefix) {
    size_t pos = 0;
    while ((pos = jsonLines.find("\"event\":\"status\"", pos)) != std::string::npos) {
        const size_t lineStart =
            jsonLines.rfind('\n', pos) == std::string::npos ? 0 : jsonLines.rfind('\n', pos) + 1;
        const size_t lineEnd = jsonLines.find('\n', pos);
        const std::string line = jsonLines.substr(lineStart, lineEnd - lineStart);
        if (line.find("\"text\":\"" + textPrefix) != std::string::npos) {
            return std::stod(line.substr(line.find("\"t\":") + 4));
        }
        pos = lineEnd;
    }
    return -1;
}

}  // namespace quillon::bench
