// Finding the app settings folder, with a temporary-folder fallback that others cannot plant.
#include "workspace/app_settings.h"

#include <filesystem>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "sysutil/paths.h"

namespace korvo::workspace {
namespace {

constexpr const char* kFolder = "Korvo-Tamsil";

// A shared temporary folder is open to every user: another one could create our folder first
// and read or rewrite what we keep there. Use it only when it is ours and closed to others.
std::string privateTempDir(const std::filesystem::path& tmp) {
#ifdef _WIN32
  return (tmp / kFolder).string();
#else
  std::filesystem::path dir = tmp / (std::string(kFolder) + "-" + std::to_string(::getuid()));
  ::mkdir(dir.c_str(), 0700);
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return "";
  }
  return dir.string();
#endif
}

}  // namespace

std::string appSettingsDirFor(const std::string& config_dir, const std::string& temp_dir) {
  if (!config_dir.empty()) return (std::filesystem::path(config_dir) / kFolder).string();
  return privateTempDir(temp_dir);
}

std::string AppSettingsDir() {
  std::error_code ec;
  std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  return appSettingsDirFor(sysutil::ConfigDir(), tmp.string());
}

}  // namespace korvo::workspace
