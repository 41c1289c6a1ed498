#pragma once
// The event catalogue: message numbers private to the program.

#include <cstdint>

#include "platform/link_messages.h"

namespace quillon {

inline constexpr uint32_t WM_USER = 0x0400;

inline constexpr uint32_t WM_LDR_PROGRAM_FLASH = WM_USER + 0x51;    // program reply
inline constexpr uint32_t WM_LDR_ACTIVATE_LOADER = WM_USER + 0x52;  // lParam 3 = form A, 4 = B
inline constexpr uint32_t WM_LDR_COMM_OPENED = WM_USER + 0x53;      // port number, baud
inline constexpr uint32_t WM_LDR_COMM_CLOSED = WM_USER + 0x54;      // serial port closed
inline constexpr uint32_t WM_LDR_USB_OPENED = WM_USER + 0x55;       // selected port number
inline constexpr uint32_t WM_LDR_USB_CLOSED = WM_USER + 0x56;       // USB port closed
inline constexpr uint32_t WM_LDR_ERROR = WM_USER + 0x58;            // error word, to main frame
inline constexpr uint32_t WM_LDR_ERASE_FLASH = WM_USER + 0x59;      // erase reply
inline constexpr uint32_t WM_LDR_VERIFY_FLASH = WM_USER + 0x5A;     // verify reply
inline constexpr uint32_t WM_LDR_TIMEOUT = WM_USER + 0x5B;          // view: no answer in time
inline constexpr uint32_t WM_LDR_STATS = WM_USER + 0x5C;            // view: redisplay CommStats
inline constexpr uint32_t WM_LDR_DSP_START = WM_USER + 0x5D;        // DSP command 1 reply
inline constexpr uint32_t WM_LDR_DSP_HEADER = WM_USER + 0x5E;       // DSP header reply
inline constexpr uint32_t WM_LDR_DSP_ERASE = WM_USER + 0x5F;        // DSP erase reply
inline constexpr uint32_t WM_LDR_DSP_DATA = WM_USER + 0x60;         // DSP data line reply
inline constexpr uint32_t WM_LDR_DSP_DONE = WM_USER + 0x61;         // DSP done reply
inline constexpr uint32_t WM_LDR_BOOT_VERSION = WM_USER + 0x63;     // boot-version reply
inline constexpr uint32_t WM_LDR_BAUD_CHANGED = WM_USER + 0x64;     // rate now in force
inline constexpr uint32_t WM_LDR_SEND_FAILED = WM_USER + 0x65;      // the link took no bytes

// lParam of WM_LDR_ACTIVATE_LOADER.
inline constexpr intptr_t kActivateFormA = 3;
inline constexpr intptr_t kActivateFormB = 4;

}  // namespace quillon
