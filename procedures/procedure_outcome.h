#pragma once
// How a procedure ended and how far it has come, as values. Status texts are for a person to
// read; a front-end decides on these.

#include <cstdint>
#include <string_view>

namespace quillon {

// The procedure a user action started.
enum class Procedure {
    None,
    Program,   // "Erase and Program", "Program", "USB Program In App" (binary or DSP)
    Verify,    // "Verify"
    Erase,     // "Erase"
    EraseAll,  // "Erase All"
    Reboot,    // "Reboot Application"
    DspStart,  // "Initialize DSP Mode"
};

enum class Outcome {
    Done,               // the receiver confirmed the procedure's last step
    DoneWithWarnings,   // confirmed, but the receiver refused steps that a retry got through
    Stopped,            // the user stopped it
    TimedOut,           // the receiver stopped answering
    RefusedByReceiver,  // the receiver answered with an error that ends the procedure
    AbortedByCheck,     // the file does not suit the receiver and the user chose to abort
    BadImage,           // the file is not what the procedure needs
    EndedEarly,         // ended without its last step confirmed (an unexpected reply ended it)
    LinkLost,           // the link to the receiver went away or took no more bytes
};

struct ProcedureResult {
    Procedure procedure = Procedure::None;
    Outcome outcome = Outcome::EndedEarly;
    uint16_t errorWord = 0;  // the receiver's error word for RefusedByReceiver, when it sent one

    bool Completed() const {
        return outcome == Outcome::Done || outcome == Outcome::DoneWithWarnings;
    }
};

// What the running procedure is doing now.
enum class Phase {
    Idle,
    Reboot,    // waiting for the loader, its boot version or a baud confirmation
    InApp,     // handing the receiver to its in-application programmer
    Erase,     // an erase waits for its reply
    DspStart,  // DSP programming mode waits for its reply
    Program,   // program or DSP transfer
    Verify,    // verify transfer
    DspFinal,  // every DSP line sent; waiting for the final reply
};

struct ProgressInfo {
    Phase phase = Phase::Idle;
    uint32_t bytesDone = 0;   // of the transfer running
    uint32_t bytesTotal = 0;  // 0 outside a transfer
    int32_t retries = 0;      // resends of the current block

    bool operator==(const ProgressInfo&) const = default;
};

std::string_view ProcedureName(Procedure procedure);
std::string_view OutcomeName(Outcome outcome);
std::string_view PhaseName(Phase phase);

}  // namespace quillon
