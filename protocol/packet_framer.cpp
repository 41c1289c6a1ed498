/*
 * Turns received bytes into loader replies one byte at a time. Feed hunts for the start byte,
 * requires the filler byte after it and collects a fixed-length header. CheckHeader then tests the
 * header's length field and checksum, and Classify looks a good packet's type up in a compile-time
 * table to fill the stored Reply. Refused headers bump refusedPackets_ and stray bytes bump the
 * shared stats counters. endedLength_ marks the Feed call that closed a packet, so a tracer can
 * read its bytes from area_ before later bytes overwrite them.
 */
#include "protocol/packet_framer.h"

namespace quillon {
namespace {

struct TypeEntry {
    bool known = false;  // false: type unknown, packet dropped
    ReplyKind kind = ReplyKind::Programmed;
};

// Builds the type lookup at compile time. Types not set here keep known=false, so Classify drops
// them. Several types share one kind: all four loader activations give LoaderAnnounced, and the
// three DSP erases give DspErased.
constexpr std::array<TypeEntry, 256> MakeTypeTable() {
    std::array<TypeEntry, 256> t{};
    auto set = [&t](LoaderPacketType type, ReplyKind kind) {
        t[static_cast<uint8_t>(type)] = {true, kind};
    };
    set(LoaderPacketType::ActivateLoaderA, ReplyKind::LoaderAnnounced);
    set(LoaderPacketType::ActivateLoaderAAlt, ReplyKind::LoaderAnnounced);
    set(LoaderPacketType::ActivateLoaderB, ReplyKind::LoaderAnnounced);
    set(LoaderPacketType::ActivateLoaderBAlt, ReplyKind::LoaderAnnounced);
    set(LoaderPacketType::ProgramFlash, ReplyKind::Programmed);
    set(LoaderPacketType::EraseFlash, ReplyKind::Erased);
    set(LoaderPacketType::VerifyFlash, ReplyKind::Verified);
    set(LoaderPacketType::DspProgramStart, ReplyKind::DspStarted);
    set(LoaderPacketType::BootVersion, ReplyKind::BootVersion);
    set(LoaderPacketType::ChangeBaud, ReplyKind::BaudChanged);
    set(LoaderPacketType::DspCommandHeader, ReplyKind::DspHeader);
    set(LoaderPacketType::DspEraseF0, ReplyKind::DspErased);
    set(LoaderPacketType::DspEraseF1, ReplyKind::DspErased);
    set(LoaderPacketType::DspEraseAll, ReplyKind::DspErased);
    set(LoaderPacketType::DspProgramData, ReplyKind::DspData);
    set(LoaderPacketType::DspProgramDone, ReplyKind::DspDone);
    return t;
}

// Has 256 entries, so any type byte indexes it without a range check.
constexpr std::array<TypeEntry, 256> kTypeTable = MakeTypeTable();

}  // namespace

[[gnu::hot]] bool PacketFramer::Feed(uint8_t byte, bool resync) {
    // Cleared on every call, so EndedLength() is nonzero only for the byte that closed a packet.
    endedLength_ = 0;
    // While hunting for a start byte, every other byte is counted as unknown and discarded.
    if (fill_ == 0) {
        if (byte == packet::kStartByte) {
            area_[0] = byte;
            fill_ = 1;
        } else {
            ++stats_.unknownBytes;
        }
        return false;
    }
    // With resync, a start byte inside a partial packet discards the held bytes without counting
    // them and restarts from itself. Without resync, the byte goes through the checks below like
    // any other.
    if (resync && byte == packet::kStartByte) {
        area_[0] = byte;
        fill_ = 1;
        expectedLength_ = 0;
        return false;
    }
    // The second byte must be the filler; anything else abandons the held start byte.
    if (fill_ == 1) {
        if (byte == packet::kReceivedFiller) {
            area_[1] = byte;
            fill_ = 2;
        } else {
            // The held start byte is counted; this byte is dropped unexamined.
            fill_ = 0;
            ++stats_.unknownBytes;
        }
        return false;
    }
    area_[fill_++] = byte;
    // The length field is read as soon as the header is complete. CheckHeader accepts only a
    // length equal to kShortLength, so fill_ never grows past area_.
    if (fill_ == packet::kShortLength) {
        expectedLength_ = ReadLe16(&area_[packet::kLength]);
        if (!CheckHeader()) {
            ++refusedPackets_;
            endedLength_ = fill_;
            fill_ = 0;
            expectedLength_ = 0;
            return false;
        }
    }
    // A passing header sets expectedLength_ to kShortLength, so this fires on the same byte that
    // completed the header. expectedLength_ stays 0 while the header is still incomplete.
    if (expectedLength_ != 0 && fill_ >= static_cast<uint32_t>(expectedLength_)) {
        const bool accepted = Classify();
        endedLength_ = fill_;
        fill_ = 0;
        expectedLength_ = 0;
        return accepted;
    }
    return false;
}

void PacketFramer::Reset() {
    fill_ = 0;
    endedLength_ = 0;
    expectedLength_ = 0;
    hasReply_ = false;
}

// Both the declared length and the checksum must match. The checksum is computed over the
// kShortLength bytes with its own field skipped.
bool PacketFramer::CheckHeader() const {
    return expectedLength_ == static_cast<int32_t>(packet::kShortLength) &&
           ReadLe32(&area_[packet::kChecksum]) ==
               PacketChecksumIgnoringField(area_.data(), packet::kShortLength);
}

// An unknown type returns false without counting as refused, yet Feed still sets endedLength_ for
// it.
[[gnu::hot]] bool PacketFramer::Classify() {
    const uint8_t type = area_[packet::kType];
    const TypeEntry& entry = kTypeTable[type];
    if (!entry.known) return false;

    uint8_t value = area_[packet::kValue];
    uint16_t word = ReadLe16(&area_[packet::kWord]);
    // For a boot-version reply, InterpretBootVersion supplies the value and error word in place of
    // the raw fields.
    if (type == static_cast<uint8_t>(LoaderPacketType::BootVersion)) {
        const BootVersionReply reply = InterpretBootVersion(value, word);
        value = reply.bootVersion;
        word = reply.errorWord;
    }
    // Starts from a default Reply, so fields this kind does not use, such as rate, are zero and
    // sendsBeforeRead is kNotRead.
    reply_ = Reply{};
    reply_.kind = entry.kind;
    reply_.value = value;
    reply_.errorWord = word;
    // The value counts in units of kBaudUnit: a value of 12 gives 12 * kBaudUnit bit/s.
    if (entry.kind == ReplyKind::BaudChanged) reply_.rate = uint32_t{value} * packet::kBaudUnit;
    reply_.formB = type == static_cast<uint8_t>(LoaderPacketType::ActivateLoaderB) ||
                   type == static_cast<uint8_t>(LoaderPacketType::ActivateLoaderBAlt);
    hasReply_ = true;
    return true;
}

// Every enumerator has a case; the fallback covers a value cast in from outside the enum.
std::string_view ReplyKindName(ReplyKind kind) {
    switch (kind) {
        case ReplyKind::LoaderAnnounced:
            return "loader-announced";
        case ReplyKind::Programmed:
            return "program";
        case ReplyKind::Erased:
            return "erase";
        case ReplyKind::Verified:
            return "verify";
        case ReplyKind::BootVersion:
            return "boot-version";
        case ReplyKind::BaudChanged:
            return "baud-changed";
        case ReplyKind::DspStarted:
            return "dsp-start";
        case ReplyKind::DspHeader:
            return "dsp-header";
        case ReplyKind::DspErased:
            return "dsp-erase";
        case ReplyKind::DspData:
            return "dsp-data";
        case ReplyKind::DspDone:
            return "dsp-done";
    }
    return "unknown";
}

}  // namespace quillon
