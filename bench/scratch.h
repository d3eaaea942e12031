// One private temporary folder per benchmark run, removed when the program ends; each
// benchmark file keeps its files in a subfolder of its own.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <unistd.h>

namespace korvo::bench {

inline std::filesystem::path ScratchDir(const std::string& name) {
  static const std::filesystem::path root = [] {
    std::error_code ec;
    std::string tmpl = (std::filesystem::temp_directory_path(ec) / "korvo-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    return std::filesystem::path(tmpl);
  }();
  // Registered once root exists, so it runs before root is destroyed.
  static const bool removed_at_exit = [] {
    return std::atexit([] {
             std::error_code ignored;
             std::filesystem::remove_all(root, ignored);
           }) == 0;
  }();
  (void)removed_at_exit;
  std::filesystem::path dir = root / name;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  return dir;
}

}  // namespace korvo::bench
