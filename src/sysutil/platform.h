// What each platform file supplies to the shared code in sysutil.cc; other areas use the
// facility headers (browser.h, picker.h, ...).
#pragma once

#include <string>
#include <string_view>

#include "base/status.h"

namespace korvo::sysutil {

inline constexpr std::string_view kPickerTitle =
    "Pick files (hold Ctrl for several), or open a folder and press Open to choose the whole folder";

// Opens an address that already passed the checks of OpenBrowser.
[[nodiscard]] Status openCheckedAddress(const std::string& address);

}  // namespace korvo::sysutil
