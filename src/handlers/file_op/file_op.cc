// The file step: the common checks, the operation table and the single-file operations.
#include "handlers/file_op/file_op.h"

#include <cerrno>
#include <cstdio>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>

#include "base/format.h"
#include "base/text.h"
#include "docread/docread.h"
#include "formats/read_file.h"
#include "handlers/file_op/internal.h"
#include "handlers/path_failure.h"
#include "handlers/payload.h"
#include "pathguard/pathguard.h"
#include "sysutil/files.h"

namespace korvo::handlers {
namespace fileop {
namespace {

// The folder part of path ("" for a bare name, "/" for a name in the root).
std::string parentOf(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Status mkdirAll(const std::string& dir) {
  if (dir.empty() || dir == "/") return {};
  const auto isFolder = [&dir] {
    auto info = sysutil::Stat(dir);
    return info && info->kind == sysutil::FileKind::kFolder;
  };
  if (auto info = sysutil::Stat(dir); info && info->kind != sysutil::FileKind::kMissing) {
    if (info->kind == sysutil::FileKind::kFolder) return {};
    return korvo::Fail(dir + ": " + ErrnoText(ENOTDIR));
  }
  if (Status up = mkdirAll(parentOf(dir)); !up) return up;
  if (auto made = sysutil::MakeDir(dir, 0755); !made) {
    // Another step may have made it in the meantime.
    if (isFolder()) return {};
    return korvo::Fail(dir + ": " + ErrnoText(made.error()));
  }
  return {};
}

}  // namespace

Output FailedStep(std::string message) { return {.Success = false, .Error = std::move(message)}; }

std::string ErrnoText(int err) { return sysutil::ErrnoText(err); }

std::expected<sysutil::OpenedFile, ReadError> OpenForReading(const std::string& path) {
  auto opened = sysutil::OpenRegular(path, kMaxWholeFile);
  if (!opened) return std::unexpected(formats::DescribeReadFailure(path, opened.error()));
  return std::move(*opened);
}

Status MakeParents(const std::string& path) { return mkdirAll(parentOf(path)); }

namespace {

std::string notOrdinary(const std::string& path) {
  return base::Sprintf(
      "%s is not an ordinary file (it is a pipe, device or socket), so nothing was written to it",
      path);
}

// A new content is written beside the file and renamed over it, so a full disk, a size limit or
// a kill in the middle leaves the old file whole. The file keeps its permission bits; a file
// nobody may write to stays as it is, as it would when opened for writing.
std::expected<void, WriteError> replaceFile(const std::string& path, std::string_view content) {
  auto info = sysutil::Stat(path);
  if (info && info->kind == sysutil::FileKind::kFolder) {
    return std::unexpected(WriteError{"open " + path + ": " +
                                      std::make_error_code(std::errc::is_a_directory).message()});
  }
  if (info && info->kind == sysutil::FileKind::kOther) {
    return std::unexpected(WriteError{notOrdinary(path)});
  }
  if (info && info->kind == sysutil::FileKind::kRegular && !sysutil::MayWrite(path)) {
    return std::unexpected(WriteError{
        "open " + path + ": " + std::make_error_code(std::errc::permission_denied).message()});
  }
  if (Status done = sysutil::ReplaceFileAtomic(path, content, 0644,
                                               sysutil::ModeRule::kKeepExistingElseUmask);
      !done) {
    return std::unexpected(WriteError{done.error()});
  }
  return {};
}

}  // namespace

std::expected<void, WriteError> WriteFile(const std::string& path, std::string_view content,
                                          bool append) {
  if (!append) return replaceFile(path, content);
  auto fd = sysutil::OpenForWriting(path, append, 0644);
  if (!fd) {
    if (fd.error().fault != sysutil::ReadFault::kNotRegular) {
      return std::unexpected(WriteError{fd.error().message});
    }
    return std::unexpected(WriteError{notOrdinary(path)});
  }
  auto wrote = sysutil::WriteAll(*fd, content);
  if (wrote) wrote = fd->Close();
  if (!wrote) return std::unexpected(WriteError{path + ": " + ErrnoText(wrote.error()), true});
  return {};
}

Output WriteContent(const Step& step, std::string_view content) {
  if (Status made = MakeParents(step.resolved); !made) {
    return FailedStep("file_op/write: mkdir: " + made.error());
  }
  if (auto wrote = WriteFile(step.resolved, content, false); !wrote) {
    const WriteError& e = wrote.error();
    return FailedStep("file_op/write: " + (e.opened ? "write " + e.message : e.message));
  }
  return {.Success = true,
          .Data = base::Sprintf("wrote %d bytes to %s", content.size(), step.target)};
}

}  // namespace fileop

namespace {

using fileop::FailedStep;
using fileop::Step;

// The content of write and append: "content" only when it is a non-empty string; then "text",
// "data" or "body" when it is a string at all, even an empty one.
std::string contentOf(const nlohmann::json& payload) {
  if (auto s = payload::String(payload, "content"); s && !s->empty()) return *s;
  for (const char* key : {"text", "data", "body"}) {
    if (auto s = payload::String(payload, key)) return *s;
  }
  return "";
}

Output writeOp(const Step& step) {
  return fileop::WriteContent(step, step.pc.Resolve(contentOf(step.payload)));
}

Output readOp(const Step& step) {
  auto data = formats::ReadWholeFile(step.resolved);
  if (!data) return FailedStep("file_op/read: " + data.error().message);
  return {.Success = true, .Data = std::move(*data)};
}

Output appendOp(const Step& step) {
  const std::string content = step.pc.Resolve(contentOf(step.payload));
  if (Status made = fileop::MakeParents(step.resolved); !made) {
    return FailedStep("file_op/append: mkdir: " + made.error());
  }
  if (auto wrote = fileop::WriteFile(step.resolved, content, true); !wrote) {
    const fileop::WriteError& e = wrote.error();
    return FailedStep((e.opened ? "file_op/append: write: " : "file_op/append: ") + e.message);
  }
  return {.Success = true,
          .Data = base::Sprintf("appended %d bytes to %s", content.size(), step.target)};
}

Output deleteOp(const Step& step) {
  // A file, or a folder only when it is empty.
  if (auto removed = sysutil::RemoveEntry(step.resolved); !removed) {
    return FailedStep("file_op/delete: remove " + step.resolved + ": " +
                      fileop::ErrnoText(removed.error()));
  }
  return {.Success = true, .Data = "deleted " + step.target};
}

Output existsOp(const Step& step) {
  auto info = sysutil::Stat(step.resolved);
  const bool found = info && info->kind != sysutil::FileKind::kMissing;
  return {
      .Success = true, .Data = found ? "true" : "false", .Meta = nlohmann::json{{"exists", found}}};
}

Output rememberOp(const Step& step) {
  const std::string value =
      base::CollapseSpace(step.pc.Resolve(payload::String(step.payload, "value").value_or("")));
  std::string answer = "first";
  auto old = formats::ReadWholeFile(step.resolved);
  if (old) {
    if (*old == value) return {.Success = true, .Data = "same"};
    answer = "changed";
  } else if (!old.error().missing) {
    return FailedStep("file_op/remember: " + old.error().message);
  }
  // The file was judged for reading; keeping a new value changes it.
  auto writable = pathguard::CheckPath(step.resolved, pathguard::PathUse::kChange);
  if (!writable) return pathFailure(writable.error());
  if (Status made = fileop::MakeParents(*writable); !made) {
    return FailedStep("file_op/remember: mkdir " + made.error());
  }
  if (auto wrote = fileop::WriteFile(*writable, value, false); !wrote) {
    const fileop::WriteError& e = wrote.error();
    return FailedStep("file_op/remember: " + (e.opened ? "write " + e.message : e.message));
  }
  return {.Success = true, .Data = answer};
}

Output readDocumentOp(const Step& step) {
  long long limit = 0;  // the reader's default
  // Only a JSON number counts here, not a number written as text.
  if (const nlohmann::json* v = payload::Find(step.payload, "max_chars"); v && v->is_number()) {
    const double chars = v->get<double>();
    if (chars >= 9e18) {
      limit = std::numeric_limits<long long>::max();
    } else if (chars > 0) {
      limit = static_cast<long long>(chars);
    }
  }
  auto doc = docread::Read(step.resolved, limit);
  if (!doc) return FailedStep("file_op/read_document: " + doc.error());
  std::string answer;
  if (!doc->Note.empty()) answer = "[Note: " + doc->Note + "]\n\n";
  answer += doc->Text;
  if (doc->Truncated) answer += "\n\n[The file is longer than this. Only the first part was read.]";
  return {.Success = true, .Data = std::move(answer)};
}

struct Operation {
  std::string_view name;
  pathguard::PathUse use;  // how the target is used; copy's destination is checked on its own
  Output (*run)(const Step&);
  pathguard::LinkUse link = pathguard::LinkUse::kFollow;
};

constexpr Operation kOperations[] = {
    {"read", pathguard::PathUse::kRead, readOp},
    {"write", pathguard::PathUse::kChange, writeOp},
    {"append", pathguard::PathUse::kChange, appendOp},
    {"delete", pathguard::PathUse::kChange, deleteOp, pathguard::LinkUse::kLinkItself},
    {"exists", pathguard::PathUse::kRead, existsOp},
    {"list", pathguard::PathUse::kRead, fileop::List},
    {"copy", pathguard::PathUse::kRead, fileop::Copy},
    {"move", pathguard::PathUse::kChange, fileop::Move, pathguard::LinkUse::kLinkItself},
    {"read_csv", pathguard::PathUse::kRead, fileop::ReadCSV},
    {"read_json", pathguard::PathUse::kRead, fileop::ReadJSON},
    {"remember", pathguard::PathUse::kRead, rememberOp},
    {"read_document", pathguard::PathUse::kRead, readDocumentOp},
    {"add_row", pathguard::PathUse::kChange, fileop::AddRow},
};

}  // namespace

Output FileOpHandler::Execute(const Context& /*ctx*/, schema::Task task, PipelineContext& pc) {
  const std::optional<std::string> operation = payload::String(task.payload, "operation");
  if (!operation || operation->empty()) {
    return FailedStep("file_op: payload.operation is required (read|write|list|delete|exists)");
  }
  // The runner filled the target's placeholders; filling it again would fill text that came out
  // of a value (a file named "{{env.HOME}}.pdf").
  const std::string& target = task.target;
  const std::string name = base::ToLower(*operation);
  const Operation* op = nullptr;
  for (const Operation& o : kOperations) {
    if (o.name == name) op = &o;
  }
  // The target is judged before the name, so an unknown name on a refused path shows the refusal.
  auto resolved = pathguard::CheckPath(target, op ? op->use : pathguard::PathUse::kRead,
                                       op ? op->link : pathguard::LinkUse::kFollow);
  if (!resolved) return pathFailure(resolved.error());
  if (!op) return FailedStep(base::Sprintf("file_op: unknown operation %q", *operation));
  static const nlohmann::json kNoPayload = nlohmann::json::object();
  const nlohmann::json& payload = task.payload.is_object() ? task.payload : kNoPayload;
  // Every path the operation touches was resolved by a check; a link put on the way since then
  // is refused, not followed.
  const sysutil::CheckedPathsScope checked;
  return op->run(Step{.target = target, .resolved = *resolved, .payload = payload, .pc = pc});
}

}  // namespace korvo::handlers
