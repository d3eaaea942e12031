// Pieces of the file step shared by its source files, which are split by operation.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "handlers/handler.h"

namespace korvo::handlers::fileop {

// Whole-file reads stop above this size, so one step cannot exhaust the memory.
inline constexpr std::int64_t kMaxWholeFile = std::int64_t{64} << 20;

// One step's inputs once the target has passed the path check.
struct Step {
  std::string target;    // the filled target, as the person wrote it (shown in messages)
  std::string resolved;  // the checked, link-resolved form (used for the file work)
  const nlohmann::json& payload;
  PipelineContext& pc;
};

// The payload member under key when it is a string, else nullptr.
const std::string* StringMember(const nlohmann::json& payload, std::string_view key);

Output Fail(std::string message);

std::string ErrnoText(int err);

// Why a whole-file read failed; missing is set when nothing is at the path.
struct ReadError {
  std::string message;  // "open P: ...", "read P: ...", or our sentence for a special file
  bool missing = false;
};

// Reads an ordinary file whole. Pipes, devices and sockets are refused before they are opened
// (a pipe would block the run), and so is a file above kMaxWholeFile.
[[nodiscard]] std::expected<std::string, ReadError> ReadWhole(const std::string& path);

// Opens an ordinary file for reading, with the same refusals as ReadWhole; the caller closes
// the descriptor.
[[nodiscard]] std::expected<int, ReadError> OpenForReading(const std::string& path);

// Creates the missing parent folders of path, with their parents, as 0755. The error reads
// "mkdir P: ...".
[[nodiscard]] Status MakeParents(const std::string& path);

// Replaces (or, with append, extends) the file at path, creating it as 0644. Pipes, devices and
// sockets are refused. Errors: "open P: ..." when it cannot be opened, "write P: ..." after.
struct WriteError {
  std::string message;
  bool opened = false;  // the file was opened; the failure came while writing
};
[[nodiscard]] std::expected<void, WriteError> WriteFile(const std::string& path,
                                                        std::string_view content, bool append);

// The write operation's work with a given content: folders, file and answer sentence.
Output WriteContent(const Step& step, std::string_view content);

enum class MoveResult { kMoved, kExists, kFailed };

// Renames from to to, never replacing anything at to, also when it appears after the caller's
// own test: the system refuses then (kExists). Filesystems without that refusal get a hard link
// and an unlink, which refuse an existing name the same way; folders cannot take that path.
// err receives the failure's text for kFailed.
MoveResult MoveNoReplace(const std::string& from, const std::string& to, std::string* err);

// Every record of CSV data as read_csv reads them (standard quoting, every record as wide as the
// first); the first record that cannot be read fails the whole read with its reason.
[[nodiscard]] std::expected<std::vector<std::vector<std::string>>, std::string> ReadCSVRecords(
    std::string_view data);

Output List(const Step& step);
Output Copy(const Step& step);
Output Move(const Step& step);
Output ReadCSV(const Step& step);
Output ReadJSON(const Step& step);
Output AddRow(const Step& step);

}  // namespace korvo::handlers::fileop
