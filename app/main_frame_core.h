#pragma once
// What the main window does, without the window: it writes the event log and the title for every
// reply and connection change, switches the port on a baud confirmation, tells the person when
// the link was lost, and runs the once-a-second watchdog and view tick. The desktop frame and
// quillon-cli wrap it. UI thread only.

#include <functional>
#include <string>
#include <string_view>

#include "app/quillon_app.h"
#include "platform/user_prompt.h"

namespace quillon {

// Where the event log and the title go.
class EventLogSink {
  public:
    virtual ~EventLogSink() = default;
    // Pane 0: the latest event; pane 1: the latest error report.
    virtual void SetEventText(int pane, std::string_view text) = 0;
    virtual void SetTitle(std::string_view title) = 0;
    virtual std::string Title() const = 0;
};

namespace frame_text {
inline constexpr std::string_view kApplicationName = "Quillon";
inline constexpr std::string_view kNoMessages = "No Messages Received";
inline constexpr std::string_view kUsbDisconnected = "USB Disconnected From PC";
inline constexpr std::string_view kUsbDisconnectCaption = "USB Disconnect";
inline constexpr std::string_view kSerialDisconnectCaption = "Serial Port Disconnected";
inline constexpr std::string_view kSendFailedCaption = "Send Failed";
}  // namespace frame_text

class MainFrameCore final : public FrameEvents {
  public:
    static constexpr uint32_t kWatchdogSilenceMs = 2000;

    MainFrameCore(QuillonApp& app, EventLogSink& log, UserPrompt& prompt, const TickSource& ticks);

    // FrameEvents.
    void OnReply(const Reply& reply) override;
    void LinkOpened(LinkKind kind, const std::string& port, uint32_t baud) override;
    void LinkClosed(LinkKind kind) override;
    void LinkLost(LinkLoss loss) override;
    // Switches the open port to `rate` and logs it (a confirmed rate, or the configured one back).
    void SwitchRate(uint32_t rate);
    // Once a second.
    void OnTimer();
    // Called from OnTimer for the programming view's per-second logic.
    void SetViewTick(std::function<void()> tick) { viewTick_ = std::move(tick); }

    uint32_t ErrorReports() const { return errorReports_; }
    // Empties the error report pane: a procedure starts, and the last run's report is not its.
    void ClearErrorReport() { log_.SetEventText(1, {}); }

  private:
    QuillonApp& app_;
    EventLogSink& log_;
    UserPrompt& prompt_;
    const TickSource& ticks_;
    std::function<void()> viewTick_;
    uint32_t errorReports_ = 0;
};

}  // namespace quillon
