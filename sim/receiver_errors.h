#pragma once
// The simulated receiver's own error words. The host gives them no meaning: the loader protocol
// says only that a nonzero word is an error, so the host shows the number and the simulator's
// log and --help say what it meant.

#include <cstdint>

namespace quillon::sim {

// Error words the simulated receiver puts into its replies (0 = success).
enum class ReceiverError : uint16_t {
    None = 0,
    Checksum = 1,        // packet checksum does not match its bytes
    PacketLength = 2,    // length field does not fit the command or this mode's block size
    Address = 3,         // block outside every flash area
    Count = 4,           // block count larger than the block size
    NotErased = 5,       // programming would have to set bits that are clear
    VerifyMismatch = 6,  // flash differs from the block
    TransferHeader = 7,  // transfer header missing, or its length does not fit, or data beyond it
    TransferCrc = 8,     // image CRC differs from the one in the transfer header
    EraseSelector = 9,   // unknown erase selector
    BaudRate = 10,       // requested rate not supported
    Injected = 11,       // fault injection
    DspNotStarted = 20,  // DSP command before "$JDSP,1"
    DspLineOrder = 21,   // DSP data line number out of sequence
    DspLineSum = 22,     // DSP data line sum differs from its characters
    DspLineFormat = 23,  // DSP data line malformed, empty or longer than a line may be
    DspNotErased = 24,   // DSP flash not erased where the line goes
    DspAreaFull = 25,    // DSP line beyond the end of the DSP flash
};

}  // namespace quillon::sim
