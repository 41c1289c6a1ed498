/*
 * Turns SIGTERM, SIGHUP and SIGINT into callbacks on the event loop. A shared handler writes each
 * signal's number as one byte into a non-blocking pipe, and a socket notifier on the read end runs
 * Drain, which calls `ended` once per byte. The pipe's write end sits in a global so the handler
 * can reach it, which is why only one instance may be active. The destructor puts the saved
 * handlers back before it closes the write end.
 */
#include "app/session_end_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <cerrno>
#include <iterator>
#include <string>

namespace quillon {
namespace {

constexpr int kSignals[] = {SIGTERM, SIGHUP, SIGINT};
// The write end, for the handler; -1 while no instance is active.
volatile sig_atomic_t g_writeFd = -1;
// Indexed like kSignals: the constructor fills it and the destructor restores from it.
struct sigaction g_previous[std::size(kSignals)];

extern "C" void OnSessionEndSignal(int signal) {
    // The interrupted code must see its own errno, whatever write sets it to.
    const int saved = errno;
    const unsigned char number = static_cast<unsigned char>(signal);
    // A full pipe already holds a wake-up; nothing else is safe to do here.
    if (g_writeFd >= 0) (void)!write(g_writeFd, &number, 1);
    errno = saved;
}

}  // namespace

SessionEndSignals::SessionEndSignals(std::function<void(int signal)> ended)
    : ended_(std::move(ended)) {
    // Another instance owns the pipe, so this one stays inactive: notifier_ stays null.
    if (g_writeFd >= 0) return;
    int fds[2];
    // O_NONBLOCK keeps the handler's write from blocking and lets Drain's read return once the
    // pipe is empty.
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    readFd_ = fds[0];
    g_writeFd = fds[1];
    struct sigaction action {};
    action.sa_handler = OnSessionEndSignal;
    sigemptyset(&action.sa_mask);
    // Calls interrupted by these signals restart instead of failing with EINTR.
    action.sa_flags = SA_RESTART;
    for (size_t i = 0; i < std::size(kSignals); ++i)
        sigaction(kSignals[i], &action, &g_previous[i]);
    notifier_ = new QSocketNotifier(readFd_, QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this] { Drain(); });
}

SessionEndSignals::~SessionEndSignals() {
    // An inactive instance never installed handlers, and g_writeFd is not its own, so it closes
    // only its read end (-1 when pipe2 failed).
    if (notifier_ == nullptr) {
        if (readFd_ >= 0) close(readFd_);
        return;
    }
    for (size_t i = 0; i < std::size(kSignals); ++i)
        sigaction(kSignals[i], &g_previous[i], nullptr);
    const int writeFd = g_writeFd;
    // With the handlers already restored, clearing it lets a later instance start.
    g_writeFd = -1;
    close(writeFd);
    delete notifier_;
    close(readFd_);
}

void SessionEndSignals::Drain() {
    unsigned char numbers[16];
    for (;;) {
        const ssize_t n = read(readFd_, numbers, sizeof numbers);
        // An empty pipe (EAGAIN) or an error ends the drain.
        if (n <= 0) return;
        for (ssize_t i = 0; i < n; ++i)
            if (ended_) ended_(numbers[i]);
    }
}

std::string SessionEndSignals::Name(int signal) {
    switch (signal) {
        case SIGTERM:
            return "SIGTERM";
        case SIGHUP:
            return "SIGHUP";
        case SIGINT:
            return "SIGINT";
        default:
            break;
    }
    // For example, Name(10) gives "signal 10".
    return "signal " + std::to_string(signal);
}

}  // namespace quillon
