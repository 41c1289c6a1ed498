#include "app/session_host.h"

#include <algorithm>
#include <chrono>

#include "app/comm_settings.h"
#include "protocol/events.h"

namespace quillon {

FrameHost::FrameHost(CQuillonApp& app, TimerService& timers, const TickSource& ticks,
                     EventLogSink& log, UserPrompt& prompt)
    : app_(app), timers_(timers), core_(app, log, prompt, ticks) {
    target_.SetHandler([this](const Message& m) {
        const bool wasOpen = app_.IsConnected();
        core_.Handle(m);
        const bool lost =
            m.id == WM_USB_DISCONNECT || m.id == WM_COMM_DISCONNECT || m.id == WM_LDR_SEND_FAILED;
        if (lost && wasOpen && !app_.IsConnected()) {
            const auto handlers = linkLost_;
            for (const auto& [owner, handler] : handlers) handler();
        }
        if (hook_) hook_(m);
    });
    core_.SetViewTick([this] {
        // A tick may end a session and so remove itself: walk a copy.
        const auto ticks = ticks_;
        for (const auto& [owner, tick] : ticks) tick();
    });
    app_.SetMainFrame(&target_);
    timer_ = timers_.StartTimer(std::chrono::seconds(1), true, [this] { core_.OnTimer(); });
}

FrameHost::~FrameHost() {
    timers_.StopTimer(timer_);
    app_.SetMainFrame(nullptr);
}

void FrameHost::AddViewTick(const void* owner, std::function<void()> tick) {
    ticks_.emplace_back(owner, std::move(tick));
}

void FrameHost::RemoveViewTick(const void* owner) {
    std::erase_if(ticks_, [owner](const auto& entry) { return entry.first == owner; });
}

void FrameHost::AddLinkLost(const void* owner, std::function<void()> lost) {
    linkLost_.emplace_back(owner, std::move(lost));
}

void FrameHost::RemoveLinkLost(const void* owner) {
    std::erase_if(linkLost_, [owner](const auto& entry) { return entry.first == owner; });
}

SessionHost::SessionHost(CQuillonApp& app, TimerService& timers, FrameHost& frame,
                         ProcedureView& view, bool tickFromFrame)
    : app_(app), frame_(frame), session_(app, timers, view, *this, viewTarget_) {
    viewTarget_.SetHandler([this](const Message& m) { session_.Handle(m); });
    if (tickFromFrame) frame_.AddViewTick(this, [this] { Tick(); });
    frame_.AddLinkLost(this, [this] { session_.Engine().OnLinkLost(); });
}

SessionHost::~SessionHost() {
    frame_.RemoveViewTick(this);
    frame_.RemoveLinkLost(this);
    const CLoaderCommands& commands = session_.Commands();
    if (!port_.empty() && commands.LoaderFormAnnounced())
        SaveLoaderForm(app_.Store(), port_, commands.LoaderFormB());
}

void SessionHost::UseRememberedLoaderForm(std::string port) {
    port_ = std::move(port);
    if (const auto formB = LoadLoaderFormB(app_.Store(), port_))
        session_.Commands().SetLoaderForm(*formB);
}

void SessionHost::PostTimeout() {
    viewTarget_.Post({WM_LDR_TIMEOUT, 0, 0});
}

void SessionHost::SendBaudChangedToMainFrame(uint32_t rate) {
    frame_.Target().Send({WM_LDR_BAUD_CHANGED, rate, 0});
}

}  // namespace quillon
