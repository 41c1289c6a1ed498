/*
 * Wires the real loader link, loader commands and procedure engine to a simulated receiver on a
 * manual clock, then judges one schedule. World answers the engine's prompts, routing and port
 * calls itself, from the schedule. Bytes the host writes pass through ToReceiver and reach the
 * receiver by timer after their line time. The receiver's output passes through FromReceiver,
 * where the schedule's reply faults and bursts act, and then through OntoLine, which queues it in
 * rx_ and flags it for Pump to dispatch to the link. Run arms timers for the engine tick, the
 * timed events and the action, then alternates Pump with the next timer until things go quiet or a
 * hard limit passes. Check then turns the recorded sends, ends and flags into the Verdict.
 */
#include "schedules/world.h"

#include <algorithm>
#include <deque>
#include <memory>

#include "firmware/firmware_image.h"
#include "firmware/sample_firmware.h"
#include "platform/format.h"
#include "platform/testing/manual_clock.h"
#include "procedures/procedure_engine.h"
#include "protocol/loader_commands.h"
#include "protocol/loader_link.h"
#include "protocol/loader_packet.h"
#include "sim/receiver_model.h"

namespace quillon::schedules {
namespace {

using Millis = std::chrono::milliseconds;
using sim::FlashArea;

// The host's configured rate, which is also the receiver's initial rate, so the line starts
// matched. hostBaud_ moves away from it only through a baud-change call or reply.
constexpr uint32_t kConfiguredBaud = 19200;
// Now() subtracts this, so schedule times count from 0 while the manual clock reads this much
// higher.
constexpr uint64_t kClockStart = 1000;
// A burst is handed over at the latest this long after its first packet.
constexpr uint64_t kBurstHoldMs = 200;
// After the last end, the world runs on this long to see what still goes out.
constexpr uint64_t kQuietAfterEndMs = 5000;

// Used only for log lines and violation text. Two type numbers share each announce name, and
// unknown types from 129 up show as "dsp".
std::string_view PacketName(uint8_t type) {
    switch (type) {
        case 7:
        case 8:
            return "announce-A";
        case 9:
        case 10:
            return "announce-B";
        case 21:
            return "erase";
        case 22:
            return "start";
        case 23:
            return "program";
        case 25:
            return "verify";
        case 27:
            return "boot-version";
        case 28:
            return "baud";
        default:
            return type >= 129 ? "dsp" : "other";
    }
}

// Implements the three interfaces the engine calls back through. Messages are logged, AskYesNo
// says yes only to the loader-form question, and AskYesNoCancel always says Yes.
class World final : public ProcedureView, public ProcedureRouting, public PortControl {
  public:
    World(const Schedule& s, bool keepLog)
        : s_(s),
          keepLog_(keepLog),
          clock_(static_cast<Tick>(kClockStart)),
          link_(stats_, clock_),
          commands_(link_),
          engine_(link_, commands_, *this, clock_, *this, *this, image_, match_),
          receiver_(clock_, clock_, ReceiverConfigFor(s)),
          hostBaud_(kConfiguredBaud) {
        // The back-pointers are set before the link is given the transport and listeners, because
        // their callbacks reach the world through them.
        transport_.world = this;
        mainFrame_.world = this;
        link_.SetMainFrame(&mainFrame_);
        viewTarget_.world = this;
        link_.SetLink(&transport_);
        link_.RegisterView(&viewTarget_);
        link_.SetProcedureIdleQuery([this] { return engine_.State() == ProcedureState::Idle; });
        // Both limits use the same constant that Bound builds its time allowance on.
        engine_.SetTimeLimits(kRunReplyLimitSeconds, kRunReplyLimitSeconds);
        // Only the receiver's own output comes in through here, marked as counting, so only it
        // advances the packet index that reply faults refer to.
        receiver_.output = [this](const uint8_t* bytes, size_t count) {
            FromReceiver(std::vector<uint8_t>(bytes, bytes + count), true);
        };
        // Flash changes are not followed as they happen; the flash is read directly at each end.
        receiver_.onFlashChanged = [] {};

        const ProgramType type = s.image == ImageKind::Application ? ProgramType::Application
                                                                   : ProgramType::Application2;
        // An image size of 0 is built as 1 byte.
        const size_t size = std::max<uint32_t>(s.imageBytes, 1);
        file_ = type == ProgramType::Application ? MakeSampleApplication(size, "0348", "KT2")
                                                 : MakeSampleApplication2(size, "0348", "KT2");
        image_ = *FirmwareImage::FromFileBytes(type, file_);
        match_.MatchQuestionPending = true;
        engine_.Settings().programType = type;
        engine_.Settings().activateLoader = s.activateLoader;
        // A receiver already in its loader stands for one whose form the host remembers.
        if (s.start == ReceiverStart::Loader) commands_.SetLoaderForm(s.formB);
        area_ = type == ProgramType::Application ? FlashArea::Application : FlashArea::Application2;
        // The receiver's effective layout, used by Check to bound the program blocks.
        layout_ = sim::EffectiveLayout(receiver_.Config());
    }

    Verdict Run() {
        // With a start of Off, the receiver stays dark until a timed PowerOn happens.
        if (s_.start != ReceiverStart::Off) receiver_.PowerOn();
        // The engine's tick repeats every simulated second for the whole run.
        clock_.StartTimer(std::chrono::seconds(1), true, [this] { engine_.OnTick(); });
        for (const TimedEvent& e : s_.timed) {
            // Timers are relative to the clock, which still reads kClockStart here, so
            // Millis(e.at) lands at schedule time e.at.
            clock_.StartTimer(Millis(e.at), false, [this, e] { Happen(e); });
        }
        clock_.StartTimer(Millis(s_.actionAt), false, [this] { StartAction(); });

        // Pump runs before each test, so all work due at the current moment is handled first. The
        // run ends when three conditions hold: every started procedure has ended, at least
        // kQuietAfterEndMs have passed since the last end, and no scheduled event is still to
        // come. It also ends once the hard limit is passed or no timer is left.
        for (;;) {
            Pump();
            const uint64_t now = Now();
            // Testing lastEndAt_ != 0 works because OnEnded stores at least 1.
            if (actionStarted_ && pendingEnds_ == 0 && lastEndAt_ != 0 &&
                now >= lastEndAt_ + kQuietAfterEndMs && now >= LastEventAt())
                break;
            if (now > HardLimit()) break;
            if (!clock_.RunNextTimer()) break;
        }
        // Check runs however the loop ended, so a run cut off at the hard limit is reported as a
        // procedure that never ended.
        Check();
        verdict_.simulatedMs = Now();
        return std::move(verdict_);
    }

    // ---- ProcedureView ----
    void ShowMessage(std::string_view text, std::string_view, PromptIcon) override {
        Log("box: " + std::string(text));
    }
    bool AskYesNo(std::string_view text, std::string_view, PromptIcon) override {
        // The loader-form guess: yes; a mismatch question: no (go on).
        return text == prompt_text::kLoaderFormQuestion;
    }
    void SetStatusText(std::string_view text) override {
        if (keepLog_) Log("status: " + std::string(text));
    }
    void SetVersionLabel(std::string_view) override {}
    void SetProgress(int) override {}
    YesNoCancel AskYesNoCancel(std::string_view, std::string_view) override {
        return YesNoCancel::Yes;
    }
    void UpdateControls() override {}
    void ShowStatistics() override {}
    void ProgressChanged(const ProgressInfo&) override {}
    void ProcedureEnded(const ProcedureResult& result) override { OnEnded(result); }

    // ---- ProcedureRouting ----
    void PostTimeout() override { ++timeoutsPending_; }
    // The host's current rate decides, in both directions, whether bytes arrive garbled.
    void SendBaudChangedToMainFrame(uint32_t rate) override { hostBaud_ = rate; }

    // ---- PortControl ----
    void FlushReceive() override {
        // On USB, queued bytes survive a flush.
        if (!s_.usb) rx_.clear();
    }
    bool TestBaudRate(uint32_t rate) override {
        // Only a serial line can test rates, and only these two pass.
        return !s_.usb && (rate == 230400 || rate == 115200);
    }
    bool UsbSelected() const override { return s_.usb; }
    uint32_t ConfiguredBaud() const override { return kConfiguredBaud; }
    bool AutoBaudAllowed() const override { return s_.autoBaud; }

  private:
    // The byte link the LoaderLink drives. Read drains up to `capacity` bytes from the front of
    // rx_. Writes go to ToReceiver, which refuses once the device is lost. SetRate always refuses;
    // the world follows the host's rate only through hostBaud_.
    struct Transport final : Link {
        World* world = nullptr;
        LinkKind Kind() const override { return world->s_.usb ? LinkKind::Usb : LinkKind::Serial; }
        std::string Device() const override { return "world"; }
        size_t Read(uint8_t* buffer, size_t capacity) override {
            const size_t n = std::min(capacity, world->rx_.size());
            std::copy_n(world->rx_.begin(), n, buffer);
            world->rx_.erase(world->rx_.begin(), world->rx_.begin() + static_cast<ptrdiff_t>(n));
            return n;
        }
        uint32_t ReceiveBudget(uint32_t notified) const override {
            // On USB, a read may take only the bytes notified so far; a serial line has no budget.
            return world->s_.usb ? notified : UINT32_MAX;
        }
        bool Write(const uint8_t* bytes, size_t count) override {
            return world->ToReceiver(bytes, count);
        }
        void FlushReceive() override { world->FlushReceive(); }
        bool DrainTransmit(std::chrono::milliseconds) override { return true; }
        bool TestRate(uint32_t rate) override { return world->TestBaudRate(rate); }
        bool SetRate(uint32_t) override { return false; }
        void Close() override {}
    };
    // Listener for replies meant for the application. A BaudChanged reply moves hostBaud_. A
    // failed send only sets a flag, so the loss is acted on in Pump, not inside the link's call.
    struct MainFrame final : LinkListener {
        World* world = nullptr;
        void OnReply(const Reply& reply) override {
            if (reply.kind == ReplyKind::BaudChanged) world->hostBaud_ = reply.rate;
        }
        // The application ends a link that took no more bytes, after the send.
        void OnSendFailed() override { world->linkLostPending_ = true; }
    };
    struct ViewTarget final : LinkListener {
        World* world = nullptr;
        // Every reply the link parses for the view goes straight to the engine.
        void OnReply(const Reply& reply) override { world->engine_.HandleReply(reply); }
    };

    static sim::ReceiverConfig ReceiverConfigFor(const Schedule& s) {
        sim::ReceiverConfig c;
        // A start of Off maps to the PowerOn start mode, so the receiver boots normally when power
        // arrives.
        c.start = s.start == ReceiverStart::Loader        ? sim::StartMode::Loader
                  : s.start == ReceiverStart::Application ? sim::StartMode::Application
                                                          : sim::StartMode::PowerOn;
        c.form = s.formB ? sim::LoaderForm::B : sim::LoaderForm::A;
        c.loaderObeysReboot = s.obeysReboot;
        c.bootDelay = Millis(s.bootMs);
        c.captureWindow = Millis(s.windowMs);
        c.replyLatency = Millis(s.latencyMs);
        c.eraseDuration = Millis(s.eraseMs);
        c.maxBaud = s.maxBaud;
        c.bootVersion = s.bootVersion;
        c.initialBaud = kConfiguredBaud;
        // The application sends no periodic output.
        c.appOutputPeriod = Millis(0);
        // Both application areas are 64 KiB, whatever the image's size.
        c.layout.size[static_cast<size_t>(FlashArea::Application)] = 64 * 1024;
        c.layout.size[static_cast<size_t>(FlashArea::Application2)] = 64 * 1024;
        return c;
    }

    uint64_t Now() const { return clock_.Now() - kClockStart; }
    void Log(const std::string& line) {
        // Each line is prefixed with the time in ms, right-aligned in six columns. Nothing is kept
        // when keepLog_ is false.
        if (keepLog_) verdict_.log.push_back(Format("%6llu ", (unsigned long long)Now()) + line);
    }

    // The latest of the action time and the timed events; reply faults are not tied to a time. For
    // example, an action at 1000 with events at 1600 and 2300 gives 2300.
    uint64_t LastEventAt() const {
        uint64_t last = s_.actionAt;
        for (const TimedEvent& e : s_.timed) last = std::max<uint64_t>(last, e.at);
        return last;
    }
    // Every wait of a procedure ends within its limit after the last reply that moved it on;
    // the steps that move it on are few per block, and each event of the schedule may restart
    // one wait.
    uint64_t Bound() const {
        // The image plus 16 bytes, in 256-byte blocks rounded up, plus one. For 700 bytes,
        // (700+16+255)/256 = 3, so blocks = 4.
        const uint64_t blocks = (s_.imageBytes + 16 + 255) / 256 + 1;
        // Continuing the example with 3 events: 16 + 8·(MaxRetries+1) + 6 steps, each allowed the
        // reply limit plus 3 s.
        const uint64_t steps =
            16 + 2 * blocks * (ProcedureEngine::MaxRetries + 1) + s_.EventCount() * 2;
        return steps * (kRunReplyLimitSeconds + 3) * 1000;
    }
    // The loop gives up here even with a procedure still running, so a hung run is reported rather
    // than run forever.
    uint64_t HardLimit() const { return LastEventAt() + Bound() + kQuietAfterEndMs + 1000; }

    // ---- the line ----
    static uint64_t LineMicros(size_t count, uint32_t baud) {
        // Ten bits per byte: start, eight data and stop. For example, 64 bytes at 19200 baud take
        // 640·1000000/19200 = 33333 µs.
        return static_cast<uint64_t>(count) * 10 * 1000000 / baud;
    }

    // Writes queue behind one another on txFreeUs_, and a USB write takes a flat 100 µs. Delivery
    // is rounded up to the next ms. The host's rate is captured when the write is made and
    // compared with the receiver's rate when it arrives. If they differ on serial, the receiver
    // gets zeros of the same length.
    bool ToReceiver(const uint8_t* bytes, size_t count) {
        if (lost_) return false;
        std::vector<uint8_t> chunk(bytes, bytes + count);
        RecordSent(chunk);
        const uint64_t nowUs = Now() * 1000;
        const uint64_t startUs = std::max(nowUs, txFreeUs_);
        txFreeUs_ = startUs + (s_.usb ? 100 : LineMicros(count, hostBaud_));
        const uint64_t dueMs = (txFreeUs_ + 999) / 1000;
        const uint32_t baud = hostBaud_;
        // dueMs is never before Now(), because txFreeUs_ is at least the current time.
        clock_.StartTimer(Millis(dueMs - Now()), false, [this, chunk, baud] {
            if (!s_.usb && baud != receiver_.CurrentBaud()) {
                // Two rates on one line: the receiver reads framing garbage.
                std::vector<uint8_t> garbage(chunk.size(), 0x00);
                receiver_.Receive(garbage.data(), garbage.size());
                return;
            }
            receiver_.Receive(chunk.data(), chunk.size());
        });
        return true;
    }

    void RecordSent(const std::vector<uint8_t>& bytes) {
        // Bytes count as a packet when they reach the short length and begin with the start byte;
        // anything else is text.
        const bool packet = bytes.size() >= packet::kShortLength && bytes[0] == packet::kStartByte;
        SentItem item{Now(), packet ? bytes[packet::kType] : uint8_t{0}, packet, {}, 0, 0};
        // Only packets longer than the erase length carry an address at offset 16 and a byte count
        // at offset 20, both little-endian.
        if (packet && bytes.size() > packet::kEraseLength) {
            item.address = ReadLe32(bytes.data() + 16);
            item.count = ReadLe32(bytes.data() + 20);
        }
        // Text is kept so Check can find commands sent after the end.
        if (!packet) item.text.assign(bytes.begin(), bytes.end());
        if (keepLog_) {
            if (packet) {
                std::string line = "host -> " + std::string(PacketName(item.type));
                if (bytes.size() > packet::kEraseLength)
                    line += Format(" #%u at %X", ReadLe16(bytes.data() + packet::kSequence),
                                   item.address);
                Log(line);
            } else {
                std::string text = item.text;
                // Trailing CR and LF are trimmed only for the log line; the recorded text keeps
                // them.
                while (!text.empty() && (text.back() == '\r' || text.back() == '\n'))
                    text.pop_back();
                Log("host -> \"" + text + "\"");
            }
        }
        sent_.push_back(std::move(item));
    }

    // Bytes the receiver sends (or a stray packet): faults by packet, then the line.
    void FromReceiver(std::vector<uint8_t> bytes, bool counts) {
        const bool packet = bytes.size() >= packet::kShortLength && bytes[0] == packet::kStartByte;
        if (packet && counts) {
            const uint32_t n = packetCount_++;
            for (const ReplyEvent& f : s_.replies) {
                if (f.packet != n) continue;
                switch (f.fault) {
                    case ReplyFault::Drop:
                        // A lost program or verify reply is remembered, because it may excuse a
                        // later copy standing in for it.
                        ackLost_ = ackLost_ || IsAck(bytes);
                        Log(Format("line drops packet %u (%s)", n,
                                   std::string(PacketName(bytes[packet::kType])).c_str()));
                        return;
                    case ReplyFault::Corrupt:
                        ackLost_ = ackLost_ || IsAck(bytes);
                        // Flips the byte at `arg` modulo the packet's length by XOR with 0x5A.
                        bytes[f.arg % bytes.size()] ^= 0x5A;
                        Log(Format("line corrupts packet %u", n));
                        break;
                    case ReplyFault::Twice: {
                        Log(Format("packet %u goes twice, %u ms apart", n, f.arg));
                        auto copy = bytes;
                        clock_.StartTimer(Millis(f.arg), false,
                                          [this, copy] { FromReceiver(copy, false); });
                        break;
                    }
                    case ReplyFault::Delay:
                        Log(Format("line holds packet %u and what follows for %u ms", n, f.arg));
                        // Pushes the line's free time forward by `arg` ms from whichever is later,
                        // now or the current free time, so this packet and everything after it
                        // wait.
                        rxFreeUs_ = std::max(rxFreeUs_, Now() * 1000) + uint64_t{f.arg} * 1000;
                        heldUntilUs_ = rxFreeUs_;
                        break;
                    case ReplyFault::Burst:
                        // For example, an arg of 2 gathers this packet and the next two.
                        burstLeft_ = std::max(burstLeft_, f.arg + 1);
                        break;
                }
            }
        }
        // The rate is read when the bytes are emitted; OntoLine compares it with the host's rate
        // when they arrive.
        const uint32_t emittedBaud = receiver_.CurrentBaud();
        if (burstLeft_ > 0) {
            if (!counts && IsAck(bytes)) burstHasCopy_ = true;
            // The first piece of a burst arms a 200 ms timer, so a burst whose later packets never
            // come is still handed over.
            if (burst_.empty()) {
                burstTimer_ = clock_.StartTimer(Millis(kBurstHoldMs), false, [this] {
                    burstTimer_ = kNoTimer;
                    FlushBurst();
                });
            }
            burst_.insert(burst_.end(), bytes.begin(), bytes.end());
            // The whole burst goes out at the rate of its last piece.
            burstBaud_ = emittedBaud;
            if (--burstLeft_ == 0) FlushBurst();
            return;
        }
        // An original reply that waits behind a line hold arrives late by the hold.
        const bool held = counts && Now() * 1000 < heldUntilUs_;
        OntoLine(std::move(bytes), emittedBaud, !counts, held);
    }

    // Reached either from the hold timer or from the burst's last packet; in both cases the burst
    // state is reset.
    void FlushBurst() {
        if (burstTimer_ != kNoTimer) clock_.StopTimer(burstTimer_);
        burstTimer_ = kNoTimer;
        burstLeft_ = 0;
        if (burst_.empty()) return;
        Log(Format("line hands over a burst of %zu bytes", burst_.size()));
        OntoLine(std::move(burst_), burstBaud_, burstHasCopy_, false);
        // clear() makes the moved-from vector empty for certain before the next burst.
        burst_.clear();
        burstHasCopy_ = false;
    }

    // Whether the bytes hold a program or verify reply (a burst may hold several packets).
    static bool IsAck(const std::vector<uint8_t>& bytes) {
        // Every offset is scanned, because a burst can join several packets. Types 23 and 25 are
        // the program and verify replies.
        for (size_t at = 0; at + packet::kShortLength <= bytes.size(); ++at) {
            if (bytes[at] == packet::kStartByte &&
                (bytes[at + packet::kType] == 23 || bytes[at + packet::kType] == 25))
                return true;
        }
        return false;
    }

    // Receiver-to-host bytes queue on rxFreeUs_, just as writes queue on txFreeUs_. At delivery,
    // bytes are dropped after a device loss, and the copy and held-after-end flags are set. On
    // serial, the bytes turn to zeros if the host's rate now differs from `baud`.
    void OntoLine(std::vector<uint8_t> bytes, uint32_t baud, bool copy, bool held) {
        const uint64_t nowUs = Now() * 1000;
        const uint64_t startUs = std::max(nowUs, rxFreeUs_);
        rxFreeUs_ = startUs + (s_.usb ? 100 : LineMicros(bytes.size(), baud));
        const uint64_t dueMs = (rxFreeUs_ + 999) / 1000;
        clock_.StartTimer(Millis(dueMs - Now()), false, [this, bytes, baud, copy, held] {
            if (lost_) return;
            if (copy && IsAck(bytes)) ackCopied_ = true;
            if (held && pendingEnds_ == 0 && lastEndAt_ != 0 && IsAck(bytes))
                heldAckAfterEnd_ = true;
            const bool garbled = !s_.usb && baud != hostBaud_;
            if (keepLog_) {
                const bool packet =
                    bytes.size() >= packet::kShortLength && bytes[0] == packet::kStartByte;
                Log(std::string("receiver -> ") +
                    (garbled  ? "garbage (two rates)"
                     : packet ? Format("%s word %u",
                                       std::string(PacketName(bytes[packet::kType])).c_str(),
                                       ReadLe16(bytes.data() + packet::kWord))
                              : Format("%zu bytes", bytes.size())));
            }
            if (!garbled) NoteForgery(bytes);
            for (uint8_t b : bytes) rx_.push_back(garbled ? 0x00 : b);
            // Counts add up across deliveries until Pump dispatches them all in one call.
            notified_ += static_cast<uint32_t>(bytes.size());
            notifyPending_ = true;
        });
    }

    // An acknowledgement that reaches the host while the receiver could not have sent one (it
    // is off, restarting or announcing its loader) is a forgery that no host can tell from the
    // real reply: replies carry no block number. A run with one is not held to the flash
    // property; every other property still applies.
    void NoteForgery(const std::vector<uint8_t>& bytes) {
        const auto mode = receiver_.Mode();
        // Only the first forgery is logged; one is enough to waive the flash check.
        if (forged_ || !IsAck(bytes) || mode == sim::ReceiverMode::Loader ||
            mode == sim::ReceiverMode::InAppProgrammer)
            return;
        Log("a forged acknowledgement reaches the host");
        forged_ = true;
    }

    // ---- the host's loop ----
    void Pump() {
        // Order of work: a pending link loss first, then received bytes, then one timeout. Each
        // `continue` restarts from the top, so a loss raised during a dispatch is handled before
        // the next timeout.
        for (;;) {
            if (linkLostPending_) {
                linkLostPending_ = false;
                LoseDevice();
                continue;
            }
            if (notifyPending_) {
                notifyPending_ = false;
                const uint32_t n = notified_;
                notified_ = 0;
                // After a loss, the notified count is still cleared, but the bytes are not
                // dispatched.
                if (!lost_) link_.DispatchReceived(n);
                continue;
            }
            if (timeoutsPending_ != 0) {
                --timeoutsPending_;
                engine_.HandleTimeout();
                continue;
            }
            return;
        }
    }

    // Runs once only. It detaches the transport, drops queued bytes and tells the engine; after
    // it, writes fail and deliveries are discarded.
    void LoseDevice() {
        if (lost_) return;
        lost_ = true;
        Log("device lost");
        link_.SetLink(nullptr);
        rx_.clear();
        engine_.OnLinkLost();
    }

    void Happen(const TimedEvent& e) {
        switch (e.what) {
            case Happening::PowerOn:
                Log("receiver powered on");
                receiver_.PowerOn();
                break;
            case Happening::PowerOff:
                // Losing power after the action has started counts as a lost acknowledgement,
                // since the receiver may never answer the block it was given.
                ackLost_ = ackLost_ || actionStarted_;
                Log("receiver powered off");
                receiver_.PowerOff();
                break;
            case Happening::PowerCycle:
                ackLost_ = ackLost_ || actionStarted_;
                Log("receiver power-cycled");
                receiver_.PowerCycle();
                break;
            case Happening::Stop:
                Log("user presses Stop");
                engine_.OnStop();
                break;
            case Happening::DeviceLost:
                LoseDevice();
                break;
            case Happening::Stray: {
                // An announcement from nowhere is one of this receiver's own: a loader of
                // another form on the same line is another receiver, not a fault of this one.
                uint8_t type = e.type;
                // Announce types 7 to 10 become this receiver's own form's type, 9 for B and 7 for
                // A. The log still names the type as the schedule gave it.
                if (type >= 7 && type <= 10) type = s_.formB ? 9 : 7;
                std::vector<uint8_t> bytes(packet::kShortLength);
                BuildReceiverPacket(bytes.data(), type, e.value, e.word);
                Log(Format("stray %s packet, word %u", std::string(PacketName(e.type)).c_str(),
                           e.word));
                FromReceiver(std::move(bytes), false);
                break;
            }
        }
    }

    void StartAction() {
        actionStarted_ = true;
        // Counted before the engine is called, since the engine may end the procedure inside that
        // call, and OnEnded decrements.
        ++pendingEnds_;
        switch (s_.action) {
            case Action::Program:
                Log("user: Erase and Program");
                engine_.OnEraseAndProgram();
                break;
            case Action::Verify:
                Log("user: Verify");
                engine_.OnVerify();
                break;
            case Action::Erase:
                Log("user: Erase");
                engine_.OnErase();
                break;
            case Action::EraseAll:
                Log("user: Erase All");
                engine_.OnEraseAll();
                break;
            case Action::Reboot:
                Log("user: Reboot Application");
                engine_.OnRebootApplication();
                break;
        }
    }

    void OnEnded(const ProcedureResult& r) {
        const std::string end =
            std::string(ProcedureName(r.procedure)) + ": " + std::string(OutcomeName(r.outcome));
        Log("ended " + end);
        verdict_.ends.push_back(end);
        // Stored as at least 1, so 0 keeps meaning "no end yet".
        lastEndAt_ = std::max<uint64_t>(Now(), 1);
        if (pendingEnds_ == 0) {
            verdict_.violations.push_back("an end was reported with no procedure running: " + end);
            return;
        }
        --pendingEnds_;
        // endDeadline_ comes from SetEndDeadline, which is called before the run starts.
        if (Now() > endDeadline_) {
            verdict_.violations.push_back(Format("%s ended at %llu ms, past its bound of %llu ms",
                                                 end.c_str(), (unsigned long long)Now(),
                                                 (unsigned long long)endDeadline_));
        }
        CheckFlashAtEnd(r);
        // A program that a verify follows, as the command line's --verify does.
        if (r.procedure == Procedure::Program && r.Completed() && s_.verifyAfter && !verifyRun_) {
            verifyRun_ = true;
            ++pendingEnds_;
            // From the loop, as a front-end does: not from within the engine's own call.
            clock_.StartTimer(Millis(0), false, [this] {
                Log("user: Verify (after the program)");
                engine_.Settings().activateLoader = false;
                engine_.OnVerify();
            });
        }
    }

    // Checks only completed procedures, and nothing once a forgery was seen. Program and Verify
    // flash mismatches are put aside, because whether they count depends on flags known only when
    // the run is over. An erase that left non-0xFF bytes is a violation at once. Other procedures
    // are not checked here.
    void CheckFlashAtEnd(const ProcedureResult& r) {
        if (!r.Completed() || forged_) return;
        const auto& flash = receiver_.Flash();
        switch (r.procedure) {
            case Procedure::Program:
            case Procedure::Verify:
                if (flash.ProgrammedImage(area_) != file_) {
                    flashViolations_.push_back(
                        std::string(ProcedureName(r.procedure)) + " " +
                        std::string(OutcomeName(r.outcome)) +
                        Format(" while the receiver's flash differs from the image (%zu of %zu "
                               "bytes programmed)",
                               flash.ProgrammedImage(area_).size(), file_.size()));
                }
                break;
            case Procedure::Erase: {
                const auto c = flash.Contents(area_);
                if (!std::all_of(c.begin(), c.end(), [](uint8_t b) { return b == 0xFF; }))
                    verdict_.violations.push_back("Erase done while its area is not erased");
                break;
            }
            default:
                break;
        }
    }

    // Nothing goes wrong but the moment the receiver is switched on: the procedure must
    // succeed, wherever that moment falls.
    bool Benign() const {
        // An erase time at or above the reply limit could outlast a wait, so such runs are not
        // held to success.
        if (!s_.replies.empty() || s_.eraseMs >= kRunReplyLimitSeconds * 1000u) return false;
        for (const TimedEvent& e : s_.timed) {
            if (e.what != Happening::PowerOn) return false;
        }
        // A loader that takes no text cannot be rebooted by "$JBOOT\r" once it is held (and
        // whether it is held when the reboot comes depends on the moment it powered up).
        if (s_.action == Action::Reboot) return s_.obeysReboot;
        // Erase, Erase All and Verify are never held to success here, even with only power-on
        // events.
        return s_.action == Action::Program;
    }

    void Check() {
        // An extra acknowledgement (a copy, or one from nowhere) that stood in for one that was
        // lost (dropped, garbled, never sent by a receiver that lost power) or held on the line
        // past the end cannot be told from the real one: replies carry no block number. Such a
        // run is not held to the flash property; every other property still applies.
        if (!(ackCopied_ && (ackLost_ || heldAckAfterEnd_))) {
            verdict_.violations.insert(verdict_.violations.end(), flashViolations_.begin(),
                                       flashViolations_.end());
        }
        if (Benign()) {
            for (const std::string& end : verdict_.ends) {
                if (end.find(": done") == std::string::npos)
                    verdict_.violations.push_back("with no fault but the power-on moment, " + end +
                                                  " instead of done");
            }
        }
        if (actionStarted_ && pendingEnds_ != 0) {
            verdict_.violations.push_back(
                Format("a procedure never ended (%llu ms simulated)", (unsigned long long)Now()));
        }
        // Program blocks inside the image's area of the receiver's real layout.
        const uint64_t base = layout_.Base(area_);
        const uint64_t end = base + layout_.Size(area_);
        for (const SentItem& item : sent_) {
            // Only program packets with a nonzero count are checked, and only the first block
            // outside the area is reported. For example, with a 64 KiB area at base B, a 32-byte
            // block at B+0xFFF0 ends at B+0x10010, past the end, and is reported.
            if (!item.packet || item.type != 23 || item.count == 0) continue;
            if (item.address < base || item.address + item.count > end) {
                verdict_.violations.push_back(
                    Format("block at %X (%u bytes) outside the area %llX..%llX", item.address,
                           item.count, (unsigned long long)base, (unsigned long long)end));
                break;
            }
        }
        // After the last end: nothing that erases, programs or compares.
        if (lastEndAt_ != 0 && pendingEnds_ == 0) {
            for (const SentItem& item : sent_) {
                if (item.at <= lastEndAt_) continue;
                const bool writes =
                    item.packet && (item.type == 21 || item.type == 23 || item.type == 25);
                const bool text = !item.packet && (item.text.rfind("$JDSP", 0) == 0 ||
                                                   item.text.rfind("$JPRGRMINAPP", 0) == 0);
                if (writes || text) {
                    verdict_.violations.push_back(
                        Format("%s sent at %llu ms, after the procedure ended at %llu ms",
                               item.packet ? std::string(PacketName(item.type)).c_str() : "text",
                               (unsigned long long)item.at, (unsigned long long)lastEndAt_));
                    break;
                }
            }
        }
    }

    struct SentItem {
        // Time sent in ms since the start. `type` is 0 for text. `address` and `count` are set
        // only for packets longer than the erase length.
        uint64_t at;
        uint8_t type;
        bool packet;
        std::string text;
        uint32_t address;
        uint32_t count;
    };

    // Held by reference, so the schedule must outlive the World; Run's caller's schedule does.
    const Schedule& s_;
    bool keepLog_;
    testing::ManualClock clock_;
    CommStats stats_;
    MainFrame mainFrame_;
    ViewTarget viewTarget_;
    Transport transport_;
    LoaderLink link_;
    LoaderCommands commands_;
    FirmwareImage image_;
    MatchState match_;
    ProcedureEngine engine_;
    sim::ReceiverModel receiver_;
    std::vector<uint8_t> file_;
    FlashArea area_ = FlashArea::Application;
    sim::FlashLayout layout_;

    uint32_t hostBaud_;
    bool lost_ = false;
    bool linkLostPending_ = false;
    std::deque<uint8_t> rx_;
    uint32_t notified_ = 0;
    bool notifyPending_ = false;
    uint32_t timeoutsPending_ = 0;  // queued by PostTimeout
    // The times, in µs, when each direction of the line is next free.
    uint64_t txFreeUs_ = 0;
    uint64_t rxFreeUs_ = 0;
    uint32_t packetCount_ = 0;
    uint32_t burstLeft_ = 0;
    std::vector<uint8_t> burst_;
    uint32_t burstBaud_ = kConfiguredBaud;
    bool burstHasCopy_ = false;
    // kNoTimer whenever no burst timer is armed.
    TimerId burstTimer_ = kNoTimer;

    bool forged_ = false;
    bool ackLost_ = false;          // an acknowledgement was lost, or a receiver lost power
    bool ackCopied_ = false;        // an acknowledgement the receiver did not send reached the host
    bool heldAckAfterEnd_ = false;  // a real one, held by the line, came after the end
    uint64_t heldUntilUs_ = 0;      // the line holds the receiver's replies until then
    std::vector<std::string> flashViolations_;  // decided once the run is over
    bool actionStarted_ = false;
    bool verifyRun_ = false;
    // Procedures started minus procedures ended. A value of 0 with lastEndAt_ set means everything
    // has ended.
    int pendingEnds_ = 0;
    uint64_t lastEndAt_ = 0;
    // Stays at UINT64_MAX, and so is never exceeded, until SetEndDeadline runs.
    uint64_t endDeadline_ = UINT64_MAX;
    std::vector<SentItem> sent_;
    Verdict verdict_;

  public:
    // The deadline leaves out HardLimit's quiet period and 1000 ms margin, so a procedure that
    // ends in that stretch is reported as late rather than never ended.
    void SetEndDeadline() { endDeadline_ = LastEventAt() + Bound(); }
};

}  // namespace

Verdict Run(const Schedule& schedule, bool keepLog) {
    // Built on the heap; SetEndDeadline must be called before Run.
    auto world = std::make_unique<World>(schedule, keepLog);
    world->SetEndDeadline();
    return world->Run();
}

// Greedy and repeated. Each pass removes the first event whose absence still fails, then tries
// image sizes 1, 200 and 600 below the current one, then sets each reply fault's nonzero arg to 0
// (or 1 for Burst). Only candidates that still fail are kept. The loop stops after a pass that
// changes nothing. Each try is a full Run without a log.
Schedule Shrink(const Schedule& failing) {
    Schedule best = failing;
    bool progress = true;
    while (progress) {
        progress = false;
        for (size_t i = 0; i < best.EventCount(); ++i) {
            const Schedule candidate = best.Without(i);
            if (!Run(candidate).Holds()) {
                best = candidate;
                progress = true;
                break;
            }
        }
        // A shorter image, and plain receiver timing, read more easily.
        for (uint32_t bytes : {1u, 200u, 600u}) {
            // Sizes are tried from smallest to largest, so stop at the first that is not smaller.
            // An image of 400 bytes tries 1, then 200.
            if (bytes >= best.imageBytes) break;
            Schedule candidate = best;
            candidate.imageBytes = bytes;
            if (!Run(candidate).Holds()) {
                best = candidate;
                progress = true;
                break;
            }
        }
        for (ReplyEvent& r : best.replies) {
            // Corrupt args are left alone, since their value picks the byte that is flipped.
            if (r.arg == 0 || r.fault == ReplyFault::Corrupt) continue;
            Schedule candidate = best;
            // The index carries the change into the copy, because `r` refers into `best`.
            const size_t index = static_cast<size_t>(&r - best.replies.data());
            candidate.replies[index].arg = r.fault == ReplyFault::Burst ? 1 : 0;
            // A Burst whose arg is already 1 would give the same schedule again, so it is skipped.
            if (candidate.replies[index].arg == r.arg) continue;
            if (!Run(candidate).Holds()) {
                best = candidate;
                progress = true;
                // After an accepted change, the pass starts again from the events, and
                // best.replies is not touched further in this loop.
                break;
            }
        }
    }
    return best;
}

}  // namespace quillon::schedules
