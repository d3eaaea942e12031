// The file step: the common checks, the operation table and the single-file operations.
#include "handlers/file_op/file_op.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <limits>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "base/format.h"
#include "base/text.h"
#include "docread/docread.h"
#include "handlers/file_op/internal.h"
#include "handlers/path_failure.h"
#include "pathguard/pathguard.h"

namespace korvo::handlers {
namespace fileop {
namespace {

std::string notOrdinaryToRead(const std::string& path) {
  return base::Sprintf(
      "%s is not an ordinary file (it is a pipe, device or socket), so it was not read", path);
}

std::string tooLarge(const std::string& path) {
  return base::Sprintf("%s is larger than 64 MiB, too large to read whole", path);
}

// The folder part of path ("" for a bare name, "/" for a name in the root).
std::string parentOf(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Status mkdirAll(const std::string& dir) {
  if (dir.empty() || dir == "/") return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return korvo::Fail(dir + ": " + ErrnoText(ENOTDIR));
  }
  if (Status up = mkdirAll(parentOf(dir)); !up) return up;
  if (::mkdir(dir.c_str(), 0755) != 0) {
    int err = errno;
    // Another step may have made it in the meantime.
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return korvo::Fail(dir + ": " + ErrnoText(err));
  }
  return {};
}

}  // namespace

const std::string* StringMember(const nlohmann::json& payload, std::string_view key) {
  if (!payload.is_object()) return nullptr;
  auto it = payload.find(key);
  if (it == payload.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

Output Fail(std::string message) { return {.Success = false, .Error = std::move(message)}; }

std::string ErrnoText(int err) { return std::error_code(err, std::generic_category()).message(); }

std::expected<int, ReadError> OpenForReading(const std::string& path) {
  // Judge the kind before opening: opening a pipe waits for a writer, and opening a device can
  // act on it.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    int err = errno;
    return std::unexpected(ReadError{"open " + path + ": " + ErrnoText(err), err == ENOENT});
  }
  if (S_ISDIR(st.st_mode)) return std::unexpected(ReadError{"read " + path + ": is a directory"});
  if (!S_ISREG(st.st_mode)) return std::unexpected(ReadError{notOrdinaryToRead(path)});
  // O_NONBLOCK keeps the open from hanging if a pipe was put there since the stat.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    int err = errno;
    return std::unexpected(ReadError{"open " + path + ": " + ErrnoText(err), err == ENOENT});
  }
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(ReadError{notOrdinaryToRead(path)});
  }
  if (st.st_size > kMaxWholeFile) {
    ::close(fd);
    return std::unexpected(ReadError{tooLarge(path)});
  }
  return fd;
}

std::expected<std::string, ReadError> ReadWhole(const std::string& path) {
  auto fd = OpenForReading(path);
  if (!fd) return std::unexpected(fd.error());
  std::string data;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(*fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(*fd);
      return std::unexpected(ReadError{"read " + path + ": " + ErrnoText(err)});
    }
    if (n == 0) break;
    // The file may grow while it is read.
    if (static_cast<std::int64_t>(data.size()) + n > kMaxWholeFile) {
      ::close(*fd);
      return std::unexpected(ReadError{tooLarge(path)});
    }
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(*fd);
  return data;
}

Status MakeParents(const std::string& path) { return mkdirAll(parentOf(path)); }

std::expected<void, WriteError> WriteFile(const std::string& path, std::string_view content,
                                          bool append) {
  const std::string notOrdinary = base::Sprintf(
      "%s is not an ordinary file (it is a pipe, device or socket), so nothing was written to it",
      path);
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    return std::unexpected(WriteError{notOrdinary});
  }
  // The path was resolved by the check, so a link at its end can only be a late swap: refuse it.
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW;
  flags |= append ? O_APPEND : O_TRUNC;
  int fd = ::open(path.c_str(), flags, 0644);
  if (fd < 0) {
    int err = errno;
    return std::unexpected(WriteError{"open " + path + ": " + ErrnoText(err)});
  }
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(WriteError{notOrdinary});
  }
  std::size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return std::unexpected(WriteError{path + ": " + ErrnoText(err), true});
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) {
    return std::unexpected(WriteError{path + ": " + ErrnoText(errno), true});
  }
  return {};
}

Output WriteContent(const Step& step, std::string_view content) {
  if (Status made = MakeParents(step.resolved); !made) {
    return Fail("file_op/write: mkdir: " + made.error());
  }
  if (auto wrote = WriteFile(step.resolved, content, false); !wrote) {
    const WriteError& e = wrote.error();
    return Fail("file_op/write: " + (e.opened ? "write " + e.message : e.message));
  }
  return {.Success = true,
          .Data = base::Sprintf("wrote %d bytes to %s", content.size(), step.target)};
}

}  // namespace fileop

namespace {

using fileop::Fail;
using fileop::Step;
using fileop::StringMember;

// The content of write and append: "content" only when it is a non-empty string; then "text",
// "data" or "body" when it is a string at all, even an empty one.
std::string contentOf(const nlohmann::json& payload) {
  if (const std::string* s = StringMember(payload, "content"); s && !s->empty()) return *s;
  for (const char* key : {"text", "data", "body"}) {
    if (const std::string* s = StringMember(payload, key)) return *s;
  }
  return "";
}

Output writeOp(const Step& step) {
  return fileop::WriteContent(step, step.pc.Resolve(contentOf(step.payload)));
}

Output readOp(const Step& step) {
  auto data = fileop::ReadWhole(step.resolved);
  if (!data) return Fail("file_op/read: " + data.error().message);
  return {.Success = true, .Data = std::move(*data)};
}

Output appendOp(const Step& step) {
  const std::string content = step.pc.Resolve(contentOf(step.payload));
  if (Status made = fileop::MakeParents(step.resolved); !made) {
    return Fail("file_op/append: mkdir: " + made.error());
  }
  if (auto wrote = fileop::WriteFile(step.resolved, content, true); !wrote) {
    const fileop::WriteError& e = wrote.error();
    return Fail((e.opened ? "file_op/append: write: " : "file_op/append: ") + e.message);
  }
  return {.Success = true,
          .Data = base::Sprintf("appended %d bytes to %s", content.size(), step.target)};
}

Output deleteOp(const Step& step) {
  // remove() takes a file, or a folder only when it is empty.
  if (std::remove(step.resolved.c_str()) != 0) {
    return Fail("file_op/delete: remove " + step.resolved + ": " + fileop::ErrnoText(errno));
  }
  return {.Success = true, .Data = "deleted " + step.target};
}

Output existsOp(const Step& step) {
  struct stat st {};
  const bool found = ::stat(step.resolved.c_str(), &st) == 0;
  return {
      .Success = true, .Data = found ? "true" : "false", .Meta = nlohmann::json{{"exists", found}}};
}

// The value split at runs of white space and joined with single spaces.
std::string normalizeSpaces(std::string_view value) {
  std::string out;
  bool gap = false;
  for (std::size_t i = 0; i < value.size();) {
    if (std::size_t n = base::SpaceLengthAt(value, i)) {
      gap = true;
      i += n;
      continue;
    }
    if (gap && !out.empty()) out += ' ';
    gap = false;
    out += value[i++];
  }
  return out;
}

Output rememberOp(const Step& step) {
  const std::string* raw = StringMember(step.payload, "value");
  const std::string value = normalizeSpaces(step.pc.Resolve(raw ? *raw : ""));
  std::string answer = "first";
  auto old = fileop::ReadWhole(step.resolved);
  if (old) {
    if (*old == value) return {.Success = true, .Data = "same"};
    answer = "changed";
  } else if (!old.error().missing) {
    return Fail("file_op/remember: " + old.error().message);
  }
  // The file was judged for reading; keeping a new value changes it.
  auto writable = pathguard::CheckPath(step.resolved, pathguard::PathUse::kChange);
  if (!writable) return pathFailure(writable.error());
  if (Status made = fileop::MakeParents(*writable); !made) {
    return Fail("file_op/remember: mkdir " + made.error());
  }
  if (auto wrote = fileop::WriteFile(*writable, value, false); !wrote) {
    const fileop::WriteError& e = wrote.error();
    return Fail("file_op/remember: " + (e.opened ? "write " + e.message : e.message));
  }
  return {.Success = true, .Data = answer};
}

Output readDocumentOp(const Step& step) {
  long long limit = 0;  // the reader's default
  if (auto it = step.payload.find("max_chars"); it != step.payload.end() && it->is_number()) {
    const double chars = it->get<double>();
    if (chars >= 9e18) {
      limit = std::numeric_limits<long long>::max();
    } else if (chars > 0) {
      limit = static_cast<long long>(chars);
    }
  }
  auto doc = docread::Read(step.resolved, limit);
  if (!doc) return Fail("file_op/read_document: " + doc.error());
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
  const std::string* operation = StringMember(task.payload, "operation");
  if (!operation || operation->empty()) {
    return Fail("file_op: payload.operation is required (read|write|list|delete|exists)");
  }
  const std::string target = pc.Resolve(task.target);
  const std::string name = base::ToLower(*operation);
  const Operation* op = nullptr;
  for (const Operation& o : kOperations) {
    if (o.name == name) op = &o;
  }
  // The target is judged before the name, so an unknown name on a refused path shows the refusal.
  auto resolved =
      pathguard::CheckPath(target, op ? op->use : pathguard::PathUse::kRead, op ? op->link : pathguard::LinkUse::kFollow);
  if (!resolved) return pathFailure(resolved.error());
  if (!op) return Fail(base::Sprintf("file_op: unknown operation %q", *operation));
  static const nlohmann::json kNoPayload = nlohmann::json::object();
  const nlohmann::json& payload = task.payload.is_object() ? task.payload : kNoPayload;
  return op->run(Step{.target = target, .resolved = *resolved, .payload = payload, .pc = pc});
}

}  // namespace korvo::handlers
