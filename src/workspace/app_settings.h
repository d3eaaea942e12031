// The app settings folder: the program's own settings, logs and allow lists.
#pragma once

#include <string>

namespace korvo::workspace {

// "Korvo-Tamsil" inside the user's configuration folder (%AppData% on Windows, $XDG_CONFIG_HOME
// or ~/.config on Linux). When there is no configuration folder, "Korvo-Tamsil-<uid>" in the
// temporary folder, created with 0700 and used only when it belongs to this user and no one else
// may write to it; otherwise "". The folder is not created in the first case.
std::string AppSettingsDir();

// The same from a given configuration folder ("" for none) and temporary folder.
std::string appSettingsDirFor(const std::string& config_dir, const std::string& temp_dir);

}  // namespace korvo::workspace
