#pragma once
// The simulated receiver: boot loader, running application, in-application programmer and
// DSP programmer, byte-in/byte-out and driven by a clock.
//
// Bytes from the host go in through Receive(); bytes to the host come out through `output`,
// always from a timer callback of the TimerService, never from within Receive(). So a test can
// wire the host's send path straight to Receive() and the model's output straight to the host's
// receive path, and drive both with one manual clock. Single-threaded: every call and every
// timer runs on the thread that owns the TimerService.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "protocol/loader_packet.h"
#include "protocol/packet_trace.h"
#include "sim/flash_memory.h"
#include "sim/receiver_errors.h"

namespace quillon::sim {

using Millis = std::chrono::milliseconds;

enum class LoaderForm { A, B };

// Where the receiver stands.
enum class ReceiverMode {
    Off,              // no power: ignores input, sends nothing
    Booting,          // restarting; input is lost
    Announcing,       // boot loader, sending activate-loader packets during its capture window
    Loader,           // boot loader, captured: erase, program, verify, baud change, start
    InAppProgrammer,  // the application's own programmer: the loader packets with large blocks
    Application,      // running application: periodic text, "$J" commands, DSP commands
};
const char* ReceiverModeName(ReceiverMode mode);

// Where the receiver is after its first power-on (every later power-on is a real one).
enum class StartMode {
    PowerOn,      // boot loader with its capture window, then the application
    Loader,       // boot loader, already captured
    Application,  // the application, at once
};

// What a packet the receiver sends is, for the packet faults. DspErase covers the replies to all
// three DSP erase commands; an extra one is the reply to "erase all".
enum class PacketKind : uint8_t {
    Announce,  // activate-loader announcement, in the loader's own form and code
    BootVersion,
    Baud,  // baud-change confirmation
    Erase,
    Program,
    Verify,
    DspStart,
    DspErase,
    DspData,
    DspDone,
    DspHeader,
};
const char* PacketKindName(PacketKind kind);
std::optional<PacketKind> PacketKindFromName(std::string_view name);
// Every kind's name, comma-separated, for messages.
std::string PacketKindNames();

// When an extra packet goes out. Every moment is the reply to something the host sent; the extra
// packet rides with that reply: before it at Capture, right after it otherwise. A reply held
// back by dropReplyOnBlock is no moment; the reply to the block sent again is.
enum class ExtraMoment {
    Capture,  // the reply to the activate-loader answer that captures the loader
    Erase,    // the reply to an erase command, the loader's or a DSP one
    Baud,     // the reply to a baud change, after the switch to the new rate
    Block,    // the reply to block N (see below)
};

struct ExtraPacket {
    PacketKind kind = PacketKind::Announce;
    ExtraMoment moment = ExtraMoment::Capture;
    uint32_t block = 0;  // N, for ExtraMoment::Block
    bool operator==(const ExtraPacket&) const = default;
};
// "capture", "erase", "baud", "block 3": for logs.
std::string ExtraMomentName(const ExtraPacket& extra);

// Faults on demand. "Block N" is the block whose sequence field is N in the current program or
// verify transfer (a transfer begins with a block 0 that does not repeat the one before), or DSP
// data line N + 1.
struct FaultConfig {
    double errorReplyRate = 0.0;                // chance that a block is refused with Injected
    std::map<uint32_t, uint32_t> errorOnBlock;  // block -> refuse it this many times per transfer
    std::set<uint32_t>
        dropReplyOnBlock;           // block processed, its reply never sent (once per transfer)
    double corruptReplyRate = 0.0;  // chance that any packet sent has a bad checksum
    std::set<uint32_t>
        corruptReplyOnBlock;  // reply to this block has a bad checksum (once per transfer)
    size_t noiseBytes = 0;    // random bytes (never 0x02) before every packet sent
    Millis extraLatency{0};   // added to every reply
    size_t chunkSize = 0;     // 0: deliver each message whole; else in pieces of this size
    Millis chunkGap{0};       // pause between two pieces
    std::optional<uint32_t> powerLossAfterBlock;  // power fails once, right after programming it
    std::optional<Millis> powerOnAfterLoss;       // power returns by itself after this long
    uint32_t seed = 1;                            // random faults and noise are reproducible
    // Every packet of these kinds goes out twice, back to back, byte for byte the same.
    std::set<PacketKind> sendTwice;
    // One packet of its kind, error word 0, at its moment; each once per power-on or restart.
    std::vector<ExtraPacket> extraPackets;
};

struct ReceiverConfig {
    StartMode start = StartMode::PowerOn;
    LoaderForm form = LoaderForm::A;
    bool alternateAnnounceCode = false;  // announce with types 8 / 10 instead of 7 / 9
    uint8_t bootVersion = 50;            // value byte of the boot-version reply
    uint16_t bootVersionWord = 0;        // word of that reply (nonzero: an old loader)
    uint32_t initialBaud = 19200;        // rate after every restart
    uint32_t maxBaud = 230400;           // highest rate a baud change may ask for
    uint32_t loaderBlockSize = 256;      // block size B the boot loader takes
    uint32_t inAppBlockSize = 2048;      // block size B the in-application programmer takes
    // Application base: by default the one that goes with the loader form (0x20000 for form A,
    // 0x8000 for form B); set to use another (as a processor layout does).
    std::optional<uint32_t> applicationBase;
    FlashLayout layout;  // Application base here is ignored unless set above

    Millis bootDelay{20};  // restart to loader (or application) running
    // A restart it is told to do (start application, "$JBOOT\r") as a real receiver's boot:
    // silent this long, then the loader announces itself for its capture window before the
    // application runs. Unset: bootDelay, and start application runs the application at once.
    // A power-on is unchanged.
    std::optional<Millis> restartDelay;
    Millis announceInterval{100};  // between two activate-loader packets
    Millis captureWindow{1500};    // how long the loader waits to be captured
    Millis replyLatency{1};        // command to reply
    Millis eraseDuration{250};     // erase command to its reply (also DSP erase)
    Millis appOutputPeriod{1000};  // application's text output; 0 = none
    Millis packetGapTimeout{200};  // a partial packet is dropped after this much silence
    // Whether the boot loader (announcing or captured) restarts on "$JBOOT\r"; some loaders
    // ignore all text.
    bool loaderObeysReboot = true;

    FaultConfig faults;
};

// Flash layout the receiver really has: the configured one with the Application base settled.
FlashLayout EffectiveLayout(const ReceiverConfig& config);

struct ReceiverCounters {
    uint32_t packetsAccepted = 0;  // well-formed packets from the host
    uint32_t packetsRejected = 0;  // bad checksum, bad length, truncated
    uint32_t packetsSent = 0;      // every packet sent, announcements included
    uint32_t errorReplies = 0;     // packets sent with a nonzero error word
    uint32_t announcements = 0;    // activate-loader packets sent
    uint32_t textCommands = 0;     // "$J" lines acted on
    uint32_t restarts = 0;         // power-ons and restarts
    uint32_t injectedPackets = 0;  // extra and duplicated packets sent by the packet faults
};

class ReceiverModel {
  public:
    using Output = std::function<void(const uint8_t* bytes, size_t count)>;

    ReceiverModel(TimerService& timers, const TickSource& ticks, ReceiverConfig config = {});
    ~ReceiverModel();
    ReceiverModel(const ReceiverModel&) = delete;
    ReceiverModel& operator=(const ReceiverModel&) = delete;

    // Bytes to the host. Set before PowerOn().
    Output output;
    // Called after the receiver switched its line rate: after the confirmation of a baud change
    // went to `output` at the old rate, and when a restart returns to the initial rate.
    std::function<void(uint32_t baud)> onBaudChanged;
    // Called whenever flash content changed (a driver may save it).
    std::function<void()> onFlashChanged;
    // One line per action, for a person watching ("captured, form A", "program 0x20100 ok").
    std::function<void(const std::string& line)> log;
    // Every byte taken and sent, as what the receiver made of it (quillon-sim --trace); nullptr:
    // none. Received: packets (accepted when the checksum is right), text lines, noise, and bytes
    // lost while off or restarting. Sent: packets, the noise before them, text; output queued and
    // then lost to a restart is told as discarded.
    PacketTrace* trace = nullptr;

    // Switches the receiver on: the first time as `start` says, later as a real power-on.
    // Nothing happens before the first call.
    void PowerOn();
    // Cuts the power: pending replies and timers are dropped; flash keeps its content.
    void PowerOff();
    // PowerOff, then PowerOn.
    void PowerCycle();

    // Bytes from the host, in order; a pause before them is judged by the model's clock.
    void Receive(const uint8_t* bytes, size_t count);
    // The same, with the line's silence before them as the caller knows it: a caller that reads
    // the line late would otherwise have its own delay taken for a pause.
    void ReceiveAfterSilence(const uint8_t* bytes, size_t count, Millis silence);
    // A packet is being collected (a pause now would drop it).
    bool CollectingPacket() const { return !packet_.empty(); }
    // How many of the next bytes would only be collected into a packet (its length is not yet
    // known, or more than these are still missing): given late, together with the byte after
    // them, they change nothing the host can see. `ahead` are the next bytes as far as they are
    // known (they may start a packet or complete its length field).
    size_t QuietBytes(std::span<const uint8_t> ahead = {}) const;
    // Bytes of `ahead` QuietBytes looks at, at most.
    static constexpr size_t kQuietLookAhead = packet::kLength + 2;

    ReceiverMode Mode() const { return mode_; }
    uint32_t CurrentBaud() const { return baud_; }
    // Block size B the receiver takes in its current mode.
    uint32_t BlockSize() const;
    bool AppOutputEnabled() const { return appOutput_; }
    bool DspModeActive() const { return dsp_.started; }
    const ReceiverCounters& Counters() const { return counters_; }
    const ReceiverConfig& Config() const { return config_; }

    // The flash. Tests read it; a driver may load it before PowerOn().
    FlashMemory& Flash() { return flash_; }
    const FlashMemory& Flash() const { return flash_; }

    // Faults may be changed at any time; they act from the next command on.
    FaultConfig& Faults() { return config_.faults; }

  private:
    struct OutItem {
        std::vector<uint8_t> bytes;
        std::function<void()> after;
    };
    struct TransferState {
        bool active = false;
        uint8_t type = 0;
        uint32_t lastSequence = 0;
        std::optional<FlashArea> area;
        std::map<uint32_t, uint32_t> errorsGiven;  // block -> injected refusals so far
        std::set<uint32_t> dropped, corrupted;     // one-shot faults already used
    };
    struct DspState {
        bool started = false;
        uint32_t nextLine = 1;
        size_t cursor = 0;
    };

    uint64_t Now() const;
    void Log(const std::string& line);

    // Timers. Every timer the model starts is cancelled by a power change.
    TimerId After(Millis delay, std::function<void()> action);
    void Cancel(TimerId& id);
    TimerId Every(Millis interval, std::function<void()> action);
    void CancelAll();

    // Extra packets that ride with one reply.
    struct Extras {
        std::vector<ExtraPacket> before, after;
    };
    // Output: packets and text, in order, chunked when the fault asks for it.
    void Reply(uint8_t type, uint8_t value, uint16_t word, Millis work = Millis{0},
               bool corrupt = false, std::function<void()> after = {}, Extras extras = {});
    void ReplyError(uint8_t type, ReceiverError error, Millis work = Millis{0},
                    bool corrupt = false);
    void SendPacketNow(uint8_t type, uint8_t value, uint16_t word, bool corrupt,
                       std::function<void()> after);
    // Extra packets due at `moment` (and block), each taken once per restart.
    std::vector<ExtraPacket> TakeExtras(ExtraMoment moment, uint32_t block = 0);
    Extras ExtrasAfter(ExtraMoment moment, uint32_t block = 0);
    void SendExtra(const ExtraPacket& extra);
    uint8_t AnnounceType() const;
    void Emit(std::vector<uint8_t> bytes, std::function<void()> after);
    void PumpChunks();

    // Lifecycle.
    void Restart(ReceiverMode target, Millis delay);
    void Restart(ReceiverMode target) { Restart(target, config_.bootDelay); }
    // A restart the host asked for: into `target`, or as a real boot with restartDelay.
    void CommandedRestart(ReceiverMode target);
    void EnterMode(ReceiverMode target);
    void StartAnnouncing();
    void Announce();
    void EnterApplication();
    void SetBaud(uint32_t baud);

    // Input.
    void Feed(uint8_t byte);
    void FeedText(uint8_t byte);
    void HandleTextLine(const std::string& line);
    void HandleDspCommand(const std::string& line);
    void HandleDspData(const std::string& line);
    size_t MaxPacketLength() const;
    bool AcceptedLength(size_t length) const;
    void RejectPartialPacket();
    void HandlePacket();
    void HandleAnnouncingPacket(uint8_t type, uint16_t word);
    void HandleLoaderPacket(uint8_t type);
    void HandleErase();
    void HandleBlock(uint8_t type);
    void HandleBaudChange(uint8_t value);
    // Receive() with the silence (ms) before the bytes.
    void ReceiveBytes(const uint8_t* bytes, size_t count, uint64_t silence);
    ReceiverError ProgramBlock(FlashArea area, size_t offset, const uint8_t* data, uint32_t count);
    std::optional<FlashArea> ResolveArea(uint32_t address, uint32_t count, uint32_t sequence);
    struct BlockFaults {
        bool refuse = false;
        bool drop = false;
        bool corrupt = false;
    };
    BlockFaults TakeBlockFaults(uint8_t type, uint32_t sequence);
    bool Chance(double rate);
    void SendSentence();
    void FlashChanged();

    // Trace helpers; each does nothing without a trace.
    void TraceIn(TraceKind kind, const uint8_t* bytes, size_t count,
                 const PacketReading* reading = nullptr);
    void TraceSentPacket(const std::vector<uint8_t>& bytes, size_t packetAt);
    void TraceTextHeld(TraceKind kind);
    void TraceLostInput();

    TimerService& timers_;
    const TickSource& ticks_;
    ReceiverConfig config_;
    FlashMemory flash_;
    std::mt19937 random_;

    ReceiverMode mode_ = ReceiverMode::Off;
    bool poweredBefore_ = false;
    uint32_t baud_;
    bool appOutput_ = true;
    ReceiverCounters counters_;

    std::set<TimerId> timerIds_;
    TimerId announceTimer_ = kNoTimer;
    TimerId appOutputTimer_ = kNoTimer;
    TimerId captureTimer_ = kNoTimer;
    uint64_t busyUntil_ = 0;  // the receiver works on one command at a time
    mutable Tick lastTick_ = 0;
    mutable uint64_t now64_ = 0;

    std::deque<OutItem> outQueue_;  // pieces waiting for their turn (chunked delivery only)
    bool pumping_ = false;
    uint64_t generation_ = 0;  // counts power changes and restarts

    std::vector<uint8_t> packet_;  // packet being collected
    uint64_t lastByteAt_ = 0;
    std::string line_;  // text line being collected
    bool lineOverflow_ = false;
    std::vector<uint8_t> traceText_;  // with a trace: the bytes of the text line being collected

    TransferState transfer_;
    DspState dsp_;
    std::set<size_t> extrasSent_;  // positions in faults.extraPackets used since the restart
    uint32_t appSeconds_ = 0;
};

}  // namespace quillon::sim
