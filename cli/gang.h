#pragma once
// Many receivers at once: one quillon-cli per port, each in its own process so that one
// receiver's fault cannot touch another's run, shown together and summed up in a table.

#include <atomic>
#include <string>
#include <vector>

#include "cli/terminal_view.h"

namespace quillon::cli {

// Set in a member's environment: it runs its one port and never starts a gang of its own.
inline constexpr char kGangMemberVariable[] = "QUILLON_GANG_MEMBER";

// The arguments without any port (every spelling of -p/--port), for a member to get its own.
std::vector<std::string> ArgsWithoutPorts(const std::vector<std::string>& args);

// 0 when every member succeeded, 1 when each succeeded or succeeded with warnings, else the
// code of the first member (in the order the ports were given) that failed.
int GangExitCode(const std::vector<int>& codes);

// Runs `args` on every port at once through `program` (this quillon-cli) and returns the
// gang's exit code. `mode` is how the person follows it; Ctrl-C stops every member.
int RunGang(const std::string& program, const std::vector<std::string>& args,
            const std::vector<std::string>& ports, TerminalView::Mode mode,
            const std::atomic<int>& interrupts);

}  // namespace quillon::cli
