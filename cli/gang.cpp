/*
 * Runs one command on several ports at once by starting this program again per port as a child
 * process that gets that single port plus --json. It reads each child's JSON event lines and shows
 * them in one of three ways: passed on as JSON with the port label, as prefixed text lines, or as
 * an in-place block on a terminal. It then prints a summary table or a gang-result event and
 * returns a combined exit code. Gang owns one Member per port. Qt signals feed Read, which splits
 * complete lines for Event, and Finished, which records the exit and quits the event loop once
 * every member is done. A timer forwards a pending Ctrl-C once and redraws.
 */
#include "cli/gang.h"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>

#include "cli/cli_options.h"

namespace quillon::cli {

namespace {

// Period of the timer in Run that both forwards an interrupt and redraws, so a Ctrl-C reaches the
// members up to this long after it arrives.
constexpr std::chrono::milliseconds kRedrawEvery{250};

// Per-port state, built from the child's events. It is held by unique_ptr so the raw pointer
// captured by the signal lambdas stays valid as members_ grows.
struct Member {
    std::string port;
    std::unique_ptr<QProcess> process;
    // Output after the last newline; Read keeps it until the rest of the line arrives.
    QByteArray pending;  // a line not yet complete
    std::string phase = "starting";
    int percent = 0;
    qint64 bytes = 0;
    qint64 retries = 0;
    std::string status;
    std::string result;  // from the result line
    std::string detail;
    double seconds = 0;
    // Stays -1 until Finished runs; a crash also leaves it -1, which Table counts as
    // kExitNoDevice.
    int exitCode = -1;
    bool finished = false;
    // Tens of percent last printed in Lines mode, or -1 so the next progress event always prints.
    int printedTenth = -1;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

// Cuts or pads to exactly width characters, e.g. "sim#1" at 14 becomes "sim#1" plus nine spaces.
std::string Fixed(std::string text, size_t width) {
    if (text.size() > width) text = text.substr(0, width);
    return text + std::string(width - text.size(), ' ');
}

// Rounds to the nearest second, then prints minutes:seconds, e.g. 125.6 s gives 126 and "2:06".
std::string Duration(double seconds) {
    const long s = static_cast<long>(seconds + 0.5);
    char text[32];
    std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
    return text;
}

class Gang {
  public:
    // interrupts is the counter the signal handler raises; it is only read here and must outlive
    // the gang.
    Gang(TerminalView::Mode mode, const std::atomic<int>& interrupts)
        : mode_(mode), interrupts_(interrupts) {}

    int Run(const std::string& program, const std::vector<std::string>& args,
            const std::vector<std::string>& ports) {
        QStringList memberArgs;
        for (const std::string& a : ArgsWithoutPorts(args)) memberArgs << QString::fromStdString(a);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Marks each child as a gang member so it runs its one port instead of starting a gang
        // itself.
        environment.insert(kGangMemberVariable, "1");
        for (size_t i = 0; i < ports.size(); ++i) {
            const std::string& port = ports[i];
            auto member = std::make_unique<Member>();
            // The same port text twice (sim, sim) gets a number, so each line says whose it is.
            const bool repeated = std::count(ports.begin(), ports.end(), port) > 1;
            // The number is the port's 1-based position in the list, so "sim, usb, sim" gives
            // sim#1, usb, sim#3.
            member->port = repeated ? port + "#" + std::to_string(i + 1) : port;
            member->process = std::make_unique<QProcess>();
            QProcess& p = *member->process;
            p.setProgram(QString::fromStdString(program));
            // The child's own --port and --json follow the stripped arguments. JSON is required
            // because Read understands nothing else.
            p.setArguments(memberArgs +
                           QStringList{"--port", QString::fromStdString(port), "--json"});
            p.setProcessEnvironment(environment);
            p.setStandardInputFile(QProcess::nullDevice());
            // Only stdout is read; a child's stderr would interleave with the drawn block, so it
            // is discarded.
            p.setStandardErrorFile(QProcess::nullDevice());
            // Each member in a process group of its own: a terminal's Ctrl-C reaches this process
            // only, which passes it on once. Reaching the members as well, the second SIGINT
            // would end them at once instead of letting them stop cleanly. Should this process
            // die, its members are told to stop.
            p.setChildProcessModifier([] {
                ::setpgid(0, 0);
                ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            });
            Member* m = member.get();
            QObject::connect(&p, &QProcess::readyReadStandardOutput, [this, m] { Read(*m); });
            // Reads once more before finishing so the last complete lines, usually the result, are
            // counted. A crash is recorded as -1.
            QObject::connect(&p, &QProcess::finished, [this, m](int code, QProcess::ExitStatus s) {
                Read(*m);
                Finished(*m, s == QProcess::NormalExit ? code : -1);
            });
            QObject::connect(&p, &QProcess::errorOccurred, [this, m](QProcess::ProcessError e) {
                // A child that never started gets no finished signal, so it is ended here with the
                // usage exit code.
                if (e == QProcess::FailedToStart) Finished(*m, kExitUsage, "could not start");
            });
            members_.push_back(std::move(member));
        }
        // Starting only after every member exists means a member finishing early cannot see a
        // partial list in AllFinished.
        for (auto& m : members_) m->process->start();
        QTimer redraw;
        QObject::connect(&redraw, &QTimer::timeout, [this] {
            ForwardInterrupt();
            Draw();
        });
        redraw.start(kRedrawEvery);
        // Finished quits the loop when the last member ends. If that already happened during
        // start, the loop is not entered at all.
        if (!AllFinished()) QCoreApplication::exec();
        redraw.stop();
        Draw();
        if (mode_ == TerminalView::Mode::ProgressBar && drawnLines_ > 0) drawnLines_ = 0;
        return Table();
    }

  private:
    // The flag keeps this to one SIGINT per member, and it tells Table that the run was
    // interrupted.
    void ForwardInterrupt() {
        // Ctrl-C or a signal reaches this process alone (the members have groups of their own);
        // it is passed on, once.
        if (interrupts_.load() == 0 || forwarded_) return;
        forwarded_ = true;
        for (auto& m : members_) {
            // Only running members with a known pid get the signal.
            if (!m->finished && m->process->processId() > 0)
                kill(static_cast<pid_t>(m->process->processId()), SIGINT);
        }
    }

    void Read(Member& m) {
        m.pending += m.process->readAllStandardOutput();
        qsizetype end;
        // Each complete line is parsed on its own. A line that is not a JSON object is dropped
        // silently.
        while ((end = m.pending.indexOf('\n')) >= 0) {
            const QByteArray line = m.pending.left(end);
            m.pending.remove(0, end + 1);
            const QJsonDocument doc = QJsonDocument::fromJson(line);
            if (doc.isObject()) Event(m, doc.object());
        }
    }

    // Updates the member first, then echoes according to the mode. ProgressBar and Quiet print
    // nothing here, because Draw covers ProgressBar.
    void Event(Member& m, QJsonObject event) {
        const QString kind = event.value("event").toString();
        if (kind == "progress") {
            m.phase = event.value("phase").toString().toStdString();
            m.percent = event.value("percent").toInt();
            m.bytes = event.value("bytes").toInteger();
            m.retries = event.value("retries").toInteger();
        } else if (kind == "status") {
            m.status = event.value("text").toString().toStdString();
            m.phase = event.value("phase").toString().toStdString();
        } else if (kind == "result") {
            m.result = event.value("result").toString().toStdString();
            m.detail = event.value("detail").toString().toStdString();
            m.seconds = event.value("seconds").toDouble();
            if (event.contains("retries")) m.retries = event.value("retries").toInteger();
        }
        switch (mode_) {
            case TerminalView::Mode::Json: {
                // Every event names its port; the device a member came to stays as "device".
                if (kind == "result") event.insert("device", event.value("port"));
                event.insert("port", QString::fromStdString(m.port));
                const QByteArray out = QJsonDocument(event).toJson(QJsonDocument::Compact);
                std::fwrite(out.constData(), 1, static_cast<size_t>(out.size()), stdout);
                std::fputc('\n', stdout);
                std::fflush(stdout);
                break;
            }
            case TerminalView::Mode::Lines:
                // Status texts that report a percentage are skipped as duplicates of progress. Any
                // other status resets printedTenth so the next progress line prints again.
                if (kind == "status" && m.status.find("Percent Complete") == std::string::npos) {
                    m.printedTenth = -1;
                    std::cerr << "[" << m.port << "] " << m.status << std::endl;
                } else if (kind == "progress" && m.percent / 10 != m.printedTenth) {
                    m.printedTenth = m.percent / 10;
                    std::cerr << "[" << m.port << "] " << m.phase << " " << m.percent << "%"
                              << std::endl;
                } else if (kind == "result") {
                    std::cerr << "[" << m.port << "] " << m.result
                              << (m.detail.empty() ? "" : ": " + m.detail) << std::endl;
                }
                break;
            default:
                break;
        }
    }

    // Can be reached twice for one member, through errorOccurred and then finished; only the first
    // call counts.
    void Finished(Member& m, int code, const std::string& why = {}) {
        if (m.finished) return;
        m.finished = true;
        m.exitCode = code;
        // A child that ended without a result line still gets a word for the table.
        if (m.result.empty()) {
            m.result = code < 0 ? "ended by a signal" : "ended";
            m.detail = why;
        }
        // The child's own timing wins; otherwise the wall time since this member was created is
        // used.
        if (m.seconds <= 0)
            m.seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - m.started).count();
        if (AllFinished()) QCoreApplication::exit(0);
    }

    bool AllFinished() const {
        return std::all_of(members_.begin(), members_.end(),
                           [](const auto& m) { return m->finished; });
    }

    // On a terminal, one line per port, drawn again in place.
    void Draw() {
        if (mode_ != TerminalView::Mode::ProgressBar) return;
        // One column less than the terminal width, so a full line never wraps and breaks the
        // cursor-up count.
        const size_t columns = static_cast<size_t>(TerminalColumns(STDERR_FILENO) - 1);
        std::string out;
        // Moves the cursor up over the block drawn last time so this draw overwrites it.
        if (drawnLines_ > 0) out += "\033[" + std::to_string(drawnLines_) + "A";
        for (const auto& m : members_) {
            std::string line = Fixed(m->port, 14) + " ";
            if (m->finished) {
                line += m->result + " (" + Duration(m->seconds) + ")";
            } else {
                const double elapsed =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - m->started)
                        .count();
                char figures[96];
                // The rate is the average since start, e.g. 51200 bytes after 10 s gives 5.0
                // KiB/s.
                std::snprintf(figures, sizeof figures, "%-8s %3d%%  %6.1f KiB/s  retries %lld",
                              m->phase.c_str(), m->percent,
                              elapsed > 0 ? static_cast<double>(m->bytes) / 1024.0 / elapsed : 0.0,
                              static_cast<long long>(m->retries));
                line += figures;
            }
            if (line.size() > columns) line.resize(columns);
            // \r returns to column 0 and \033[K clears what a longer earlier line left behind.
            out += "\r" + line + "\033[K\n";
        }
        drawnLines_ = static_cast<int>(members_.size());
        std::fputs(out.c_str(), stderr);
        std::fflush(stderr);
    }

    int Table() {
        std::vector<int> codes;
        for (const auto& m : members_)
            codes.push_back(m->exitCode < 0 ? kExitNoDevice : m->exitCode);
        int code = GangExitCode(codes);
        // Stopped by the user: the run as a whole was interrupted, whatever else went wrong.
        if (forwarded_ && code > kExitWarnings) code = kExitInterrupted;
        if (mode_ == TerminalView::Mode::Json) {
            int succeeded = 0;
            // Exit codes up to kExitWarnings count as succeeded.
            for (int c : codes) succeeded += c <= kExitWarnings ? 1 : 0;
            const QJsonObject summary{
                {"event", "gang-result"},
                {"schema", kJsonSchemaVersion},
                {"exit", code},
                {"receivers", static_cast<int>(codes.size())},
                {"succeeded", succeeded},
                {"t", std::chrono::duration<double>(std::chrono::steady_clock::now() - started_)
                          .count()}};
            std::cout << QJsonDocument(summary).toJson(QJsonDocument::Compact).toStdString()
                      << std::endl;
            return code;
        }
        std::fprintf(stderr, "\n%-14s %-26s %7s %7s %4s  %s\n", "PORT", "RESULT", "TIME", "RETRIES",
                     "EXIT", "CAUSE");
        for (size_t i = 0; i < members_.size(); ++i) {
            const Member& m = *members_[i];
            std::fprintf(stderr, "%-14s %-26s %7s %7lld %4d  %s\n", m.port.c_str(),
                         m.result.substr(0, 26).c_str(), Duration(m.seconds).c_str(),
                         static_cast<long long>(m.retries), codes[i],
                         codes[i] <= kExitWarnings ? "" : m.detail.c_str());
        }
        std::string failed;
        for (size_t i = 0; i < members_.size(); ++i)
            if (codes[i] > kExitWarnings)
                failed += (failed.empty() ? "" : ", ") + members_[i]->port;
        if (failed.empty()) {
            std::fprintf(stderr, "All %zu receivers done.\n", members_.size());
        } else {
            std::fprintf(stderr, "Failed: %s (exit %d).\n", failed.c_str(), code);
        }
        return code;
    }

    TerminalView::Mode mode_;
    const std::atomic<int>& interrupts_;
    std::vector<std::unique_ptr<Member>> members_;
    int drawnLines_ = 0;
    bool forwarded_ = false;
    const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

}  // namespace

// Example: {"program", "-p", "sim", "--port=usb", "-pCOM5", "f.bin"} gives {"program", "f.bin"}.
std::vector<std::string> ArgsWithoutPorts(const std::vector<std::string>& args) {
    std::vector<std::string> out;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--") {
            // After "--", everything is kept unchanged, including "--" itself, so a file name that
            // looks like -p survives.
            out.insert(out.end(), args.begin() + static_cast<long>(i), args.end());
            break;
        }
        if (a == "-p" || a == "--port") {
            ++i;  // its value too
            continue;
        }
        // Skips the joined spellings "--port=X" and "-pX". A long option starting with "--p" is
        // not matched by the "-p" test.
        if (a.rfind("--port=", 0) == 0 || (a.rfind("-p", 0) == 0 && a.rfind("--", 0) != 0))
            continue;
        out.push_back(a);
    }
    return out;
}

int GangExitCode(const std::vector<int>& codes) {
    int code = kExitSuccess;
    for (const int c : codes) {
        // Example: {0, 1, 0} gives 1, while {1, 6, 4} returns 6 at once because 6 is the first
        // failure.
        if (c > kExitWarnings) return c;
        code = std::max(code, c);
    }
    return code;
}

int RunGang(const std::string& program, const std::vector<std::string>& args,
            const std::vector<std::string>& ports, TerminalView::Mode mode,
            const std::atomic<int>& interrupts) {
    Gang gang(mode, interrupts);
    return gang.Run(program, args, ports);
}

}  // namespace quillon::cli
