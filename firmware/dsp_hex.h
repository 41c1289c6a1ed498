#pragma once
// DSP files: text of hexadecimal records. The records are not interpreted; their characters are
// kept in file order as one string, which the DSP procedure sends in lines.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quillon {

enum class DspCharClass : uint8_t {
    Record,   // 0x30 '0' to 0x46 'F': kept
    Ignored,  // 0x20 to 0x2F and 0x47 'G' to 0x66 'f': skipped (small hex letters are dropped)
    LineEnd,  // CR and LF: skipped
    Invalid,  // everything else (tab, other controls, 'g' and above, 0x80-0xFF): the file is
              // refused
};

DspCharClass ClassifyDspChar(uint8_t byte);

// Lines of this many characters or fewer are skipped unseen.
inline constexpr size_t kDspShortLineLength = 3;

// Takes a DSP file's text in pieces of any size and keeps its record characters. Lines end at
// LF; a CR right before the LF belongs to the line end, so CRLF and LF files read alike. Lines
// have no length limit. After the first invalid line everything else is ignored.
class DspHexParser {
  public:
    // Appends kept characters to `out`, which the caller owns (and may have reserved).
    explicit DspHexParser(std::vector<uint8_t>& out) : out_(out) {}

    void Feed(std::string_view chunk);
    // The end of the text: a last line without line end counts as a line. Call once.
    void Finish();

    bool Rejected() const { return rejected_; }
    // Where the first invalid character was (1-based line number) and what it was.
    size_t RejectedLine() const { return rejectedLine_; }
    uint8_t RejectedByte() const { return rejectedByte_; }

  private:
    void Line(std::string_view line, bool endedByLf);

    std::vector<uint8_t>& out_;
    std::string partial_;  // an unfinished line carried between chunks
    size_t lineNumber_ = 0;
    bool rejected_ = false;
    size_t rejectedLine_ = 0;
    uint8_t rejectedByte_ = 0;
};

// The whole of `text` at once. Returns false (and leaves `out` holding whatever was appended)
// when the text is not a DSP file.
bool ParseDspText(std::string_view text, std::vector<uint8_t>& out);

}  // namespace quillon
