// The progress line quillon-cli writes by hand must be the very line QJsonDocument writes for the
// same event: readers of --json may compare lines, not just parse them.

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <limits>

#include "cli/terminal_view.h"

namespace quillon::cli {
namespace {

std::string FromDocument(const ProgressInfo& p, int percent, double seconds) {
    const QJsonObject object{{"event", "progress"},
                             {"phase", JsonText(PhaseName(p.phase))},
                             {"percent", percent},
                             {"bytes", static_cast<qint64>(p.bytesDone)},
                             {"total", static_cast<qint64>(p.bytesTotal)},
                             {"retries", static_cast<qint64>(p.retries)},
                             {"t", seconds}};
    return QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString();
}

TEST(JsonProgressLine, IsWhatQJsonDocumentWrites) {
    const Phase phases[] = {Phase::Idle,     Phase::Reboot,  Phase::InApp,  Phase::Erase,
                            Phase::DspStart, Phase::Program, Phase::Verify, Phase::DspFinal};
    // Times as a run gives them, and the forms a number can take: whole, tiny (an exponent),
    // many digits, large.
    const double times[] = {0.0,       0.381475845,       1.0,  12.5, 3e-05,     1.5e-7,
                            0.1 + 0.2, 51.23456789012345, 1e21, 1e22, 123456.789};
    const uint32_t most = std::numeric_limits<uint32_t>::max();
    const struct {
        uint32_t done, total;
        int32_t retries;
        int percent;
    } figures[] = {{0, 0, 0, 0},
                   {2048, 262160, 0, 0},
                   {262160, 262160, 3, 100},
                   {most, most, std::numeric_limits<int32_t>::max(), 100},
                   {5, 9, -1, -1}};
    for (const Phase phase : phases) {
        for (const double t : times) {
            for (const auto& f : figures) {
                const ProgressInfo p{phase, f.done, f.total, f.retries};
                EXPECT_EQ(JsonProgressLine(p, f.percent, t), FromDocument(p, f.percent, t))
                    << PhaseName(phase) << " t=" << t;
            }
        }
    }
}

}  // namespace
}  // namespace quillon::cli
