#pragma once
// The application object: the settings, the command line, and the one link to the receiver
// (serial or USB) with its receive dispatcher and send path. Window-free: the desktop program
// and the command-line programmer both drive it. UI thread only.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/command_line.h"
#include "app/paced_transmission.h"
#include "app/port_listing.h"
#include "app/port_selection.h"
#include "platform/call_queue.h"
#include "platform/clock.h"
#include "platform/fd_watcher.h"
#include "platform/link.h"
#include "platform/settings_store.h"
#include "platform/user_prompt.h"
#include "ports/port_list.h"
#include "ports/serial_link.h"
#include "ports/serial_port.h"
#include "ports/usb_link.h"
#include "procedures/procedure_engine.h"
#include "protocol/comm_stats.h"
#include "protocol/loader_link.h"

namespace quillon {

namespace app_text {
inline constexpr std::string_view kSerialOpenFailed =
    "Couldn't Open Selected COM Port\nPlease Try Again";
inline constexpr std::string_view kUsbOpenFailed =
    "Couldn't Open Selected USB Port\nPlease Try Again";
inline constexpr std::string_view kFailureCaption = "Failure";
}  // namespace app_text

// Why the open link ended without being asked to.
enum class LinkLoss {
    UsbUnplugged,  // the USB receiver went away
    SerialGone,    // the serial device went away
    SendFailed,    // the port took no more bytes
};

// What the application object tells the main frame, on the UI thread: every reply and the
// connection's changes. `port` is the port as titles show it ("COM 3", "USB", a path). The link
// is already closed when LinkLost is called.
class FrameEvents {
  public:
    virtual ~FrameEvents() = default;
    virtual void OnReply(const Reply& reply) = 0;
    virtual void LinkOpened(LinkKind kind, const std::string& port, uint32_t baud) = 0;
    virtual void LinkClosed(LinkKind kind) = 0;
    virtual void LinkLost(LinkLoss loss) = 0;
};

class QuillonApp final : public PortControl {
  public:
    static constexpr std::chrono::milliseconds kAfterOffWait{100};

    // The fixed pauses (after "$JOFF\r", inside the flash-repair script) run on `timers`: the
    // UI thread never sleeps. Transport threads hand over through `calls` (null: the Qt event
    // loop's); the serial port is read on the UI thread through `serialWatcher`, which must
    // outlive the application object (null: one on the Qt event loop, made on the first serial
    // open). The thread that makes the application object is its UI thread.
    QuillonApp(SettingsStore& store, const TickSource& ticks, TimerService& timers,
               UserPrompt& prompt, PortEnumerationConfig ports = {}, CallQueue* calls = nullptr,
               FdWatcher* serialWatcher = nullptr);
    ~QuillonApp() override;
    QuillonApp(const QuillonApp&) = delete;
    QuillonApp& operator=(const QuillonApp&) = delete;

    // Start-up and shut-down.
    void LoadSettings();
    void SaveSettings();
    // Every argument in order (program name excluded).
    void ParseCommandLine(const std::vector<std::string>& arguments);

    // The main frame: hears every reply and the connection's changes; nullptr: none.
    void SetMainFrame(FrameEvents* frame) { frame_ = frame; }

    // The link.
    bool OpenSelectedPort();
    // What every connect does: OpenSelectedPort, then "$JOFF\r", the pause and a flush. False
    // when the port did not open. `ready` runs after the flush; until then LinkBusy() holds
    // and nothing else should be sent.
    bool Connect(std::function<void()> ready = {});
    // Closes the link; a pause or script under way is abandoned.
    void Disconnect();
    // While a connect's pause or the flash-repair script runs, the link is not free.
    bool LinkBusy() const { return offPause_ != kNoTimer || repair_.Running(); }
    bool IsUsbSelected() const { return selected_.IsUsb(); }
    bool IsConnected() const { return open_ != nullptr; }
    void FlushReceive() override;
    bool TestBaudRate(uint32_t rate) override;
    bool UsbSelected() const override { return IsUsbSelected(); }
    bool ChangeBaudRate(uint32_t rate);
    bool SendToReceiver(const uint8_t* bytes, size_t count) {
        return link_.SendToReceiver(bytes, count);
    }
    void DispatchReceived(uint32_t count) { link_.DispatchReceived(count); }
    void ResetFramer(bool onlyWhenIdle) { link_.ResetFramer(onlyWhenIdle); }
    // Why the last OpenSelectedPort failed: its cause and errno, and the text for a person
    // (names the device and the way out).
    const LinkError& LastOpenFailure() const { return lastOpenFailure_; }
    const std::string& LastOpenError() const { return lastOpenFailure_.text; }
    // Why the send that ended the last link failed, as the link told it (the device, the cause
    // and the way out); none when it could not say, or no send failed since the last open.
    const LinkError& LastSendFailure() const { return lastSendFailure_; }
    // While a serial port is open: empty, or a hint for a person that the adapter's receive
    // latency stays high and how to lower it (the port works all the same).
    const std::string& LatencyHint() const { return serial_.LatencyHint(); }
    // The device the serial link runs on; empty when closed.
    std::string OpenDevicePath() const;
    // The open link's device, or the one that was open last.
    std::string LastDevicePath() const;
    // The selected port's own name, as settings keep things per port: "COMn", the device path,
    // or "usb:" and the receiver's list name (of the one opened when none was named).
    std::string SelectedPortName() const;
    // The selected port as titles show it: "COM 3", "USB", or a device's path when it had no COM
    // number when it was selected.
    const std::string& PortLabel() const { return portLabel_; }

    // Sends the flash-repair script with its pauses, from timers. `done` runs once: with true
    // after its last byte went to the link, with false when it was abandoned (a byte the link
    // did not take, a disconnect). Bytes received meanwhile are discarded (the receiver echoes).
    // `progress` hears the characters sent so far and the script's length after each piece.
    void TransmitRepairScript(std::function<void(bool sent)> done = {},
                              std::function<void(size_t sent, size_t total)> progress = {});
    // The characters of the script sent by the last (or running) transmission.
    size_t RepairCharactersSent() const { return repairSent_; }
    // Stops the flash-repair script where it is (its caller hears false); the link stays open.
    void StopRepairScript() { AbandonRepair(); }
    // Waits until what was sent has left the PC (serial: the driver's queue), at most `limit`.
    bool DrainTransmit(std::chrono::milliseconds limit);

    LoaderLink& Link() { return link_; }
    SettingsStore& Store() { return store_; }
    CommStats& Stats() { return stats_; }
    PortEnumerator& Ports() { return ports_; }
    SerialPort& Serial() { return serial_; }

    // The port the next OpenSelectedPort opens. A simulator is started by whoever selects it;
    // selecting Simulator itself opens nothing.
    const PortSelection& Selected() const { return selected_; }
    void Select(PortSelection port);
    // Lists the ports again, marking the selected one: a COM number's entry, a device's entry,
    // the named USB receiver or, when none was named, the last one listed; failing those, the
    // first entry.
    const PortListing& RefreshPortList();
    // The list of the last RefreshPortList.
    const PortListing& CurrentPortList() const { return listing_; }

    // For the Open Receiver dialog: reaches the prompt that tells the person what to correct.
    UserPrompt& Prompt() { return prompt_; }

    // The configured rate and whether the loader's rate may be raised.
    int SelectedBaud() const { return selectedBaud_; }
    void SetSelectedBaud(int rate) { selectedBaud_ = rate; }
    void SetAllowAutoBaud(bool allow) { allowAutoBaud_ = allow; }
    // PortControl: the engine reads these when it needs them, so no copy goes stale.
    uint32_t ConfiguredBaud() const override { return static_cast<uint32_t>(selectedBaud_); }
    bool AutoBaudAllowed() const override { return allowAutoBaud_; }

    // The program type a programming view showed last (None at start): one value for the run,
    // so that the next view starts with it.
    ProgramType CurrentProgramType() const { return programType_; }
    void SetCurrentProgramType(ProgramType type) { programType_ = type; }

    const CommandLineInfo& CommandLine() const { return commandLine_; }

    // The queue into the UI thread that the application object and its sessions use: the one
    // given, else the Qt event loop's (settled on first use, which must be on the UI thread).
    CallQueue& Calls();

  private:
    // A transport's events for one connection: a notice from an earlier connection is dropped.
    // The generation is set on the UI thread while no transport thread runs.
    struct TransportEvents final : LinkEvents {
        explicit TransportEvents(QuillonApp& owner) : app(owner) {}
        [[gnu::hot]] void BytesArrived(uint32_t count) override {
            app.OnBytesArrived(generation, count);
        }
        void DeviceLost() override { app.OnDeviceLost(generation); }
        QuillonApp& app;
        uint64_t generation = 0;
    };
    // The link's side: replies go straight to the main frame; a failed send ends the link after
    // the send returns.
    struct LinkSide final : LinkListener {
        explicit LinkSide(QuillonApp& owner) : app(owner) {}
        [[gnu::hot]] void OnReply(const Reply& reply) override {
            if (app.frame_ != nullptr) app.frame_->OnReply(reply);
        }
        void OnSendFailed() override;
        QuillonApp& app;
    };
    // From any thread; runs on the UI thread (directly when called there).
    void OnBytesArrived(uint64_t generation, uint32_t count);
    void OnDeviceLost(uint64_t generation);
    // Closes the link of `generation` (if it is still the open one) and tells the main frame.
    void LoseLink(uint64_t generation, LinkLoss loss);
    bool OnUiThread() const { return std::this_thread::get_id() == uiThread_; }
    // The serial port's watcher; the Qt one is made on first use here, on the UI thread.
    FdWatcher& SerialWatcher();
    bool OpenSerial();
    bool OpenUsb();
    std::string MakePortLabel() const;
    // A failure box's text followed by the cause of the last failed open.
    std::string WithCause(std::string_view text) const;
    // Makes `link` the open one.
    void Attach(quillon::Link* link);
    // Closes the open link; with `notify`, the main frame hears which kind closed.
    void CloseLink(bool notify);
    // A new connection's events: notices of the ones before are dropped from now on.
    void NextGeneration();
    void CancelPacedWork();
    // Stops the script where it is and tells its caller.
    void AbandonRepair();

    SettingsStore& store_;
    TimerService& timers_;
    UserPrompt& prompt_;
    PortEnumerator ports_;
    CallQueue* calls_;          // null until Calls() is first used
    FdWatcher* serialWatcher_;  // null until SerialWatcher() is first used
    // The Qt watcher when none was given; outlives serial_, which stops watching as it closes.
    std::unique_ptr<FdWatcher> ownSerialWatcher_;
    std::thread::id uiThread_ = std::this_thread::get_id();
    FrameEvents* frame_ = nullptr;
    uint64_t generation_ = 0;  // of the open link (or the last one)
    TransportEvents serialEvents_{*this};
    TransportEvents usbEvents_{*this};
    LinkSide linkSide_{*this};
    CommStats stats_;
    LoaderLink link_;
    SerialPort serial_;
    SerialLink serialLink_{serial_};
    std::unique_ptr<UsbLink> usbLink_;
    quillon::Link* open_ = nullptr;  // serialLink_, usbLink_ or nothing
    std::string lastDevice_;         // of the link closed last
    LinkError lastOpenFailure_;
    LinkError lastSendFailure_;
    PortSelection selected_;
    std::string portLabel_ = "COM 1";
    std::string openedUsbName_;  // the list name of the USB receiver opened last
    int selectedBaud_ = 19200;
    ProgramType programType_ = ProgramType::None;
    bool allowAutoBaud_ = true;
    PortListing listing_;
    CommandLineInfo commandLine_;
    TimerId offPause_ = kNoTimer;
    // One byte per send, as the script has always been counted and paced; the first byte the
    // link does not take ends it (the rest would only wait on a dead port).
    PacedTransmission repair_{timers_, [this](const uint8_t* bytes, size_t count) {
                                  for (size_t i = 0; i < count; ++i) {
                                      if (!SendToReceiver(bytes + i, 1)) {
                                          AbandonRepair();
                                          return;
                                      }
                                      ++repairSent_;
                                  }
                                  if (repairProgress_) repairProgress_(repairSent_, repairTotal_);
                              }};
    std::function<void(bool)> repairDone_;
    std::function<void(size_t, size_t)> repairProgress_;
    size_t repairSent_ = 0;
    size_t repairTotal_ = 0;
};

}  // namespace quillon
