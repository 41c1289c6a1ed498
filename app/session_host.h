#pragma once
// The wiring that every front-end needs around a programming session, so that a front-end only
// presents: FrameHost is the main frame without a window of its own (the core, the connection's
// listeners, the one-second timer); SessionHost is one programming session (the image, the
// command set and the engine, registered with the link for the replies, and the routing of the
// engine's time-out and baud change). UI thread only.

#include <functional>
#include <utility>
#include <vector>

#include "app/main_frame_core.h"
#include "app/program_session.h"
#include "app/qt_platform.h"
#include "app/quillon_app.h"

namespace quillon {

// A change of the connection, for a front-end's hook.
struct ConnectionChange {
    enum class What { Opened, Closed, Lost, RateSwitched };
    What what = What::Closed;
    LinkKind kind = LinkKind::Serial;
    LinkLoss loss = LinkLoss::SendFailed;  // Lost only
    uint32_t rate = 0;                     // RateSwitched only: the rate asked for
};

class FrameHost final : public FrameEvents {
  public:
    FrameHost(QuillonApp& app, TimerService& timers, const TickSource& ticks, EventLogSink& log,
              UserPrompt& prompt);
    ~FrameHost();
    FrameHost(const FrameHost&) = delete;
    FrameHost& operator=(const FrameHost&) = delete;

    MainFrameCore& Core() { return core_; }
    // Runs after the core has handled a change of the connection (a front-end ends on a lost
    // device).
    void SetConnectionHook(std::function<void(const ConnectionChange&)> hook) {
        hook_ = std::move(hook);
    }

    // Switches the open port to `rate` (a confirmed rate, or the configured one back).
    void SwitchRate(uint32_t rate);

    // FrameEvents: the core, then the listeners, then the hook.
    void OnReply(const Reply& reply) override;
    void LinkOpened(LinkKind kind, const std::string& port, uint32_t baud) override;
    void LinkClosed(LinkKind kind) override;
    void LinkLost(LinkLoss loss) override;
    // Sessions are ticked once a second, after the watchdog.
    void AddViewTick(const void* owner, std::function<void()> tick);
    void RemoveViewTick(const void* owner);
    // Told when the link has closed, whatever closed it.
    void AddLinkLost(const void* owner, std::function<void()> lost);
    // Told when a link has opened. RemoveLinkLost removes both kinds.
    void AddLinkOpened(const void* owner, std::function<void()> opened);
    void RemoveLinkLost(const void* owner);

  private:
    QuillonApp& app_;
    TimerService& timers_;
    MainFrameCore core_;
    std::function<void(const ConnectionChange&)> hook_;
    std::vector<std::pair<const void*, std::function<void()>>> ticks_;
    std::vector<std::pair<const void*, std::function<void()>>> linkLost_;
    std::vector<std::pair<const void*, std::function<void()>>> linkOpened_;
    TimerId timer_ = kNoTimer;
};

class SessionHost final : public ProcedureRouting {
  public:
    // With `tickFromFrame`, the frame's one-second timer ticks the engine; a front-end that
    // passes the tick on itself (a document to its first view) calls Tick() instead.
    SessionHost(QuillonApp& app, TimerService& timers, FrameHost& frame, ProcedureView& view,
                bool tickFromFrame = true);
    ~SessionHost() override;
    SessionHost(const SessionHost&) = delete;
    SessionHost& operator=(const SessionHost&) = delete;

    ProgramSession& Session() { return session_; }
    ProcedureEngine& Engine() { return session_.Engine(); }
    LoaderCommands& Commands() { return session_.Commands(); }
    void Tick() { session_.Engine().OnTick(); }

    // The loader form last announced on `port` (its name as SelectedPortName() gives it before
    // the port opens) is taken as known for this session; a loader that announces itself still
    // wins. The form such a loader announces is stored for that port at the session's end.
    void UseRememberedLoaderForm(std::string port);

    // ProcedureRouting.
    void PostTimeout() override;
    void SendBaudChangedToMainFrame(uint32_t rate) override;

  private:
    void SaveAnnouncedLoaderForm();
    // A link opened: when it is another port than before, the form known so far is not its.
    void OnLinkOpened();

    QuillonApp& app_;
    std::string port_;  // where the loader form is remembered; empty: nowhere
    bool tracksPort_ = false;
    std::string linkPort_;  // the port of the link the known form belongs to
    FrameHost& frame_;
    CallQueue* calls_;
    ProgramSession session_;
};

}  // namespace quillon
