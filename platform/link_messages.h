#pragma once
// Message numbers that the transports' own threads post; the protocol's event catalogue
// includes them.

#include <cstdint>

namespace quillon {

inline constexpr uint32_t WM_COMMNOTIFY = 0x0044;       // serial reader: bytes waiting
inline constexpr uint32_t WM_USB_RX_DATA = 0x1400;      // USB reader: wParam bytes received
inline constexpr uint32_t WM_USB_DISCONNECT = 0x140B;   // USB device lost
inline constexpr uint32_t WM_USB_RX_FULL = 0x140D;      // USB receive queue full
inline constexpr uint32_t WM_COMM_DISCONNECT = 0x140E;  // serial reader: the device went away

}  // namespace quillon
