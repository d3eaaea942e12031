// The file step's copy and move operations.
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <stdio.h>  // renameat2, RENAME_NOREPLACE
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

#ifdef _WIN32
#include <filesystem>
#include <windows.h>
#endif

#include "base/format.h"
#include "handlers/file_op/internal.h"
#include "handlers/path_failure.h"
#include "pathguard/pathguard.h"

namespace korvo::handlers::fileop {
namespace {

std::string folderOf(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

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
std::expected<std::int64_t, CopyError> streamInto(int src, const std::string& source,
                                                  const std::string& dest) {
  std::string tmpl = folderOf(dest) + "/.korvo-copy-XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int out = ::mkostemp(name.data(), O_CLOEXEC);
  if (out < 0) return std::unexpected(CopyError{false, "open " + dest + ": " + ErrnoText(errno)});
  const std::string tmp(name.data());
  auto fail = [&](bool reading, std::string message) {
    ::close(out);
    ::unlink(tmp.c_str());
    return std::unexpected(CopyError{reading, std::move(message)});
  };
  if (::fchmod(out, 0644) != 0) return fail(false, "chmod " + dest + ": " + ErrnoText(errno));
  std::int64_t total = 0;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(src, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(true, "read " + source + ": " + ErrnoText(errno));
    }
    if (n == 0) break;
    total += n;
    if (total > kMaxWholeFile) {  // the file grew past the limit while it was copied
      return fail(true, base::Sprintf("%s is larger than 64 MiB, too large to read whole", source));
    }
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buf + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail(false, "write " + dest + ": " + ErrnoText(errno));
      }
      done += w;
    }
  }
  if (::close(out) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(CopyError{false, "write " + dest + ": " + ErrnoText(err)});
  }
  if (::rename(tmp.c_str(), dest.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(CopyError{false, "open " + dest + ": " + ErrnoText(err)});
  }
  return total;
}

}  // namespace

MoveResult MoveNoReplace(const std::string& from, const std::string& to, std::string* err) {
#ifdef _WIN32
  const std::wstring wfrom =
      std::filesystem::path(std::u8string(from.begin(), from.end())).wstring();
  const std::wstring wto = std::filesystem::path(std::u8string(to.begin(), to.end())).wstring();
  // Without MOVEFILE_REPLACE_EXISTING the system refuses an existing destination.
  if (::MoveFileExW(wfrom.c_str(), wto.c_str(), 0)) return MoveResult::kMoved;
  const DWORD code = ::GetLastError();
  if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS) return MoveResult::kExists;
  *err = std::system_category().message(static_cast<int>(code));
  return MoveResult::kFailed;
#else
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return MoveResult::kMoved;
  }
  int code = errno;
  if (code == EEXIST) return MoveResult::kExists;
  struct stat st {};
  const bool isFolder = ::lstat(from.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  // EINVAL is also the answer for a folder moved into itself; only unsupported flags fall back.
  if ((code != EINVAL && code != ENOSYS) || isFolder) {
    *err = ErrnoText(code);
    return MoveResult::kFailed;
  }
  if (::link(from.c_str(), to.c_str()) != 0) {
    code = errno;
    if (code == EEXIST) return MoveResult::kExists;
    *err = ErrnoText(code);
    return MoveResult::kFailed;
  }
  if (::unlink(from.c_str()) != 0) {
    *err = ErrnoText(errno);
    ::unlink(to.c_str());  // keep one name only: the original
    return MoveResult::kFailed;
  }
  return MoveResult::kMoved;
#endif
}

Output Copy(const Step& step) {
  const std::string* raw = StringMember(step.payload, "destination");
  if (!raw || raw->empty()) return Fail("file_op/copy: payload.destination is required");
  const std::string destination = step.pc.Resolve(*raw);
  auto dest = pathguard::CheckPath(destination, pathguard::PathUse::kChange);
  if (!dest) return pathFailure(dest.error());
  auto src = OpenForReading(step.resolved);
  if (!src) {
    return Fail(base::Sprintf("file_op/copy: read %q: %v", step.target, src.error().message));
  }
  if (Status made = MakeParents(*dest); !made) {
    ::close(*src);
    return Fail("file_op/copy: mkdir: " + made.error());
  }
  auto copied = streamInto(*src, step.resolved, *dest);
  ::close(*src);
  if (!copied) {
    const CopyError& e = copied.error();
    return Fail(
        base::Sprintf(e.reading ? "file_op/copy: read %q: %v" : "file_op/copy: write %q: %v",
                      e.reading ? step.target : destination, e.message));
  }
  return {.Success = true,
          .Data = base::Sprintf("copied %s → %s (%d bytes)", step.target, destination, *copied)};
}

Output Move(const Step& step) {
  const std::string* raw = StringMember(step.payload, "destination");
  if (!raw || raw->empty()) raw = StringMember(step.payload, "to");
  if (!raw || raw->empty()) return Fail("file_op/move: payload.destination is required");
  const std::string destination = step.pc.Resolve(*raw);
  auto dest = pathguard::CheckPath(destination, pathguard::PathUse::kChange);
  if (!dest) return pathFailure(dest.error());

  // A destination that is a folder, or looks like one (no dot in its last name), receives the
  // file under its own name.
  std::string final = *dest;
  std::string shown = destination;
  struct stat st {};
  const bool destIsFolder = ::stat(dest->c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  if (destIsFolder || lastElement(*dest).find('.') == std::string::npos) {
    const std::string name = lastElement(step.resolved);
    shown = joinPath(destination, name);
    // The file's own name may make the place a protected one (a file called .ssh).
    auto joined = pathguard::CheckPath(joinPath(*dest, name), pathguard::PathUse::kChange);
    if (!joined) return pathFailure(joined.error());
    final = *joined;
  }
  if (::lstat(step.resolved.c_str(), &st) != 0) {
    return Fail(
        base::Sprintf("file_op/move: rename %s %s: %s", step.resolved, final, ErrnoText(errno)));
  }
  if (Status made = MakeParents(final); !made) return Fail("file_op/move: mkdir " + made.error());
  const std::string exists =
      "file_op/move: there is already a file at " + shown + "; nothing was moved";
  if (::lstat(final.c_str(), &st) == 0) return Fail(exists);
  std::string err;
  switch (MoveNoReplace(step.resolved, final, &err)) {
    case MoveResult::kMoved:
      return {.Success = true, .Data = "moved " + step.target + " to " + shown};
    case MoveResult::kExists:
      return Fail(exists);
    case MoveResult::kFailed:
      break;
  }
  return Fail(base::Sprintf("file_op/move: rename %s %s: %s", step.resolved, final, err));
}

}  // namespace korvo::handlers::fileop
