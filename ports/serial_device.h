#pragma once
// The operating-system side of the serial transport: a tty file descriptor driven through
// termios2 ioctls. Kept apart because <asm/termbits.h> (needed for arbitrary rates) and
// <termios.h> cannot live in one translation unit; nothing else includes either.

#include <cstdint>

namespace quillon::serial {

enum class Parity : uint8_t { None = 0, Odd = 1, Even = 2, Mark = 3, Space = 4 };
enum class StopBits : uint8_t { One = 0, OneAndHalf = 1, Two = 2 };
enum class LineControl : uint8_t { Disable = 0, Enable = 1, Handshake = 2 };

// The settings the driver can hold, in the terms the transport uses.
struct LineState {
    uint32_t baudRate = 0;
    uint8_t byteSize = 8;  // 5..8
    Parity parity = Parity::None;
    bool parityCheck = false;  // check received parity (only with a parity bit)
    StopBits stopBits = StopBits::One;
    bool ctsFlow = false;     // hardware flow control (CTS/RTS pair)
    bool xonXoffOut = false;  // honour XON/XOFF from the peer
    bool xonXoffIn = false;   // send XON/XOFF to the peer
    uint8_t xonChar = 0x11;
    uint8_t xoffChar = 0x13;
};

// Line-error counters kept by the driver (zero where the driver keeps none, as on a pty).
struct ErrorCounters {
    uint32_t frame = 0;
    uint32_t overrun = 0;
    uint32_t parity = 0;
    uint32_t brk = 0;
    uint32_t bufferOverrun = 0;
};

// Reads the driver's settings. Returns 0 or the errno of the failure.
int GetLineState(int fd, LineState& state);
// Applies the settings in raw (binary) mode, receiver on, modem lines ignored for receive.
// Returns 0 or the errno.
int SetLineState(int fd, const LineState& state);
// Sets the rate, reads it back and restores the previous settings: true when the driver kept
// the rate (within the tolerance a UART receiver accepts).
bool TryBaudRate(int fd, uint32_t rate);
// True when the driver takes rates given as a number (termios2) rather than from a fixed table.
bool TakesArbitraryRates(int fd);
// Raises or drops DTR / RTS. Returns 0 or the errno (ENOTTY / EINVAL on a pty).
int SetDtr(int fd, bool on);
int SetRts(int fd, bool on);
// Discards what the driver holds for receive and/or transmit. Returns 0 or the errno.
int Purge(int fd, bool receive, bool transmit);
// Claims the tty exclusively (no other open succeeds while we hold it). Returns 0 or errno.
int SetExclusive(int fd);
// Lifts SetExclusive. The flag outlives our descriptor while another one (a simulator's)
// keeps the tty open, and it would then turn away the next open by a normal user.
int ClearExclusive(int fd);
// The driver's error counters; false when it keeps none.
bool GetErrorCounters(int fd, ErrorCounters& counters);
// The driver's low-latency flag (TIOCGSERIAL / TIOCSSERIAL). Returns 0 or the errno: ENOTTY or
// EINVAL where the driver has no such setting (a pty), EPERM where it may not be changed.
int GetLowLatency(int fd, bool& on);
int SetLowLatency(int fd, bool on);

}  // namespace quillon::serial
