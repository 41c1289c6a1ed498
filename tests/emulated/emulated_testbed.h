#pragma once
// Devices without the hardware: a umockdev testbed (an emulated sysfs tree, device nodes,
// uevents and ioctl handlers of our own) that the test process and every program it starts see
// in place of the machine's own. The test binary runs with umockdev's preload library
// (emulated_main.cpp), and its children inherit it, so they are the unmodified programs.

#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <umockdev.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace quillon::testing {

class Testbed {
  public:
    // Every machine has the tty class (its virtual consoles at least); without it a serial
    // port scan would say it cannot list the ports.
    Testbed() : bed_(umockdev_testbed_new()) {
        std::error_code ec;
        std::filesystem::create_directories(Root() / "sys/class/tty", ec);
    }
    ~Testbed() { g_object_unref(bed_); }
    Testbed(const Testbed&) = delete;
    Testbed& operator=(const Testbed&) = delete;

    UMockdevTestbed* Get() const { return bed_; }
    // Where the emulated /sys and /dev live; "/sys/x" is Root() / "sys/x".
    std::filesystem::path Root() const {
        gchar* root = umockdev_testbed_get_root_dir(bed_);
        std::filesystem::path path(root);
        g_free(root);
        return path;
    }

    // Adds the devices of a text in umockdev-record's form ("P:" path, "N:" node, "E:"
    // properties, "A:" attributes, "H:" binary attributes in hex, "L:" links). "" or the error.
    std::string Add(const std::string& record) {
        GError* error = nullptr;
        if (umockdev_testbed_add_from_string(bed_, record.c_str(), &error)) return {};
        return TakeError(error);
    }
    // A uevent as the kernel sends it ("add", "remove", "change").
    void Uevent(const std::string& syspath, const char* action) {
        umockdev_testbed_uevent(bed_, syspath.c_str(), action);
    }
    // Unplugs a device as the kernel does: the "remove" uevent, then its sysfs folder and device
    // node are gone.
    void Remove(const std::string& syspath) {
        Uevent(syspath, "remove");
        umockdev_testbed_remove_device(bed_, syspath.c_str());
    }
    // Answers the ioctls on `devnode` ("/dev/bus/usb/001/002") with `handler`. "" or the error.
    std::string AttachIoctl(const std::string& devnode, UMockdevIoctlBase* handler) {
        GError* error = nullptr;
        if (umockdev_testbed_attach_ioctl(bed_, devnode.c_str(), handler, &error)) return {};
        return TakeError(error);
    }
    void DetachIoctl(const std::string& devnode) {
        GError* error = nullptr;
        if (!umockdev_testbed_detach_ioctl(bed_, devnode.c_str(), &error)) TakeError(error);
    }

  private:
    static std::string TakeError(GError* error) {
        std::string text = error != nullptr ? error->message : "failed";
        if (error != nullptr) g_error_free(error);
        return text;
    }

    UMockdevTestbed* bed_;
};

struct ProgramResult {
    int exitCode = -1;  // -1: killed by a signal, or not started
    std::string out;
    std::string err;
    std::chrono::steady_clock::duration took{};
    bool Has(const std::string& text) const {
        return out.find(text) != std::string::npos || err.find(text) != std::string::npos;
    }
};

struct ProgramOptions {
    std::vector<std::string> env;  // "NAME=value", added to (or replacing in) the test's own
    std::chrono::seconds limit{60};
    // Started without the power to ignore file permissions, as a user who is not root is:
    // a permission bit that refuses then refuses root too. A root without the power to give
    // it up (no CAP_SETPCAP) gets exit code kCannotDropOverride.
    bool withoutFileAccessOverride = false;
    static constexpr int kCannotDropOverride = 126;
};

inline std::string ReadWholeFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A program started with the test's environment, its output in files of `folder`.
class Program {
  public:
    Program(const std::vector<std::string>& args, const std::filesystem::path& folder,
            const ProgramOptions& options = {})
        : out_(folder / "program-out.txt"), err_(folder / "program-err.txt"), options_(options) {
        std::vector<std::string> environment;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry(*e);
            bool replaced = false;
            for (const std::string& extra : options.env)
                replaced = replaced || entry.substr(0, entry.find('=') + 1) ==
                                           extra.substr(0, extra.find('=') + 1);
            if (!replaced) environment.push_back(entry);
        }
        environment.insert(environment.end(), options.env.begin(), options.env.end());
        std::vector<char*> argv, envp;
        std::vector<std::string> argsCopy = args;
        for (auto& a : argsCopy) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : environment) envp.push_back(e.data());
        envp.push_back(nullptr);

        started_ = std::chrono::steady_clock::now();
        // Only async-signal-safe calls between fork and exec: the test has threads.
        pid_ = ::fork();
        if (pid_ == 0) {
            const int in = ::open("/dev/null", O_RDONLY);
            const int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int err = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (in < 0 || out < 0 || err < 0) ::_exit(127);
            ::dup2(in, STDIN_FILENO);
            ::dup2(out, STDOUT_FILENO);
            ::dup2(err, STDERR_FILENO);
            if (options.withoutFileAccessOverride && ::geteuid() == 0 &&
                (::prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0) != 0 ||
                 ::prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0) != 0)) {
                ::_exit(ProgramOptions::kCannotDropOverride);
            }
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
    }
    ~Program() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    pid_t Pid() const { return pid_; }
    std::string Out() const { return ReadWholeFile(out_); }

    // Waits for the end (killing it past the limit: exit code -1) and collects what it wrote.
    ProgramResult Wait() {
        ProgramResult result;
        if (pid_ <= 0) return result;
        const auto deadline = started_ + options_.limit;
        int status = 0;
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        pid_ = -1;
        result.took = std::chrono::steady_clock::now() - started_;
        result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        result.out = ReadWholeFile(out_);
        result.err = ReadWholeFile(err_);
        return result;
    }

  private:
    std::filesystem::path out_;
    std::filesystem::path err_;
    ProgramOptions options_;
    std::chrono::steady_clock::time_point started_;
    pid_t pid_ = -1;
};

inline ProgramResult RunProgram(const std::vector<std::string>& args,
                                const std::filesystem::path& folder,
                                const ProgramOptions& options = {}) {
    return Program(args, folder, options).Wait();
}

}  // namespace quillon::testing
