// Reading the file dialog's output, the same on every platform.
#include "sysutil/picker.h"

#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"

namespace korvo::sysutil {

std::vector<std::string> SplitPickerOutput(std::string_view output) {
  if (output.starts_with("\xEF\xBB\xBF")) output.remove_prefix(3);
  std::vector<std::string> paths;
  for (const std::string& line : base::Split(output, "\n")) {
    std::string_view trimmed = base::TrimSpace(line);
    if (!trimmed.empty()) paths.emplace_back(trimmed);
  }
  return paths;
}

}  // namespace korvo::sysutil
