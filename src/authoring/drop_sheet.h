// Drop-folder spreadsheet recipes: the recipe that turns every document in a folder into a row
// of a spreadsheet on the Desktop, built from a fixed template instead of by an AI, and the
// naming helpers that go with it.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace korvo::authoring {

struct DropSheet {
  nlohmann::ordered_json recipe;
  std::string workflow_id;  // "drop_folder_" and the sheet's slug
  std::string folder;       // the folder as cleaned; empty for a template
  std::string sheet;        // the sheet's file name (safeSheetName)
};

// The recipe for a folder, column names, a kind of document and a sheet name. With
// template_only no folder is needed and the first step starts by hand. Errors: "choose the folder
// first", the path check's sentence unchanged, "that folder is not there: %s", "name at least
// one column, for example Vendor, Date, Total", "20 columns at most".
[[nodiscard]] std::expected<DropSheet, std::string> dropSheetKorvo(
    std::string_view folder_in, const std::vector<std::string>& names, std::string_view kind_in,
    std::string_view sheet_in, bool template_only);

// Saving a drop folder's recipe replaces an older one of the same name; this refuses when that
// older one watches another folder, so a second folder for the same sheet name never silently
// takes the first one's place. "" for recipes_dir means the workspace's recipes folder.
[[nodiscard]] Status claimDropFolderName(std::string_view workflow_id, std::string_view folder,
                                         const std::string& recipes_dir = "");

// Lower case, every run of characters other than a-z and 0-9 made one "_", "_" trimmed.
std::string slug(std::string_view text);

// A dropped file's name as a safe file name: the last path element, characters other than
// letters, digits and . _ blank ( ) & ' - replaced by "_" runs, dots and blanks trimmed, at most
// 255 bytes; "dropped_<seconds since 1970>" when nothing is left.
std::string safeDroppedName(std::string_view name);

// The sheet's file name: ends in exactly one ".xlsx", unless it ends in ".csv" (any case).
std::string safeSheetName(std::string_view name);

// The path when nothing is there, else the first free "STEM (N).EXT" from N = 2.
std::string uniquePath(const std::string& path);

// Where files dropped onto the dashboard are kept: "Dropped files" in the proof folder.
std::string droppedFilesDir();

// A ready recipe for a plain-language request to put fields of every document of an existing
// folder into a spreadsheet ("put the vendor, date and total of each receipt in C:\\May into a
// sheet called may.xlsx"), or nullopt when the request is not of that kind or names no existing
// folder (the caller then asks an AI). Folders are written as Windows paths; on other systems an
// absolute path of the system counts too. Never asks an AI.
std::optional<nlohmann::ordered_json> sheetTemplate(std::string_view request);

}  // namespace korvo::authoring
