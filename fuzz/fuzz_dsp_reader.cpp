// The DSP hex reader (firmware/dsp_hex.h).
//
// Input: a count byte n (n % 16 piece lengths follow), the piece lengths, then the file's text.
//
// Properties: the text read whole (ParseDspText, and DspHexParser fed once) and fed in the pieces
// gives the same kept characters and the same verdict, line and byte; and all of them agree with a
// plain reading written here: lines end at LF (one CR before it belongs to the line end), lines of
// 3 characters or fewer are skipped, '0'..'F' are kept, blanks, punctuation below '0', 'G'..'f'
// and line-end characters are skipped, anything else refuses the file at its first occurrence.

#include <string_view>
#include <vector>

#include "firmware/dsp_hex.h"
#include "fuzz_support.h"

namespace quillon::fuzz {
namespace {

DspCharClass RefClass(uint8_t b) {
    if (b >= 0x30 && b <= 0x46) return DspCharClass::Record;
    if ((b >= 0x20 && b <= 0x2F) || (b >= 0x47 && b <= 0x66)) return DspCharClass::Ignored;
    if (b == '\r' || b == '\n') return DspCharClass::LineEnd;
    return DspCharClass::Invalid;
}

struct Reading {
    std::vector<uint8_t> kept;
    bool rejected = false;
    size_t line = 0;
    uint8_t byte = 0;
};

Reading RefRead(std::string_view text) {
    Reading r;
    size_t lineNumber = 0;
    size_t start = 0;
    while (start < text.size()) {
        const size_t lf = text.find('\n', start);
        const bool endedByLf = lf != std::string_view::npos;
        std::string_view line = text.substr(start, endedByLf ? lf - start : std::string_view::npos);
        start = endedByLf ? lf + 1 : text.size();
        ++lineNumber;
        if (endedByLf && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.size() <= 3) continue;
        for (const char c : line) {
            const auto b = static_cast<uint8_t>(c);
            const DspCharClass cls = RefClass(b);
            if (cls == DspCharClass::Invalid) {
                r.rejected = true;
                r.line = lineNumber;
                r.byte = b;
                return r;
            }
            if (cls == DspCharClass::Record) r.kept.push_back(b);
        }
    }
    return r;
}

template <typename FeedAll>
Reading Parse(FeedAll&& feed) {
    Reading r;
    DspHexParser parser(r.kept);
    feed(parser);
    parser.Finish();
    r.rejected = parser.Rejected();
    if (r.rejected) {
        r.line = parser.RejectedLine();
        r.byte = parser.RejectedByte();
    }
    return r;
}

bool Same(const Reading& a, const Reading& b) {
    return a.kept == b.kept && a.rejected == b.rejected && a.line == b.line && a.byte == b.byte;
}

}  // namespace
}  // namespace quillon::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace quillon;
    using namespace quillon::fuzz;
    Reader in(data, size);
    const Splitter pieces(in.Bytes(in.Byte() % 16));
    const std::vector<uint8_t> bytes = in.Rest();
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());

    for (const uint8_t b : bytes) FUZZ_CHECK(ClassifyDspChar(b) == RefClass(b));

    std::vector<uint8_t> kept;
    const bool accepted = ParseDspText(text, kept);
    const Reading whole = Parse([&](DspHexParser& p) { p.Feed(text); });
    const Reading parts = Parse([&](DspHexParser& p) {
        pieces.ForEachPiece(text.size(), [&](size_t at, size_t n) { p.Feed(text.substr(at, n)); });
    });
    FUZZ_CHECK(accepted == !whole.rejected);
    FUZZ_CHECK(kept == whole.kept);
    FUZZ_CHECK(Same(whole, parts));

    const Reading ref = RefRead(text);
    FUZZ_CHECK(ref.rejected == whole.rejected);
    FUZZ_CHECK(ref.line == whole.line);
    FUZZ_CHECK(ref.byte == whole.byte);
    if (!ref.rejected) FUZZ_CHECK(ref.kept == whole.kept);
    return 0;
}
