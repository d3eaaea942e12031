// The parts of files.h that are the same on every platform.
#include "sysutil/files.h"

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "sysutil/files_internal.h"

namespace korvo::sysutil {

// For example, err 2 (kErrNotFound) gives kMissing with "open /x: No such file or directory"; any
// other number gives kOpen.
ReadError openError(const std::string& path, int err) {
  return {err == kErrNotFound ? ReadFault::kMissing : ReadFault::kOpen,
          "open " + path + ": " + ErrnoText(err)};
}

ReadError folderError(const std::string& path) {
  return {ReadFault::kFolder, "read " + path + ": is a directory"};
}

ReadError notRegularError(const std::string& path) {
  return {ReadFault::kNotRegular, path + " is not a regular file"};
}

// The shift rounds down to whole MiB: a cap of 1572864 bytes (1.5 MiB) reads "1 MiB", and a cap
// under 1 MiB reads "0 MiB".
ReadError tooLargeError(const std::string& path, std::int64_t max_bytes) {
  return {ReadFault::kTooLarge,
          path + " is larger than " + std::to_string(max_bytes >> 20) + " MiB"};
}

ReadError readFailedError(const std::string& path, int err) {
  return {ReadFault::kRead, "read " + path + ": " + ErrnoText(err)};
}

namespace {
// How deep this thread is in CheckedPathsScopes; a FollowLinksScope sets it to 0 for a while.
thread_local int checked_depth = 0;
}  // namespace

CheckedPathsScope::CheckedPathsScope() { ++checked_depth; }
CheckedPathsScope::~CheckedPathsScope() { --checked_depth; }
bool CheckedPathsScope::Active() { return checked_depth > 0; }
// Setting the depth to 0 makes Active false; saved_ gives the count back on destruction, so the
// enclosing checked scopes hold again.
FollowLinksScope::FollowLinksScope() : saved_(std::exchange(checked_depth, 0)) {}
FollowLinksScope::~FollowLinksScope() { checked_depth = saved_; }

bool IsFolder(const std::string& path) {
  auto info = Stat(path);
  // A Stat error counts as not a folder, as does a missing path.
  return info && info->kind == FileKind::kFolder;
}

// OpenRegular refuses a file already larger than the cap; ReadAll checks the cap again while
// reading, since the file may grow between the two.
std::expected<std::string, ReadError> ReadWhole(const std::string& path, std::int64_t max_bytes,
                                                bool no_follow) {
  auto opened = OpenRegular(path, max_bytes, no_follow);
  if (!opened) return std::unexpected(opened.error());
  return ReadAll(opened->fd, path, max_bytes);
}

std::expected<void, std::string> NewFileBeside::Write(std::string_view data) {
  if (auto wrote = WriteAll(fd_, data); !wrote) return std::unexpected(ErrnoText(wrote.error()));
  return {};
}

std::expected<TempFile, std::string> TempFile::Create(std::string_view prefix,
                                                      std::string_view suffix) {
  auto made = createTempFile(prefix, suffix);
  if (!made) return std::unexpected(made.error());
  return TempFile(std::move(made->first), std::move(made->second));
}

TempFile::~TempFile() {
  // The descriptor is closed before the name is removed; after Keep, or once moved from, path_ is
  // empty and the file stays.
  fd_.Reset();
  if (!path_.empty()) (void)RemoveEntry(path_);
}

Status TempFile::Write(std::string_view data) {
  if (auto wrote = WriteAll(fd_, data); !wrote) {
    return Fail("write " + path_ + ": " + ErrnoText(wrote.error()));
  }
  return {};
}

Status TempFile::Close() {
  if (auto closed = fd_.Close(); !closed) {
    return Fail("write " + path_ + ": " + ErrnoText(closed.error()));
  }
  return {};
}

std::expected<std::string, std::string> WriteTempFile(std::string_view prefix,
                                                      std::string_view suffix,
                                                      std::string_view data) {
  // On any error below, file goes out of scope and its destructor removes the file, so nothing is
  // left behind.
  auto file = TempFile::Create(prefix, suffix);
  if (!file) return std::unexpected(file.error());
  if (auto wrote = file->Write(data); !wrote) return std::unexpected(wrote.error());
  if (auto closed = file->Close(); !closed) return std::unexpected(closed.error());
  return file->Keep();
}

Status ReplaceFileAtomic(const std::string& path, std::string_view data, unsigned mode,
                         ModeRule rule) {
  // With kExactly, mode is used as given; otherwise an existing regular file lends its bits. For
  // example, kKeepExisting over a 0640 file gives exactly 0640; kKeepExistingElseUmask with
  // nothing there gives mode less the umask.
  bool exact = rule == ModeRule::kExactly;
  if (rule != ModeRule::kExactly) {
    if (auto info = Stat(path); info && info->kind == FileKind::kRegular) {
      mode = info->mode;
      exact = true;
    } else {
      exact = rule == ModeRule::kKeepExisting;
    }
  }
  auto file = NewFileBeside::Create(path, mode, exact);
  if (!file) return Fail("open " + path + ".tmp-*: " + file.error());
  // Errors after the create name the temporary path, since that is the file the step failed on.
  const auto failed = [&](const char* op, const std::string& why) {
    return Fail(std::string(op) + " " + file->TempPath() + ": " + why);
  };
  if (auto wrote = file->Write(data); !wrote) return failed("write", wrote.error());
  if (auto finished = file->Finish(); !finished) return failed("sync", finished.error());
  // Copied first because a successful Commit clears the temporary path.
  const std::string temp = file->TempPath();
  // On a failed rename the NewFileBeside destructor removes the temporary file.
  if (auto moved = file->Commit(); !moved) {
    return Fail("rename " + temp + " " + path + ": " + moved.error());
  }
  return {};
}

}  // namespace korvo::sysutil
