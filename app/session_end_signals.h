#pragma once
// The signals that end a session without a person at the screen (SIGTERM from a service manager
// or shutdown, SIGHUP at logout, SIGINT from the terminal that started the program) turned into
// one call on the UI thread. The handler only writes the signal's number into a pipe; a socket
// notifier reads it in the event loop, so nothing but that write runs inside the handler.
// One instance at a time; UI thread only.

#include <QObject>
#include <functional>
#include <memory>
#include <string>

class QSocketNotifier;

namespace quillon {

class SessionEndSignals final : public QObject {
  public:
    // `ended` runs from the event loop once per signal that arrived. Check Active().
    explicit SessionEndSignals(std::function<void(int signal)> ended);
    // The handlers in place before are put back.
    ~SessionEndSignals() override;
    SessionEndSignals(const SessionEndSignals&) = delete;
    SessionEndSignals& operator=(const SessionEndSignals&) = delete;

    // False when the pipe could not be made or another instance is active.
    bool Active() const { return notifier_ != nullptr; }

    // "SIGTERM", "SIGHUP", "SIGINT"; "signal n" for others.
    static std::string Name(int signal);

  private:
    void Drain();

    std::function<void(int)> ended_;
    int readFd_ = -1;
    QSocketNotifier* notifier_ = nullptr;
};

}  // namespace quillon
