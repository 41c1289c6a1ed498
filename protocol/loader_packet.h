#pragma once
// The loader packet: 16-byte header, optional payload, end byte 0x03. Little-endian fields.

#include <cstddef>
#include <cstdint>

namespace quillon {

enum class LoaderPacketType : uint8_t {
    ActivateLoaderA = 7,      // loader announcement form A; also our answer to it
    ActivateLoaderAAlt = 8,   // form A, alternative code (received only)
    ActivateLoaderB = 9,      // loader announcement form B; also our answer to it
    ActivateLoaderBAlt = 10,  // form B, alternative code (received only)
    EraseFlash = 21,          // erase request / erase reply
    StartApplication = 22,    // start the application (sent only)
    ProgramFlash = 23,        // program block / program reply
    VerifyFlash = 25,         // verify block / verify reply
    BootVersion = 27,         // boot-version query / boot-version reply
    ChangeBaud = 28,          // baud request / rate now in force; value = rate / 9600
    DspProgramStart = 129,    // reply to DSP command 1
    DspCommandHeader = 130,   // DSP command header reply
    DspEraseF0 = 131,         // reply to DSP command 3
    DspEraseF1 = 132,         // reply to DSP command 4
    DspEraseAll = 133,        // reply to DSP command 5
    DspProgramData = 134,     // reply to DSP command 6
    DspProgramDone = 135,     // reply to DSP command 7
};

// Reply type to a DSP text command n is kDspReplyBase + n.
inline constexpr uint8_t kDspReplyBase = 128;

// "program-flash", "boot-version", ...: a packet type's name for traces; "unknown" for a type
// that is none of the above.
const char* LoaderPacketTypeName(uint8_t type);

// Erase selectors (payload of an erase packet), by program type.
enum class EraseSelector : uint32_t {
    Application = 0x00060001,     // program type 0
    Application2 = 0x00040007,    // program type 1
    SystemServices = 0x00010000,  // program type 2
    All = 0x00070000,             // erase all (selector value 4)
};

namespace packet {
// Header offsets.
inline constexpr size_t kStart = 0;
inline constexpr size_t kFiller = 1;
inline constexpr size_t kLength = 4;
inline constexpr size_t kSequence = 6;
inline constexpr size_t kChecksum = 8;
inline constexpr size_t kType = 12;
inline constexpr size_t kValue = 13;
inline constexpr size_t kWord = 14;
inline constexpr size_t kHeaderSize = 16;
// Payload offsets.
inline constexpr size_t kEraseSelector = 16;
inline constexpr size_t kBlockAddress = 16;
inline constexpr size_t kBlockCount = 20;
inline constexpr size_t kBlockData = 24;

inline constexpr uint8_t kStartByte = 0x02;
inline constexpr uint8_t kEndByte = 0x03;
inline constexpr uint8_t kFill = 0xFF;            // every byte a sent packet does not set
inline constexpr uint8_t kReceivedFiller = 0x00;  // second byte of every received packet

inline constexpr size_t kShortLength = 17;            // header + end byte
inline constexpr size_t kEraseLength = 21;            // header + selector + end byte
inline constexpr size_t kBlockOverhead = 25;          // block packet length = B + this
inline constexpr uint16_t kBootVersionQueryWord = 8;  // word of the type 27 query
inline constexpr uint32_t kBaudUnit = 9600;           // value of type 28 = rate / this
}  // namespace packet

inline uint16_t ReadLe16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t ReadLe32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline void WriteLe16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void WriteLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Sum of all bytes as unsigned, modulo 2^32. The caller zeroes bytes 8-11 first.
uint32_t PacketChecksum(const uint8_t* bytes, size_t length);

// Checksum of a packet as it would be with bytes 8-11 zero, without touching it.
uint32_t PacketChecksumIgnoringField(const uint8_t* bytes, size_t length);

// Writes the checksum of the whole packet into bytes 8-11 (which it first zeroes).
void StampPacketChecksum(uint8_t* bytes, size_t length);

// A type 27 reply's meaning: a nonzero word means boot version 1 and no error; a zero value
// byte means 10; otherwise the value byte.
struct BootVersionReply {
    uint8_t bootVersion;
    uint16_t errorWord;  // always 0
};
BootVersionReply InterpretBootVersion(uint8_t value, uint16_t word);

// Erase selector for a program type (0, 1, 2) or 4 for erase all; false for any other value.
bool EraseSelectorFor(int programOrEraseAll, EraseSelector& out);

// Builds a short packet (17 bytes) as this program sends it: FF fillers, checksum stamped.
void BuildShortPacket(uint8_t* out, LoaderPacketType type, uint8_t value, uint16_t word);

// Builds a 17-byte packet as a receiver sends it: zero fillers, checksum stamped. Used by the
// simulated receiver and by tests.
void BuildReceiverPacket(uint8_t* out, uint8_t type, uint8_t value, uint16_t word);

}  // namespace quillon
