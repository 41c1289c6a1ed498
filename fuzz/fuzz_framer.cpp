// Received bytes -> typed replies: LoaderLink::DispatchReceived over PacketFramer.
//
// Input: a flags byte (bit 0 resync, bit 1 USB link, bit 2 flash repair, bit 3 no view), a count
// byte n (n % 16 piece lengths follow), the piece lengths, then the received stream.
//
// Properties: the stream handed over whole and in the pieces gives the same replies to the same
// listeners in the same order, the same statistics and the same framer state; and both agree with a
// plain reference scan written here from the wire format: a 0x02 start, a 0x00 filler, length 17 at
// offset 4, the byte sum at offset 8 over the packet's 13 other bytes.

#include <algorithm>
#include <optional>
#include <vector>

#include "fuzz_support.h"
#include "platform/link.h"
#include "platform/testing/manual_clock.h"
#include "protocol/comm_stats.h"
#include "protocol/loader_link.h"

namespace quillon::fuzz {
namespace {

// A link that hands over what was put into it; serial-like or USB-like as Link describes.
class QueueLink final : public Link {
  public:
    explicit QueueLink(LinkKind kind) : kind_(kind) {}

    LinkKind Kind() const override { return kind_; }
    std::string Device() const override { return "fuzz"; }
    size_t Read(uint8_t* buffer, size_t capacity) override {
        const size_t n = std::min(capacity, bytes_.size() - read_);
        std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(read_), n, buffer);
        read_ += n;
        return n;
    }
    uint32_t ReceiveBudget(uint32_t notified) const override {
        return kind_ == LinkKind::Usb ? notified : kSerialBudget;
    }
    bool Write(const uint8_t*, size_t) override { return true; }
    void FlushReceive() override { read_ = bytes_.size(); }
    bool DrainTransmit(std::chrono::milliseconds) override { return true; }
    bool TestRate(uint32_t) override { return false; }
    bool SetRate(uint32_t) override { return false; }
    void Close() override {}

    void Put(const uint8_t* p, size_t n) { bytes_.insert(bytes_.end(), p, p + n); }
    size_t Waiting() const { return bytes_.size() - read_; }

  private:
    static constexpr uint32_t kSerialBudget = 64000;
    LinkKind kind_;
    std::vector<uint8_t> bytes_;
    size_t read_ = 0;
};

struct Logged {
    char listener;  // 'v' view, 'm' main frame
    char what;      // 'r' reply, 's' statistics changed
    Reply reply;
    bool operator==(const Logged&) const = default;
};

// Both listeners write into one log, so the order between them is kept too.
class LogListener final : public LinkListener {
  public:
    LogListener(char name, std::vector<Logged>& log) : name_(name), log_(log) {}
    void OnReply(const Reply& r) override { log_.push_back({name_, 'r', r}); }
    void OnStatisticsChanged() override { log_.push_back({name_, 's', {}}); }

  private:
    char name_;
    std::vector<Logged>& log_;
};

struct Outcome {
    std::vector<Logged> log;
    CommStats stats;
    bool collecting = false;
    bool hasReply = false;
    Reply last;       // the framer's last reply
    size_t left = 0;  // bytes still waiting in the link
};

struct Setup {
    bool resync;
    bool usb;
    bool flashRepair;
    bool view;
};

constexpr Tick kNow = 7000;
constexpr Tick kLastSend = 6500;

// Runs the stream through a fresh link; `pieces` decides how the bytes arrive.
Outcome Run(const Setup& s, const std::vector<uint8_t>& stream, const Splitter& pieces) {
    testing::ManualClock clock(kNow);
    Outcome out;
    CommStats& stats = out.stats;
    stats.lastSendTick = kLastSend;
    LogListener mainFrame('m', out.log);
    LogListener view('v', out.log);
    QueueLink link(s.usb ? LinkKind::Usb : LinkKind::Serial);
    LoaderLink loader(stats, clock);
    loader.SetMainFrame(&mainFrame);
    loader.SetLink(&link);
    if (s.view) loader.RegisterView(&view);
    loader.SetResync(s.resync);
    loader.SetFlashRepair(s.flashRepair);
    pieces.ForEachPiece(stream.size(), [&](size_t at, size_t n) {
        link.Put(stream.data() + at, n);
        loader.DispatchReceived(s.usb ? static_cast<uint32_t>(n) : 0);
    });
    const PacketFramer& f = loader.Framer();
    out.collecting = f.Collecting();
    out.hasReply = f.HasReply();
    if (out.hasReply) out.last = f.LastReply();
    out.left = link.Waiting();
    return out;
}

// ---- the reference: a plain scan of the wire format -------------------------------------------

constexpr uint8_t kStart = 0x02;
constexpr uint8_t kFiller = 0x00;
constexpr size_t kFrame = 17;

struct RefFrame {
    uint8_t type, value;
    uint16_t word;
};

struct RefScan {
    std::vector<RefFrame> frames;  // accepted frames, any type
    uint32_t unknown = 0;
    bool collecting = false;
};

bool HeaderValid(const uint8_t* p) {
    if ((p[4] | (p[5] << 8)) != static_cast<int>(kFrame)) return false;
    uint32_t sum = 0;
    for (size_t k = 0; k < kFrame; ++k) {
        if (k < 8 || k > 11) sum += p[k];
    }
    const uint32_t stated = static_cast<uint32_t>(p[8]) | (static_cast<uint32_t>(p[9]) << 8) |
                            (static_cast<uint32_t>(p[10]) << 16) |
                            (static_cast<uint32_t>(p[11]) << 24);
    return sum == stated;
}

RefScan Scan(const std::vector<uint8_t>& b, bool resync) {
    RefScan r;
    const size_t n = b.size();
    size_t i = 0;
    while (i < n) {
        if (b[i] != kStart) {
            ++r.unknown;
            ++i;
            continue;
        }
        if (i + 1 >= n) {
            r.collecting = true;
            break;
        }
        if (resync && b[i + 1] == kStart) {
            i += 1;
            continue;
        }
        if (b[i + 1] != kFiller) {  // the start is unknown; the byte after it goes unexamined
            ++r.unknown;
            i += 2;
            continue;
        }
        size_t restart = 0;
        if (resync) {
            for (size_t j = i + 2; j < i + kFrame && j < n; ++j) {
                if (b[j] == kStart) {
                    restart = j;
                    break;
                }
            }
        }
        if (restart != 0) {
            i = restart;
            continue;
        }
        if (i + kFrame > n) {
            r.collecting = true;
            break;
        }
        if (HeaderValid(&b[i])) {
            r.frames.push_back({b[i + 12], b[i + 13], uint16_t(b[i + 14] | (b[i + 15] << 8))});
        }
        i += kFrame;  // a bad header drops its bytes silently
    }
    return r;
}

// The reply a packet type is taken as; nothing for types that are dropped.
std::optional<ReplyKind> KindOf(uint8_t type) {
    switch (type) {
        case 7:
        case 8:
        case 9:
        case 10:
            return ReplyKind::LoaderAnnounced;
        case 21:
            return ReplyKind::Erased;
        case 23:
            return ReplyKind::Programmed;
        case 25:
            return ReplyKind::Verified;
        case 27:
            return ReplyKind::BootVersion;
        case 28:
            return ReplyKind::BaudChanged;
        case 129:
            return ReplyKind::DspStarted;
        case 130:
            return ReplyKind::DspHeader;
        case 131:
        case 132:
        case 133:
            return ReplyKind::DspErased;
        case 134:
            return ReplyKind::DspData;
        case 135:
            return ReplyKind::DspDone;
        default:
            return std::nullopt;
    }
}

// What the view and the main frame should see, and the statistics that go with it.
Outcome Expect(const Setup& s, const std::vector<uint8_t>& stream) {
    Outcome out;
    out.stats.lastSendTick = kLastSend;
    if (s.flashRepair && !s.usb) return out;  // thrown away unread
    const RefScan scan = Scan(stream, s.resync);
    out.stats.unknownBytes = scan.unknown;
    out.collecting = scan.collecting;
    for (const RefFrame& f : scan.frames) {
        const std::optional<ReplyKind> kind = KindOf(f.type);
        if (!kind) continue;
        Reply r;
        r.kind = *kind;
        r.value = f.value;
        r.errorWord = f.word;
        if (r.kind == ReplyKind::BootVersion) {  // a word means an old loader: version 1, no error
            r.value = f.word != 0 ? 1 : (f.value == 0 ? 10 : f.value);
            r.errorWord = 0;
        }
        if (r.kind == ReplyKind::BaudChanged) r.rate = uint32_t{f.value} * 9600;
        r.formB = f.type == 9 || f.type == 10;
        out.hasReply = true;
        out.last = r;
        if (!s.view) continue;
        ++out.stats.messagesReceived;
        out.stats.responseTime = kNow - kLastSend;
        out.stats.maxResponseTime = kNow - kLastSend;
        out.stats.minResponseTime = kNow - kLastSend;
        if (r.errorWord != 0) ++out.stats.errors;
        // A rate confirmation is handed on only in answer to a rate request, and nothing was sent.
        if (r.kind == ReplyKind::BaudChanged) continue;
        // Read before anything was sent: the link's send count is 0.
        r.sendsBeforeRead = 0;
        out.log.push_back({'m', 'r', r});
        out.log.push_back({'v', 's', {}});
        out.log.push_back({'v', 'r', r});
    }
    return out;
}

bool SameStats(const CommStats& a, const CommStats& b) {
    return a.responseTime == b.responseTime && a.maxResponseTime == b.maxResponseTime &&
           a.minResponseTime == b.minResponseTime && a.lastSendTick == b.lastSendTick &&
           a.messagesResent == b.messagesResent && a.unknownBytes == b.unknownBytes &&
           a.messagesSent == b.messagesSent && a.messagesReceived == b.messagesReceived &&
           a.errors == b.errors;
}

void CheckSame(const Outcome& a, const Outcome& b) {
    FUZZ_CHECK(a.log == b.log);
    FUZZ_CHECK(SameStats(a.stats, b.stats));
    FUZZ_CHECK(a.collecting == b.collecting);
    FUZZ_CHECK(a.left == b.left);
    FUZZ_CHECK(a.hasReply == b.hasReply);
    // The framer's last reply carries no read stamp of its own.
    if (a.hasReply) {
        Reply x = a.last, y = b.last;
        x.sendsBeforeRead = y.sendsBeforeRead = Reply::kNotRead;
        FUZZ_CHECK(x == y);
    }
}

}  // namespace
}  // namespace quillon::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace quillon::fuzz;
    Reader in(data, size);
    const uint8_t flags = in.Byte();
    const Setup setup{(flags & 1) != 0, (flags & 2) != 0, (flags & 4) != 0, (flags & 8) == 0};
    const Splitter pieces(in.Bytes(in.Byte() % 16));
    const std::vector<uint8_t> stream = in.Rest();

    const Outcome whole = Run(setup, stream, Splitter({}));
    const Outcome parts = Run(setup, stream, pieces);
    CheckSame(whole, parts);
    CheckSame(whole, Expect(setup, stream));
    FUZZ_CHECK(whole.left == 0);
    return 0;
}
