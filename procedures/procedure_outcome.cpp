/*
 * Turns the Procedure, Outcome and Phase values into fixed lower-case names, one per enumerator,
 * with words joined by hyphens. Each function ends with a fallback after its switch, which only a
 * value outside the listed enumerators reaches, such as an integer cast to the enum.
 */
#include "procedures/procedure_outcome.h"

namespace quillon {

std::string_view ProcedureName(Procedure procedure) {
    switch (procedure) {
        case Procedure::None:
            return "none";
        case Procedure::Program:
            return "program";
        case Procedure::Verify:
            return "verify";
        case Procedure::Erase:
            return "erase";
        case Procedure::EraseAll:
            return "erase-all";
        case Procedure::Reboot:
            return "reboot";
        case Procedure::DspStart:
            return "dsp-start";
    }
    // An unlisted value reads as no procedure.
    return "none";
}

std::string_view OutcomeName(Outcome outcome) {
    switch (outcome) {
        case Outcome::Done:
            return "done";
        case Outcome::DoneWithWarnings:
            return "done-with-warnings";
        case Outcome::Stopped:
            return "stopped";
        case Outcome::TimedOut:
            return "timed-out";
        case Outcome::RefusedByReceiver:
            return "refused-by-receiver";
        case Outcome::AbortedByCheck:
            return "aborted-by-check";
        case Outcome::BadImage:
            return "bad-image";
        case Outcome::EndedEarly:
            return "ended-early";
        case Outcome::LinkLost:
            return "link-lost";
    }
    // An unlisted outcome reads as an early end, the same outcome a default ProcedureResult holds.
    return "ended-early";
}

std::string_view PhaseName(Phase phase) {
    switch (phase) {
        case Phase::Idle:
            return "idle";
        case Phase::Reboot:
            return "reboot";
        case Phase::InApp:
            return "in-app";
        case Phase::Erase:
            return "erase";
        case Phase::DspStart:
            return "dsp-start";
        case Phase::Program:
            return "program";
        case Phase::Verify:
            return "verify";
        case Phase::DspFinal:
            return "dsp-final";
    }
    // An unlisted phase reads as idle.
    return "idle";
}

}  // namespace quillon
