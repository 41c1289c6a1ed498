// The smallest host that programs an Application image into a receiver over a serial line: the
// yardstick cli_throughput --reference holds quillon-cli against. One thread, blocking reads and
// writes, no event loop. It sends what quillon-cli's "program" sends when run as cli_throughput
// runs it (--no-auto-baud), in the same order:
//   "$JOFF\r", 100 ms, receive side flushed, "$JBOOT\r";
//   the loader's first announcement answered with the capture of its form; its boot version;
//   erase of the Application area and its reply;
//   the transfer header and image in 256-byte blocks, each sent once the reply to the one before
//   it has come (stop and wait).
// Every reply is checked (start byte, filler, length, checksum, end byte, type, error word).
// After the capture any byte that is not the awaited reply, a refusal, or a reply that does not
// come within the time-out ends the run with exit code 1. Replies carry no block number: a reply
// is taken for the block sent last. A second reply read together with the first ends the run; one
// that comes later would be taken for the next block's. quillon-cli listens for such replies for
// a while after the last block before it calls the image programmed; this host does not, and so
// is correct only on a line that delivers each reply once, as the benchmark's simulator does.
//
//   reference_host --port PATH --baud RATE [--timeout SECONDS] IMAGE
//
// On success one line on standard output:
//   programmed BYTES bytes in BLOCKS blocks at 0xADDRESS, phase SECONDS s
// where the phase runs from just before the first block is written to the moment the last
// block's reply has been read and checked.

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "firmware/firmware_image.h"
#include "protocol/crc32.h"
#include "protocol/loader_commands.h"
#include "protocol/loader_packet.h"

namespace {

using namespace quillon;
using Clock = std::chrono::steady_clock;

// quillon-cli's pause after "$JOFF\r", before it throws away what the application still sent.
constexpr std::chrono::milliseconds kAfterOffWait{100};
constexpr std::chrono::seconds kDefaultTimeout{10};
constexpr size_t kBlock = LoaderCommands::kDefaultBlockSize;
constexpr size_t kBlockPacket = kBlock + packet::kBlockOverhead;
// An image whose first word is this carries a processor marker that picks its flash bases; the
// table of them is quillon-cli's, not repeated here.
constexpr uint32_t kProcessorMarkerWord = 0xEA000000;

[[noreturn]] void Fail(const std::string& why) {
    std::fprintf(stderr, "reference_host: %s\n", why.c_str());
    std::exit(1);
}

[[noreturn]] void Usage(const std::string& why) {
    std::fprintf(stderr,
                 "reference_host: %s\nusage: reference_host --port PATH --baud RATE "
                 "[--timeout SECONDS] IMAGE\n",
                 why.c_str());
    std::exit(2);
}

bool IsAnnouncement(uint8_t type) {
    switch (static_cast<LoaderPacketType>(type)) {
        case LoaderPacketType::ActivateLoaderA:
        case LoaderPacketType::ActivateLoaderAAlt:
        case LoaderPacketType::ActivateLoaderB:
        case LoaderPacketType::ActivateLoaderBAlt:
            return true;
        default:
            return false;
    }
}

struct WireReply {
    uint8_t type;
    uint8_t value;
    uint16_t word;
};

speed_t SpeedFor(unsigned rate) {
    switch (rate) {
        case 9600:
            return B9600;
        case 19200:
            return B19200;
        case 38400:
            return B38400;
        case 57600:
            return B57600;
        case 115200:
            return B115200;
        case 230400:
            return B230400;
        case 460800:
            return B460800;
        case 921600:
            return B921600;
        default:
            Usage("rate " + std::to_string(rate) + " is not one a receiver runs at");
    }
}

// The serial line: raw, blocking, with the received bytes that made no whole packet yet.
class Line {
  public:
    Line(const std::string& path, unsigned rate) : path_(path) {
        fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (fd_ < 0) Fail("cannot open " + path + ": " + std::strerror(errno));
        termios t{};
        if (::tcgetattr(fd_, &t) != 0)
            Fail(path + " is not a serial line: " + std::strerror(errno));
        ::cfmakeraw(&t);
        t.c_cflag |= CLOCAL | CREAD;
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 0;
        ::cfsetspeed(&t, SpeedFor(rate));
        if (::tcsetattr(fd_, TCSANOW, &t) != 0) {
            Fail("cannot set " + path + " to " + std::to_string(rate) +
                 " baud: " + std::strerror(errno));
        }
    }
    ~Line() { ::close(fd_); }
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;

    void Write(const uint8_t* bytes, size_t count) {
        while (count > 0) {
            const ssize_t n = ::write(fd_, bytes, count);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) Fail("writing to " + path_ + " failed: " + std::strerror(errno));
            bytes += n;
            count -= static_cast<size_t>(n);
        }
    }
    void Write(std::string_view text) {
        Write(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    }
    void Drain() { ::tcdrain(fd_); }
    void FlushReceive() {
        ::tcflush(fd_, TCIFLUSH);
        held_ = 0;
    }
    // Bytes read past the last packet Next() returned.
    size_t Held() const { return held_; }

    // The next receiver packet read by `deadline`. Bytes that cannot start or continue one are
    // skipped while `skipNoise`, else they end the run; `awaited` names what the wait is for
    // (called only on a failure, so that a block's wait builds no text).
    template <typename Awaited>
    WireReply Next(Clock::time_point deadline, bool skipNoise, const Awaited& awaited) {
        for (;;) {
            while (held_ > 0) {
                const size_t bad = Malformed();
                if (bad == 0) break;  // a packet, or the start of one
                if (!skipNoise) {
                    Fail("unexpected bytes on the line while waiting for " + awaited() +
                         " (first " + Hex(buffer_[0]) +
                         "): noise, a garbled packet or a receiver out of step");
                }
                std::memmove(buffer_.data(), buffer_.data() + bad, held_ - bad);
                held_ -= bad;
            }
            if (held_ >= packet::kShortLength) {
                const uint8_t* p = buffer_.data();
                const WireReply r{p[packet::kType], p[packet::kValue], ReadLe16(p + packet::kWord)};
                std::memmove(buffer_.data(), buffer_.data() + packet::kShortLength,
                             held_ - packet::kShortLength);
                held_ -= packet::kShortLength;
                return r;
            }
            Fill(deadline, awaited);
        }
    }

  private:
    static std::string Hex(uint8_t b) {
        char text[8];
        std::snprintf(text, sizeof text, "0x%02X", b);
        return text;
    }

    // 0 when the held bytes are a whole receiver packet or could still become one; else how many
    // bytes to drop (the false start byte).
    size_t Malformed() const {
        const uint8_t* p = buffer_.data();
        if (p[packet::kStart] != packet::kStartByte) return 1;
        if (held_ > packet::kFiller && p[packet::kFiller] != packet::kReceivedFiller) return 1;
        if (held_ < packet::kShortLength) return 0;
        const bool whole =
            ReadLe16(p + packet::kLength) == packet::kShortLength &&
            p[packet::kShortLength - 1] == packet::kEndByte &&
            ReadLe32(p + packet::kChecksum) == PacketChecksumIgnoringField(p, packet::kShortLength);
        return whole ? 0 : 1;
    }

    template <typename Awaited>
    void Fill(Clock::time_point deadline, const Awaited& awaited) {
        for (;;) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) Fail("time-out: no " + awaited() + " from the receiver on " + path_);
            pollfd pfd{fd_, POLLIN, 0};
            const int ready = ::poll(&pfd, 1, static_cast<int>(left));
            if (ready < 0 && errno == EINTR) continue;
            if (ready < 0) Fail(std::string("waiting on the line failed: ") + std::strerror(errno));
            if (ready == 0) continue;  // the time-out is told above
            const ssize_t n = ::read(fd_, buffer_.data() + held_, buffer_.size() - held_);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                Fail("the line " + path_ + " closed while waiting for " + awaited() +
                     (n < 0 ? std::string(": ") + std::strerror(errno) : std::string()));
            }
            held_ += static_cast<size_t>(n);
            return;
        }
    }

    std::string path_;
    int fd_ = -1;
    // Filled only while less than a packet is held, so a read always has room.
    std::array<uint8_t, 4096> buffer_{};
    size_t held_ = 0;
};

// Checks the reply awaited after a command: its type, a zero error word, and that nothing came
// with it (a reply sent twice would be taken for the next command's). `what` names the command,
// for the message.
template <typename What>
void Expect(const Line& line, const WireReply& r, LoaderPacketType type, const What& what) {
    if (r.type != static_cast<uint8_t>(type)) {
        Fail("expected the " + std::string(LoaderPacketTypeName(static_cast<uint8_t>(type))) +
             " reply to " + what() + ", got packet type " + std::to_string(r.type) + " (" +
             LoaderPacketTypeName(r.type) + ")");
    }
    if (r.word != 0) {
        Fail("the receiver refused " + what() + ": error word " + std::to_string(r.word));
    }
    if (line.Held() != 0) {
        Fail("more than one reply to " + what() + ": the receiver is out of step with this host");
    }
}

// A fixed text for Next() and Expect().
auto Named(const char* text) {
    return [text] { return std::string(text); };
}

std::vector<uint8_t> ReadImage(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) Fail("cannot read " + path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

int main(int argc, char** argv) {
    std::string port;
    unsigned rate = 0;
    std::chrono::milliseconds timeout = kDefaultTimeout;
    std::string imagePath;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        try {
            if (a == "--port" && hasValue) {
                port = argv[++i];
            } else if (a == "--baud" && hasValue) {
                rate = static_cast<unsigned>(std::stoul(argv[++i]));
            } else if (a == "--timeout" && hasValue) {
                timeout = std::chrono::milliseconds(std::lround(std::stod(argv[++i]) * 1000));
            } else if (!a.starts_with("-") && imagePath.empty()) {
                imagePath = a;
            } else {
                Usage("unknown or incomplete option " + a);
            }
        } catch (const std::exception&) {
            Usage("not a number after " + a);
        }
    }
    if (port.empty() || rate == 0 || imagePath.empty())
        Usage("--port, --baud and IMAGE are needed");
    if (timeout.count() <= 0) Usage("the time-out must be positive");

    const std::vector<uint8_t> image = ReadImage(imagePath);
    if (image.empty()) Fail(imagePath + " holds no bytes to program");
    if (image.size() >= 4 && ReadLe32(image.data()) == kProcessorMarkerWord) {
        Fail(imagePath + " carries a processor marker, whose flash bases this host does not know");
    }
    const std::string version = FindImageMarkers(image);
    if (version.empty()) Fail(imagePath + " has no application version marker: not an Application");

    // The transfer: header, then the image.
    std::vector<uint8_t> transfer(TransferHeader::kSize + image.size());
    TransferHeader{static_cast<uint32_t>(VersionNumber(version)),
                   static_cast<uint32_t>(image.size()), Crc32Update(image.data(), image.size(), 0)}
        .WriteTo(transfer.data());
    std::memcpy(transfer.data() + TransferHeader::kSize, image.data(), image.size());

    Line line(port, rate);
    std::array<uint8_t, kBlockPacket> p{};

    // The application stops talking; what it already sent is thrown away.
    line.Write(text::kOff);
    std::this_thread::sleep_for(kAfterOffWait);
    line.FlushReceive();
    line.Write(text::kBoot);
    line.Drain();

    // The loader announces itself until it is captured with its own form.
    Clock::time_point deadline = Clock::now() + timeout;
    WireReply r{};
    do {
        r = line.Next(deadline, /*skipNoise=*/true, Named("loader announcement after $JBOOT"));
    } while (!IsAnnouncement(r.type));
    const bool formB = r.type == static_cast<uint8_t>(LoaderPacketType::ActivateLoaderB) ||
                       r.type == static_cast<uint8_t>(LoaderPacketType::ActivateLoaderBAlt);
    BuildShortPacket(p.data(),
                     formB ? LoaderPacketType::ActivateLoaderB : LoaderPacketType::ActivateLoaderA,
                     0, 0);
    line.Write(p.data(), packet::kShortLength);

    // A captured loader gives its boot version. An announcement sent before the capture arrived
    // may come first. A nonzero word marks an old loader, not an error.
    deadline = Clock::now() + timeout;
    do {
        r = line.Next(deadline, /*skipNoise=*/false, Named("boot version after the capture"));
    } while (IsAnnouncement(r.type));
    if (r.type != static_cast<uint8_t>(LoaderPacketType::BootVersion)) {
        Fail("expected the boot version after the capture, got packet type " +
             std::to_string(r.type) + " (" + LoaderPacketTypeName(r.type) + ")");
    }

    EraseSelector selector{};
    EraseSelectorFor(static_cast<int>(ProgramType::Application), selector);
    p.fill(packet::kFill);
    p[packet::kStart] = packet::kStartByte;
    WriteLe16(p.data() + packet::kLength, packet::kEraseLength);
    WriteLe16(p.data() + packet::kSequence, 0);
    p[packet::kType] = static_cast<uint8_t>(LoaderPacketType::EraseFlash);
    p[packet::kValue] = 0;
    WriteLe16(p.data() + packet::kWord, 0);
    WriteLe32(p.data() + packet::kEraseSelector, static_cast<uint32_t>(selector));
    p[packet::kEraseLength - 1] = packet::kEndByte;
    StampPacketChecksum(p.data(), packet::kEraseLength);
    line.Write(p.data(), packet::kEraseLength);
    Expect(line, line.Next(Clock::now() + timeout, false, Named("erase reply")),
           LoaderPacketType::EraseFlash, Named("the erase"));

    const uint32_t base =
        formB ? LoaderCommands::kApplicationBaseFormB : LoaderCommands::kApplicationBaseFormA;
    const size_t blocks = (transfer.size() + kBlock - 1) / kBlock;
    Clock::time_point start;
    for (size_t k = 0; k < blocks; ++k) {
        const size_t offset = k * kBlock;
        const size_t n = std::min(kBlock, transfer.size() - offset);
        p.fill(packet::kFill);
        p[packet::kStart] = packet::kStartByte;
        WriteLe16(p.data() + packet::kLength, static_cast<uint16_t>(kBlockPacket));
        WriteLe16(p.data() + packet::kSequence, static_cast<uint16_t>(k));
        p[packet::kType] = static_cast<uint8_t>(LoaderPacketType::ProgramFlash);
        p[packet::kValue] = 0;
        WriteLe16(p.data() + packet::kWord, 0);
        WriteLe32(p.data() + packet::kBlockAddress, base + static_cast<uint32_t>(offset));
        WriteLe32(p.data() + packet::kBlockCount, static_cast<uint32_t>(n));
        std::memcpy(p.data() + packet::kBlockData, transfer.data() + offset, n);
        p[packet::kBlockData + kBlock] = packet::kEndByte;
        StampPacketChecksum(p.data(), kBlockPacket);
        if (k == 0) start = Clock::now();
        line.Write(p.data(), kBlockPacket);
        const auto block = [k] { return "block " + std::to_string(k); };
        const auto reply = [k] { return "reply to block " + std::to_string(k); };
        Expect(line, line.Next(Clock::now() + timeout, false, reply),
               LoaderPacketType::ProgramFlash, block);
    }
    const double phase = std::chrono::duration<double>(Clock::now() - start).count();

    std::printf("programmed %zu bytes in %zu blocks at 0x%X, phase %.6f s\n", image.size(), blocks,
                static_cast<unsigned>(base), phase);
    return 0;
}
