#include "protocol/packet_framer.h"

#include "protocol/events.h"

namespace quillon {
namespace {

// What the view's lParam carries for an event.
enum class ParamKind : uint8_t { Zero, FormA, FormB, BootVersion, BaudRate };

struct TypeEntry {
    uint32_t event = 0;  // 0: type unknown, packet dropped
    ParamKind param = ParamKind::Zero;
};

constexpr std::array<TypeEntry, 256> MakeTypeTable() {
    std::array<TypeEntry, 256> t{};
    auto set = [&t](LoaderPacketType type, uint32_t event, ParamKind kind = ParamKind::Zero) {
        t[static_cast<uint8_t>(type)] = {event, kind};
    };
    set(LoaderPacketType::ActivateLoaderA, WM_LDR_ACTIVATE_LOADER, ParamKind::FormA);
    set(LoaderPacketType::ActivateLoaderAAlt, WM_LDR_ACTIVATE_LOADER, ParamKind::FormA);
    set(LoaderPacketType::ActivateLoaderB, WM_LDR_ACTIVATE_LOADER, ParamKind::FormB);
    set(LoaderPacketType::ActivateLoaderBAlt, WM_LDR_ACTIVATE_LOADER, ParamKind::FormB);
    set(LoaderPacketType::ProgramFlash, WM_LDR_PROGRAM_FLASH);
    set(LoaderPacketType::EraseFlash, WM_LDR_ERASE_FLASH);
    set(LoaderPacketType::VerifyFlash, WM_LDR_VERIFY_FLASH);
    set(LoaderPacketType::DspProgramStart, WM_LDR_DSP_START);
    set(LoaderPacketType::BootVersion, WM_LDR_BOOT_VERSION, ParamKind::BootVersion);
    set(LoaderPacketType::ChangeBaud, WM_LDR_BAUD_CHANGED, ParamKind::BaudRate);
    set(LoaderPacketType::DspCommandHeader, WM_LDR_DSP_HEADER);
    set(LoaderPacketType::DspEraseF0, WM_LDR_DSP_ERASE);
    set(LoaderPacketType::DspEraseF1, WM_LDR_DSP_ERASE);
    set(LoaderPacketType::DspEraseAll, WM_LDR_DSP_ERASE);
    set(LoaderPacketType::DspProgramData, WM_LDR_DSP_DATA);
    set(LoaderPacketType::DspProgramDone, WM_LDR_DSP_DONE);
    return t;
}

constexpr std::array<TypeEntry, 256> kTypeTable = MakeTypeTable();

}  // namespace

bool CPacketFramer::Feed(uint8_t byte, bool resync) {
    endedLength_ = 0;
    if (fill_ == 0) {
        if (byte == packet::kStartByte) {
            area_[0] = byte;
            fill_ = 1;
        } else {
            ++stats_.unknownBytes;
        }
        return false;
    }
    if (resync && byte == packet::kStartByte) {
        area_[0] = byte;
        fill_ = 1;
        expectedLength_ = 0;
        return false;
    }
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
    if (expectedLength_ != 0 && fill_ >= static_cast<uint32_t>(expectedLength_)) {
        const bool accepted = Classify();
        endedLength_ = fill_;
        fill_ = 0;
        expectedLength_ = 0;
        return accepted;
    }
    return false;
}

void CPacketFramer::Reset() {
    fill_ = 0;
    endedLength_ = 0;
    expectedLength_ = 0;
    event_ = 0;
}

bool CPacketFramer::CheckHeader() const {
    return expectedLength_ == static_cast<int32_t>(packet::kShortLength) &&
           ReadLe32(&area_[packet::kChecksum]) ==
               PacketChecksumIgnoringField(area_.data(), packet::kShortLength);
}

bool CPacketFramer::Classify() {
    const uint8_t type = area_[packet::kType];
    const TypeEntry& entry = kTypeTable[type];
    if (entry.event == 0) return false;

    uint8_t value = area_[packet::kValue];
    uint16_t word = ReadLe16(&area_[packet::kWord]);
    if (type == static_cast<uint8_t>(LoaderPacketType::BootVersion)) {
        const BootVersionReply reply = InterpretBootVersion(value, word);
        value = reply.bootVersion;
        word = reply.errorWord;
    }
    event_ = entry.event;
    value_ = value;
    errorWord_ = word;
    switch (entry.param) {
        case ParamKind::Zero:
            viewParam_ = 0;
            break;
        case ParamKind::FormA:
            viewParam_ = kActivateFormA;
            break;
        case ParamKind::FormB:
            viewParam_ = kActivateFormB;
            break;
        case ParamKind::BootVersion:
            viewParam_ = value;
            break;
        case ParamKind::BaudRate:
            viewParam_ = static_cast<intptr_t>(value) * packet::kBaudUnit;
            break;
    }
    return true;
}

}  // namespace quillon
