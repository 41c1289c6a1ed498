#pragma once
// A packet from the receiver as the host reads it: what kind of reply it is and what it carries.

#include <cstdint>
#include <string_view>

namespace quillon {

enum class ReplyKind : uint8_t {
    LoaderAnnounced,  // the loader's announcement (form A or B)
    Programmed,       // program reply
    Erased,           // erase reply
    Verified,         // verify reply
    BootVersion,      // boot-version reply
    BaudChanged,      // the rate now in force
    DspStarted,       // reply to DSP command 1
    DspHeader,        // DSP command header reply
    DspErased,        // reply to a DSP erase command
    DspData,          // reply to a DSP data line
    DspDone,          // reply to DSP command 7
};

struct Reply {
    // How many sends the link had made when a reply's bytes were read: one read before a
    // command went out cannot be the answer to it.
    static constexpr uint64_t kNotRead = UINT64_MAX;

    ReplyKind kind = ReplyKind::Programmed;
    uint16_t errorWord = 0;  // 0: no error
    int32_t value = 0;       // the packet's value; the boot version for BootVersion
    uint32_t rate = 0;       // BaudChanged: the rate in bit/s
    bool formB = false;      // LoaderAnnounced: form B (else A)
    uint64_t sendsBeforeRead = kNotRead;

    friend bool operator==(const Reply&, const Reply&) = default;
};

// "program", "boot-version", ...: for traces and debug lines.
std::string_view ReplyKindName(ReplyKind kind);

}  // namespace quillon
