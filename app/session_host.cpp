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
        core_.Handle(m);
        // Whatever closed it (device gone, nothing sent, the user, a new connection): a
        // procedure under way cannot go on.
        if (m.id == WM_LDR_COMM_CLOSED || m.id == WM_LDR_USB_CLOSED) {
            const auto handlers = linkLost_;
            for (const auto& [owner, handler] : handlers) handler();
        }
        if (m.id == WM_LDR_COMM_OPENED || m.id == WM_LDR_USB_OPENED) {
            const auto handlers = linkOpened_;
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
    std::erase_if(linkOpened_, [owner](const auto& entry) { return entry.first == owner; });
}

void FrameHost::AddLinkOpened(const void* owner, std::function<void()> opened) {
    linkOpened_.emplace_back(owner, std::move(opened));
}

SessionHost::SessionHost(CQuillonApp& app, TimerService& timers, FrameHost& frame,
                         ProcedureView& view, bool tickFromFrame)
    : app_(app), frame_(frame), session_(app, timers, view, *this, viewTarget_) {
    viewTarget_.SetHandler([this](const Message& m) { session_.Handle(m); });
    if (tickFromFrame) frame_.AddViewTick(this, [this] { Tick(); });
    frame_.AddLinkLost(this, [this] { session_.Engine().OnLinkLost(); });
    frame_.AddLinkOpened(this, [this] { OnLinkOpened(); });
}

SessionHost::~SessionHost() {
    frame_.RemoveViewTick(this);
    frame_.RemoveLinkLost(this);
    SaveAnnouncedLoaderForm();
}

void SessionHost::SaveAnnouncedLoaderForm() {
    const CLoaderCommands& commands = session_.Commands();
    if (!port_.empty() && commands.LoaderFormAnnounced())
        SaveLoaderForm(app_.Store(), port_, commands.LoaderFormB());
}

void SessionHost::OnLinkOpened() {
    // Another port may hold another receiver: the form known so far is not its.
    const std::string port = app_.SelectedPortName();
    if (port == linkPort_) return;
    const bool first = linkPort_.empty();
    linkPort_ = port;
    if (first && (port_.empty() || port_ == port)) return;
    SaveAnnouncedLoaderForm();
    session_.Commands().ForgetLoaderForm();
    if (tracksPort_) {
        UseRememberedLoaderForm(port);
    } else {
        port_.clear();
    }
}

void SessionHost::UseRememberedLoaderForm(std::string port) {
    tracksPort_ = true;
    linkPort_ = port;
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
