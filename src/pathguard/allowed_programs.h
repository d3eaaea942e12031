// The programs the person allowed run_script steps to start, kept in allowed_programs.json.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace korvo::pathguard {

// The programs KORVO_SCRIPT_WHITELIST names: its comma-separated pieces, trimmed, empty ones
// dropped, in their order.
std::vector<std::string> ScriptWhitelistSetting();

// The list, in the order the programs were allowed; read as LoadAllowedFolders reads its file.
// Thread-safe: takes the file's process-wide lock.
std::vector<std::string> LoadAllowedPrograms();

// Adds the program as resolveProgram finds it and gives that path. Errors: those of
// resolveProgram, a file that could not be read whole (left as it is), or the file system's
// error when writing. Thread-safe: holds the lock from reading to writing.
[[nodiscard]] std::expected<std::string, std::string> AllowProgram(std::string_view text);

// Drops every entry that is the same path as the text and writes the rest back.
[[nodiscard]] Status RemoveProgram(std::string_view text);

// The program's absolute, cleaned path, found as the system's command search finds it: a text
// with a folder separator is taken as it is, a bare name is looked up along PATH (with PATHEXT on
// Windows), and a program that only the current folder would supply counts as not found.
// Errors: "which program?" and "no program %q was found on this PC".
[[nodiscard]] std::expected<std::string, std::string> resolveProgram(std::string_view text);

// Every place the text could name as a program when run_script looks it up: the resolved path
// when it resolves, and for a bare name also that name in each folder along PATH, so that a
// recipe cannot plant a program an allowed name would reach. Absolute, cleaned, links kept.
std::vector<std::string> ProgramPlaces(std::string_view text);

}  // namespace korvo::pathguard
