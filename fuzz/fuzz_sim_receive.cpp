// The simulated receiver's receive path: ReceiverModel fed bytes as from the host, on a manual
// clock, as the sim tests drive it.
//
// Input: a configuration byte (bits 0-1 start mode, bit 2 form B, bit 3 alternative announcement
// code, bit 4 every packet twice, bit 5 extra packets, bit 6 chunked output, bit 7 block faults), a
// fault parameter byte, a count byte n (n % 8 piece lengths follow), the piece lengths, then
// operations until the input ends, each an opcode byte and its operands:
//   0 raw bytes (a count byte, the bytes)      1 time passes (a byte, times 4 ms)
//   2 a packet with its checksum stamped here (type, value, word, sequence, length choice,
//     erase selector or block address and count, data)
//   3 a text line (a command choice and its operands)   4 a power cycle
//
// Properties: every run is replayed with each Receive() cut into the pieces at the same moment,
// and the receiver must end the same: the same output at the same times, counters, mode, rate and
// flash. Its output must be whole packets (start, filler, length 17, checksum unless the block
// faults corrupt some on purpose, end byte) and position sentences with a correct checksum, nothing
// else; with chunked output a restart may cut the message in flight. Without chunking the counters
// match the packets sent.

#include <chrono>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "platform/testing/manual_clock.h"
#include "protocol/loader_packet.h"
#include "sim/receiver_model.h"

namespace quillon::fuzz {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using sim::FlashArea;

// Small flash areas keep a receiver cheap to build for every input.
constexpr size_t kApplicationSize = 16 * 1024;
constexpr size_t kSystemServicesSize = 8 * 1024;
constexpr size_t kDspSize = 4 * 1024;
// Time one input may let pass, so that periodic timers stay bounded.
constexpr auto kMaxTime = 30s;

struct Op {
    enum Kind { Receive, Advance, PowerCycle } kind = Receive;
    Bytes bytes;
    std::chrono::milliseconds by{0};
};

sim::ReceiverConfig MakeConfig(uint8_t c, uint8_t p) {
    sim::ReceiverConfig config;
    const uint8_t start = c & 3;
    config.start = start == 0   ? sim::StartMode::PowerOn
                   : start == 2 ? sim::StartMode::Application
                                : sim::StartMode::Loader;
    config.form = (c & 4) ? sim::LoaderForm::B : sim::LoaderForm::A;
    config.alternateAnnounceCode = (c & 8) != 0;
    config.layout.size = {kApplicationSize, kApplicationSize, kSystemServicesSize, kDspSize};
    sim::FaultConfig& f = config.faults;
    if (c & 16)
        f.sendTwice = {sim::PacketKind::Erase, sim::PacketKind::BootVersion,
                       sim::PacketKind::Program, sim::PacketKind::DspData};
    if (c & 32) {
        f.extraPackets = {{sim::PacketKind::Announce, sim::ExtraMoment::Capture, 0},
                          {sim::PacketKind::Erase, sim::ExtraMoment::Block, p % 4u},
                          {sim::PacketKind::BootVersion, sim::ExtraMoment::Baud, 0},
                          {sim::PacketKind::DspErase, sim::ExtraMoment::Erase, 0}};
    }
    if (c & 64) {
        f.chunkSize = 1 + p % 16;
        f.chunkGap = std::chrono::milliseconds(p / 16);
    }
    if (c & 128) {
        f.errorOnBlock = {{p % 3u, 1 + p / 128u}};
        f.dropReplyOnBlock = {p % 5u};
        f.corruptReplyOnBlock = {p % 7u};
        f.powerLossAfterBlock = p % 6u;
        f.powerOnAfterLoss = std::chrono::milliseconds(50);
    }
    return config;
}

Bytes HostPacket(Reader& in, const sim::ReceiverConfig& config) {
    const uint8_t type = in.Byte();
    const uint8_t value = in.Byte();
    const uint16_t word = in.Le16();
    const uint16_t sequence = in.Le16();
    const uint8_t shape = in.Byte();
    static constexpr size_t kLengths[] = {packet::kShortLength, packet::kEraseLength,
                                          256 + packet::kBlockOverhead,
                                          2048 + packet::kBlockOverhead};
    size_t length = (shape & 7) < 4 ? kLengths[shape & 7] : packet::kHeaderSize + 1 + (shape & 31);
    Bytes p(length, packet::kFill);
    p[packet::kStart] = packet::kStartByte;
    WriteLe16(&p[packet::kLength], static_cast<uint16_t>(length));
    WriteLe16(&p[packet::kSequence], sequence);
    p[packet::kType] = type;
    p[packet::kValue] = value;
    WriteLe16(&p[packet::kWord], word);
    if (length == packet::kEraseLength) {
        static constexpr uint32_t kSelectors[] = {0x00060001, 0x00040007, 0x00010000, 0x00070000};
        const uint8_t pick = in.Byte();
        WriteLe32(&p[packet::kEraseSelector], pick < 4 ? kSelectors[pick] : in.Le32());
    } else if (length > packet::kBlockData) {
        const sim::FlashLayout layout = sim::EffectiveLayout(config);
        const uint8_t where = in.Byte();
        const uint32_t base = layout.base[where % 3];
        const uint32_t address = where < 192 ? base + 256u * in.Byte() : in.Le32();
        const uint32_t room = static_cast<uint32_t>(length - packet::kBlockOverhead);
        const uint16_t count = in.Le16();
        WriteLe32(&p[packet::kBlockAddress], address);
        WriteLe32(&p[packet::kBlockCount], count % (room + 2));
        const Bytes data = in.Bytes(in.Byte() * 4u);
        std::copy(data.begin(), data.begin() + std::min(data.size(), size_t{room}),
                  p.begin() + packet::kBlockData);
    }
    p.back() = packet::kEndByte;
    StampPacketChecksum(p.data(), p.size());
    if (shape & 128) p[packet::kChecksum] ^= 0x01;
    return p;
}

Bytes TextLine(Reader& in) {
    static const char* const kCommands[] = {"$JBOOT",  "$JOFF",   "$JPRGRMINAPP",
                                            "$JDSP,1", "$JDSP,2", "$JDSP,3",
                                            "$JDSP,4", "$JDSP,5", "$JDSP,7"};
    const uint8_t pick = in.Byte();
    std::string line;
    if (pick % 10 < 9) {
        line = kCommands[pick % 10];
    } else {
        // A DSP data line; its sum is right unless the choice byte's top bit says otherwise.
        const uint8_t number = in.Byte();
        std::string text;
        for (const uint8_t b : in.Bytes(in.Byte() % 48)) {
            text.push_back(b == '$' || b == '\r' || b == '\n' ? 'F' : static_cast<char>(b));
        }
        uint64_t sum = 0;
        for (const char ch : text) sum += static_cast<uint8_t>(ch);
        if (pick & 128) ++sum;
        line = "$JDSP,6," + std::to_string(number) + "," + std::to_string(sum) + "," + text;
    }
    line += (pick & 64) ? "\r\n" : "\r";
    return Bytes(line.begin(), line.end());
}

std::vector<Op> ReadOps(Reader& in, const sim::ReceiverConfig& config) {
    std::vector<Op> ops;
    std::chrono::milliseconds total{0};
    while (!in.Empty()) {
        Op op;
        switch (in.Byte() % 5) {
            case 0:
                op.bytes = in.Bytes(in.Byte() % 64);
                break;
            case 1:
                op.kind = Op::Advance;
                op.by = std::chrono::milliseconds(4 * in.Byte());
                if (total + op.by > kMaxTime) return ops;
                total += op.by;
                break;
            case 2:
                op.bytes = HostPacket(in, config);
                break;
            case 3:
                op.bytes = TextLine(in);
                break;
            default:
                op.kind = Op::PowerCycle;
                break;
        }
        ops.push_back(std::move(op));
    }
    return ops;
}

struct Piece {
    uint64_t at;
    uint32_t restarts;  // the receiver's restart count when it went out
    Bytes bytes;
    bool operator==(const Piece&) const = default;
};

struct Run {
    std::vector<Piece> output;
    std::vector<uint32_t> rates;
    sim::ReceiverCounters counters;
    sim::ReceiverMode mode;
    uint32_t baud;
    bool dsp;
    bool appOutput;
    std::vector<Bytes> flash;
    size_t logLines = 0;
};

Run Play(const sim::ReceiverConfig& config, const std::vector<Op>& ops, const Splitter& pieces,
         bool logging) {
    testing::ManualClock clock;
    Run r;
    {
        sim::ReceiverModel rx(clock, clock, config);
        rx.output = [&](const uint8_t* p, size_t n) {
            r.output.push_back({clock.Now(), rx.Counters().restarts, Bytes(p, p + n)});
        };
        rx.onBaudChanged = [&](uint32_t baud) { r.rates.push_back(baud); };
        if (logging) rx.log = [&](const std::string&) { ++r.logLines; };
        rx.PowerOn();
        for (const Op& op : ops) {
            switch (op.kind) {
                case Op::Receive:
                    pieces.ForEachPiece(op.bytes.size(), [&](size_t at, size_t n) {
                        rx.Receive(op.bytes.data() + at, n);
                    });
                    break;
                case Op::Advance:
                    clock.Advance(op.by);
                    break;
                case Op::PowerCycle:
                    rx.PowerCycle();
                    break;
            }
        }
        r.counters = rx.Counters();
        r.mode = rx.Mode();
        r.baud = rx.CurrentBaud();
        r.dsp = rx.DspModeActive();
        r.appOutput = rx.AppOutputEnabled();
        for (const FlashArea area : sim::kAllFlashAreas) {
            const auto contents = rx.Flash().Contents(area);
            r.flash.emplace_back(contents.begin(), contents.end());
        }
    }
    return r;
}

bool SameCounters(const sim::ReceiverCounters& a, const sim::ReceiverCounters& b) {
    return a.packetsAccepted == b.packetsAccepted && a.packetsRejected == b.packetsRejected &&
           a.packetsSent == b.packetsSent && a.errorReplies == b.errorReplies &&
           a.announcements == b.announcements && a.textCommands == b.textCommands &&
           a.restarts == b.restarts && a.injectedPackets == b.injectedPackets;
}

// ---- the output's shape ---------------------------------------------------------------------

struct Shape {
    bool corruptible = false;  // replies to some blocks go out with a wrong checksum on purpose
    size_t packets = 0;
    size_t errorPackets = 0;  // nonzero word, boot-version replies aside
    size_t sentences = 0;
};

int HexDigit(uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads one message at `pos`: its length, 0 when the stream ends inside it (cut), or aborts when
// the bytes there are no message.
size_t Message(const Bytes& s, size_t pos, Shape& shape) {
    const size_t left = s.size() - pos;
    if (s[pos] == packet::kStartByte) {
        if (left < packet::kShortLength) return 0;
        const uint8_t* p = &s[pos];
        FUZZ_CHECK(p[packet::kFiller] == packet::kReceivedFiller);
        FUZZ_CHECK(ReadLe16(p + packet::kLength) == packet::kShortLength);
        FUZZ_CHECK(shape.corruptible || ReadLe32(p + packet::kChecksum) ==
                                            PacketChecksumIgnoringField(p, packet::kShortLength));
        FUZZ_CHECK(p[packet::kShortLength - 1] == packet::kEndByte);
        ++shape.packets;
        if (ReadLe16(p + packet::kWord) != 0 &&
            p[packet::kType] != static_cast<uint8_t>(LoaderPacketType::BootVersion)) {
            ++shape.errorPackets;
        }
        return packet::kShortLength;
    }
    FUZZ_CHECK(s[pos] == '$');
    uint8_t sum = 0;
    size_t i = pos + 1;
    for (; i < s.size() && s[i] != '*'; ++i) {
        FUZZ_CHECK(s[i] >= 0x20 && s[i] < 0x7F);
        sum ^= s[i];
    }
    if (i + 5 > s.size()) return 0;
    const int high = HexDigit(s[i + 1]);
    const int low = HexDigit(s[i + 2]);
    FUZZ_CHECK(high >= 0 && low >= 0 && high * 16 + low == sum);
    FUZZ_CHECK(s[i + 3] == '\r' && s[i + 4] == '\n');
    ++shape.sentences;
    return i + 5 - pos;
}

Shape CheckShape(const Run& run, const sim::FaultConfig& faults) {
    const size_t chunk = faults.chunkSize;
    Shape shape;
    shape.corruptible = !faults.corruptReplyOnBlock.empty();
    if (chunk == 0) {
        // Every output call is one whole message.
        for (const Piece& piece : run.output) {
            FUZZ_CHECK(!piece.bytes.empty());
            FUZZ_CHECK(Message(piece.bytes, 0, shape) == piece.bytes.size());
        }
        return shape;
    }
    // Chunked: the pieces of one restart period join into whole messages; only the last may be cut.
    size_t i = 0;
    while (i < run.output.size()) {
        Bytes stream;
        const uint32_t restarts = run.output[i].restarts;
        for (; i < run.output.size() && run.output[i].restarts == restarts; ++i) {
            const Bytes& b = run.output[i].bytes;
            FUZZ_CHECK(!b.empty() && b.size() <= chunk);
            stream.insert(stream.end(), b.begin(), b.end());
        }
        for (size_t pos = 0; pos < stream.size();) {
            const size_t n = Message(stream, pos, shape);
            if (n == 0) break;
            pos += n;
        }
    }
    return shape;
}

}  // namespace
}  // namespace quillon::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace quillon;
    using namespace quillon::fuzz;
    Reader in(data, size);
    const uint8_t c = in.Byte();
    const uint8_t p = in.Byte();
    const sim::ReceiverConfig config = MakeConfig(c, p);
    const Splitter pieces(in.Bytes(in.Byte() % 8));
    const std::vector<Op> ops = ReadOps(in, config);

    const Run whole = Play(config, ops, Splitter({}), true);
    const Run parts = Play(config, ops, pieces, false);
    FUZZ_CHECK(whole.output == parts.output);
    FUZZ_CHECK(whole.rates == parts.rates);
    FUZZ_CHECK(SameCounters(whole.counters, parts.counters));
    FUZZ_CHECK(whole.mode == parts.mode && whole.baud == parts.baud);
    FUZZ_CHECK(whole.dsp == parts.dsp && whole.appOutput == parts.appOutput);
    FUZZ_CHECK(whole.flash == parts.flash);

    const Shape shape = CheckShape(whole, config.faults);
    if (config.faults.chunkSize == 0) {
        FUZZ_CHECK(shape.packets == whole.counters.packetsSent);
        FUZZ_CHECK(shape.errorPackets == whole.counters.errorReplies);
    }
    return 0;
}
