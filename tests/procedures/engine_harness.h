#pragma once
// The whole host loop in one process: engine, command set, framer and dispatcher against the
// simulated receiver, all driven by one manual clock. No threads, no sleeps.

#include <algorithm>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "firmware/firmware_image.h"
#include "platform/testing/manual_clock.h"
#include "procedures/procedure_engine.h"
#include "protocol/loader_commands.h"
#include "protocol/loader_link.h"
#include "protocol/reply.h"
#include "sim/receiver_model.h"

namespace quillon::testing {

// The programming view as the engine sees it, recording everything.
class RecordingView final : public ProcedureView, public ProcedureRouting {
  public:
    void ShowMessage(std::string_view text, std::string_view, PromptIcon) override {
        boxes.emplace_back(text);
    }
    bool AskYesNo(std::string_view text, std::string_view, PromptIcon) override {
        questions.emplace_back(text);
        return text == prompt_text::kLoaderFormQuestion ? guessLoaderForm : answerYes;
    }
    void SetStatusText(std::string_view text) override { statuses.emplace_back(text); }
    void SetVersionLabel(std::string_view text) override { versionLabel = text; }
    void SetProgress(int percent) override { progress.push_back(percent); }
    YesNoCancel AskYesNoCancel(std::string_view text, std::string_view) override {
        questions.emplace_back(text);
        return yesNoCancel;
    }
    void UpdateControls() override { ++controlUpdates; }
    void ShowStatistics() override { ++statisticsShown; }
    void PostTimeout() override { ++timeoutPosts; }
    void SendBaudChangedToMainFrame(uint32_t rate) override { baudRequests.push_back(rate); }
    void ProcedureEnded(const ProcedureResult& result) override { results.push_back(result); }
    void ProgressChanged(const ProgressInfo& info) override { progressInfo.push_back(info); }

    std::string Status() const { return statuses.empty() ? std::string() : statuses.back(); }

    std::vector<std::string> boxes, questions, statuses;
    std::vector<int> progress;
    std::vector<uint32_t> baudRequests;
    int timeoutPosts = 0;  // not yet handed to the engine
    std::vector<ProcedureResult> results;
    std::vector<ProgressInfo> progressInfo;
    std::string versionLabel;
    bool answerYes = false;        // the mismatch question: No = go on
    bool guessLoaderForm = false;  // the loader-form question: Yes = go on
    YesNoCancel yesNoCancel = YesNoCancel::Yes;
    int controlUpdates = 0;
    int statisticsShown = 0;
};

class EngineHarness : public PortControl {
  public:
    explicit EngineHarness(sim::ReceiverConfig config = DefaultConfig(), bool usb = false)
        : clock_(1000),
          link_(stats_, clock_),
          commands_(link_),
          engine_(link_, commands_, *this, clock_, view_, view_, image_, match_),
          receiver_(clock_, clock_, config),
          usb_(usb),
          hostBaud_(config.initialBaud) {
        link_.SetLink(&transport_);
        link_.RegisterView(&viewTarget_);
        link_.SetProcedureIdleQuery([this] { return engine_.State() == ProcedureState::Idle; });
        configuredBaud = config.initialBaud;
        // A receiver that starts in its loader stands for one whose form the host remembers.
        if (config.start == sim::StartMode::Loader)
            commands_.SetLoaderForm(config.form == sim::LoaderForm::B);
        transport_.owner = this;
        mainFrame_.owner = this;
        link_.SetMainFrame(&mainFrame_);
        viewTarget_.owner = this;
        receiver_.output = [this](const uint8_t* bytes, size_t count) {
            FromReceiver(bytes, count);
        };
        receiver_.PowerOn();
        clock_.StartTimer(std::chrono::seconds(1), true, [this] { engine_.OnTick(); });
        // Let the receiver come up before the test acts.
        RunUntil([this] { return receiver_.Mode() != sim::ReceiverMode::Booting; },
                 std::chrono::seconds(1));
    }

    static sim::ReceiverConfig DefaultConfig() {
        sim::ReceiverConfig config;
        config.start = sim::StartMode::Application;
        config.appOutputPeriod = sim::Millis{0};
        return config;
    }

    // A receiver already in its loader. Form B: the form the host assumes until a loader
    // announces itself.
    static sim::ReceiverConfig LoaderConfig() {
        sim::ReceiverConfig config = DefaultConfig();
        config.start = sim::StartMode::Loader;
        config.form = sim::LoaderForm::B;
        return config;
    }

    // Loads an image as the view would after a file was chosen, and selects its type.
    void Load(ProgramType type, const std::vector<uint8_t>& fileBytes) {
        image_ = *FirmwareImage::FromFileBytes(type, fileBytes);
        match_.MatchQuestionPending = true;
        engine_.Settings().programType = type;
    }

    // Runs the loop until `done` holds or `limit` of simulated time has passed. True when done.
    template <typename Pred>
    bool RunUntil(Pred done, std::chrono::milliseconds limit = std::chrono::minutes(5)) {
        const uint64_t end = clock_.Now() + static_cast<uint64_t>(limit.count());
        for (;;) {
            Pump();
            if (done()) return true;
            if (clock_.Now() >= end) return false;
            uint64_t due = end;
            if (!clock_.NextDueTime(due) || due > end) due = end;
            clock_.Advance(std::chrono::milliseconds(due - clock_.Now()));
        }
    }
    bool RunUntilIdle(std::chrono::milliseconds limit = std::chrono::minutes(5)) {
        return RunUntil(
            [this] { return engine_.State() == ProcedureState::Idle && !engine_.Waiting(); },
            limit);
    }
    // Lets `span` of simulated time pass with the loop running.
    void RunFor(std::chrono::milliseconds span) {
        const uint64_t end = clock_.Now() + static_cast<uint64_t>(span.count());
        RunUntil([&] { return clock_.Now() >= end; }, span);
    }

    // Delivers what is waiting: received bytes to the dispatcher (and so the replies to the
    // engine), then a queued time-out.
    void Pump() {
        for (;;) {
            if (notifyPending_) {
                notifyPending_ = false;
                link_.DispatchReceived(static_cast<uint32_t>(rx_.size()));
                continue;
            }
            if (view_.timeoutPosts != 0) {
                --view_.timeoutPosts;
                engine_.HandleTimeout();
                continue;
            }
            return;
        }
    }

    // Bytes as if the receiver had sent them.
    void Inject(const std::vector<uint8_t>& bytes) { FromReceiver(bytes.data(), bytes.size()); }

    // PortControl.
    void FlushReceive() override {
        if (!usb_) rx_.clear();
    }
    bool TestBaudRate(uint32_t rate) override { return !usb_ && acceptedRates.count(rate) != 0; }
    bool UsbSelected() const override { return usb_; }
    uint32_t ConfiguredBaud() const override { return configuredBaud; }
    bool AutoBaudAllowed() const override { return autoBaud; }

    // What the host sent, one entry per send: "T<type>" for a packet (block packets add
    // "#<sequence>"), the text itself (line end stripped) for a text command.
    const std::vector<std::string>& Sent() const { return sent_; }
    const std::vector<std::vector<uint8_t>>& SentBytes() const { return sentBytes_; }
    std::vector<std::string> SentWithout(const std::string& prefix) const {
        std::vector<std::string> out;
        for (const auto& s : sent_)
            if (s.rfind(prefix, 0) != 0) out.push_back(s);
        return out;
    }

    ProcedureEngine& Engine() { return engine_; }
    LoaderCommands& Commands() { return commands_; }
    LoaderLink& Link() { return link_; }
    CommStats& Stats() { return stats_; }
    RecordingView& View() { return view_; }
    sim::ReceiverModel& Receiver() { return receiver_; }
    FirmwareImage& Image() { return image_; }
    MatchState& Match() { return match_; }
    ManualClock& Clock() { return clock_; }
    uint32_t HostBaud() const { return hostBaud_; }
    // Every reply handed to the engine, in order.
    const std::vector<Reply>& Replies() const { return replies_; }

    std::set<uint32_t> acceptedRates{230400, 115200};
    uint32_t configuredBaud = 19200;
    bool autoBaud = true;

  private:
    // The line to the simulated receiver, as a serial port or a USB receiver.
    struct Transport final : Link {
        EngineHarness* owner = nullptr;
        LinkKind Kind() const override { return owner->usb_ ? LinkKind::Usb : LinkKind::Serial; }
        std::string Device() const override { return "harness"; }
        size_t Read(uint8_t* buffer, size_t capacity) override {
            const size_t n = std::min(capacity, owner->rx_.size());
            std::copy_n(owner->rx_.begin(), n, buffer);
            owner->rx_.erase(owner->rx_.begin(), owner->rx_.begin() + static_cast<ptrdiff_t>(n));
            return n;
        }
        uint32_t ReceiveBudget(uint32_t notified) const override {
            return owner->usb_ ? notified : UINT32_MAX;
        }
        bool Write(const uint8_t* bytes, size_t count) override {
            owner->ToReceiver(bytes, count);
            return true;
        }
        void FlushReceive() override { owner->FlushReceive(); }
        bool DrainTransmit(std::chrono::milliseconds) override { return true; }
        bool TestRate(uint32_t rate) override { return owner->TestBaudRate(rate); }
        bool SetRate(uint32_t) override { return false; }
        void Close() override {}
    };
    struct MainFrame final : LinkListener {
        EngineHarness* owner = nullptr;
        void OnReply(const Reply& reply) override {
            if (reply.kind == ReplyKind::BaudChanged) owner->hostBaud_ = reply.rate;
        }
    };
    struct ViewTarget final : LinkListener {
        EngineHarness* owner = nullptr;
        void OnReply(const Reply& reply) override {
            owner->replies_.push_back(reply);
            owner->engine_.HandleReply(reply);
        }
    };

    // Bytes cross the line only when both ends run at the same rate; otherwise they arrive as
    // framing garbage.
    bool RatesMatch() const { return usb_ || hostBaud_ == receiver_.CurrentBaud(); }

    void ToReceiver(const uint8_t* bytes, size_t count) {
        sentBytes_.emplace_back(bytes, bytes + count);
        sent_.push_back(Describe(bytes, count));
        if (!RatesMatch()) {
            std::vector<uint8_t> garbage(count, 0x00);
            receiver_.Receive(garbage.data(), count);
            return;
        }
        receiver_.Receive(bytes, count);
    }
    void FromReceiver(const uint8_t* bytes, size_t count) {
        for (size_t i = 0; i < count; ++i) rx_.push_back(RatesMatch() ? bytes[i] : 0x00);
        notifyPending_ = true;
    }
    static std::string Describe(const uint8_t* bytes, size_t count) {
        if (count >= packet::kShortLength && bytes[0] == packet::kStartByte) {
            std::string d = "T" + std::to_string(bytes[packet::kType]);
            if (count > packet::kEraseLength)
                d += "#" + std::to_string(ReadLe16(bytes + packet::kSequence));
            return d;
        }
        std::string text(reinterpret_cast<const char*>(bytes), count);
        while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
        return text;
    }

    ManualClock clock_;
    CommStats stats_;
    MainFrame mainFrame_;
    ViewTarget viewTarget_;
    Transport transport_;
    LoaderLink link_;
    LoaderCommands commands_;
    RecordingView view_;
    FirmwareImage image_;
    MatchState match_;
    ProcedureEngine engine_;
    sim::ReceiverModel receiver_;
    bool usb_;
    uint32_t hostBaud_;
    std::deque<uint8_t> rx_;
    bool notifyPending_ = false;
    std::vector<Reply> replies_;
    std::vector<std::string> sent_;
    std::vector<std::vector<uint8_t>> sentBytes_;
};

}  // namespace quillon::testing
