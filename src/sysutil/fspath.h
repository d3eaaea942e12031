// UTF-8 text to and from std::filesystem paths, so Windows never reads it in its ANSI code page.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace korvo::sysutil {

inline std::filesystem::path ToPath(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

inline std::string FromPath(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// name below folder, with the platform's separator.
inline std::string JoinPath(std::string_view folder, std::string_view name) {
  return FromPath(ToPath(folder) / ToPath(name));
}

}  // namespace korvo::sysutil
