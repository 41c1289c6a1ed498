/*
 * Models the receiver's firmware on a byte stream. Receive() and ReceiveAfterSilence() pass bytes
 * one at a time to Feed(), which gathers loader packets or text lines according to the current
 * mode and hands them to the packet and text handlers. Handlers erase, program or compare the
 * FlashMemory and answer through Reply(). Reply() schedules each answer on the TimerService after
 * the previous one's slot, and Emit() passes the bytes to `output`, whole or in chunks. PowerOn()
 * and every restart pass through Booting into announcing, loader or application mode. Each restart
 * bumps generation_, and callbacks check it after calling `output`, so nothing from the previous
 * run follows.
 */
#include "sim/receiver_model.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <memory>
#include <string_view>

#include "protocol/crc32.h"
#include "protocol/loader_packet.h"

namespace quillon::sim {

namespace {

// Longest text line the application takes; longer lines are dropped unread.
constexpr size_t kMaxTextLine = 4096;
// A DSP data line carries at most this many characters.
constexpr size_t kMaxDspLineChars = 256;
// Line rates the receiver's UART can run at.
constexpr uint32_t kSupportedRates[] = {9600, 19200, 38400, 57600, 115200, 230400, 460800, 921600};

constexpr uint8_t kType(LoaderPacketType t) {
    return static_cast<uint8_t>(t);
}

uint16_t Word(ReceiverError e) {
    return static_cast<uint16_t>(e);
}

bool IsApplicationArea(FlashArea a) {
    return a == FlashArea::Application || a == FlashArea::Application2;
}

// A 32-bit value needs at most ten characters here, "0xFFFFFFFF", plus the terminator.
std::string Hex(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%X", v);
    return buf;
}

// True only when the whole text is digits that fit T. An empty text, a sign, trailing characters
// such as the "a" of "12a", or a value too large for T all fail.
template <typename T>
bool ParseUnsigned(std::string_view text, T& out) {
    if (text.empty()) return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc{} && end == text.data() + text.size();
}

struct KindName {
    PacketKind kind;
    const char* name;
};
// One table serves both name lookups and the list PacketKindNames() builds, in this order.
constexpr KindName kKindNames[] = {
    {PacketKind::Announce, "announce"},
    {PacketKind::BootVersion, "boot-version"},
    {PacketKind::Baud, "baud"},
    {PacketKind::Erase, "erase"},
    {PacketKind::Program, "program"},
    {PacketKind::Verify, "verify"},
    {PacketKind::DspStart, "dsp-start"},
    {PacketKind::DspErase, "dsp-erase"},
    {PacketKind::DspData, "dsp-data"},
    {PacketKind::DspDone, "dsp-done"},
    {PacketKind::DspHeader, "dsp-header"},
};

// Gives the kind a reply type counts as for the send-twice fault. All four activate codes are
// announcements, and the three DSP erase codes are one kind. StartApplication and values outside
// the enum give nothing, so they are never doubled.
std::optional<PacketKind> KindOfType(uint8_t type) {
    switch (static_cast<LoaderPacketType>(type)) {
        case LoaderPacketType::ActivateLoaderA:
        case LoaderPacketType::ActivateLoaderAAlt:
        case LoaderPacketType::ActivateLoaderB:
        case LoaderPacketType::ActivateLoaderBAlt:
            return PacketKind::Announce;
        case LoaderPacketType::BootVersion:
            return PacketKind::BootVersion;
        case LoaderPacketType::ChangeBaud:
            return PacketKind::Baud;
        case LoaderPacketType::EraseFlash:
            return PacketKind::Erase;
        case LoaderPacketType::ProgramFlash:
            return PacketKind::Program;
        case LoaderPacketType::VerifyFlash:
            return PacketKind::Verify;
        case LoaderPacketType::DspProgramStart:
            return PacketKind::DspStart;
        case LoaderPacketType::DspCommandHeader:
            return PacketKind::DspHeader;
        case LoaderPacketType::DspEraseF0:
        case LoaderPacketType::DspEraseF1:
        case LoaderPacketType::DspEraseAll:
            return PacketKind::DspErase;
        case LoaderPacketType::DspProgramData:
            return PacketKind::DspData;
        case LoaderPacketType::DspProgramDone:
            return PacketKind::DspDone;
        case LoaderPacketType::StartApplication:
            break;
    }
    return std::nullopt;
}

}  // namespace

// Linear search of the table; a kind missing from it gives "?".
const char* PacketKindName(PacketKind kind) {
    for (const auto& k : kKindNames) {
        if (k.kind == kind) return k.name;
    }
    return "?";
}

std::optional<PacketKind> PacketKindFromName(std::string_view name) {
    for (const auto& k : kKindNames) {
        if (name == k.name) return k.kind;
    }
    return std::nullopt;
}

// Example: "announce, boot-version, baud, ..." in table order.
std::string PacketKindNames() {
    std::string out;
    for (const auto& k : kKindNames) out += (out.empty() ? "" : ", ") + std::string(k.name);
    return out;
}

std::string ExtraMomentName(const ExtraPacket& extra) {
    switch (extra.moment) {
        case ExtraMoment::Capture:
            return "capture";
        case ExtraMoment::Erase:
            return "erase";
        case ExtraMoment::Baud:
            return "baud";
        case ExtraMoment::Block:
            // Only block extras name their moment with a number, e.g. "block 3".
            return "block " + std::to_string(extra.block);
    }
    return "?";
}

const char* ReceiverModeName(ReceiverMode mode) {
    switch (mode) {
        case ReceiverMode::Off:
            return "off";
        case ReceiverMode::Booting:
            return "booting";
        case ReceiverMode::Announcing:
            return "loader (announcing)";
        case ReceiverMode::Loader:
            return "loader";
        case ReceiverMode::InAppProgrammer:
            return "in-application programmer";
        case ReceiverMode::Application:
            return "application";
    }
    return "?";
}

// Only the application area's base changes: to the configured one when given, else to the default
// for the loader form. Every other area keeps the configured layout.
FlashLayout EffectiveLayout(const ReceiverConfig& config) {
    FlashLayout layout = config.layout;
    layout.base[static_cast<size_t>(FlashArea::Application)] = config.applicationBase.value_or(
        config.form == LoaderForm::A ? kApplicationBaseFormA : kApplicationBaseFormB);
    return layout;
}

// flash_ is built from config_, so config_ must already hold the moved configuration; the member
// declaration order matters here. Seeding random_ from the fault seed makes injected faults repeat
// for the same seed and input.
ReceiverModel::ReceiverModel(TimerService& timers, const TickSource& ticks, ReceiverConfig config)
    : timers_(timers),
      ticks_(ticks),
      config_(std::move(config)),
      flash_(EffectiveLayout(config_)),
      random_(config_.faults.seed),
      baud_(config_.initialBaud),
      lastTick_(ticks.GetTickCount()) {}

// CancelAll() stops every timer whose callback holds `this`, and traces queued output as discarded
// before the model goes.
ReceiverModel::~ReceiverModel() {
    CancelAll();
}

// The in-application programmer takes blocks of its own size; every other mode uses the loader's.
uint32_t ReceiverModel::BlockSize() const {
    return mode_ == ReceiverMode::InAppProgrammer ? config_.inAppBlockSize
                                                  : config_.loaderBlockSize;
}

// Widens the tick into a 64-bit count that does not wrap. Only the difference since the last call
// is added, taken modulo 2^32. Example: going from a last tick of 0xFFFFFFF0 to 0x10 adds 32 ms.
// The method is const, so now64_ and lastTick_ are changed as mutable members.
uint64_t ReceiverModel::Now() const {
    const Tick t = ticks_.GetTickCount();
    now64_ += static_cast<uint32_t>(t - lastTick_);
    lastTick_ = t;
    return now64_;
}

void ReceiverModel::Log(const std::string& line) {
    if (log) log(line);
}

// ---- timers ---------------------------------------------------------------------------------

TimerId ReceiverModel::After(Millis delay, std::function<void()> action) {
    // The timer id is known only after StartTimer() returns, but the callback needs it to leave
    // timerIds_. The shared cell lets the lambda read the id stored just below. The timer leaves
    // the set before `action` runs, so the set holds only timers that can still fire.
    auto self = std::make_shared<TimerId>(kNoTimer);
    const TimerId id = timers_.StartTimer(std::max(delay, Millis{0}), false,
                                          [this, self, action = std::move(action)] {
                                              timerIds_.erase(*self);
                                              action();
                                          });
    *self = id;
    timerIds_.insert(id);
    return id;
}

// Periodic timers stay in timerIds_ until Cancel() or CancelAll().
TimerId ReceiverModel::Every(Millis interval, std::function<void()> action) {
    const TimerId id = timers_.StartTimer(interval, true, std::move(action));
    timerIds_.insert(id);
    return id;
}

// Also resets the caller's variable, so cancelling the same variable again does nothing.
void ReceiverModel::Cancel(TimerId& id) {
    if (id == kNoTimer) return;
    timers_.StopTimer(id);
    timerIds_.erase(id);
    id = kNoTimer;
}

// Bumping generation_ first tells any callback still on the stack that its receiver run is over.
// The named timer variables are reset because their timers stop here. Output waiting in outQueue_
// never reaches the line: it is traced as discarded, and pumping_ is reset so the next Emit()
// starts a fresh chain.
void ReceiverModel::CancelAll() {
    ++generation_;
    for (TimerId id : timerIds_) timers_.StopTimer(id);
    timerIds_.clear();
    announceTimer_ = appOutputTimer_ = captureTimer_ = kNoTimer;
    if (trace != nullptr && !outQueue_.empty()) {
        std::vector<uint8_t> lost;
        for (const OutItem& item : outQueue_)
            lost.insert(lost.end(), item.bytes.begin(), item.bytes.end());
        if (!lost.empty()) trace->Sent(TraceKind::Discarded, lost.data(), lost.size());
    }
    outQueue_.clear();
    pumping_ = false;
}

// ---- output ---------------------------------------------------------------------------------

void ReceiverModel::Reply(uint8_t type, uint8_t value, uint16_t word, Millis work, bool corrupt,
                          std::function<void()> after, Extras extras) {
    // Replies go out one after another. Each starts when the previous one's slot ends (busyUntil_)
    // and takes its work plus the configured latencies. Example: now 100, busyUntil_ 120, work 0,
    // reply latency 5 and no extra latency give due 125, a timer 25 ms from now and busyUntil_
    // 125. A negative total counts as zero.
    const uint64_t now = Now();
    const uint64_t start = std::max(now, busyUntil_);
    const auto cost = work + config_.replyLatency + config_.faults.extraLatency;
    const uint64_t due = start + static_cast<uint64_t>(std::max(cost, Millis{0}).count());
    busyUntil_ = due;
    After(Millis{static_cast<int64_t>(due - now)},
          [this, type, value, word, corrupt, after = std::move(after),
           extras = std::move(extras)]() mutable {
              // A restart from within `output` ends the slot: the rest was the old receiver's.
              const uint64_t generation = generation_;
              for (const ExtraPacket& e : extras.before) {
                  SendExtra(e);
                  if (generation != generation_) return;
              }
              SendPacketNow(type, value, word, corrupt, std::move(after));
              for (const ExtraPacket& e : extras.after) {
                  // Checked before each extra that follows the reply too, since SendPacketNow()
                  // may itself have led to a restart through `output`.
                  if (generation != generation_) return;
                  SendExtra(e);
              }
          });
}

// Error replies carry value 0 and take a slot like any other reply.
void ReceiverModel::ReplyError(uint8_t type, ReceiverError error, Millis work, bool corrupt) {
    Reply(type, 0, Word(error), work, corrupt);
}

void ReceiverModel::SendPacketNow(uint8_t type, uint8_t value, uint16_t word, bool corrupt,
                                  std::function<void()> after) {
    std::vector<uint8_t> bytes;
    // Noise bytes are drawn from 255 values, and those at or above the start byte are shifted up
    // by one. So noise never equals the start byte.
    std::uniform_int_distribution<int> anyButStart(0, 254);
    for (size_t i = 0; i < config_.faults.noiseBytes; ++i) {
        const int b = anyButStart(random_);
        bytes.push_back(static_cast<uint8_t>(b >= packet::kStartByte ? b + 1 : b));
    }
    const size_t at = bytes.size();
    bytes.resize(at + packet::kShortLength);
    BuildReceiverPacket(bytes.data() + at, type, value, word);
    if (corrupt || Chance(config_.faults.corruptReplyRate)) {
        // Flips the lowest bit of the checksum field's first byte, so the checksum no longer
        // matches the packet.
        bytes[at + packet::kChecksum] ^= 0x01;
        Log("packet type " + std::to_string(type) + " sent with a bad checksum (injected)");
    }
    auto count = [&] {
        ++counters_.packetsSent;
        // A boot-version reply's word is the boot version word, not an error, so it is never
        // counted as an error reply.
        if (word != 0 && type != kType(LoaderPacketType::BootVersion)) ++counters_.errorReplies;
    };
    const std::optional<PacketKind> kind = KindOfType(type);
    // The first copy goes out without `after`. If the host restarted the receiver from within
    // `output`, the second copy is not sent.
    if (kind && config_.faults.sendTwice.count(*kind)) {
        count();
        ++counters_.injectedPackets;
        Log(std::string("fault: ") + PacketKindName(*kind) + " sent twice");
        const uint64_t generation = generation_;
        TraceSentPacket(bytes, at);
        Emit(bytes, {});
        if (generation != generation_) return;
    }
    // The last copy carries `after`: a baud change switches once every copy is out.
    count();
    TraceSentPacket(bytes, at);
    Emit(std::move(bytes), std::move(after));
}

// Each configured extra is sent at most once per run: extrasSent_ holds the indexes already taken,
// and Restart() clears it. Indexes rather than values are kept, so two identical entries both
// fire.
std::vector<ExtraPacket> ReceiverModel::TakeExtras(ExtraMoment moment, uint32_t block) {
    std::vector<ExtraPacket> out;
    const auto& extras = config_.faults.extraPackets;
    for (size_t i = 0; i < extras.size(); ++i) {
        const ExtraPacket& e = extras[i];
        if (e.moment != moment || (moment == ExtraMoment::Block && e.block != block)) continue;
        if (extrasSent_.insert(i).second) out.push_back(e);
    }
    return out;
}

ReceiverModel::Extras ReceiverModel::ExtrasAfter(ExtraMoment moment, uint32_t block) {
    return Extras{{}, TakeExtras(moment, block)};
}

void ReceiverModel::SendExtra(const ExtraPacket& extra) {
    ++counters_.injectedPackets;
    Log(std::string("fault: extra ") + PacketKindName(extra.kind) + " at " +
        ExtraMomentName(extra));
    // The values a real packet of that kind carries when all is well.
    uint8_t type = 0;
    uint8_t value = 0;
    uint16_t word = 0;
    switch (extra.kind) {
        case PacketKind::Announce:
            type = AnnounceType();
            break;
        case PacketKind::BootVersion:
            type = kType(LoaderPacketType::BootVersion);
            value = config_.bootVersion;
            word = config_.bootVersionWord;
            break;
        case PacketKind::Baud:
            type = kType(LoaderPacketType::ChangeBaud);
            // A baud extra names the current rate, in units of kBaudUnit.
            value = static_cast<uint8_t>(baud_ / packet::kBaudUnit);
            break;
        case PacketKind::Erase:
            type = kType(LoaderPacketType::EraseFlash);
            break;
        case PacketKind::Program:
            type = kType(LoaderPacketType::ProgramFlash);
            break;
        case PacketKind::Verify:
            type = kType(LoaderPacketType::VerifyFlash);
            break;
        case PacketKind::DspStart:
            type = kType(LoaderPacketType::DspProgramStart);
            break;
        case PacketKind::DspErase:
            // All three DSP erase codes share one kind; the extra uses the erase-all code.
            type = kType(LoaderPacketType::DspEraseAll);
            break;
        case PacketKind::DspData:
            type = kType(LoaderPacketType::DspProgramData);
            break;
        case PacketKind::DspDone:
            type = kType(LoaderPacketType::DspProgramDone);
            break;
        case PacketKind::DspHeader:
            type = kType(LoaderPacketType::DspCommandHeader);
            break;
    }
    // Sent at once, outside any reply slot. The random reply corruption and send-twice settings
    // still apply to it.
    SendPacketNow(type, value, word, false, {});
}

void ReceiverModel::Emit(std::vector<uint8_t> bytes, std::function<void()> after) {
    const size_t chunk = config_.faults.chunkSize;
    // Bytes go straight to `output` only when there is no chunking and nothing is queued. Bytes
    // queued earlier must go first, so a message behind them joins the queue even without
    // chunking.
    if (chunk == 0 && outQueue_.empty()) {
        // The host may answer from within `output` (in-process) and restart the receiver; what
        // was to follow this message belongs to the receiver before that restart.
        const uint64_t generation = generation_;
        if (output) output(bytes.data(), bytes.size());
        if (after && generation == generation_) after();
        return;
    }
    // Chunk size 0 queues the whole message as one item.
    const size_t step = chunk == 0 ? bytes.size() : chunk;
    for (size_t pos = 0; pos < bytes.size(); pos += step) {
        const size_t n = std::min(step, bytes.size() - pos);
        outQueue_.push_back(OutItem{{bytes.begin() + static_cast<ptrdiff_t>(pos),
                                     bytes.begin() + static_cast<ptrdiff_t>(pos + n)},
                                    {}});
    }
    // Only an empty message gets here with no item. It still needs one so that its `after` runs in
    // turn.
    if (outQueue_.empty()) outQueue_.push_back(OutItem{});
    outQueue_.back().after = std::move(after);
    if (!pumping_) PumpChunks();
}

// Sends one queued item per call and schedules the next after chunkGap. pumping_ stays true while
// a chain is scheduled, so Emit() does not start a second one. An item's `after` runs only once
// its bytes are out.
void ReceiverModel::PumpChunks() {
    if (outQueue_.empty()) {
        pumping_ = false;
        return;
    }
    OutItem item = std::move(outQueue_.front());
    outQueue_.pop_front();
    pumping_ = true;
    const uint64_t generation = generation_;
    if (output && !item.bytes.empty()) output(item.bytes.data(), item.bytes.size());
    if (generation != generation_) return;  // restarted meanwhile: the queue is gone
    if (item.after) item.after();
    if (outQueue_.empty()) {
        pumping_ = false;
    } else {
        After(config_.faults.chunkGap, [this] { PumpChunks(); });
    }
}

// ---- lifecycle ------------------------------------------------------------------------------

void ReceiverModel::PowerOn() {
    // Powering on a receiver that is already on does nothing.
    if (mode_ != ReceiverMode::Off) return;
    Log("power on");
    // Only the first power-on may skip ahead; a real power-on always passes the loader.
    const StartMode start = poweredBefore_ ? StartMode::PowerOn : config_.start;
    poweredBefore_ = true;
    switch (start) {
        case StartMode::PowerOn:
            Restart(ReceiverMode::Announcing);
            break;
        case StartMode::Loader:
            Restart(ReceiverMode::Loader);
            break;
        case StartMode::Application:
            Restart(ReceiverMode::Application);
            break;
    }
}

// Input in flight is traced before the buffers are cleared. Transfer and DSP state stay until the
// next Restart() resets them.
void ReceiverModel::PowerOff() {
    CancelAll();
    mode_ = ReceiverMode::Off;
    TraceLostInput();
    packet_.clear();
    line_.clear();
    Log("power off");
}

void ReceiverModel::PowerCycle() {
    PowerOff();
    PowerOn();
}

void ReceiverModel::CommandedRestart(ReceiverMode target) {
    // With a restart delay configured, every commanded restart goes through announcing after that
    // delay, whatever target was asked for.
    if (config_.restartDelay) return Restart(ReceiverMode::Announcing, *config_.restartDelay);
    Restart(target);
}

// Resets everything one firmware run kept, the line rate included. Until EnterMode() runs after
// `delay`, the Booting mode makes ReceiveBytes() discard input.
void ReceiverModel::Restart(ReceiverMode target, Millis delay) {
    CancelAll();
    mode_ = ReceiverMode::Booting;
    TraceLostInput();
    packet_.clear();
    line_.clear();
    lineOverflow_ = false;
    transfer_ = {};
    dsp_ = {};
    extrasSent_.clear();
    busyUntil_ = 0;
    appOutput_ = true;
    ++counters_.restarts;
    SetBaud(config_.initialBaud);
    After(delay, [this, target] { EnterMode(target); });
}

void ReceiverModel::EnterMode(ReceiverMode target) {
    switch (target) {
        case ReceiverMode::Announcing:
            StartAnnouncing();
            break;
        case ReceiverMode::Application:
            EnterApplication();
            break;
        // The loader and the in-application programmer start nothing; they only wait for input.
        default:
            mode_ = target;
            Log(std::string("running: ") + ReceiverModeName(mode_));
            break;
    }
}

void ReceiverModel::StartAnnouncing() {
    mode_ = ReceiverMode::Announcing;
    Log(std::string("loader announcing, form ") + (config_.form == LoaderForm::A ? "A" : "B"));
    // The window timer starts first, so that an announcement due at the window's end is not sent.
    captureTimer_ = After(config_.captureWindow, [this] {
        captureTimer_ = kNoTimer;
        Cancel(announceTimer_);
        Log("loader not captured");
        EnterApplication();
    });
    Announce();
    if (config_.announceInterval.count() > 0) {
        announceTimer_ = Every(config_.announceInterval, [this] { Announce(); });
    }
}

// The alternate codes are only ever sent. Capture in HandleAnnouncingPacket() needs the form's
// plain code.
uint8_t ReceiverModel::AnnounceType() const {
    const bool a = config_.form == LoaderForm::A;
    if (config_.alternateAnnounceCode) {
        return kType(a ? LoaderPacketType::ActivateLoaderAAlt
                       : LoaderPacketType::ActivateLoaderBAlt);
    }
    return kType(a ? LoaderPacketType::ActivateLoaderA : LoaderPacketType::ActivateLoaderB);
}

void ReceiverModel::Announce() {
    ++counters_.announcements;
    SendPacketNow(AnnounceType(), 0, 0, false, {});
}

void ReceiverModel::EnterApplication() {
    mode_ = ReceiverMode::Application;
    Log("running: application");
    // $JOFF clears appOutput_ for the rest of this run; Restart() sets it again.
    if (appOutput_ && config_.appOutputPeriod.count() > 0) {
        appOutputTimer_ = Every(config_.appOutputPeriod, [this] { SendSentence(); });
    }
}

// The time of day is 12:00:00 plus appSeconds_, which goes up by one per sentence. Example:
// appSeconds_ 1 gives t = 43201, "120001.00". The checksum is the XOR of the characters between
// '$' and '*', printed as two hex digits.
void ReceiverModel::SendSentence() {
    ++appSeconds_;
    const uint32_t t = 12 * 3600 + appSeconds_;
    char body[96];
    std::snprintf(body, sizeof body,
                  "GPGGA,%02u%02u%02u.00,5130.0000,N,00007.0000,W,1,08,0.9,45.0,M,47.0,M,,",
                  (t / 3600) % 24, (t / 60) % 60, t % 60);
    uint8_t sum = 0;
    for (const char* p = body; *p; ++p) sum ^= static_cast<uint8_t>(*p);
    char sentence[128];
    const int n = std::snprintf(sentence, sizeof sentence, "$%s*%02X\r\n", body, sum);
    // Traced as text here, before Emit(), because Emit() itself traces nothing.
    if (trace != nullptr) {
        trace->Sent(TraceKind::Text, reinterpret_cast<const uint8_t*>(sentence),
                    static_cast<size_t>(n));
    }
    Emit(std::vector<uint8_t>(sentence, sentence + n), {});
}

// onBaudChanged fires only on a real change, so a restart at the rate already in use reports
// nothing.
void ReceiverModel::SetBaud(uint32_t baud) {
    if (baud == baud_) return;
    baud_ = baud;
    if (onBaudChanged) onBaudChanged(baud);
}

void ReceiverModel::FlashChanged() {
    if (onFlashChanged) onFlashChanged();
}

// ---- trace ----------------------------------------------------------------------------------

void ReceiverModel::TraceIn(TraceKind kind, const uint8_t* bytes, size_t count,
                            const PacketReading* reading) {
    if (trace != nullptr && count != 0) trace->Received(kind, bytes, count, reading);
}

void ReceiverModel::TraceSentPacket(const std::vector<uint8_t>& bytes, size_t packetAt) {
    if (trace == nullptr) return;
    // Noise in front of the packet is traced on its own, so the packet entry starts at its start
    // byte.
    if (packetAt != 0) trace->Sent(TraceKind::Noise, bytes.data(), packetAt);
    trace->Sent(TraceKind::Packet, bytes.data() + packetAt, bytes.size() - packetAt);
}

void ReceiverModel::TraceTextHeld(TraceKind kind) {
    TraceIn(kind, traceText_.data(), traceText_.size());
    traceText_.clear();
}

void ReceiverModel::TraceLostInput() {
    // A packet being handled (it restarted the receiver, or the power failed after it) was
    // traced already; a partial one and a partial line are lost now.
    const bool handling = packet_.size() >= packet::kLength + 2 &&
                          packet_.size() == ReadLe16(packet_.data() + packet::kLength);
    // A packet whose size equals its length field is the one HandlePacket() is working on, since
    // Feed() clears packet_ only after that returns.
    if (!handling) TraceIn(TraceKind::Noise, packet_.data(), packet_.size());
    TraceTextHeld(TraceKind::Noise);
}

bool ReceiverModel::Chance(double rate) {
    // A zero or negative rate draws nothing from random_, so a fault left unconfigured does not
    // shift the random draws of the others.
    if (rate <= 0.0) return false;
    return std::uniform_real_distribution<double>(0.0, 1.0)(random_) < rate;
}

// ---- input ----------------------------------------------------------------------------------

void ReceiverModel::Receive(const uint8_t* bytes, size_t count) {
    // Without a silence from the caller, the gap is measured on the tick since the last byte taken
    // in.
    ReceiveBytes(bytes, count, Now() - lastByteAt_);
}

void ReceiverModel::ReceiveAfterSilence(const uint8_t* bytes, size_t count, Millis silence) {
    // A negative silence counts as none.
    ReceiveBytes(bytes, count, static_cast<uint64_t>(std::max(silence.count(), Millis::rep{0})));
}

void ReceiverModel::ReceiveBytes(const uint8_t* bytes, size_t count, uint64_t silence) {
    if (mode_ == ReceiverMode::Off || mode_ == ReceiverMode::Booting) {
        TraceIn(TraceKind::Discarded, bytes, count);
        return;
    }
    const uint64_t now = Now();
    // A gap longer than packetGapTimeout inside a packet ends that packet before the new bytes are
    // looked at. A gap exactly equal to the timeout keeps it.
    if (!packet_.empty() && silence > static_cast<uint64_t>(config_.packetGapTimeout.count())) {
        ++counters_.packetsRejected;
        Log("partial packet dropped after a pause");
        TraceIn(TraceKind::Noise, packet_.data(), packet_.size());
        packet_.clear();
    }
    // Only bytes taken in mark the time; bytes discarded while off or booting do not.
    lastByteAt_ = now;
    for (size_t i = 0; i < count; ++i) {
        Feed(bytes[i]);
        // A restart or power loss loses whatever else was on its way.
        if (mode_ == ReceiverMode::Off || mode_ == ReceiverMode::Booting) {
            TraceIn(TraceKind::Discarded, bytes + i + 1, count - i - 1);
            break;
        }
    }
}

// Tells the caller how many of the coming bytes the receiver takes without any of them causing a
// reaction, so they may be delivered together. The count may exceed `ahead`'s size. Example: with
// 10 bytes of a 20-byte packet held, 9 are quiet and the 10th completes the packet. Text bytes,
// and any byte in application mode, count as none.
size_t ReceiverModel::QuietBytes(std::span<const uint8_t> ahead) const {
    const bool collecting = mode_ != ReceiverMode::Off && mode_ != ReceiverMode::Booting &&
                            mode_ != ReceiverMode::Application;
    if (!collecting) return 0;
    // The byte that completes the length field is checked; so is the one that ends the packet.
    // Before them a packet only collects, and a start byte only starts one.
    constexpr size_t kHeaderEnd = kQuietLookAhead;
    if (packet_.empty() && (ahead.empty() || ahead[0] != packet::kStartByte)) return 0;
    std::array<uint8_t, kHeaderEnd> header{};
    const size_t had = std::min(packet_.size(), kHeaderEnd);
    std::copy_n(packet_.begin(), had, header.begin());
    const size_t taken = std::min(kHeaderEnd - had, ahead.size());
    std::copy_n(ahead.begin(), taken, header.begin() + had);
    // Too few bytes are known to read the length. The quiet ones are those before the byte that
    // completes the header.
    if (had + taken < kHeaderEnd) return kHeaderEnd - 1 - packet_.size();
    const size_t length = ReadLe16(header.data() + packet::kLength);
    // A length the receiver refuses shows when its last byte comes.
    if (packet_.size() < kHeaderEnd && !AcceptedLength(length)) {
        return kHeaderEnd - 1 - packet_.size();
    }
    // The packet's last byte is never quiet. Nothing is quiet once the packet is one byte or less
    // from its length.
    return length > packet_.size() + 1 ? length - packet_.size() - 1 : 0;
}

// The longest packet any mode takes: the larger block size plus the block packet's overhead.
size_t ReceiverModel::MaxPacketLength() const {
    return std::max<size_t>(config_.loaderBlockSize, config_.inAppBlockSize) +
           packet::kBlockOverhead;
}

// Accepts any length a packet may have in some mode. Whether a block length fits the current mode
// is checked later, in HandleBlock().
bool ReceiverModel::AcceptedLength(size_t length) const {
    return length == packet::kShortLength || length == packet::kEraseLength ||
           length == config_.loaderBlockSize + packet::kBlockOverhead ||
           length == config_.inAppBlockSize + packet::kBlockOverhead;
}

void ReceiverModel::Feed(uint8_t byte) {
    if (mode_ == ReceiverMode::Application) {
        FeedText(byte);
        return;
    }
    // Between packets, bytes other than the start byte go to the text parser, which is how $JBOOT
    // reaches a loader.
    if (packet_.empty()) {
        if (byte == packet::kStartByte) {
            packet_.push_back(byte);
        } else {
            FeedText(byte);
        }
        return;
    }
    packet_.push_back(byte);
    if (packet_.size() < packet::kLength + 2) return;
    const size_t length = ReadLe16(packet_.data() + packet::kLength);
    // The length is checked once, when its field is complete. A length that passes is then awaited
    // until the packet reaches it.
    if (packet_.size() == packet::kLength + 2 && !AcceptedLength(length)) {
        RejectPartialPacket();
        return;
    }
    // packet_ is cleared only after HandlePacket() returns, because HandlePacket() reads the
    // packet in place and TraceLostInput() relies on seeing it whole.
    if (packet_.size() == length) {
        HandlePacket();
        packet_.clear();
    }
}

void ReceiverModel::RejectPartialPacket() {
    // Not a packet after all: look for a start byte among what followed the false one.
    std::vector<uint8_t> rest(packet_.begin() + 1, packet_.end());
    TraceIn(TraceKind::Noise, packet_.data(), 1);
    packet_.clear();
    ++counters_.packetsRejected;
    for (uint8_t b : rest) Feed(b);
}

void ReceiverModel::FeedText(uint8_t byte) {
    if (byte == '$') {  // a command always starts a new line
        // What came before it made no line.
        TraceTextHeld(TraceKind::Noise);
        if (trace != nullptr) traceText_.push_back(byte);
        line_.assign(1, '$');
        lineOverflow_ = false;
        return;
    }
    // traceText_ holds the raw bytes of the current line for the trace, terminators included, and
    // only while tracing.
    if (trace != nullptr) traceText_.push_back(byte);
    if (byte == '\r' || byte == '\n') {
        // An empty line, such as the '\n' of a "\r\n" pair, is traced as noise and not handled.
        const bool complete = !lineOverflow_ && !line_.empty();
        TraceTextHeld(complete ? TraceKind::Text : TraceKind::Noise);
        if (complete) HandleTextLine(line_);
        line_.clear();
        lineOverflow_ = false;
        return;
    }
    if (lineOverflow_) {
        // The rest of an overlong line goes to the trace in pieces no longer than a line.
        if (traceText_.size() >= kMaxTextLine) TraceTextHeld(TraceKind::Noise);
        return;
    }
    // A line that reaches kMaxTextLine characters is dropped, along with everything up to its line
    // end.
    if (line_.size() >= kMaxTextLine) {
        lineOverflow_ = true;
        line_.clear();
        TraceTextHeld(TraceKind::Noise);
        Log("overlong text line dropped");
        return;
    }
    line_.push_back(static_cast<char>(byte));
}

void ReceiverModel::HandleTextLine(const std::string& line) {
    // Only lines starting with "$J" are commands; anything else is ignored without a log line.
    if (line.rfind("$J", 0) != 0) return;
    const bool loaderRuns = mode_ == ReceiverMode::Announcing || mode_ == ReceiverMode::Loader;
    // $JBOOT is the only text a running loader can act on, and only when configured to obey it. In
    // the application and the in-application programmer, $JBOOT always restarts.
    if (line == "$JBOOT" && loaderRuns && !config_.loaderObeysReboot) {
        Log("$JBOOT ignored: this loader takes no text");
        return;
    }
    if (line == "$JBOOT") {
        ++counters_.textCommands;
        Log("$JBOOT: restarting into the loader");
        CommandedRestart(ReceiverMode::Announcing);
        return;
    }
    if (mode_ != ReceiverMode::Application) {
        Log("text command ignored outside the application: " + line.substr(0, 40));
        return;
    }
    if (line == "$JOFF") {
        ++counters_.textCommands;
        appOutput_ = false;
        Cancel(appOutputTimer_);
        Log("$JOFF: text output off");
    } else if (line == "$JPRGRMINAPP") {
        ++counters_.textCommands;
        // Entering the programmer stops the sentences but leaves appOutput_ as it was, and starts
        // with no transfer in progress.
        Cancel(appOutputTimer_);
        transfer_ = {};
        mode_ = ReceiverMode::InAppProgrammer;
        Log("running: in-application programmer");
    } else if (line.rfind("$JDSP,", 0) == 0) {
        HandleDspCommand(line);
    } else {
        Log("unknown command ignored: " + line.substr(0, 40));
    }
}

void ReceiverModel::HandleDspCommand(const std::string& line) {
    // `args` is what follows "$JDSP,"; the command number runs up to the next comma.
    const std::string_view args = std::string_view(line).substr(6);
    const size_t comma = args.find(',');
    uint32_t n = 0;
    if (!ParseUnsigned(args.substr(0, comma), n)) {
        Log("malformed DSP command ignored");
        return;
    }
    // Data lines (6) carry further fields. Every other command must be the number alone, from 1 to
    // 7.
    if (n == 6) {
        HandleDspData(line);
        return;
    }
    if (comma != std::string_view::npos || n < 1 || n > 7) {
        Log("unknown DSP command ignored");
        return;
    }
    ++counters_.textCommands;
    // Each DSP command is answered with its own packet type: kDspReplyBase plus the command
    // number.
    const auto reply = static_cast<uint8_t>(kDspReplyBase + n);
    switch (n) {
        case 1:
            dsp_ = DspState{true, 1, 0};
            transfer_ = {};
            Log("DSP mode started");
            Reply(reply, 0, 0);
            break;
        case 3:
        case 4:
        case 5: {
            if (!dsp_.started) {
                Reply(reply, 0, Word(ReceiverError::DspNotStarted), Millis{0}, false, {},
                      ExtrasAfter(ExtraMoment::Erase));
                break;
            }
            // F0 is the first half and F1 the rest. For an odd size such as 5, F0 covers offsets 0
            // and 1 and F1 offsets 2 to 4.
            const size_t size = flash_.Size(FlashArea::Dsp);
            const size_t half = size / 2;
            if (n == 3) flash_.EraseRange(FlashArea::Dsp, 0, half);
            if (n == 4) flash_.EraseRange(FlashArea::Dsp, half, size - half);
            if (n == 5) flash_.Erase(FlashArea::Dsp);
            // Any erase, even of one half, sets the expected line back to 1 and the write position
            // back to 0.
            dsp_.nextLine = 1;
            dsp_.cursor = 0;
            transfer_ = {};
            FlashChanged();
            Log(n == 3 ? "DSP erase F0" : n == 4 ? "DSP erase F1" : "DSP erase all");
            Reply(reply, 0, 0, config_.eraseDuration, false, {}, ExtrasAfter(ExtraMoment::Erase));
            break;
        }
        case 7:
            if (!dsp_.started) {
                ReplyError(reply, ReceiverError::DspNotStarted);
                break;
            }
            dsp_.started = false;
            Log("DSP programming done, " + std::to_string(dsp_.cursor) + " characters");
            Reply(reply, 0, 0);
            break;
        // The command header is answered whether or not DSP mode has started.
        default:  // 2: command header
            Reply(reply, 0, 0);
            break;
    }
}

void ReceiverModel::HandleDspData(const std::string& line) {
    ++counters_.textCommands;
    const auto reply = kType(LoaderPacketType::DspProgramData);
    // "$JDSP,6,<line>,<sum>,<text>"
    if (line.size() < 8 || line[7] != ',') {
        // The command number must be exactly "6" followed by a comma, since "$JDSP,6" is seven
        // characters.
        ReplyError(reply, ReceiverError::DspLineFormat);
        return;
    }
    // The text is all that follows the second comma, so it may itself contain commas.
    const std::string_view rest = std::string_view(line).substr(8);
    const size_t c1 = rest.find(',');
    const size_t c2 = c1 == std::string_view::npos ? c1 : rest.find(',', c1 + 1);
    uint32_t number = 0;
    uint64_t sum = 0;
    if (c2 == std::string_view::npos || !ParseUnsigned(rest.substr(0, c1), number) ||
        !ParseUnsigned(rest.substr(c1 + 1, c2 - c1 - 1), sum) || number == 0) {
        ReplyError(reply, ReceiverError::DspLineFormat);
        return;
    }
    const std::string_view text = rest.substr(c2 + 1);
    // Format errors are reported ahead of a missing DSP start.
    if (!dsp_.started) {
        ReplyError(reply, ReceiverError::DspNotStarted);
        return;
    }
    const BlockFaults faults = TakeBlockFaults(reply, number - 1);
    if (faults.refuse) {
        Log("DSP line " + std::to_string(number) + " refused (injected)");
        Reply(reply, 0, Word(ReceiverError::Injected), Millis{0}, false, {},
              ExtrasAfter(ExtraMoment::Block, number - 1));
        return;
    }
    uint64_t actual = 0;
    // The sum is the plain sum of the character values, e.g. "AB" gives 65 + 66 = 131.
    for (char ch : text) actual += static_cast<uint8_t>(ch);
    ReceiverError error = ReceiverError::None;
    // Checks run in this order: line number, length, sum, then the flash. Only a fully accepted
    // line moves the cursor and the expected line number on.
    if (number != dsp_.nextLine) {
        error = ReceiverError::DspLineOrder;
    } else if (text.empty() || text.size() > kMaxDspLineChars) {
        error = ReceiverError::DspLineFormat;
    } else if (actual != sum) {
        error = ReceiverError::DspLineSum;
    } else {
        const auto r = flash_.Program(FlashArea::Dsp, dsp_.cursor,
                                      reinterpret_cast<const uint8_t*>(text.data()), text.size());
        if (r == FlashMemory::WriteResult::OutOfRange) {
            error = ReceiverError::DspAreaFull;
        } else if (r == FlashMemory::WriteResult::NotErased) {
            error = ReceiverError::DspNotErased;
        } else {
            dsp_.cursor += text.size();
            ++dsp_.nextLine;
            FlashChanged();
        }
    }
    // The log text is built only when a log is set.
    if (log) {
        Log("DSP line " + std::to_string(number) + ": " +
            (error == ReceiverError::None ? "ok" : "error " + std::to_string(Word(error))));
    }
    // A dropped reply still leaves the line programmed.
    if (!faults.drop) {
        Reply(reply, 0, Word(error), Millis{0}, faults.corrupt, {},
              ExtrasAfter(ExtraMoment::Block, number - 1));
    }
}

ReceiverModel::BlockFaults ReceiverModel::TakeBlockFaults(uint8_t type, uint32_t sequence) {
    // A block 0 that follows a block 0 of the same type is a resend and keeps the transfer's fault
    // counts; any other block 0 starts them afresh. Example: with errorOnBlock {0: 2}, the first
    // two sends of block 0 are refused and the third goes through.
    const bool repeatOfFirst =
        transfer_.active && transfer_.type == type && transfer_.lastSequence == 0;
    if (sequence == 0 && !repeatOfFirst) transfer_ = TransferState{true, type, 0, {}, {}, {}, {}};
    transfer_.active = true;
    transfer_.type = type;
    transfer_.lastSequence = sequence;

    FaultConfig& f = config_.faults;
    BlockFaults out;
    if (auto it = f.errorOnBlock.find(sequence); it != f.errorOnBlock.end()) {
        uint32_t& given = transfer_.errorsGiven[sequence];
        if (given < it->second) {
            ++given;
            out.refuse = true;
        }
    }
    // The random refusal is drawn only for a block not already refused.
    if (!out.refuse) out.refuse = Chance(f.errorReplyRate);
    if (out.refuse) return out;
    // A drop or a corruption is given once per block and transfer, so a resend of that block gets
    // a normal reply.
    out.drop = f.dropReplyOnBlock.count(sequence) && transfer_.dropped.insert(sequence).second;
    out.corrupt =
        f.corruptReplyOnBlock.count(sequence) && transfer_.corrupted.insert(sequence).second;
    return out;
}

void ReceiverModel::HandlePacket() {
    const size_t length = packet_.size();
    const uint8_t type = packet_[packet::kType];
    const bool loaderRunning =
        mode_ == ReceiverMode::Loader || mode_ == ReceiverMode::InAppProgrammer;
    // The checksum is computed over the packet with its own field left out.
    const bool intact = PacketChecksumIgnoringField(packet_.data(), length) ==
                        ReadLe32(packet_.data() + packet::kChecksum);
    if (trace != nullptr) {
        PacketReading reading;
        reading.accepted = intact;
        reading.value = packet_[packet::kValue];
        reading.errorWord = ReadLe16(packet_.data() + packet::kWord);
        TraceIn(TraceKind::Packet, packet_.data(), length, &reading);
    }
    // A damaged packet gets an error reply only when its type is erase, program or verify and a
    // loader runs. Any other damaged packet is dropped without a reply.
    if (!intact) {
        ++counters_.packetsRejected;
        Log("packet type " + std::to_string(type) + " with a bad checksum");
        if (loaderRunning && (type == kType(LoaderPacketType::EraseFlash) ||
                              type == kType(LoaderPacketType::ProgramFlash) ||
                              type == kType(LoaderPacketType::VerifyFlash))) {
            ReplyError(type, ReceiverError::Checksum);
        }
        return;
    }
    ++counters_.packetsAccepted;
    // Packets reach this point only in the announcing and loader modes. Feed() routes the
    // application's bytes to text, and ReceiveBytes() discards bytes while off or booting.
    if (mode_ == ReceiverMode::Announcing) {
        HandleAnnouncingPacket(type, ReadLe16(packet_.data() + packet::kWord));
    } else if (loaderRunning) {
        HandleLoaderPacket(type);
    }
}

// Only the plain activate code of the receiver's own form, in a short packet, captures the loader.
// The reply is the boot version, with any capture extras sent in front of it.
void ReceiverModel::HandleAnnouncingPacket(uint8_t type, uint16_t) {
    const bool isShort = packet_.size() == packet::kShortLength;
    const auto ownForm = kType(config_.form == LoaderForm::A ? LoaderPacketType::ActivateLoaderA
                                                             : LoaderPacketType::ActivateLoaderB);
    if (isShort && type == ownForm) {
        Cancel(announceTimer_);
        Cancel(captureTimer_);
        mode_ = ReceiverMode::Loader;
        Log("loader captured");
        Reply(kType(LoaderPacketType::BootVersion), config_.bootVersion, config_.bootVersionWord,
              Millis{0}, false, {}, Extras{TakeExtras(ExtraMoment::Capture), {}});
    } else if (isShort && type == kType(LoaderPacketType::BootVersion)) {
        // A boot-version request is answered while announcing, without capturing the loader.
        Reply(kType(LoaderPacketType::BootVersion), config_.bootVersion, config_.bootVersionWord);
    } else {
        Log("packet type " + std::to_string(type) + " ignored while announcing");
    }
}

// StartApplication, BootVersion and ChangeBaud act only in short packets; a longer one gets no
// reply.
void ReceiverModel::HandleLoaderPacket(uint8_t type) {
    const size_t length = packet_.size();
    const bool isShort = length == packet::kShortLength;
    switch (static_cast<LoaderPacketType>(type)) {
        case LoaderPacketType::EraseFlash:
            if (length != packet::kEraseLength) {
                ReplyError(type, ReceiverError::PacketLength);
            } else {
                HandleErase();
            }
            break;
        case LoaderPacketType::ProgramFlash:
        case LoaderPacketType::VerifyFlash:
            HandleBlock(type);
            break;
        case LoaderPacketType::StartApplication:
            if (isShort) {
                Log("starting the application");
                CommandedRestart(ReceiverMode::Application);
            }
            break;
        case LoaderPacketType::BootVersion:
            if (isShort) Reply(type, config_.bootVersion, config_.bootVersionWord);
            break;
        case LoaderPacketType::ChangeBaud:
            if (isShort) HandleBaudChange(packet_[packet::kValue]);
            break;
        default:
            Log("packet type " + std::to_string(type) + " ignored");
            break;
    }
}

void ReceiverModel::HandleErase() {
    const auto type = kType(LoaderPacketType::EraseFlash);
    // The selector is a 32-bit field; values other than the four known selectors are refused.
    const auto selector =
        static_cast<EraseSelector>(ReadLe32(packet_.data() + packet::kEraseSelector));
    std::vector<FlashArea> areas;
    switch (selector) {
        case EraseSelector::Application:
            areas = {FlashArea::Application};
            break;
        case EraseSelector::Application2:
            areas = {FlashArea::Application2};
            break;
        case EraseSelector::SystemServices:
            areas = {FlashArea::SystemServices};
            break;
        case EraseSelector::All:
            // Erasing all covers the three block areas but not the DSP area.
            areas = {FlashArea::Application, FlashArea::Application2, FlashArea::SystemServices};
            break;
        default:
            Log("erase with unknown selector " + Hex(static_cast<uint32_t>(selector)));
            Reply(type, 0, Word(ReceiverError::EraseSelector), Millis{0}, false, {},
                  ExtrasAfter(ExtraMoment::Erase));
            return;
    }
    std::string names;
    for (FlashArea a : areas) {
        flash_.Erase(a);
        names += (names.empty() ? "" : ", ") + std::string(FlashAreaName(a));
    }
    // An erase ends any transfer, so the next block 0 starts fresh fault counts and picks its area
    // again.
    transfer_ = {};
    FlashChanged();
    Log("erase " + names);
    // The erase duration delays this reply and, through busyUntil_, every reply after it.
    Reply(type, 0, 0, config_.eraseDuration, false, {}, ExtrasAfter(ExtraMoment::Erase));
}

std::optional<FlashArea> ReceiverModel::ResolveArea(uint32_t address, uint32_t count,
                                                    uint32_t sequence) {
    // Only these areas take blocks; the DSP area is written through text lines.
    constexpr FlashArea kBlockAreas[] = {FlashArea::Application, FlashArea::Application2,
                                         FlashArea::SystemServices};
    auto inWindow = [&](FlashArea a) {
        const uint64_t base = flash_.Base(a);
        // Computed in 64 bits, so an address near the top plus `count` cannot wrap.
        return address >= base && address - base + uint64_t{count} <= flash_.Size(a);
    };
    // A transfer starts at an area's base; its later blocks belong to the same area even where
    // windows overlap.
    if (sequence == 0) {
        // Example: if Application2's window lay inside Application's, a block 0 at Application2's
        // base picks Application2. Later blocks stay there even though Application's window also
        // holds them.
        for (FlashArea a : kBlockAreas) {
            if (address == flash_.Base(a)) return transfer_.area = a;
        }
    } else if (transfer_.area && inWindow(*transfer_.area)) {
        return transfer_.area;
    }
    // Otherwise the first window that holds the whole block wins, in the order above, and becomes
    // the transfer's area.
    for (FlashArea a : kBlockAreas) {
        if (inWindow(a)) return transfer_.area = a;
    }
    return std::nullopt;
}

void ReceiverModel::HandleBlock(uint8_t type) {
    const uint32_t blockSize = BlockSize();
    // Every block packet has the full size of this mode's block; `count` says how many of its data
    // bytes are meant.
    if (packet_.size() != blockSize + packet::kBlockOverhead) {
        Log("block packet of " + std::to_string(packet_.size()) + " bytes refused (block size " +
            std::to_string(blockSize) + ")");
        ReplyError(type, ReceiverError::PacketLength);
        return;
    }
    const uint32_t address = ReadLe32(packet_.data() + packet::kBlockAddress);
    const uint32_t count = ReadLe32(packet_.data() + packet::kBlockCount);
    const uint32_t sequence = ReadLe16(packet_.data() + packet::kSequence);
    const uint8_t* data = packet_.data() + packet::kBlockData;
    const bool program = type == kType(LoaderPacketType::ProgramFlash);

    // Faults are taken before the block is checked, so an injected refusal replaces any error the
    // block would have had.
    const BlockFaults faults = TakeBlockFaults(type, sequence);
    if (faults.refuse) {
        Log("block " + std::to_string(sequence) + " refused (injected)");
        Reply(type, 0, Word(ReceiverError::Injected), Millis{0}, false, {},
              ExtrasAfter(ExtraMoment::Block, sequence));
        return;
    }
    ReceiverError error = ReceiverError::None;
    std::optional<FlashArea> area;
    if (count > blockSize) {
        error = ReceiverError::Count;
    } else if (area = ResolveArea(address, count, sequence); !area) {
        error = ReceiverError::Address;
    } else {
        const size_t offset = address - flash_.Base(*area);
        if (program) {
            error = ProgramBlock(*area, offset, data, count);
        } else if (!flash_.Matches(*area, offset, data, count)) {
            error = ReceiverError::VerifyMismatch;
        }
    }
    if (log) {
        Log(std::string(program ? "program" : "verify") + " block " + std::to_string(sequence) +
            " at " + Hex(address) + " (" + std::to_string(count) + " bytes" +
            (area ? ", " + std::string(FlashAreaName(*area)) : "") +
            "): " + (error == ReceiverError::None ? "ok" : "error " + std::to_string(Word(error))));
    }
    FaultConfig& f = config_.faults;
    // The injected power loss comes after the block is programmed and before its reply. It happens
    // once, since the setting is cleared. The power-on timer starts after PowerOff()'s
    // CancelAll(), so that call does not stop it.
    if (program && f.powerLossAfterBlock == sequence) {
        f.powerLossAfterBlock.reset();
        Log("power lost (injected)");
        PowerOff();
        if (f.powerOnAfterLoss) After(*f.powerOnAfterLoss, [this] { PowerOn(); });
        return;
    }
    // A dropped reply still leaves the block programmed.
    if (faults.drop) {
        Log("reply dropped (injected)");
        return;
    }
    Reply(type, 0, Word(error), Millis{0}, faults.corrupt, {},
          ExtrasAfter(ExtraMoment::Block, sequence));
}

ReceiverError ReceiverModel::ProgramBlock(FlashArea area, size_t offset, const uint8_t* data,
                                          uint32_t count) {
    uint8_t header[kTransferHeaderSize];
    // Outside the application areas, a block may reach the area's end and no CRC is checked.
    uint64_t end = flash_.Size(area);
    const bool checked = IsApplicationArea(area);
    if (checked) {
        // Application images are preceded by their transfer header; it bounds the transfer and
        // carries the CRC checked when the last byte arrives.
        if (offset == 0 && count >= kTransferHeaderSize) {
            // The header comes from block 0 itself, or from flash for later blocks. A block 0 too
            // short to hold it, or a block starting inside it, is refused.
            std::copy(data, data + kTransferHeaderSize, header);
        } else if (offset >= kTransferHeaderSize) {
            const auto contents = flash_.Contents(area);
            std::copy(contents.begin(), contents.begin() + kTransferHeaderSize, header);
        } else {
            return ReceiverError::TransferHeader;
        }
        const uint64_t length = ReadLe32(header + kTransferHeaderLengthOffset);
        end = kTransferHeaderSize + length;
        // The header's first word must be zero, and the image it announces must fit the area and
        // contain this block. Example with a 16-byte header: a length of 1000 sets end 1016, so a
        // block at offset 1000 with 32 bytes is refused.
        if (ReadLe32(header) != 0 || end > flash_.Size(area) || offset + uint64_t{count} > end) {
            return ReceiverError::TransferHeader;
        }
    }
    // A failed write skips FlashChanged() and the CRC check.
    switch (flash_.Program(area, offset, data, count)) {
        case FlashMemory::WriteResult::OutOfRange:
            return ReceiverError::Address;
        case FlashMemory::WriteResult::NotErased:
            return ReceiverError::NotErased;
        case FlashMemory::WriteResult::Ok:
            break;
    }
    FlashChanged();
    // The CRC is checked once, when the block that ends exactly at the image's end is programmed,
    // over the image bytes behind the header. A mismatch still leaves the bytes programmed.
    if (checked && offset + uint64_t{count} == end) {
        const auto contents = flash_.Contents(area);
        const size_t length = static_cast<size_t>(end - kTransferHeaderSize);
        const uint32_t crc = Crc32Update(contents.data() + kTransferHeaderSize, length, 0);
        if (crc != ReadLe32(header + kTransferHeaderCrcOffset)) {
            Log("image CRC " + Hex(crc) + " differs from the header's " +
                Hex(ReadLe32(header + kTransferHeaderCrcOffset)));
            return ReceiverError::TransferCrc;
        }
        Log("image complete, CRC " + Hex(crc) + " ok");
    }
    return ReceiverError::None;
}

void ReceiverModel::HandleBaudChange(uint8_t value) {
    const auto type = kType(LoaderPacketType::ChangeBaud);
    // The value gives the rate in units of kBaudUnit. The rate must be in kSupportedRates and no
    // higher than maxBaud.
    const uint32_t rate = value * packet::kBaudUnit;
    const bool supported =
        rate <= config_.maxBaud && std::find(std::begin(kSupportedRates), std::end(kSupportedRates),
                                             rate) != std::end(kSupportedRates);
    if (!supported) {
        Log("baud change to " + std::to_string(rate) + " refused");
        // A refusal reports the rate still in use.
        Reply(type, static_cast<uint8_t>(baud_ / packet::kBaudUnit), Word(ReceiverError::BaudRate),
              Millis{0}, false, {}, ExtrasAfter(ExtraMoment::Baud));
        return;
    }
    // Confirmed at the old rate; the new rate applies once the confirmation is out, and so to
    // whatever follows it.
    Reply(
        type, value, 0, Millis{0}, false,
        [this, rate] {
            // Runs from Emit() once the last copy of the confirmation has gone to `output`; a
            // restart in between skips it.
            SetBaud(rate);
            Log("line rate now " + std::to_string(rate));
        },
        ExtrasAfter(ExtraMoment::Baud));
}

}  // namespace quillon::sim
