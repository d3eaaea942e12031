// The system's own dialog for choosing files or a folder.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace korvo {
class Context;
}

namespace korvo::sysutil {

// Shows the dialog and gives the chosen paths in order: a typed name that does not exist stands
// for its folder, and each path appears once. The dialog is the same for every kind. It is given
// at most 10 minutes and closed when ctx stops. A cancelled dialog gives an empty list.
// Error: "sysutil: could not open the Windows dialog: %v" (Linux: "... the file dialog: %v").
[[nodiscard]] std::expected<std::vector<std::string>, std::string> PickPaths(const Context& ctx,
                                                                             std::string_view kind);

// The dialog's output as paths: a leading UTF-8 byte-order mark removed, one entry per line,
// each trimmed, empty lines dropped.
std::vector<std::string> SplitPickerOutput(std::string_view output);

}  // namespace korvo::sysutil
