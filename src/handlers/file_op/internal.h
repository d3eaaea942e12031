// Pieces of the file step shared by its source files, which are split by operation.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "formats/read_file.h"
#include "handlers/handler.h"
#include "sysutil/files.h"

namespace korvo::handlers::fileop {

using formats::kMaxWholeFile;

// One step's inputs once the target has passed the path check.
struct Step {
  std::string target;    // the filled target, as the person wrote it (shown in messages)
  std::string resolved;  // the checked, link-resolved form (used for the file work)
  const nlohmann::json& payload;
  PipelineContext& pc;
};

// A failed step with the sentence the person reads.
Output FailedStep(std::string message);

std::string ErrnoText(int err);

using ReadError = formats::FileReadError;

// Opens an ordinary file for reading, with the refusals and sentences of formats::ReadWholeFile.
[[nodiscard]] std::expected<sysutil::OpenedFile, ReadError> OpenForReading(const std::string& path);

// Creates the missing parent folders of path, with their parents, as 0755. The error reads
// "mkdir P: ...".
[[nodiscard]] Status MakeParents(const std::string& path);

// Replaces (or, with append, extends) the file at path, creating it as 0644 less the umask. A
// replacement is written beside the file and renamed over it, keeping the file's permission bits,
// so a failure leaves the old content whole. Folders, pipes, devices, sockets and files nobody may
// write to are refused. Errors: "open P: ..." when it cannot be opened, "write P: ..." after;
// for a replacement, those of sysutil::ReplaceFileAtomic.
struct WriteError {
  std::string message;
  bool opened = false;  // the file was opened; the failure came while writing
};
[[nodiscard]] std::expected<void, WriteError> WriteFile(const std::string& path,
                                                        std::string_view content, bool append);

// The write operation's work with a given content: folders, file and answer sentence.
Output WriteContent(const Step& step, std::string_view content);

Output List(const Step& step);
Output Copy(const Step& step);
Output Move(const Step& step);
Output ReadCSV(const Step& step);
Output ReadJSON(const Step& step);
Output AddRow(const Step& step);

}  // namespace korvo::handlers::fileop
