/*
 * Turns each TraceRecord into one compact JSON object and appends it as a line to the file that
 * Open made, flushing after every line. Open restarts the clock that "t" counts from and clears
 * any earlier write error. Write stops for good at the first failed write until Open is called
 * again. Optional record fields become JSON keys only when the record has them.
 */
#include "platform/trace_file.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <cerrno>
#include <cmath>
#include <cstring>

namespace quillon {
namespace {

const char* DirectionName(TraceRecord::Direction direction) {
    return direction == TraceRecord::Direction::Tx ? "tx" : "rx";
}

const char* KindName(TraceKind kind) {
    switch (kind) {
        case TraceKind::Packet:
            return "packet";
        case TraceKind::Text:
            return "text";
        case TraceKind::Noise:
            return "noise";
        case TraceKind::Discarded:
            return "discarded";
    }
    // Reached only for a value outside the enum's named kinds.
    return "?";
}

}  // namespace

std::string TraceHex(const uint8_t* bytes, size_t count) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(count * 3);
    // Each byte becomes two upper-case digits, high nibble first, with one space between bytes:
    // {0x02, 0xAB} gives "02 AB", and no bytes give an empty string.
    for (size_t i = 0; i < count; ++i) {
        if (i != 0) out.push_back(' ');
        out.push_back(kDigits[bytes[i] >> 4]);
        out.push_back(kDigits[bytes[i] & 0x0F]);
    }
    return out;
}

TraceFile::~TraceFile() {
    if (file_ != nullptr) std::fclose(file_);
}

bool TraceFile::Open(const std::string& path, std::string& error) {
    // The new file is opened before the old one is closed, so a failed Open leaves the trace that
    // is already open writing where it was.
    std::FILE* file = std::fopen(path.c_str(), "w");
    if (file == nullptr) {
        error = "cannot create the trace file " + path + ": " + std::strerror(errno);
        return false;
    }
    if (file_ != nullptr) std::fclose(file_);
    file_ = file;
    path_ = path;
    writeError_.clear();
    start_ = std::chrono::steady_clock::now();
    return true;
}

void TraceFile::Write(const TraceRecord& r) {
    if (file_ == nullptr || !writeError_.empty()) return;
    // Seconds since Open are rounded to microseconds: 1.2345678 s is written as 1.234568.
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    QJsonObject line{
        {"t", std::round(seconds * 1e6) / 1e6},
        {"dir", DirectionName(r.direction)},
        {"kind", KindName(r.kind)},
        {"hex", QString::fromStdString(TraceHex(r.bytes, r.count))},
    };
    if (r.type) line.insert("type", *r.type);
    // Names, events and text are read as Latin-1, so every byte maps to exactly one character and
    // no byte is rejected.
    if (!r.name.empty())
        line.insert("name",
                    QString::fromLatin1(r.name.data(), static_cast<qsizetype>(r.name.size())));
    if (r.accepted) line.insert("accepted", *r.accepted);
    if (r.event) line.insert("event", QString::fromLatin1(r.event->data(), r.event->size()));
    if (r.value) line.insert("value", *r.value);
    if (r.errorWord) line.insert("error_word", *r.errorWord);
    if (r.text) {
        line.insert("text",
                    QString::fromLatin1(r.text->data(), static_cast<qsizetype>(r.text->size())));
    }
    QByteArray json = QJsonDocument(line).toJson(QJsonDocument::Compact);
    json.append('\n');
    // A short write or a failed flush records the reason in writeError_, and every later Write
    // then returns at once.
    if (std::fwrite(json.constData(), 1, static_cast<size_t>(json.size()), file_) !=
            static_cast<size_t>(json.size()) ||
        std::fflush(file_) != 0) {
        writeError_ = "writing the trace file " + path_ + " failed: " + std::strerror(errno);
    }
}

}  // namespace quillon
