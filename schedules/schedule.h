#pragma once
// A schedule: one programming session of the host against the simulated receiver, with the
// moments at which the world misbehaves. Drawn from a seed (or from raw bytes, for a fuzzer), it
// is a short list of readable lines, so a failing one can be shrunk and read by a person:
//
//   action program app2 bytes=700 loader=1 autobaud=1 usb=0 at=1000
//   receiver start=off form=B obey=0 boot=20 window=1500 latency=1 erase=250 version=50
//   at 1600 power-on
//   reply 7 twice gap=0
//   at 2300 stop
//
// Times are milliseconds of the manual clock from the start of the world.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillon::schedules {

// What the host is asked to do, once.
enum class Action { Program, Verify, Erase, EraseAll, Reboot };
// The image's kind.
enum class ImageKind { Application, Application2 };
// Where the receiver is at the start.
enum class ReceiverStart { Off, Application, Loader };

// Something that happens to one packet the receiver sends (counted from 0 over the session).
enum class ReplyFault {
    Twice,    // sent again `arg` ms after itself (0: back to back)
    Delay,    // it and everything after it held for `arg` ms
    Drop,     // lost on the line
    Corrupt,  // byte `arg` % 17 flipped
    Burst,    // it and the next `arg` packets reach the host at once
};

// Something that happens at a moment.
enum class Happening {
    PowerOn,
    PowerOff,
    PowerCycle,
    Stop,        // the user presses Stop
    DeviceLost,  // the link goes away (unplugged adapter)
    Stray,       // a packet of type `type` with word `word` and value `value` from nowhere
};

struct ReplyEvent {
    uint32_t packet = 0;
    ReplyFault fault = ReplyFault::Twice;
    uint32_t arg = 0;
    bool operator==(const ReplyEvent&) const = default;
};

struct TimedEvent {
    uint32_t at = 0;
    Happening what = Happening::Stop;
    uint8_t type = 0;
    uint8_t value = 0;
    uint16_t word = 0;
    bool operator==(const TimedEvent&) const = default;
};

struct Schedule {
    Action action = Action::Program;
    ImageKind image = ImageKind::Application;
    uint32_t imageBytes = 600;
    bool activateLoader = true;
    bool autoBaud = true;
    bool usb = false;
    bool verifyAfter = false;  // a program is followed by a verify of its own (as --verify does)
    uint32_t actionAt = 1000;

    ReceiverStart start = ReceiverStart::Application;
    bool formB = false;
    bool obeysReboot = true;  // the loader restarts on "$JBOOT\r"
    uint32_t bootMs = 20;
    uint32_t windowMs = 1500;
    uint32_t latencyMs = 1;
    uint32_t eraseMs = 250;
    uint32_t maxBaud = 230400;
    uint8_t bootVersion = 50;

    std::vector<ReplyEvent> replies;
    std::vector<TimedEvent> timed;

    bool operator==(const Schedule&) const = default;
    // How many events a shrinker can take away.
    size_t EventCount() const { return replies.size() + timed.size(); }
    // The same schedule without event `index` (replies first, then timed events).
    Schedule Without(size_t index) const;
};

// A schedule drawn from `seed`: always the same for the same seed.
Schedule Generate(uint64_t seed);
// A schedule read from arbitrary bytes (a fuzzer's input): every input gives a valid one.
Schedule Decode(std::span<const uint8_t> bytes);

// The readable form above, one line per item, and back. Parse returns nothing, with `error`
// naming the line, for text that is not a schedule.
std::string ToText(const Schedule& schedule);
std::optional<Schedule> Parse(std::string_view text, std::string& error);

}  // namespace quillon::schedules
