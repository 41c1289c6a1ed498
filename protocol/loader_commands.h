#pragma once
// Everything that goes from the PC to the receiver: loader packets, "$J" text commands and the
// block walk of an image for programming, verifying and DSP loading. Every byte leaves through
// LoaderLink::SendToReceiver. UI thread only.

#include <array>
#include <cstdint>
#include <string_view>

#include "firmware/program_type.h"
#include "protocol/loader_link.h"
#include "protocol/loader_packet.h"

namespace quillon {

// The 16 bytes written in front of an Application or Application 2 image before transfer.
struct TransferHeader {
    static constexpr size_t kSize = 16;
    uint32_t headerValue;  // ten times the image's decimal version
    uint32_t imageLength;  // without the header
    uint32_t crc;          // Crc32Update over the image from 0

    void WriteTo(uint8_t* out) const;
};

// DSP erase sector choice: the value is the DSP command number that erases it.
enum class DspSector : int {
    F0 = 3,   // "$JDSP,3"
    F1 = 4,   // "$JDSP,4"
    All = 5,  // "$JDSP,5"
};

namespace text {
inline constexpr std::string_view kOff = "$JOFF\r";
inline constexpr std::string_view kBoot = "$JBOOT\r";
inline constexpr std::string_view kProgramInApp = "$JPRGRMINAPP\r";
}  // namespace text

// DSP command numbers ("$JDSP,n").
namespace dsp {
inline constexpr int kStart = 1;
inline constexpr int kData = 6;
inline constexpr int kDone = 7;
// Characters per DSP data line; a DSP transfer always uses this, whatever the block size.
inline constexpr uint32_t kLineLength = 256;
inline constexpr char kPad = 'F';
}  // namespace dsp

class LoaderCommands {
  public:
    static constexpr int32_t kDefaultBlockSize = 256;
    static constexpr int32_t kInAppBlockSize = 2048;
    static constexpr size_t kPacketAreaSize = 16384;

    // Flash bases (addresses of an image's first byte in the receiver's flash).
    static constexpr uint32_t kApplicationBaseFormA = 0x20000;
    static constexpr uint32_t kApplicationBaseFormB = 0x8000;
    static constexpr uint32_t kApplication2BaseDefault = 0x80000;
    static constexpr uint32_t kSystemServicesBase = 0;

    explicit LoaderCommands(LoaderLink& link);

    // Loader packets.
    void SendActivateLoader(bool formB);
    void SendBootVersionQuery();
    void SendChangeBaud(uint32_t rate);
    // Program types 0-2, or kEraseAllSelectorValue; DSP erases by text command.
    void SendEraseFlash(int programTypeOrEraseAll);
    void SendStartApplication();
    // Block transfer: start with (0, 1), then pass every reply's error word with restart 0.
    // 1 while a block went out (or was due), 0 when the transfer is complete.
    int SendProgramBlock(uint16_t errorWord, int restart);
    int SendVerifyBlock(uint16_t errorWord, int restart);

    // Text commands.
    void SendReboot();
    void SendProgramInApp();
    void SendDspCommand(int n, int lineNumber, unsigned long sum, const char* text);
    void SendDspStart();
    void SendDspErase();
    int SendDspDataBlock(uint16_t errorWord, int restart);
    void SendDspDone();
    void SendText(std::string_view text);

    // Sets up a transfer. For Application and Application 2 the image bytes start 16 bytes into
    // `buffer` and `length` counts only them; the transfer header is written into the 16 bytes
    // in front. For the other types the image starts at `buffer`.
    void BeginTransfer(uint8_t* buffer, uint32_t length, ProgramType type, uint32_t headerValue);
    void RestartTransfer();
    // Chooses the Application and Application 2 bases from the processor marker at offsets
    // 16-23 of `buffer`, or by loader form without one.
    void SelectFlashBases(const uint8_t* buffer);
    // Whether an Application image in `buffer` (laid out as for BeginTransfer, may be null)
    // names its processor, so that its flash bases do not depend on the loader form.
    static bool NamesProcessor(const uint8_t* buffer);

    void SetBlockSize(int32_t size);
    int32_t BlockSize() const { return blockSize_; }
    int32_t PacketLength() const { return packetLength_; }
    int32_t RetryCount() const { return retryCount_; }
    uint32_t TransferLength() const { return transferLength_; }
    int32_t Remaining() const { return remaining_; }
    uint32_t FlashAddress() const { return flashAddress_; }
    int32_t BlockNumber() const { return blockNumber_; }
    ProgramType TransferType() const { return transferType_; }
    bool LoaderFormB() const { return loaderFormB_; }
    // The form decides the Application bases of an image without a processor marker. It is
    // known once a loader announced it (SendActivateLoader answers with it) or it was given.
    void SetLoaderForm(bool formB) {
        loaderFormB_ = formB;
        loaderFormKnown_ = true;
    }
    bool LoaderFormKnown() const { return loaderFormKnown_; }
    // Back to not knowing (another receiver may be on the line now).
    void ForgetLoaderForm() {
        loaderFormB_ = true;
        loaderFormKnown_ = false;
        loaderFormAnnounced_ = false;
    }
    // Whether a loader announced its form to this object (as opposed to being told).
    bool LoaderFormAnnounced() const { return loaderFormAnnounced_; }
    uint32_t ApplicationBase() const { return applicationBase_; }
    uint32_t Application2Base() const { return application2Base_; }

    void SetDspEraseSector(DspSector sector) { dspEraseSector_ = sector; }
    DspSector GetDspEraseSector() const { return dspEraseSector_; }

  private:
    int SendBlock(uint16_t errorWord, int restart, LoaderPacketType type);
    // Restart, resend or advance; false when the transfer is complete.
    bool StepTransfer(uint16_t errorWord, int restart, uint32_t step);
    uint32_t StepSize() const;
    void Send(const uint8_t* bytes, size_t count) { link_.SendToReceiver(bytes, count); }

    LoaderLink& link_;
    int32_t blockSize_ = kDefaultBlockSize;
    int32_t packetLength_ = kDefaultBlockSize + static_cast<int32_t>(packet::kBlockOverhead);
    ProgramType transferType_ = ProgramType::Application;
    std::array<uint8_t, kPacketAreaSize> packetArea_;
    uint32_t flashAddress_ = 0;
    int32_t blockNumber_ = 0;
    int32_t retryCount_ = 0;
    uint32_t headerValue_ = 0;
    uint32_t applicationBase_ = kApplicationBaseFormB;
    uint32_t application2Base_ = kApplication2BaseDefault;
    uint8_t* imageStart_ = nullptr;
    uint32_t transferLength_ = 0;
    uint32_t cursor_ = 0;  // offset of the current block from imageStart_
    uint32_t end_ = 0;     // offset one past the last byte to transfer
    int32_t remaining_ = 0;
    bool rewinding_ = false;
    bool loaderFormB_ = true;
    bool loaderFormKnown_ = false;
    bool loaderFormAnnounced_ = false;
    DspSector dspEraseSector_ = DspSector::All;
};

}  // namespace quillon
