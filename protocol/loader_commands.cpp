/*
 * Builds the loader's command packets and walks a firmware image through the link block by block.
 * BeginTransfer fixes the image, its flash start address and, for Application types, a header
 * carrying the image's CRC. SendProgramBlock, SendVerifyBlock and SendDspDataBlock each take the
 * receiver's answer to the previous block and rewind, resend or step on before sending the next.
 * SelectFlashBases takes the addresses from a processor marker in the image, else from the loader
 * form that SendActivateLoader recorded, so an activation between transfers moves where a later
 * transfer writes. Every binary packet is built in packetArea_, and the DSP commands are text
 * lines built on the stack.
 */
#include "protocol/loader_commands.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "protocol/crc32.h"

namespace quillon {
namespace {

// One recognised processor: the four name bytes an image carries at kMarkerNameOffset, with the
// fifth byte holding the terminator, and the flash bases for Application and Application2 images
// of that processor.
struct ProcessorMarker {
    char name[5];
    uint32_t applicationBase;
    uint32_t application2Base;
};

// Tested in order; the first match wins.
constexpr ProcessorMarker kProcessorMarkers[] = {
    {"PXA1", 0x100000, 0x300000}, {"KST2", 0x8000, 0x80000},   {"MX31", 0x60000, 0x240000},
    {"OMAP", 0x80000, 0x800000},  {"SITA", 0x80000, 0x800000}, {"IMX6", 0x80000, 0x580000},
};
// An image names a processor only when this word sits at kMarkerWordOffset; otherwise its name
// bytes are never compared.
constexpr uint32_t kProcessorMarkerWord = 0xEA000000;
constexpr size_t kMarkerWordOffset = 16;
constexpr size_t kMarkerNameOffset = 20;

}  // namespace

// Four little-endian words at offsets 0, 4, 8 and 12: a zero, the header value, the image length
// without the header, and the CRC of the image bytes.
void TransferHeader::WriteTo(uint8_t* out) const {
    WriteLe32(out, 0);
    WriteLe32(out + 4, headerValue);
    WriteLe32(out + 8, imageLength);
    WriteLe32(out + 12, crc);
}

// Starts with an empty Application transfer, so the cursor, counts and flash bases hold defined
// values before any image is given; with no buffer no header is written and nothing remains to
// send.
LoaderCommands::LoaderCommands(LoaderLink& link) : link_(link) {
    packetArea_.fill(packet::kFill);
    BeginTransfer(nullptr, 0, ProgramType::Application, 0);
}

// Clamps to at least one byte and at most what the packet area holds after the block overhead, so
// 0 becomes 1; every block packet then has this fixed length.
void LoaderCommands::SetBlockSize(int32_t size) {
    // A block packet must fit the packet area.
    constexpr auto kLargest = static_cast<int32_t>(kPacketAreaSize - packet::kBlockOverhead);
    blockSize_ = std::clamp(size, 1, kLargest);
    packetLength_ = blockSize_ + static_cast<int32_t>(packet::kBlockOverhead);
}

// Records the form as known and announced; SelectFlashBases reads loaderFormB_ for any image that
// names no processor, from the next BeginTransfer or rewind on.
void LoaderCommands::SendActivateLoader(bool formB) {
    loaderFormB_ = formB;
    loaderFormKnown_ = true;
    loaderFormAnnounced_ = true;
    BuildShortPacket(packetArea_.data(),
                     formB ? LoaderPacketType::ActivateLoaderB : LoaderPacketType::ActivateLoaderA,
                     0, 0);
    Send(packetArea_.data(), packet::kShortLength);
}

void LoaderCommands::SendBootVersionQuery() {
    BuildShortPacket(packetArea_.data(), LoaderPacketType::BootVersion, 0,
                     packet::kBootVersionQueryWord);
    Send(packetArea_.data(), packet::kShortLength);
}

// The rate travels as its quotient by kBaudUnit in the one-byte value field.
void LoaderCommands::SendChangeBaud(uint32_t rate) {
    BuildShortPacket(packetArea_.data(), LoaderPacketType::ChangeBaud,
                     static_cast<uint8_t>(rate / packet::kBaudUnit), 0);
    Send(packetArea_.data(), packet::kShortLength);
}

// A DSP erase goes out as the text command, not as a binary packet. Any other value goes through
// EraseSelectorFor, and a value it cannot map sends nothing and reports nothing.
void LoaderCommands::SendEraseFlash(int programTypeOrEraseAll) {
    if (programTypeOrEraseAll == static_cast<int>(ProgramType::Dsp)) {
        SendDspErase();
        return;
    }
    EraseSelector selector;
    if (!EraseSelectorFor(programTypeOrEraseAll, selector)) return;
    uint8_t* p = packetArea_.data();
    std::memset(p, packet::kFill, packet::kEraseLength);
    p[packet::kStart] = packet::kStartByte;
    WriteLe16(p + packet::kLength, packet::kEraseLength);
    WriteLe16(p + packet::kSequence, 0);
    p[packet::kType] = static_cast<uint8_t>(LoaderPacketType::EraseFlash);
    p[packet::kValue] = 0;
    WriteLe16(p + packet::kWord, 0);
    WriteLe32(p + packet::kEraseSelector, static_cast<uint32_t>(selector));
    p[packet::kEraseLength - 1] = packet::kEndByte;
    // The checksum is stamped after every other byte, the end byte included, is in place.
    StampPacketChecksum(p, packet::kEraseLength);
    Send(p, packet::kEraseLength);
}

// The start packet goes first, then the reboot text, which also sets the link's resync flag.
void LoaderCommands::SendStartApplication() {
    BuildShortPacket(packetArea_.data(), LoaderPacketType::StartApplication, 0, 0);
    Send(packetArea_.data(), packet::kShortLength);
    SendReboot();
}

[[gnu::hot]] int LoaderCommands::SendProgramBlock(uint16_t errorWord, int restart) {
    return SendBlock(errorWord, restart, LoaderPacketType::ProgramFlash);
}

[[gnu::hot]] int LoaderCommands::SendVerifyBlock(uint16_t errorWord, int restart) {
    return SendBlock(errorWord, restart, LoaderPacketType::VerifyFlash);
}

void LoaderCommands::SendText(std::string_view text) {
    Send(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

void LoaderCommands::SendReboot() {
    SendText(text::kBoot);
    link_.SetResync(true);
}

void LoaderCommands::SendProgramInApp() {
    SendText(text::kProgramInApp);
}

// Data lines carry the one-based line number, the byte sum and the padded text; every other
// command carries only its number.
void LoaderCommands::SendDspCommand(int n, int lineNumber, unsigned long sum, const char* text) {
    // Room for the longest line: the prefix, a full data line and the line end.
    char line[dsp::kLineLength + 64];
    int written = 0;
    if (n == dsp::kData) {
        written = std::snprintf(line, sizeof line, "$JDSP,%i,%i,%lu,%s\r\n", n, lineNumber, sum,
                                text != nullptr ? text : "");
    } else {
        written = std::snprintf(line, sizeof line, "$JDSP,%i\r\n", n);
    }
    if (written <= 0) return;
    // snprintf returns the length it would have written, so the count is capped at what the buffer
    // holds; the trailing NUL is never sent.
    const size_t length = std::min(static_cast<size_t>(written), sizeof line - 1);
    Send(reinterpret_cast<const uint8_t*>(line), length);
}

void LoaderCommands::SendDspStart() {
    SendDspCommand(dsp::kStart, 0, 0, nullptr);
}

void LoaderCommands::SendDspErase() {
    SendDspCommand(static_cast<int>(dspEraseSector_), 0, 0, nullptr);
}

void LoaderCommands::SendDspDone() {
    SendDspCommand(dsp::kDone, 0, 0, nullptr);
}

// Resets cursor, block number and retries, then picks the flash start by type: Application2 and
// the default case ask SelectFlashBases, System Services use a fixed base, and DSP counts from
// zero. For Application types the buffer must hold the header's room before the image, because the
// CRC is taken from buffer + kSize on.
void LoaderCommands::BeginTransfer(uint8_t* buffer, uint32_t length, ProgramType type,
                                   uint32_t headerValue) {
    headerValue_ = headerValue;
    imageStart_ = buffer;
    end_ = length;
    transferLength_ = length;
    cursor_ = 0;
    packetArea_.fill(packet::kFill);
    transferType_ = type;
    blockNumber_ = 0;
    retryCount_ = 0;

    switch (type) {
        case ProgramType::Application2:
            SelectFlashBases(buffer);
            flashAddress_ = application2Base_;
            break;
        case ProgramType::SystemServices:
            flashAddress_ = kSystemServicesBase;
            break;
        case ProgramType::Dsp:
            flashAddress_ = 0;
            break;
        default:
            SelectFlashBases(buffer);
            flashAddress_ = applicationBase_;
            break;
    }

    const bool hasHeader = type == ProgramType::Application || type == ProgramType::Application2;
    // rewinding_ is set only inside RestartTransfer, whose length already counts the header, so
    // the header is neither rewritten nor added twice. Example: a 1000-byte image with an H-byte
    // header gives end_ 1000+H on the first call and the same on every rewind.
    if (hasHeader && !rewinding_ && buffer != nullptr) {
        const uint8_t* image = buffer + TransferHeader::kSize;
        TransferHeader{headerValue, length, Crc32Update(image, length, 0)}.WriteTo(buffer);
        transferLength_ += TransferHeader::kSize;
        end_ += TransferHeader::kSize;
    }
    remaining_ = static_cast<int32_t>(end_ - cursor_);
}

// Rewinds to block zero with the same image, type and header value, and re-picks the flash bases;
// the retry count survives the rewind although BeginTransfer clears it.
void LoaderCommands::RestartTransfer() {
    const int32_t retries = retryCount_;
    rewinding_ = true;
    BeginTransfer(imageStart_, transferLength_, transferType_, headerValue_);
    rewinding_ = false;
    retryCount_ = retries;
}

namespace {

// A null buffer, or one without the marker word, names no processor; otherwise the first table
// entry whose four name bytes match wins.
const ProcessorMarker* FindProcessorMarker(const uint8_t* buffer) {
    if (buffer == nullptr || ReadLe32(buffer + kMarkerWordOffset) != kProcessorMarkerWord)
        return nullptr;
    for (const ProcessorMarker& m : kProcessorMarkers)
        if (std::memcmp(buffer + kMarkerNameOffset, m.name, 4) == 0) return &m;
    return nullptr;
}

}  // namespace

bool LoaderCommands::NamesProcessor(const uint8_t* buffer) {
    return FindProcessorMarker(buffer) != nullptr;
}

void LoaderCommands::SelectFlashBases(const uint8_t* buffer) {
    if (const ProcessorMarker* m = FindProcessorMarker(buffer)) {
        applicationBase_ = m->applicationBase;
        application2Base_ = m->application2Base;
        return;
    }
    // Without a marker the loader form decides the Application base, and Application2 always takes
    // its default base.
    applicationBase_ = loaderFormB_ ? kApplicationBaseFormB : kApplicationBaseFormA;
    application2Base_ = kApplication2BaseDefault;
}

uint32_t LoaderCommands::StepSize() const {
    return transferType_ == ProgramType::Dsp ? dsp::kLineLength : static_cast<uint32_t>(blockSize_);
}

// Applies the receiver's answer to the block last sent: a restart rewinds to block zero, a nonzero
// error word counts a resend of the same block and shows it in the link's statistics, and a clean
// answer moves cursor and flash address on by one step. Returns false only when that step reaches
// the end.
[[gnu::hot]] bool LoaderCommands::StepTransfer(uint16_t errorWord, int restart, uint32_t step) {
    if (restart != 0) {
        RestartTransfer();
    } else if (errorWord != 0) {
        ++retryCount_;
        link_.Stats().messagesResent = static_cast<uint32_t>(retryCount_);
    } else {
        cursor_ += step;
        flashAddress_ += step;
        ++blockNumber_;
        retryCount_ = 0;
        // Example: end_ 1000 with 256-byte steps; the fourth clean answer moves the cursor to
        // 1024, so no fifth block is sent.
        if (cursor_ >= end_) return false;
    }
    return true;
}

// Returns 0 when the transfer has ended and 1 when a block was built. Whenever the block to send
// is block zero, after a restart or a resend of it, the transfer is rewound first, which re-reads
// the flash bases and keeps the retry count.
[[gnu::hot]] int LoaderCommands::SendBlock(uint16_t errorWord, int restart, LoaderPacketType type) {
    const uint32_t b = StepSize();
    if (!StepTransfer(errorWord, restart, b)) return 0;
    if (blockNumber_ == 0) RestartTransfer();  // the loader form may be known by now

    uint8_t* p = packetArea_.data();
    const auto length = static_cast<uint32_t>(packetLength_);
    // Only this packet's bytes: clearing the whole area cost more than the rest of the block.
    std::fill_n(p, std::min<size_t>(length, packetArea_.size()), packet::kFill);
    p[packet::kStart] = packet::kStartByte;
    WriteLe16(p + packet::kLength, static_cast<uint16_t>(length));
    WriteLe16(p + packet::kSequence, static_cast<uint16_t>(blockNumber_));
    WriteLe32(p + packet::kChecksum, 0);
    p[packet::kType] = static_cast<uint8_t>(type);
    p[packet::kValue] = 0;
    WriteLe16(p + packet::kWord, 0);

    remaining_ = static_cast<int32_t>(end_ - cursor_);
    // The last block carries only the bytes left, and the rest of its data field keeps the fill
    // byte. Example: end_ 1000, cursor 768 and 256-byte blocks give n 232 and 24 fill bytes.
    const uint32_t n = std::min(static_cast<uint32_t>(std::max(remaining_, 0)), b);
    WriteLe32(p + packet::kBlockAddress, flashAddress_);
    WriteLe32(p + packet::kBlockCount, n);
    if (n > 0) std::memcpy(p + packet::kBlockData, imageStart_ + cursor_, n);
    // The end byte follows a full block whatever n is, so every block packet has the same length.
    p[packet::kBlockData + b] = packet::kEndByte;
    StampPacketChecksum(p, length);
    // With nothing left, as for an empty image, the packet is built but not sent, and 1 is still
    // returned.
    if (remaining_ > 0) Send(p, length);
    return 1;
}

// Steps through the image like SendBlock, with the DSP line length as the step.
int LoaderCommands::SendDspDataBlock(uint16_t errorWord, int restart) {
    const uint32_t b = StepSize();
    if (!StepTransfer(errorWord, restart, b)) return 0;
    if (blockNumber_ == 0) RestartTransfer();

    char line[dsp::kLineLength + 1];
    std::memset(line, dsp::kPad, sizeof line);
    remaining_ = static_cast<int32_t>(end_ - cursor_);
    const uint32_t n = std::min(static_cast<uint32_t>(std::max(remaining_, 0)), b);
    if (n > 0) std::memcpy(line, imageStart_ + cursor_, n);
    // A short last line is padded with kPad to the full line length, and the sum covers every
    // character, padding included.
    line[b] = '\0';
    unsigned long sum = 0;
    for (uint32_t i = 0; i < b; ++i) sum += static_cast<unsigned char>(line[i]);
    SendDspCommand(dsp::kData, blockNumber_ + 1, sum, line);
    return 1;
}

}  // namespace quillon
