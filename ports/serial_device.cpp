// termios2 lives in <asm/termbits.h>, whose struct termios clashes with glibc's <termios.h>:
// this file must not include <termios.h>, directly or through another header.
#include "ports/serial_device.h"

#include <asm/termbits.h>
#include <linux/serial.h>
#include <sys/ioctl.h>

#include <cerrno>

namespace quillon::serial {
namespace {

// A UART receiver tolerates a few percent of rate error; a driver that lands further from the
// asked rate has not really taken it.
constexpr uint32_t kRateTolerancePercent = 3;

// ioctl returns -1 and sets errno on failure. Any nonzero result is turned into errno, which is
// read at once, before another call can change it.
int Errno(int result) {
    return result == 0 ? 0 : errno;
}

int GetTermios(int fd, termios2& tio) {
    return Errno(ioctl(fd, TCGETS2, &tio));
}
int SetTermios(int fd, const termios2& tio) {
    return Errno(ioctl(fd, TCSETS2, &tio));
}

// Clears the Bnnn rate codes for output and for input (shifted by IBSHIFT), then sets BOTHER. The
// kernel then reads c_ospeed and c_ispeed as plain numbers, so a rate like 250000, which has no
// Bnnn constant, works.
void SetRate(termios2& tio, uint32_t rate) {
    tio.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));
    tio.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    tio.c_ospeed = rate;
    tio.c_ispeed = rate;
}

// 64-bit arithmetic keeps diff*100 from overflowing. For wanted 250000 the limit is 750000: got
// 256000 gives 600000 and counts as close, while got 258000 gives 800000 and does not.
bool RateClose(uint32_t got, uint32_t wanted) {
    const uint64_t diff = got > wanted ? got - wanted : wanted - got;
    return diff * 100 <= static_cast<uint64_t>(wanted) * kRateTolerancePercent;
}

// TIOCMBIS sets and TIOCMBIC clears only the bits given, so the other modem lines keep their
// state.
int ModemLine(int fd, int line, bool on) {
    int bits = line;
    return Errno(ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &bits));
}

}  // namespace

// Reports only the output rate. Size bits other than CS5 to CS7 read as 8. With CMSPAR, PARODD
// means mark parity, and without it space.
int GetLineState(int fd, LineState& state) {
    termios2 tio{};
    if (int err = GetTermios(fd, tio)) return err;
    state.baudRate = tio.c_ospeed;
    switch (tio.c_cflag & CSIZE) {
        case CS5:
            state.byteSize = 5;
            break;
        case CS6:
            state.byteSize = 6;
            break;
        case CS7:
            state.byteSize = 7;
            break;
        default:
            state.byteSize = 8;
            break;
    }
    if ((tio.c_cflag & PARENB) == 0) {
        state.parity = Parity::None;
    } else if (tio.c_cflag & CMSPAR) {
        state.parity = (tio.c_cflag & PARODD) ? Parity::Mark : Parity::Space;
    } else {
        state.parity = (tio.c_cflag & PARODD) ? Parity::Odd : Parity::Even;
    }
    state.parityCheck = (tio.c_iflag & INPCK) != 0;
    state.stopBits = (tio.c_cflag & CSTOPB) ? StopBits::Two : StopBits::One;
    state.ctsFlow = (tio.c_cflag & CRTSCTS) != 0;
    state.xonXoffOut = (tio.c_iflag & IXON) != 0;
    state.xonXoffIn = (tio.c_iflag & IXOFF) != 0;
    state.xonChar = tio.c_cc[VSTART];
    state.xoffChar = tio.c_cc[VSTOP];
    return 0;
}

int SetLineState(int fd, const LineState& state) {
    termios2 tio{};
    // Starts from the current settings so that fields not named here keep their values. Every flag
    // this function manages is cleared first, so only the ones asked for end up set.
    if (int err = GetTermios(fd, tio)) return err;

    // Binary: no line editing, no echo, no translation, no signals from received bytes.
    tio.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF |
                     IXANY | INPCK | IGNPAR);
    tio.c_oflag &= ~OPOST;
    tio.c_lflag &= ~(ECHO | ECHONL | ECHOE | ECHOK | ICANON | ISIG | IEXTEN);
    tio.c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
    tio.c_cflag |= CREAD | CLOCAL;
    // VMIN 1 and VTIME 0 make a read block until at least one byte arrives, with no timer between
    // bytes.
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;

    switch (state.byteSize) {
        case 5:
            tio.c_cflag |= CS5;
            break;
        case 6:
            tio.c_cflag |= CS6;
            break;
        case 7:
            tio.c_cflag |= CS7;
            break;
        default:
            tio.c_cflag |= CS8;
            break;
    }
    switch (state.parity) {
        case Parity::None:
            break;
        case Parity::Odd:
            tio.c_cflag |= PARENB | PARODD;
            break;
        case Parity::Even:
            tio.c_cflag |= PARENB;
            break;
        case Parity::Mark:
            tio.c_cflag |= PARENB | CMSPAR | PARODD;
            break;
        case Parity::Space:
            tio.c_cflag |= PARENB | CMSPAR;
            break;
    }
    // INPCK is set only with parity on; parityCheck has no effect with Parity::None.
    if (state.parity != Parity::None && state.parityCheck) tio.c_iflag |= INPCK;
    // Linux has no 1.5 stop bits setting apart from 5-bit bytes, where CSTOPB means 1.5.
    if (state.stopBits != StopBits::One) tio.c_cflag |= CSTOPB;
    if (state.ctsFlow) tio.c_cflag |= CRTSCTS;
    if (state.xonXoffOut) tio.c_iflag |= IXON;
    if (state.xonXoffIn) tio.c_iflag |= IXOFF;
    tio.c_cc[VSTART] = state.xonChar;
    tio.c_cc[VSTOP] = state.xoffChar;
    SetRate(tio, state.baudRate);
    return SetTermios(fd, tio);
}

// Sets the trial rate, reads back what the driver kept, and restores the saved settings whatever
// the outcome. A rate the driver rejects, or rounds beyond the tolerance, gives false.
bool TryBaudRate(int fd, uint32_t rate) {
    termios2 saved{};
    if (GetTermios(fd, saved) != 0) return false;
    termios2 trial = saved;
    SetRate(trial, rate);
    bool kept = SetTermios(fd, trial) == 0;
    if (kept) {
        termios2 back{};
        kept = GetTermios(fd, back) == 0 && RateClose(back.c_ospeed, rate);
    }
    SetTermios(fd, saved);
    return kept;
}

// True whenever TCGETS2 succeeds on fd; no rate is tried.
bool TakesArbitraryRates(int fd) {
    termios2 tio{};
    return GetTermios(fd, tio) == 0;
}

int SetDtr(int fd, bool on) {
    return ModemLine(fd, TIOCM_DTR, on);
}
int SetRts(int fd, bool on) {
    return ModemLine(fd, TIOCM_RTS, on);
}

int Purge(int fd, bool receive, bool transmit) {
    // When neither side is asked for, it returns 0 without an ioctl. TCFLSH takes the queue
    // selector as a value, not a pointer.
    if (!receive && !transmit) return 0;
    const int which = receive && transmit ? TCIOFLUSH : (receive ? TCIFLUSH : TCOFLUSH);
    return Errno(ioctl(fd, TCFLSH, which));
}

int SetExclusive(int fd) {
    return Errno(ioctl(fd, TIOCEXCL));
}

int ClearExclusive(int fd) {
    return Errno(ioctl(fd, TIOCNXCL));
}

// Returns false instead of an errno when the driver keeps no counters. Each counter is cast to
// uint32_t.
bool GetErrorCounters(int fd, ErrorCounters& counters) {
    serial_icounter_struct icount{};
    if (ioctl(fd, TIOCGICOUNT, &icount) != 0) return false;
    counters.frame = static_cast<uint32_t>(icount.frame);
    counters.overrun = static_cast<uint32_t>(icount.overrun);
    counters.parity = static_cast<uint32_t>(icount.parity);
    counters.brk = static_cast<uint32_t>(icount.brk);
    counters.bufferOverrun = static_cast<uint32_t>(icount.buf_overrun);
    return true;
}

int GetLowLatency(int fd, bool& on) {
    serial_struct info{};
    // A tty whose driver has no TIOCGSERIAL, such as a pty, gives that ioctl's errno, and `on` is
    // left untouched.
    if (int err = Errno(ioctl(fd, TIOCGSERIAL, &info))) return err;
    on = (info.flags & ASYNC_LOW_LATENCY) != 0;
    return 0;
}

int SetLowLatency(int fd, bool on) {
    // Everything else goes back as the driver gave it: a normal user may change this flag only.
    serial_struct info{};
    if (int err = Errno(ioctl(fd, TIOCGSERIAL, &info))) return err;
    // Only ASYNC_LOW_LATENCY changes between the read and the write-back.
    if (on) {
        info.flags |= ASYNC_LOW_LATENCY;
    } else {
        info.flags &= ~ASYNC_LOW_LATENCY;
    }
    return Errno(ioctl(fd, TIOCSSERIAL, &info));
}

}  // namespace quillon::serial
