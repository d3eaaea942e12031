// The readers behind Read, shared between the files of this folder only.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "docread/docread.h"
#include "sysutil/files.h"

namespace korvo::docread {

// The most bytes read whole from a file (text and PDF) or unpacked from a Word document part.
inline constexpr std::size_t kMaxFileBytes = 64u << 20;

// The file layer's error in this room's words, where a folder is "PATH is not a regular file"
// like a pipe or a device.
std::string ReadFailure(const std::string& path, const sysutil::ReadError& error);

[[nodiscard]] std::expected<Result, std::string> ReadWord(const std::string& path);
[[nodiscard]] std::expected<Result, std::string> ReadPDF(const std::string& path);

// The file with its last "startxref" number corrected to the offset of the cross-reference
// section it should point to, or nullopt when that pointer is right or cannot be repaired.
// Every other byte is unchanged.
std::optional<std::string> RepairStartXref(std::string_view pdf);

// The literal strings of the raw PDF bytes worth reading, as a Result with the given note, or
// "this PDF could not be read. ..." when none are.
[[nodiscard]] std::expected<Result, std::string> Salvage(std::string_view pdf,
                                                         const std::string& note);

}  // namespace korvo::docread
