#pragma once
// What the throughput benchmarks share: the transfer's sizes on the line, starting a program
// with its output in a file, CPU seconds, and the time of a status in quillon-cli's JSON lines.
// The soak uses them too, with a program's error output and environment set, an event's line and
// a field's value.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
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

// Starts `args` with standard input from /dev/null, standard output into `out`, standard error
// into `err` and `env` ("NAME=value") added to the environment; -1 on failure.
inline pid_t SpawnLogged(std::vector<std::string> args, const std::string& out,
                         const std::string& err, const std::vector<std::string>& env) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> names;
    for (const std::string& e : env) names.push_back(e.substr(0, e.find('=') + 1));
    std::vector<char*> envp;
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry(*e);
        bool replaced = false;
        for (const std::string& n : names) replaced = replaced || entry.starts_with(n);
        if (!replaced) envp.push_back(*e);
    }
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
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

// The last line of `jsonLines` whose event is `event` ("result", "end"...); empty when none.
inline std::string EventLine(const std::string& jsonLines, const std::string& event) {
    const size_t pos = jsonLines.rfind("\"event\":\"" + event + "\"");
    if (pos == std::string::npos) return {};
    const size_t lineStart =
        jsonLines.rfind('\n', pos) == std::string::npos ? 0 : jsonLines.rfind('\n', pos) + 1;
    const size_t lineEnd = jsonLines.find('\n', pos);
    return jsonLines.substr(lineStart,
                            lineEnd == std::string::npos ? std::string::npos : lineEnd - lineStart);
}

// The value of `key` in one JSON line: a string's text (escapes left as they are) or a number's
// or literal's characters; empty when the key is missing.
inline std::string JsonValue(const std::string& line, const std::string& key) {
    const std::string tag = "\"" + key + "\":";
    size_t pos = line.find(tag);
    if (pos == std::string::npos) return {};
    pos += tag.size();
    if (pos < line.size() && line[pos] == '"') {
        size_t end = pos + 1;
        while (end < line.size() && line[end] != '"') end += line[end] == '\\' ? 2 : 1;
        return line.substr(pos + 1, std::min(end, line.size()) - pos - 1);
    }
    const size_t end = line.find_first_of(",}", pos);
    return line.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
}

}  // namespace quillon::bench
