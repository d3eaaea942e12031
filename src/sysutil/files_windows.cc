// Files on Windows: C runtime descriptors over wide-character paths, MoveFileExW and LockFileEx.
#include "sysutil/win32_internal.h"
// windows.h first: these need its types.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <direct.h>
#include <fcntl.h>
#include <filesystem>
#include <io.h>
#include <string.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <system_error>
#include <utility>
#include <vector>

#include "base/format.h"
#include "sysutil/files.h"
#include "sysutil/files_internal.h"
#include "sysutil/fspath.h"
#include "sysutil/paths.h"

namespace korvo::sysutil {
namespace {

// Callers compare the int errors returned here, which are C runtime errno values, with
// kErrNotFound and kErrExists, so the build stops if those constants ever differ from ENOENT and
// EEXIST.
static_assert(kErrNotFound == ENOENT && kErrExists == EEXIST);

// What the path names, from its attributes: a reparse point (a link or junction) is a link when
// links are not followed.
FileInfo infoOfAttributes(const WIN32_FILE_ATTRIBUTE_DATA& data, bool follow_links) {
  FileInfo info;
  const DWORD attrs = data.dwFileAttributes;
  // The reparse test runs before the directory test because a directory junction carries both
  // bits. With follow_links set, the attributes still describe the link itself, so a link to a
  // folder reports kFolder and a file link reports kRegular.
  if (!follow_links && (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    info.kind = FileKind::kLink;
  } else if ((attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    info.kind = FileKind::kFolder;
  } else if ((attrs & FILE_ATTRIBUTE_DEVICE) != 0) {
    info.kind = FileKind::kOther;
  } else {
    info.kind = FileKind::kRegular;
  }
  // Two 32-bit halves form the size: high 1 and low 5 give 4294967301 bytes.
  info.size = (static_cast<std::int64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  // Only the read-only attribute maps to mode bits, so the result is always 0444 or 0644 and never
  // has execute bits.
  info.mode = (attrs & FILE_ATTRIBUTE_READONLY) != 0 ? 0444 : 0644;
  return info;
}

// Adds the link count and the file's identity from an open handle.
void addIdentity(HANDLE h, FileInfo* info) {
  BY_HANDLE_FILE_INFORMATION by{};
  // On failure, info keeps whatever links, device and inode it already held.
  if (h == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(h, &by)) return;
  info->links = by.nNumberOfLinks;
  info->device = by.dwVolumeSerialNumber;
  info->inode = (static_cast<std::uint64_t>(by.nFileIndexHigh) << 32) | by.nFileIndexLow;
}

}  // namespace

std::string ErrnoText(int err) {
  // strerror_s writes into our own buffer, so it is thread-safe.
  char buf[256] = {};
  // Falls back to a numbered message when strerror_s fails or leaves the buffer empty.
  if (strerror_s(buf, sizeof buf, err) != 0 || buf[0] == '\0') {
    return "Unknown error " + std::to_string(err);
  }
  return buf;
}

void Fd::Reset(int fd) {
  // Errors from closing the old descriptor are dropped. Use Close to see them.
  if (fd_ >= 0) (void)::_close(fd_);
  fd_ = fd;
}

std::expected<void, int> Fd::Close() {
  if (fd_ < 0) return {};
  // std::exchange clears fd_ before _close runs, so even a failed close leaves nothing for Reset
  // to close twice. A second Close returns success.
  if (::_close(std::exchange(fd_, -1)) != 0) return std::unexpected(errno);
  return {};
}

bool MayWrite(const std::string& path) {
  const DWORD attrs = GetFileAttributesW(widen(path).c_str());
  // Only the read-only attribute is consulted, not access lists. A missing path gives false.
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_READONLY) == 0;
}

std::expected<FileInfo, std::string> Stat(const std::string& path, bool follow_links) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(widen(path).c_str(), GetFileExInfoStandard, &data)) {
    const DWORD code = GetLastError();
    // A missing file or folder is not an error. The caller gets a default-constructed FileInfo
    // instead.
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return FileInfo{};
    return std::unexpected("stat " + path + ": " + lastErrorText(code));
  }
  FileInfo info = infoOfAttributes(data, follow_links);
  if (info.kind == FileKind::kRegular) {
    // Access 0 opens the file without asking for read rights. The three share flags keep other
    // holders of the file from blocking it. If the open fails, the identity fields stay unset.
    HANDLE h =
        CreateFileW(widen(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    addIdentity(h, &info);
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  return info;
}

std::expected<std::vector<FolderEntry>, std::string> ListFolder(const std::string& path) {
  WIN32_FIND_DATAW found{};
  // FindFirstFileW takes a pattern, so "\*" is appended to list everything inside the folder.
  HANDLE h = FindFirstFileW((widen(path) + L"\\*").c_str(), &found);
  if (h == INVALID_HANDLE_VALUE) {
    return std::unexpected("open " + path + ": " + lastErrorText(GetLastError()));
  }
  std::vector<FolderEntry> entries;
  do {
    const std::string name = narrow(found.cFileName);
    // In a do-while loop, continue jumps to the condition, so FindNextFileW still advances past
    // the skipped entries.
    if (name == "." || name == "..") continue;
    FolderEntry entry{.name = name};
    // Only links and folders are marked. Every other entry keeps FolderEntry's default kind.
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      entry.kind = FileKind::kLink;
    } else if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      entry.kind = FileKind::kFolder;
    }
    // 100-nanosecond steps since 1601 to seconds since 1970.
    const std::uint64_t ticks =
        (static_cast<std::uint64_t>(found.ftLastWriteTime.dwHighDateTime) << 32) |
        found.ftLastWriteTime.dwLowDateTime;
    // For example, 116444736000000000 ticks give 11644473600 seconds, which minus the offset is 0,
    // the start of 1970.
    entry.modified = static_cast<std::int64_t>(ticks / 10000000ULL) - 11644473600LL;
    entries.push_back(std::move(entry));
  } while (FindNextFileW(h, &found));
  // The error is read before FindClose can overwrite it. ERROR_NO_MORE_FILES marks a normal end of
  // the listing.
  const DWORD end = GetLastError();
  FindClose(h);
  if (end != ERROR_NO_MORE_FILES) {
    return std::unexpected("readdirent " + path + ": " + lastErrorText(end));
  }
  return entries;
}

std::expected<FileKind, int> LinkKind(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(widen(path).c_str(), GetFileExInfoStandard, &data)) {
    const DWORD code = GetLastError();
    // Windows codes are mapped to errno values so callers can compare them with ENOENT. Any
    // unlisted code becomes EIO.
    return std::unexpected(code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ? ENOENT
                           : code == ERROR_ACCESS_DENIED                                ? EACCES
                                                                                        : EIO);
  }
  return infoOfAttributes(data, /*follow_links=*/false).kind;
}

std::expected<std::string, int> ReadLink(const std::string& path) {
  std::error_code ec;
  // The value in ec is passed through unchanged as the error.
  const std::filesystem::path target = std::filesystem::read_symlink(ToPath(path), ec);
  if (ec) return std::unexpected(ec.value());
  return FromPath(target);
}

std::expected<OpenedFile, ReadError> OpenRegular(const std::string& path, std::int64_t max_bytes,
                                                 bool no_follow) {
  // When no_follow is set, a reparse point shows up as kLink and is refused below.
  auto found = Stat(path, !no_follow);
  if (!found) return std::unexpected(ReadError{ReadFault::kOpen, found.error()});
  switch (found->kind) {
    case FileKind::kMissing:
      return std::unexpected(openError(path, ENOENT));
    case FileKind::kFolder:
      return std::unexpected(folderError(path));
    case FileKind::kLink:
      return std::unexpected(ReadError{ReadFault::kOpen, "open " + path + ": is a link"});
    case FileKind::kOther:
      return std::unexpected(notRegularError(path));
    case FileKind::kRegular:
      break;
  }
  Fd fd(::_wopen(widen(path).c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT));
  if (!fd.Valid()) return std::unexpected(openError(path, errno));
  struct _stat64 st {};
  // The open descriptor is checked again because the path may have changed between Stat and
  // _wopen.
  if (::_fstat64(fd.Get(), &st) != 0 || (st.st_mode & _S_IFMT) != _S_IFREG) {
    return std::unexpected(notRegularError(path));
  }
  // This checks the size at open time. ReadAll checks again while reading, in case the file grows.
  if (static_cast<std::int64_t>(st.st_size) > max_bytes) {
    return std::unexpected(tooLargeError(path, max_bytes));
  }
  FileInfo info = *found;
  // Size and identity are taken from the opened descriptor, so they describe the file actually
  // read rather than the one Stat saw.
  info.size = static_cast<std::int64_t>(st.st_size);
  addIdentity(reinterpret_cast<HANDLE>(::_get_osfhandle(fd.Get())), &info);
  return OpenedFile{std::move(fd), info};
}

std::expected<Fd, ReadError> OpenForWriting(const std::string& path, bool append, unsigned mode) {
  auto found = Stat(path, /*follow_links=*/false);
  // Existing devices and links are refused, and links are never followed. A missing path, or a
  // Stat error, falls through to creation.
  if (found && found->kind == FileKind::kOther) return std::unexpected(notRegularError(path));
  if (found && found->kind == FileKind::kLink) {
    return std::unexpected(ReadError{ReadFault::kOpen, "open " + path + ": is a link"});
  }
  const int flags =
      _O_WRONLY | _O_CREAT | _O_BINARY | _O_NOINHERIT | (append ? _O_APPEND : _O_TRUNC);
  Fd fd(
      ::_wopen(widen(path).c_str(), flags, (mode & 0200) != 0 ? (_S_IREAD | _S_IWRITE) : _S_IREAD));
  if (!fd.Valid()) return std::unexpected(openError(path, errno));
  struct _stat64 st {};
  if (::_fstat64(fd.Get(), &st) != 0 || (st.st_mode & _S_IFMT) != _S_IFREG) {
    return std::unexpected(notRegularError(path));
  }
  return fd;
}

std::expected<std::string, ReadError> ReadAll(const Fd& fd, const std::string& path,
                                              std::int64_t max_bytes) {
  std::string data;
  char buf[65536];
  while (true) {
    // Reads go in 64 KiB steps until _read returns 0.
    const int n = ::_read(fd.Get(), buf, static_cast<unsigned>(sizeof buf));
    if (n < 0) {
      return std::unexpected(readFailedError(path, errno));
    }
    if (n == 0) break;
    // The read fails as soon as the total would pass the limit. With max_bytes 100000, 65536 bytes
    // held and another 65536 read, 131072 exceeds the limit.
    if (static_cast<std::int64_t>(data.size()) + n > max_bytes) {
      return std::unexpected(tooLargeError(path, max_bytes));
    }
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

std::expected<std::size_t, int> ReadSome(const Fd& fd, char* buf, std::size_t n) {
  // Requests are capped at 1 GiB because _read takes an unsigned count and returns an int. A
  // result of 0 means end of file.
  const int got = ::_read(fd.Get(), buf, static_cast<unsigned>(std::min<std::size_t>(n, 1u << 30)));
  if (got < 0) return std::unexpected(errno);
  return static_cast<std::size_t>(got);
}

std::expected<std::string, ReadError> ReadHead(const std::string& path, std::size_t max_bytes) {
  auto opened = OpenRegular(path);
  if (!opened) return std::unexpected(opened.error());
  std::string data(max_bytes, '\0');
  // This is a single _read, and the string is cut back to the count actually returned.
  const int n = ::_read(opened->fd.Get(), data.data(), static_cast<unsigned>(max_bytes));
  if (n < 0) {
    return std::unexpected(readFailedError(path, errno));
  }
  data.resize(static_cast<std::size_t>(n));
  return data;
}

std::expected<void, int> WriteAll(const Fd& fd, std::string_view data) {
  while (!data.empty()) {
    // The loop continues because _write may take fewer bytes than asked. The 1 GiB cap keeps each
    // count within int range.
    const unsigned chunk = static_cast<unsigned>(std::min<std::size_t>(data.size(), 1u << 30));
    const int n = ::_write(fd.Get(), data.data(), chunk);
    if (n < 0) return std::unexpected(errno);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<NewFileBeside, std::string> NewFileBeside::Create(const std::string& path,
                                                                unsigned mode,
                                                                bool /*exact: no umask here*/) {
  // One atomic counter is shared by every call in the process, so threads racing here build
  // different names such as "a.txt.tmp-4120-7".
  static std::atomic<unsigned> counter{0};
  std::string tmp;
  Fd fd;
  for (int attempt = 0; attempt < 100 && !fd.Valid(); ++attempt) {
    tmp = base::Sprintf("%s.tmp-%d-%d", path, static_cast<int>(GetCurrentProcessId()),
                        counter.fetch_add(1));
    // _O_EXCL refuses an existing name. Only EEXIST leads to another of the 100 attempts, and any
    // other error ends the loop.
    fd.Reset(::_wopen(widen(tmp).c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                      _S_IREAD | _S_IWRITE));
    if (!fd.Valid() && errno != EEXIST) break;
  }
  if (!fd.Valid()) return std::unexpected(ErrnoText(errno));
  NewFileBeside file(path, tmp, std::move(fd));
  // Windows has one permission bit of its own, read-only; it is set once the file is finished.
  file.read_only_ = (mode & 0200) == 0;
  return file;
}

NewFileBeside::~NewFileBeside() {
  // The descriptor is closed before the delete, since an open file cannot be removed. Read-only is
  // cleared because deleting a read-only file fails. temp_ is empty only after a successful move.
  fd_.Reset();
  if (!temp_.empty()) {
    (void)::_wchmod(widen(temp_).c_str(), _S_IREAD | _S_IWRITE);
    (void)::_wunlink(widen(temp_).c_str());
  }
}

std::expected<void, std::string> NewFileBeside::Finish() {
  // _commit flushes the data to disk before the close.
  if (::_commit(fd_.Get()) != 0) return std::unexpected(ErrnoText(errno));
  if (auto closed = fd_.Close(); !closed) return std::unexpected(ErrnoText(closed.error()));
  if (read_only_) (void)::_wchmod(widen(temp_).c_str(), _S_IREAD);
  return {};
}

std::expected<void, std::string> NewFileBeside::Commit() {
  // MOVEFILE_REPLACE_EXISTING overwrites the target, and MOVEFILE_WRITE_THROUGH returns only after
  // the move reaches disk.
  if (!MoveFileExW(widen(temp_).c_str(), widen(path_).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return std::unexpected(lastErrorText(GetLastError()));
  }
  // Clearing temp_ stops the destructor from deleting the moved file.
  temp_.clear();
  return {};
}

Status AppendFile(const std::string& path, std::string_view data, unsigned mode) {
  // A missing file is created, and mode only matters at that moment. An existing file keeps its
  // permission.
  Fd fd(::_wopen(widen(path).c_str(), _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY | _O_NOINHERIT,
                 (mode & 0200) != 0 ? (_S_IREAD | _S_IWRITE) : _S_IREAD));
  if (!fd.Valid()) return Fail("open " + path + ": " + ErrnoText(errno));
  if (auto wrote = WriteAll(fd, data); !wrote) {
    return Fail("write " + path + ": " + ErrnoText(wrote.error()));
  }
  // A failed close counts as a failed write.
  if (auto closed = fd.Close(); !closed) {
    return Fail("write " + path + ": " + ErrnoText(closed.error()));
  }
  return {};
}

std::expected<void, int> MakeDir(const std::string& path, unsigned /*mode*/) {
  // The mode is ignored. An existing folder fails with EEXIST.
  if (::_wmkdir(widen(path).c_str()) != 0) return std::unexpected(errno);
  return {};
}

Status MakeDirsWithMode(const std::string& path, unsigned /*mode*/) {
  // Access lists, not mode bits, decide who may use a folder on Windows.
  return MakeDirs(path);
}

Status SetFileMode(const std::string& path, unsigned mode) {
  // For example, 0600 leaves the file writable and 0400 makes it read-only. All other bits are
  // ignored.
  if (::_wchmod(widen(path).c_str(), (mode & 0200) != 0 ? (_S_IREAD | _S_IWRITE) : _S_IREAD) != 0) {
    return Fail("chmod " + path + ": " + ErrnoText(errno));
  }
  return {};
}

std::expected<std::pair<Fd, std::string>, std::string> createTempFile(std::string_view prefix,
                                                                      std::string_view suffix) {
  std::error_code ec;
  const std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) return std::unexpected("temporary folder: " + ec.message());
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    // Names combine the prefix, the process id, the low 24 bits of the tick count, the counter and
    // the suffix. The file lives in the system temporary folder and belongs to the caller.
    std::string name = FromPath(
        dir / ToPath(base::Sprintf("%s%d-%d-%d%s", prefix, static_cast<int>(GetCurrentProcessId()),
                                   static_cast<long long>(GetTickCount64() & 0xFFFFFF),
                                   counter.fetch_add(1), suffix)));
    Fd fd(::_wopen(widen(name).c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                   _S_IREAD | _S_IWRITE));
    if (fd.Valid()) return std::pair{std::move(fd), std::move(name)};
    if (errno != EEXIST) return std::unexpected("create " + name + ": " + ErrnoText(errno));
  }
  // After 100 name collisions in a row, the error reads as EEXIST.
  return std::unexpected("create a temporary file: " + ErrnoText(EEXIST));
}

std::expected<void, int> RemoveEntry(const std::string& path) {
  const DWORD attrs = GetFileAttributesW(widen(path).c_str());
  // The attributes choose between _wrmdir, which removes only empty folders, and _wunlink. A
  // missing path goes to _wunlink and fails with its errno.
  const bool folder = attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
  const int rc = folder ? ::_wrmdir(widen(path).c_str()) : ::_wunlink(widen(path).c_str());
  if (rc != 0) return std::unexpected(errno);
  return {};
}

MoveResult NewFileBeside::CommitNoReplace(const std::string& name, std::string* err) {
  // The new name is placed in the same folder as path_.
  const std::string target = FromPath(ToPath(path_).parent_path() / ToPath(name));
  const MoveResult moved = MoveNoReplace(temp_, target, err);
  // On kExists or kFailed, temp_ is kept so the caller can try another name or the destructor can
  // remove the file. err is written only on kFailed.
  if (moved == MoveResult::kMoved) temp_.clear();
  return moved;
}

MoveResult MoveNoReplace(const std::string& from, const std::string& to, std::string* err) {
  // Without MOVEFILE_REPLACE_EXISTING the system refuses an existing destination.
  if (MoveFileExW(widen(from).c_str(), widen(to).c_str(), 0)) return MoveResult::kMoved;
  const DWORD code = GetLastError();
  // Either code can signal an existing destination, so both map to kExists.
  if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS) return MoveResult::kExists;
  *err = lastErrorText(code);
  return MoveResult::kFailed;
}

std::expected<FileLock, std::string> FileLock::Acquire(const std::string& path) {
  // The lock file is created if missing and stays in place after the lock is released.
  Fd fd(::_wopen(widen(path).c_str(), _O_RDWR | _O_CREAT | _O_BINARY | _O_NOINHERIT,
                 _S_IREAD | _S_IWRITE));
  if (!fd.Valid()) return std::unexpected("open " + path + ": " + ErrnoText(errno));
  HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd.Get()));
  OVERLAPPED whole{};
  // One byte far past any content stands for the whole file; the lock ends with the handle.
  whole.Offset = 0xFFFFFFFE;
  // Without LOCKFILE_FAIL_IMMEDIATELY, the call waits until no other handle holds the byte. On
  // failure, fd closes as the function returns.
  if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &whole)) {
    return std::unexpected("flock " + path + ": " + lastErrorText(GetLastError()));
  }
  return FileLock(std::move(fd));
}

}  // namespace korvo::sysutil
