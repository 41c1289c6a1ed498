/*
 * Builds and checks loader packets: byte-sum checksums, trace names for packet types, boot-version
 * decoding, erase-selector lookup and 17-byte short packets. Both builders set every field and the
 * end byte first and stamp the checksum last, so the sum covers the finished packet.
 */
#include "protocol/loader_packet.h"

#include <cstring>

namespace quillon {

// Unsigned wraparound gives the sum modulo 2^32; a zero length gives 0.
uint32_t PacketChecksum(const uint8_t* bytes, size_t length) {
    uint32_t sum = 0;
    for (size_t i = 0; i < length; ++i) sum += bytes[i];
    return sum;
}

// Takes the checksum field's own bytes back out of the full sum, so a received packet can be
// checked against its stored value without zeroing it. Example: field bytes 01 00 00 00 add 1,
// which the subtraction removes. A packet shorter than 12 bytes is summed whole.
[[gnu::hot]] uint32_t PacketChecksumIgnoringField(const uint8_t* bytes, size_t length) {
    uint32_t sum = PacketChecksum(bytes, length);
    if (length >= packet::kChecksum + 4) {
        sum -= PacketChecksum(bytes + packet::kChecksum, 4);
    }
    return sum;
}

[[gnu::hot]] void StampPacketChecksum(uint8_t* bytes, size_t length) {
    // Zeroing first keeps any old value out of its own sum; every other byte must already be
    // final.
    std::memset(bytes + packet::kChecksum, 0, 4);
    WriteLe32(bytes + packet::kChecksum, PacketChecksum(bytes, length));
}

const char* LoaderPacketTypeName(uint8_t type) {
    // Any byte value can be cast here; one that matches no case falls through to "unknown".
    switch (static_cast<LoaderPacketType>(type)) {
        case LoaderPacketType::ActivateLoaderA:
            return "activate-loader-a";
        case LoaderPacketType::ActivateLoaderAAlt:
            return "activate-loader-a-alt";
        case LoaderPacketType::ActivateLoaderB:
            return "activate-loader-b";
        case LoaderPacketType::ActivateLoaderBAlt:
            return "activate-loader-b-alt";
        case LoaderPacketType::EraseFlash:
            return "erase-flash";
        case LoaderPacketType::StartApplication:
            return "start-application";
        case LoaderPacketType::ProgramFlash:
            return "program-flash";
        case LoaderPacketType::VerifyFlash:
            return "verify-flash";
        case LoaderPacketType::BootVersion:
            return "boot-version";
        case LoaderPacketType::ChangeBaud:
            return "change-baud";
        case LoaderPacketType::DspProgramStart:
            return "dsp-start";
        case LoaderPacketType::DspCommandHeader:
            return "dsp-header";
        case LoaderPacketType::DspEraseF0:
            return "dsp-erase-f0";
        case LoaderPacketType::DspEraseF1:
            return "dsp-erase-f1";
        case LoaderPacketType::DspEraseAll:
            return "dsp-erase-all";
        case LoaderPacketType::DspProgramData:
            return "dsp-data";
        case LoaderPacketType::DspProgramDone:
            return "dsp-done";
    }
    return "unknown";
}

BootVersionReply InterpretBootVersion(uint8_t value, uint16_t word) {
    // Examples: word 5 gives 1 whatever the value; value 0 with word 0 gives 10; value 3 with word
    // 0 gives 3.
    if (word != 0) return {1, 0};
    if (value == 0) return {10, 0};
    return {value, 0};
}

// Value 3 has no selector; on false `out` is left unchanged.
bool EraseSelectorFor(int programOrEraseAll, EraseSelector& out) {
    switch (programOrEraseAll) {
        case 0:
            out = EraseSelector::Application;
            return true;
        case 1:
            out = EraseSelector::Application2;
            return true;
        case 2:
            out = EraseSelector::SystemServices;
            return true;
        case 4:
            out = EraseSelector::All;
            return true;
        default:
            return false;
    }
}

void BuildShortPacket(uint8_t* out, LoaderPacketType type, uint8_t value, uint16_t word) {
    // The 0xFF fill covers filler bytes 1-3 and any byte not set below.
    std::memset(out, packet::kFill, packet::kShortLength);
    out[packet::kStart] = packet::kStartByte;
    WriteLe16(out + packet::kLength, packet::kShortLength);
    WriteLe16(out + packet::kSequence, 0);
    out[packet::kType] = static_cast<uint8_t>(type);
    out[packet::kValue] = value;
    WriteLe16(out + packet::kWord, word);
    out[packet::kShortLength - 1] = packet::kEndByte;
    StampPacketChecksum(out, packet::kShortLength);
}

void BuildReceiverPacket(uint8_t* out, uint8_t type, uint8_t value, uint16_t word) {
    // The zero fill makes the filler and sequence bytes 0, as in a received packet.
    std::memset(out, 0, packet::kShortLength);
    out[packet::kStart] = packet::kStartByte;
    WriteLe16(out + packet::kLength, packet::kShortLength);
    out[packet::kType] = type;
    out[packet::kValue] = value;
    WriteLe16(out + packet::kWord, word);
    out[packet::kShortLength - 1] = packet::kEndByte;
    StampPacketChecksum(out, packet::kShortLength);
}

}  // namespace quillon
