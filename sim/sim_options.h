#pragma once
// Command line of quillon-sim: parsed into a receiver configuration and driver settings.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "sim/receiver_model.h"

namespace quillon::sim {

struct SimOptions {
    ReceiverConfig receiver;
    // --delivery-latency-ms: the receiver's bytes held as a host-side adapter's timer does
    std::chrono::milliseconds deliveryLatency{0};
    // --power-on-ms: the receiver stays off this long after the start; none: on at once
    std::optional<std::chrono::milliseconds> powerOnDelay;
    std::string link;           // --link: symlink to the pty slave
    std::string usbName;        // --usb: pipe folder name; empty = pseudo-terminal
    std::optional<bool> paced;  // --pace; default by transport
    std::string flashDir;       // --flash-dir
    // --units: every power-on by a signal is another receiver with an erased flash, and each
    // one's flash is kept in DIR/<n>/ (n from 1) once it is switched off; empty = one receiver
    std::string unitsDir;
    bool startOff = false;  // --off: switched off until the first SIGHUP/SIGUSR1
    bool garbleOnRateMismatch = false;  // --rate-mismatch garble
    std::string trace;          // --trace: JSON-lines packet trace; empty = none
    size_t streamBytes = 0;     // --stream
    bool verbose = false;
    bool exitWithParent = false;  // --exit-with-parent
    bool help = false;
    bool version = false;

    bool Paced() const { return paced.value_or(usbName.empty()); }
};

// Parses argv[1..]. False with `error` naming the option and the problem.
bool ParseSimOptions(const std::vector<std::string>& args, SimOptions& out, std::string& error);

// The --help text: every option, the signals, the flash files and the error words.
std::string SimHelpText();

}  // namespace quillon::sim
