// The file step's copy and move operations.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/format.h"
#include "handlers/file_op/internal.h"
#include "handlers/path_failure.h"
#include "handlers/payload.h"
#include "pathguard/pathguard.h"
#include "sysutil/files.h"

namespace korvo::handlers::fileop {
namespace {

std::string lastElement(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string joinPath(const std::string& folder, const std::string& name) {
  return folder.ends_with('/') || folder.ends_with('\\') ? folder + name : folder + "/" + name;
}

// Streams the open source into a new file beside dest, then puts it in dest's place, so a failure
// half-way leaves dest as it was. Returns the byte count, or an error with its kind.
struct CopyError {
  bool reading;  // the source failed, not the destination
  std::string message;
};
std::expected<std::int64_t, CopyError> streamInto(const sysutil::Fd& src, const std::string& source,
                                                  const std::string& dest) {
  auto out = sysutil::NewFileBeside::Create(dest, 0644);
  if (!out) return std::unexpected(CopyError{false, "open " + dest + ": " + out.error()});
  std::int64_t total = 0;
  char buf[65536];
  while (true) {
    auto n = sysutil::ReadSome(src, buf, sizeof buf);
    if (!n) return std::unexpected(CopyError{true, "read " + source + ": " + ErrnoText(n.error())});
    if (*n == 0) break;
    total += static_cast<std::int64_t>(*n);
    if (total > kMaxWholeFile) {  // the file grew past the limit while it was copied
      return std::unexpected(CopyError{
          true, base::Sprintf("%s is larger than 64 MiB, too large to read whole", source)});
    }
    if (auto wrote = out->Write(std::string_view(buf, *n)); !wrote) {
      return std::unexpected(CopyError{false, "write " + dest + ": " + wrote.error()});
    }
  }
  if (auto finished = out->Finish(); !finished) {
    return std::unexpected(CopyError{false, "write " + dest + ": " + finished.error()});
  }
  if (auto moved = out->Commit(); !moved) {
    return std::unexpected(CopyError{false, "open " + dest + ": " + moved.error()});
  }
  return total;
}

}  // namespace

Output Copy(const Step& step) {
  const std::optional<std::string> raw = payload::String(step.payload, "destination");
  if (!raw || raw->empty()) return FailedStep("file_op/copy: payload.destination is required");
  const std::string destination = step.pc.Resolve(*raw);
  auto dest = pathguard::CheckPath(destination, pathguard::PathUse::kChange);
  if (!dest) return pathFailure(dest.error());
  auto src = OpenForReading(step.resolved);
  if (!src) {
    return FailedStep(base::Sprintf("file_op/copy: read %q: %v", step.target, src.error().message));
  }
  if (Status made = MakeParents(*dest); !made)
    return FailedStep("file_op/copy: mkdir: " + made.error());
  auto copied = streamInto(src->fd, step.resolved, *dest);
  if (!copied) {
    const CopyError& e = copied.error();
    return FailedStep(
        base::Sprintf(e.reading ? "file_op/copy: read %q: %v" : "file_op/copy: write %q: %v",
                      e.reading ? step.target : destination, e.message));
  }
  return {.Success = true,
          .Data = base::Sprintf("copied %s → %s (%d bytes)", step.target, destination, *copied)};
}

Output Move(const Step& step) {
  std::optional<std::string> raw = payload::String(step.payload, "destination");
  if (!raw || raw->empty()) raw = payload::String(step.payload, "to");
  if (!raw || raw->empty()) return FailedStep("file_op/move: payload.destination is required");
  const std::string destination = step.pc.Resolve(*raw);
  auto dest = pathguard::CheckPath(destination, pathguard::PathUse::kChange);
  if (!dest) return pathFailure(dest.error());

  // A destination that is a folder, or looks like one (no dot in its last name), receives the
  // file under its own name.
  std::string final = *dest;
  std::string shown = destination;
  auto destInfo = sysutil::Stat(*dest);
  const bool destIsFolder = destInfo && destInfo->kind == sysutil::FileKind::kFolder;
  if (destIsFolder || lastElement(*dest).find('.') == std::string::npos) {
    const std::string name = lastElement(step.resolved);
    shown = joinPath(destination, name);
    // The file's own name may make the place a protected one (a file called .ssh).
    auto joined = pathguard::CheckPath(joinPath(*dest, name), pathguard::PathUse::kChange);
    if (!joined) return pathFailure(joined.error());
    final = *joined;
  }
  if (auto kind = sysutil::LinkKind(step.resolved); !kind) {
    return FailedStep(base::Sprintf("file_op/move: rename %s %s: %s", step.resolved, final,
                                    ErrnoText(kind.error())));
  }
  if (Status made = MakeParents(final); !made)
    return FailedStep("file_op/move: mkdir " + made.error());
  const std::string exists =
      "file_op/move: there is already a file at " + shown + "; nothing was moved";
  if (sysutil::LinkKind(final)) return FailedStep(exists);
  std::string err;
  switch (sysutil::MoveNoReplace(step.resolved, final, &err)) {
    case sysutil::MoveResult::kMoved:
      return {.Success = true, .Data = "moved " + step.target + " to " + shown};
    case sysutil::MoveResult::kExists:
      return FailedStep(exists);
    case sysutil::MoveResult::kFailed:
      break;
  }
  return FailedStep(base::Sprintf("file_op/move: rename %s %s: %s", step.resolved, final, err));
}

}  // namespace korvo::handlers::fileop
