/*
 * FrameHost passes each connection event first to the core, then to listener lists keyed by owner,
 * then to the hook. It also runs the core's timer every second. SessionHost registers one session
 * with a FrameHost under its own address, so removals by that address clear all of its entries. It
 * tracks the port each link opens on and keeps the loader form per port in the settings store.
 */
#include "app/session_host.h"

#include <algorithm>
#include <chrono>

#include "app/comm_settings.h"

namespace quillon {

FrameHost::FrameHost(QuillonApp& app, TimerService& timers, const TickSource& ticks,
                     EventLogSink& log, UserPrompt& prompt)
    : app_(app), timers_(timers), core_(app, log, prompt, ticks) {
    core_.SetViewTick([this] {
        // A tick may end a session and so remove itself: walk a copy.
        const auto ticks = ticks_;
        for (const auto& [owner, tick] : ticks) tick();
    });
    // The destructor clears this again, so the app never calls a destroyed host.
    app_.SetMainFrame(this);
    timer_ = timers_.StartTimer(std::chrono::seconds(1), true, [this] { core_.OnTimer(); });
}

FrameHost::~FrameHost() {
    timers_.StopTimer(timer_);
    app_.SetMainFrame(nullptr);
}

void FrameHost::SwitchRate(uint32_t rate) {
    core_.SwitchRate(rate);
    if (hook_) hook_({ConnectionChange::What::RateSwitched, LinkKind::Serial, {}, rate});
}

[[gnu::hot]] void FrameHost::OnReply(const Reply& reply) {
    core_.OnReply(reply);
    // A confirmed baud change from the receiver reaches the hook with the reply's rate.
    if (reply.kind == ReplyKind::BaudChanged && hook_)
        hook_({ConnectionChange::What::RateSwitched, LinkKind::Serial, {}, reply.rate});
}

void FrameHost::LinkOpened(LinkKind kind, const std::string& port, uint32_t baud) {
    core_.LinkOpened(kind, port, baud);
    // A handler may remove listeners, so a copy is walked.
    const auto handlers = linkOpened_;
    for (const auto& [owner, handler] : handlers) handler();
    if (hook_) hook_({ConnectionChange::What::Opened, kind});
}

void FrameHost::LinkClosed(LinkKind kind) {
    core_.LinkClosed(kind);
    // Whatever closed it (device gone, nothing sent, the user, a new connection): a procedure
    // under way cannot go on.
    const auto handlers = linkLost_;
    for (const auto& [owner, handler] : handlers) handler();
    if (hook_) hook_({ConnectionChange::What::Closed, kind});
}

void FrameHost::LinkLost(LinkLoss loss) {
    core_.LinkLost(loss);
    if (hook_) hook_({ConnectionChange::What::Lost, LinkKind::Serial, loss});
}

void FrameHost::AddViewTick(const void* owner, std::function<void()> tick) {
    ticks_.emplace_back(owner, std::move(tick));
}

void FrameHost::RemoveViewTick(const void* owner) {
    // Every entry of the owner goes, including ones added twice.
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

SessionHost::SessionHost(QuillonApp& app, TimerService& timers, FrameHost& frame,
                         ProcedureView& view, bool tickFromFrame)
    : app_(app), frame_(frame), calls_(&app.Calls()), session_(app, timers, view, *this) {
    // Each registration uses `this`, so the destructor's removals by `this` reach all of them.
    if (tickFromFrame) frame_.AddViewTick(this, [this] { Tick(); });
    frame_.AddLinkLost(this, [this] { session_.Engine().OnLinkLost(); });
    frame_.AddLinkOpened(this, [this] { OnLinkOpened(); });
}

SessionHost::~SessionHost() {
    // Timeouts posted but not yet run are dropped, so none reaches the destroyed session.
    calls_->Forget(this);
    frame_.RemoveViewTick(this);
    frame_.RemoveLinkLost(this);
    SaveAnnouncedLoaderForm();
}

void SessionHost::SaveAnnouncedLoaderForm() {
    const LoaderCommands& commands = session_.Commands();
    // The form is stored only when a port is tracked and the loader announced its form.
    if (!port_.empty() && commands.LoaderFormAnnounced())
        SaveLoaderForm(app_.Store(), port_, commands.LoaderFormB());
}

void SessionHost::OnLinkOpened() {
    // Another port may hold another receiver: the form known so far is not its.
    const std::string port = app_.SelectedPortName();
    if (port == linkPort_) return;
    const bool first = linkPort_.empty();
    linkPort_ = port;
    // On the first open, the form is kept when no port was remembered or when it was this one. If
    // "COM3" was remembered, a later open on "COM5" saves COM3's form, forgets it and loads COM5's
    // form.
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
    // A first open on this same port then returns early and keeps the loaded form.
    linkPort_ = port;
    port_ = std::move(port);
    if (const auto formB = LoadLoaderFormB(app_.Store(), port_))
        session_.Commands().SetLoaderForm(*formB);
}

void SessionHost::PostTimeout() {
    // Posted under `this`, so the destructor's Forget drops it.
    calls_->Post(this, [this] { session_.Engine().HandleTimeout(); });
}

void SessionHost::SendBaudChangedToMainFrame(uint32_t rate) {
    // Going through FrameHost lets the hook hear the rate asked for.
    frame_.SwitchRate(rate);
}

}  // namespace quillon
