/*
 * Sorts the bytes of a DSP file into classes through a table built at compile time, then streams
 * the text through DspHexParser. Feed cuts the text into LF-ended lines and carries a line that
 * spans chunks in partial_. Finish handles the last line when no LF ends it. Line keeps Record
 * bytes in out_ and stops all later work at the first Invalid byte. ParseDspText runs Feed and
 * then Finish over one whole text.
 */
#include "firmware/dsp_hex.h"

#include <array>

namespace quillon {

namespace {

// Every byte starts as Invalid and ranges are marked over it; CR and LF are set last, so they end
// up as LineEnd.
constexpr std::array<DspCharClass, 256> MakeClassTable() {
    std::array<DspCharClass, 256> table{};
    for (auto& c : table) c = DspCharClass::Invalid;
    for (int b = 0x20; b <= 0x2F; ++b) table[b] = DspCharClass::Ignored;
    for (int b = 0x30; b <= 0x46; ++b) table[b] = DspCharClass::Record;
    for (int b = 0x47; b <= 0x66; ++b) table[b] = DspCharClass::Ignored;
    table['\r'] = DspCharClass::LineEnd;
    table['\n'] = DspCharClass::LineEnd;
    return table;
}

constexpr std::array<DspCharClass, 256> kClassTable = MakeClassTable();

}  // namespace

DspCharClass ClassifyDspChar(uint8_t byte) {
    return kClassTable[byte];
}

void DspHexParser::Feed(std::string_view chunk) {
    while (!rejected_ && !chunk.empty()) {
        const size_t lf = chunk.find('\n');
        if (lf == std::string_view::npos) {
            partial_.append(chunk);
            return;
        }
        // With nothing carried over, the line is taken straight from the chunk without a copy.
        if (partial_.empty()) {
            Line(chunk.substr(0, lf), true);
        } else {
            partial_.append(chunk.substr(0, lf));
            Line(partial_, true);
            partial_.clear();
        }
        // Drops the line and its LF: with "ab\ncd" this pass handles "ab", and "cd" waits in
        // partial_ for more input or Finish.
        chunk.remove_prefix(lf + 1);
    }
}

void DspHexParser::Finish() {
    // No LF follows the last line, so a CR at its end is an ordinary (skipped) line-end character.
    if (!rejected_ && !partial_.empty()) Line(partial_, false);
    partial_.clear();
}

void DspHexParser::Line(std::string_view line, bool endedByLf) {
    ++lineNumber_;
    // Only a CR right before the LF is removed here; any other CR is a LineEnd byte, which the
    // loop below skips.
    if (endedByLf && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The line is counted before this return, so skipped short lines still move RejectedLine;
    // "ABC\r\n" is skipped, "ABCD" is read.
    if (line.size() <= kDspShortLineLength) return;
    for (const char ch : line) {
        const auto byte = static_cast<uint8_t>(ch);
        const DspCharClass cls = kClassTable[byte];
        if (cls == DspCharClass::Record) {
            out_.push_back(byte);
        } else if (cls == DspCharClass::Invalid) {
            // Bytes this line already appended stay in out_.
            rejected_ = true;
            rejectedLine_ = lineNumber_;
            rejectedByte_ = byte;
            return;
        }
    }
}

bool ParseDspText(std::string_view text, std::vector<uint8_t>& out) {
    DspHexParser parser(out);
    parser.Feed(text);
    parser.Finish();
    return !parser.Rejected();
}

}  // namespace quillon
