// Finding the app settings folder, with a temporary-folder fallback that others cannot plant.
#include "workspace/app_settings.h"

#include <filesystem>
#include <system_error>

#include "sysutil/paths.h"

namespace korvo::workspace {
namespace {

constexpr const char* kFolder = "Korvo-Tamsil";

}  // namespace

std::string appSettingsDirFor(const std::string& config_dir, const std::string& temp_dir) {
  if (!config_dir.empty()) return (std::filesystem::path(config_dir) / kFolder).string();
  // A shared temporary folder is open to every user: another one could create our folder first
  // and read or rewrite what we keep there. Use it only when it is ours and closed to others.
  return sysutil::PrivateTempDir(temp_dir, kFolder);
}

std::string AppSettingsDir() {
  std::error_code ec;
  std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  return appSettingsDirFor(sysutil::ConfigDir(), tmp.string());
}

}  // namespace korvo::workspace
