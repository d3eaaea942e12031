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

namespace korvo::docread {

// The most bytes read whole from a file (text and PDF) or unpacked from a Word document part.
inline constexpr std::size_t kMaxFileBytes = 64u << 20;

struct ReadError {
  // Names the path: "open PATH: No such file or directory", "PATH is not a regular file",
  // "PATH is larger than 64 MiB".
  std::string message;
  bool too_large = false;
};

// Reads the whole regular file, never blocking on a FIFO or device.
[[nodiscard]] std::expected<std::string, ReadError> ReadWholeFile(const std::string& path,
                                                                  std::size_t max_bytes);

// Up to max_bytes from the start of the regular file, in one read.
[[nodiscard]] std::expected<std::string, std::string> ReadHead(const std::string& path,
                                                               std::size_t max_bytes);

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
