/*
 * Builds randomized schedules for a simulated loader session and converts them to and from a
 * line-based text form. Generate and Decode both run the same Draw routine over a Source: a seeded
 * generator or a fuzzer's bytes. One set of odds therefore serves both, and a given seed or input
 * always yields the same schedule. ToText writes one line for the action, one for the receiver and
 * one per reply fault and timed event, in the words Parse reads back. Without returns a copy with
 * one event removed.
 */
#include "schedules/schedule.h"

#include <array>
#include <random>
#include <sstream>

#include "platform/parse_number.h"

namespace quillon::schedules {
namespace {

// Where the choices come from: a seeded generator, or a fuzzer's bytes.
class Source {
  public:
    virtual ~Source() = default;
    // A number in [0, n); 0 when n is 0.
    virtual uint32_t Below(uint32_t n) = 0;
    // True with odds of percent in 100; Chance(0) is never true and Chance(100) always is.
    bool Chance(uint32_t percent) { return Below(100) < percent; }
    template <typename T, size_t N>
    T Pick(const std::array<T, N>& from) {
        // Picks by index, so repeating an entry in the array weights it, as the timing tables in
        // Draw do.
        return from[Below(static_cast<uint32_t>(N))];
    }
};

class SeedSource final : public Source {
  public:
    explicit SeedSource(uint64_t seed) : random_(seed) {}
    uint32_t Below(uint32_t n) override {
        if (n == 0) return 0;
        // Modulo reduction, so the result depends only on the seed and on how many draws came
        // before.
        return static_cast<uint32_t>(random_() % n);
    }

  private:
    std::mt19937_64 random_;
};

class ByteSource final : public Source {
  public:
    explicit ByteSource(std::span<const uint8_t> bytes) : bytes_(bytes) {}
    uint32_t Below(uint32_t n) override {
        if (n == 0) return 0;
        // Two bytes a choice: enough range for times, and an input's end reads as zeros.
        uint32_t v = 0;
        // Two bytes are read big-endian: 0x01 0x02 give 258, so Below(100) returns 58. Once the
        // bytes run out every draw returns 0, so Chance(p) with p above 0 is true and Pick returns
        // the first entry.
        for (int i = 0; i < 2; ++i) v = (v << 8) | (at_ < bytes_.size() ? bytes_[at_++] : 0);
        return v % n;
    }

  private:
    std::span<const uint8_t> bytes_;
    size_t at_ = 0;
};

// The packet types a stray event may carry.
constexpr std::array<uint8_t, 14> kStrayTypes = {7,   9,   21,  23,  25,  27,  28,
                                                 129, 130, 131, 133, 134, 135, 22};

// The event falls within 9000 ms after the action. A draw of 0..99 picks the kind: 10 power-on, 10
// power-off, 8 power-cycle, 12 stop, 7 device-lost, and the remaining 53 stray.
TimedEvent DrawTimed(Source& s, uint32_t actionAt) {
    TimedEvent e;
    e.at = actionAt + s.Below(9000);
    const uint32_t kind = s.Below(100);
    if (kind < 10) {
        e.what = Happening::PowerOn;
    } else if (kind < 20) {
        e.what = Happening::PowerOff;
    } else if (kind < 28) {
        e.what = Happening::PowerCycle;
    } else if (kind < 40) {
        e.what = Happening::Stop;
    } else if (kind < 47) {
        e.what = Happening::DeviceLost;
    } else {
        e.what = Happening::Stray;
        e.type = s.Pick(kStrayTypes);
        // Three strays in four carry error word 0; the rest get a word from 1 to 11.
        e.word = s.Chance(75) ? 0 : static_cast<uint16_t>(1 + s.Below(11));
        if (e.type == 27) e.value = s.Chance(80) ? 50 : 30;
        if (e.type == 28) e.value = s.Chance(50) ? 24 : 12;
    }
    return e;
}

// The targeted packet index is below 40. Of a draw of 0..99, 40 give twice, and 15 each give
// delay, drop, corrupt and burst.
ReplyEvent DrawReply(Source& s) {
    ReplyEvent e;
    e.packet = s.Below(40);
    const uint32_t kind = s.Below(100);
    if (kind < 40) {
        e.fault = ReplyFault::Twice;
        // Half the twice faults get 0; of the rest, 70% draw below 300 and 30% below 3000.
        e.arg = s.Chance(50) ? 0 : s.Chance(70) ? s.Below(300) : s.Below(3000);
    } else if (kind < 55) {
        e.fault = ReplyFault::Delay;
        e.arg = s.Below(4000);
    } else if (kind < 70) {
        e.fault = ReplyFault::Drop;
    } else if (kind < 85) {
        e.fault = ReplyFault::Corrupt;
        e.arg = s.Below(17);
    } else {
        e.fault = ReplyFault::Burst;
        // A burst argument is from 1 to 4.
        e.arg = 1 + s.Below(4);
    }
    return e;
}

// The order of draws here fixes which seed or input gives which schedule, so reordering, adding or
// removing a draw changes the schedule every seed and input produces.
Schedule Draw(Source& s) {
    Schedule c;
    const uint32_t action = s.Below(100);
    // A draw of 0..99 splits as 55 program, 20 verify, 8 erase, 5 erase-all and 12 reboot.
    c.action = action < 55   ? Action::Program
               : action < 75 ? Action::Verify
               : action < 83 ? Action::Erase
               : action < 88 ? Action::EraseAll
                             : Action::Reboot;
    c.image = s.Chance(70) ? ImageKind::Application : ImageKind::Application2;
    c.imageBytes = 1 + s.Below(1500);
    c.activateLoader = s.Chance(80);
    c.autoBaud = s.Chance(70);
    c.usb = s.Chance(15);
    // Chance is drawn only for a program action, so other actions consume one draw fewer from here
    // on.
    c.verifyAfter = c.action == Action::Program && s.Chance(25);
    c.actionAt = 1000;

    // Without loader activation the receiver starts in the loader. Otherwise it starts off 45% of
    // the time, and else in the application.
    if (!c.activateLoader) {
        c.start = ReceiverStart::Loader;
    } else {
        c.start = s.Chance(45) ? ReceiverStart::Off : ReceiverStart::Application;
    }
    c.formB = s.Chance(50);
    c.obeysReboot = s.Chance(50);
    // Duplicated entries double a value's odds: a 20 ms boot comes half the time.
    c.bootMs = s.Pick(std::array<uint32_t, 4>{20, 20, 300, 1000});
    c.windowMs = s.Pick(std::array<uint32_t, 4>{1500, 1500, 400, 3000});
    c.latencyMs = s.Pick(std::array<uint32_t, 4>{1, 1, 6, 40});
    c.eraseMs = s.Pick(std::array<uint32_t, 5>{250, 250, 250, 2500, 12000});
    c.maxBaud = s.Pick(std::array<uint32_t, 5>{230400, 230400, 230400, 115200, 19200});
    c.bootVersion = s.Chance(85) ? 50 : 30;

    if (c.start == ReceiverStart::Off) {
        // Switched on anywhere from a second before the action to four after it.
        TimedEvent on;
        on.what = Happening::PowerOn;
        // actionAt is 1000 here, so the power-on lands between 0 and 5000 ms with no underflow.
        on.at = c.actionAt - 1000 + s.Below(5001);
        c.timed.push_back(on);
    }
    // Zero to four reply faults are drawn first, then zero to two timed events.
    const uint32_t replies = s.Below(5);
    for (uint32_t i = 0; i < replies; ++i) c.replies.push_back(DrawReply(s));
    const uint32_t timed = s.Below(3);
    for (uint32_t i = 0; i < timed; ++i) c.timed.push_back(DrawTimed(s, c.actionAt));
    return c;
}

// The words of the text form, each enum value once.
template <typename E>
struct Named {
    E value;
    std::string_view name;
};

constexpr std::array<Named<Action>, 5> kActionNames{{{Action::Program, "program"},
                                                     {Action::Verify, "verify"},
                                                     {Action::Erase, "erase"},
                                                     {Action::EraseAll, "erase-all"},
                                                     {Action::Reboot, "reboot"}}};
constexpr std::array<Named<ReceiverStart>, 3> kStartNames{{{ReceiverStart::Off, "off"},
                                                           {ReceiverStart::Application, "app"},
                                                           {ReceiverStart::Loader, "loader"}}};
constexpr std::array<Named<ReplyFault>, 5> kFaultNames{{{ReplyFault::Twice, "twice"},
                                                        {ReplyFault::Delay, "delay"},
                                                        {ReplyFault::Drop, "drop"},
                                                        {ReplyFault::Corrupt, "corrupt"},
                                                        {ReplyFault::Burst, "burst"}}};
constexpr std::array<Named<Happening>, 6> kHappeningNames{{{Happening::PowerOn, "power-on"},
                                                           {Happening::PowerOff, "power-off"},
                                                           {Happening::PowerCycle, "power-cycle"},
                                                           {Happening::Stop, "stop"},
                                                           {Happening::DeviceLost, "device-lost"},
                                                           {Happening::Stray, "stray"}}};

// Falls back to the first name for a value not in the table.
template <typename E, size_t N>
std::string_view NameOf(E value, const std::array<Named<E>, N>& names) {
    for (const auto& n : names) {
        if (n.value == value) return n.name;
    }
    return names[0].name;
}

// Leaves out untouched when the name is not found.
template <typename E, size_t N>
bool FromName(std::string_view name, E& out, const std::array<Named<E>, N>& names) {
    for (const auto& n : names) {
        if (n.name == name) {
            out = n.value;
            return true;
        }
    }
    return false;
}

// The "key=value" words after the first ones; false at a word without "=".
bool ReadKeys(std::istringstream& in, std::vector<std::pair<std::string, std::string>>& keys) {
    std::string word;
    while (in >> word) {
        // Splits at the first '=', so "a=b=c" gives key a and value b=c.
        const size_t eq = word.find('=');
        if (eq == std::string::npos) return false;
        keys.emplace_back(word.substr(0, eq), word.substr(eq + 1));
    }
    return true;
}

}  // namespace

// Counts replies first, then timed events. With 2 replies and 3 timed events, index 3 removes
// timed[1]; an index past both gives an unchanged copy.
Schedule Schedule::Without(size_t index) const {
    Schedule out = *this;
    if (index < out.replies.size()) {
        out.replies.erase(out.replies.begin() + static_cast<ptrdiff_t>(index));
    } else if (index - out.replies.size() < out.timed.size()) {
        out.timed.erase(out.timed.begin() + static_cast<ptrdiff_t>(index - out.replies.size()));
    }
    return out;
}

Schedule Generate(uint64_t seed) {
    SeedSource source(seed);
    return Draw(source);
}

Schedule Decode(std::span<const uint8_t> bytes) {
    ByteSource source(bytes);
    return Draw(source);
}

std::string ToText(const Schedule& c) {
    std::ostringstream out;
    // Booleans print as 0 or 1, which Parse reads back through its != 0 tests.
    out << "action " << NameOf(c.action, kActionNames) << ' '
        << (c.image == ImageKind::Application ? "app" : "app2") << " bytes=" << c.imageBytes
        << " loader=" << c.activateLoader << " autobaud=" << c.autoBaud << " usb=" << c.usb
        << " verify=" << c.verifyAfter << " at=" << c.actionAt << '\n';
    out << "receiver start=" << NameOf(c.start, kStartNames) << " form=" << (c.formB ? 'B' : 'A')
        << " obey=" << c.obeysReboot << " boot=" << c.bootMs << " window=" << c.windowMs
        << " latency=" << c.latencyMs << " erase=" << c.eraseMs << " maxbaud=" << c.maxBaud
        << " version=" << static_cast<unsigned>(c.bootVersion) << '\n';
    for (const ReplyEvent& r : c.replies) {
        out << "reply " << r.packet << ' ' << NameOf(r.fault, kFaultNames);
        // A drop has no argument, which matches the optional argument Parse accepts.
        if (r.fault != ReplyFault::Drop) out << ' ' << r.arg;
        out << '\n';
    }
    for (const TimedEvent& t : c.timed) {
        out << "at " << t.at << ' ' << NameOf(t.what, kHappeningNames);
        if (t.what == Happening::Stray) {
            // Byte-sized fields are cast to unsigned so they print as numbers, not characters.
            out << " type=" << static_cast<unsigned>(t.type) << " word=" << t.word
                << " value=" << static_cast<unsigned>(t.value);
        }
        out << '\n';
    }
    return out.str();
}

// Lines are applied in order onto a default Schedule. A later action or receiver line overrides
// the fields it names, while each reply and at line adds an event. Blank lines and lines starting
// with '#' are skipped.
std::optional<Schedule> Parse(std::string_view text, std::string& error) {
    Schedule c;
    std::istringstream lines{std::string(text)};
    std::string line;
    int number = 0;
    auto fail = [&](const std::string& why) {
        // Here number is the line counter, which counts every line read, blank and comment ones
        // included.
        error = "line " + std::to_string(number) + ": " + why;
        return std::nullopt;
    };
    while (std::getline(lines, line)) {
        ++number;
        std::istringstream in(line);
        std::string head;
        if (!(in >> head) || head[0] == '#') continue;
        std::vector<std::pair<std::string, std::string>> keys;
        std::string bad;  // the first value that is not a number
        // Shadows the line counter inside the loop. Only the first bad value is kept, and it is
        // reported after the line's keys are applied, so an unknown key on the same line is
        // reported first.
        auto number = [&](const std::string& key, const std::string& value) {
            // Returns 0 for a value that does not parse, after noting it in bad.
            const auto n = ParseNumber<uint32_t>(value, 0, UINT32_MAX);
            if (!n && bad.empty()) bad = key + "=" + value;
            return n.value_or(0);
        };
        if (head == "action") {
            std::string action, image;
            if (!(in >> action >> image) || !FromName(action, c.action, kActionNames) ||
                (image != "app" && image != "app2") || !ReadKeys(in, keys))
                return fail("expected: action ACTION app|app2 key=value...");
            c.image = image == "app" ? ImageKind::Application : ImageKind::Application2;
            for (const auto& [k, v] : keys) {
                const uint32_t n = number(k, v);
                if (k == "bytes")
                    c.imageBytes = n;
                else if (k == "loader")
                    c.activateLoader = n != 0;
                else if (k == "autobaud")
                    c.autoBaud = n != 0;
                else if (k == "usb")
                    c.usb = n != 0;
                else if (k == "verify")
                    c.verifyAfter = n != 0;
                else if (k == "at")
                    c.actionAt = n;
                else
                    return fail("unknown key " + k);
            }
        } else if (head == "receiver") {
            if (!ReadKeys(in, keys)) return fail("expected: receiver key=value...");
            for (const auto& [k, v] : keys) {
                if (k == "start") {
                    if (!FromName(v, c.start, kStartNames)) return fail("start: " + v);
                } else if (k == "form") {
                    // Any value other than B selects form A.
                    c.formB = v == "B";
                } else if (k == "obey")
                    c.obeysReboot = number(k, v) != 0;
                else if (k == "boot")
                    c.bootMs = number(k, v);
                else if (k == "window")
                    c.windowMs = number(k, v);
                else if (k == "latency")
                    c.latencyMs = number(k, v);
                else if (k == "erase")
                    c.eraseMs = number(k, v);
                else if (k == "maxbaud")
                    c.maxBaud = number(k, v);
                else if (k == "version")
                    c.bootVersion = static_cast<uint8_t>(number(k, v));
                else
                    return fail("unknown key " + k);
            }
        } else if (head == "reply") {
            ReplyEvent r;
            std::string fault;
            if (!(in >> r.packet >> fault) || !FromName(fault, r.fault, kFaultNames))
                return fail("expected: reply N twice|delay|drop|corrupt|burst [ARG]");
            in >> r.arg;
            c.replies.push_back(r);
        } else if (head == "at") {
            TimedEvent t;
            std::string what;
            if (!(in >> t.at >> what) || !FromName(what, t.what, kHappeningNames) ||
                !ReadKeys(in, keys))
                return fail("expected: at MS WHAT [key=value...]");
            for (const auto& [k, v] : keys) {
                const uint32_t n = number(k, v);
                if (k == "type")
                    t.type = static_cast<uint8_t>(n);
                else if (k == "word")
                    t.word = static_cast<uint16_t>(n);
                else if (k == "value")
                    t.value = static_cast<uint8_t>(n);
                else
                    return fail("unknown key " + k);
            }
            c.timed.push_back(t);
        } else {
            return fail("unknown line: " + head);
        }
        if (!bad.empty()) return fail("not a number: " + bad);
    }
    // Every line read is counted, so only text with no lines at all is refused; text of only
    // comment lines yields the default Schedule.
    if (number == 0) {
        error = "empty schedule";
        return std::nullopt;
    }
    return c;
}

}  // namespace quillon::schedules
