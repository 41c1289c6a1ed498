#pragma once
// The flash-repair script: a fixed ASCII text embedded at build time (CMake option
// QUILLON_FLASH_REPAIR_SCRIPT names the file; the default is a stand-in of the same form).

#include <string>
#include <string_view>

namespace quillon {

inline constexpr size_t kFlashRepairScriptLength = 16795;
inline constexpr size_t kFlashRepairHexOnlyFrom = 553;  // hexadecimal digits only from here on

std::string_view FlashRepairScript();

// Empty when `script` has the form the receiver expects, else what is wrong.
std::string CheckFlashRepairScriptForm(std::string_view script);

}  // namespace quillon
