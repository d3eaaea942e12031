// Files on Linux: open, fstat, flock, renameat2 and friends, resuming after EINTR.
#include "sysutil/files.h"

#include <atomic>
#include <cerrno>
#include <cstdio>  // renameat2, RENAME_NOREPLACE
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <linux/openat2.h>
#include <string.h>
#include <string>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "base/format.h"
#include "sysutil/files_internal.h"
#include "sysutil/fspath.h"
#include "sysutil/paths.h"

namespace korvo::sysutil {
namespace {

// files.h fixes these numbers for every platform; this ties them to the errno values Linux uses.
static_assert(kErrNotFound == ENOENT && kErrExists == EEXIST);

// Maps a stat result to FileInfo; kLink can only come from a stat that did not follow links. The
// mode keeps the setuid, setgid and sticky bits along with the permission bits (07777).
FileInfo infoOf(const struct stat& st) {
  FileInfo info;
  if (S_ISREG(st.st_mode)) {
    info.kind = FileKind::kRegular;
  } else if (S_ISDIR(st.st_mode)) {
    info.kind = FileKind::kFolder;
  } else if (S_ISLNK(st.st_mode)) {
    info.kind = FileKind::kLink;
  } else {
    info.kind = FileKind::kOther;
  }
  info.size = static_cast<std::int64_t>(st.st_size);
  info.mode = static_cast<unsigned>(st.st_mode & 07777);
  info.links = static_cast<std::uint64_t>(st.st_nlink);
  info.device = static_cast<std::uint64_t>(st.st_dev);
  info.inode = static_cast<std::uint64_t>(st.st_ino);
  return info;
}

// The folder part of path, for syncing a rename ("." for a bare name).
std::string folderOf(const std::string& path) {
  // For example, "a/b/c" gives "a/b", "/c" gives "/", and "c" gives ".".
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Makes a rename in the folder durable; a folder that cannot be synced still holds the new name.
// at is the folder itself when open, else dir names it.
void syncFolder(int at, const std::string& dir) {
  // The folder descriptors here are O_PATH ones, which fsync does not accept, so "." is opened
  // again for reading.
  Fd dfd(at >= 0 ? ::openat(at, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                 : ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Failing to open or sync the folder is ignored: the rename has happened either way.
  if (dfd.Valid()) (void)::fsync(dfd.Get());
}

// The folder dir, opened for use as an *at() base without following any link on the way.
std::expected<Fd, int> openFolderNoLinks(const std::string& dir) {
  // RESOLVE_NO_SYMLINKS refuses a link in any part of dir with ELOOP; O_PATH gives a descriptor
  // only for use as an *at() base, without needing read permission.
  open_how how{};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS;
  const long got = ::syscall(SYS_openat2, AT_FDCWD, dir.c_str(), &how, sizeof how);
  if (got >= 0) return Fd(static_cast<int>(got));
  // ENOSYS means no openat2 in the kernel, EPERM a filter forbidding it; any other error, such as
  // ENOENT or ELOOP, is the answer itself.
  if (errno != ENOSYS && errno != EPERM) return std::unexpected(errno);
  // A kernel before openat2 (or a sandbox that forbids it): down the path one folder at a time.
  Fd at(::open(dir.starts_with('/') ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!at.Valid()) return std::unexpected(errno);
  std::size_t start = 0;
  // The bound start <= size lets the last part be handled. For "/a/b" the parts are "", "a" and
  // "b", then start becomes 5 and the loop ends.
  while (start <= dir.size()) {
    std::size_t end = dir.find('/', start);
    if (end == std::string::npos) end = dir.size();
    const std::string part = dir.substr(start, end - start);
    start = end + 1;
    // Empty parts come from a leading, doubled or trailing slash; ".." is opened like any other
    // name.
    if (part.empty() || part == ".") continue;
    // O_PATH with O_NOFOLLOW opens a link itself rather than failing, so fstat sees it and it is
    // refused with ELOOP, the same error openat2 gives.
    Fd next(::openat(at.Get(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!next.Valid()) return std::unexpected(errno);
    struct stat st {};
    if (::fstat(next.Get(), &st) != 0) return std::unexpected(errno);
    if (S_ISLNK(st.st_mode)) return std::unexpected(ELOOP);
    if (!S_ISDIR(st.st_mode)) return std::unexpected(ENOTDIR);
    // The move assignment closes the folder before it.
    at = std::move(next);
  }
  return at;
}

// Where a path's last part lies: the folder opened without links and the name in it when paths
// are checked, else no folder and the whole path (taken relative to the working folder).
struct Place {
  Fd folder;
  std::string name;
  // AT_FDCWD makes the *at() calls take the name as a path from the working folder, as the plain
  // calls do.
  int At() const { return folder.Valid() ? folder.Get() : AT_FDCWD; }
  const char* Name() const { return name.c_str(); }
};

std::expected<Place, int> placeOf(const std::string& path) {
  // Outside a checked scope the whole path goes to the calls, which resolve it as usual.
  if (!CheckedPathsScope::Active()) return Place{Fd(), path};
  const std::size_t slash = path.find_last_of('/');
  std::string dir = folderOf(path);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // For "/a/b/" the folder opened is "/a/b/" and the name is "."; for "/" it is "/" and ".".
  if (name.empty()) {  // "/" itself, or a path ending in "/": the folder is the thing named
    dir = path;
    name = ".";
  }
  auto folder = openFolderNoLinks(dir);
  if (!folder) return std::unexpected(folder.error());
  return Place{std::move(*folder), std::move(name)};
}

// Renames from (in the folder at from_at) to to (in the folder at to_at), refusing (kExists) when
// to exists, with no moment at which another file at to could be replaced.
MoveResult moveNoReplaceAt(int from_at, const char* from, int to_at, const char* to,
                           std::string* err) {
  // RENAME_NOREPLACE checks for to and renames in one step.
  if (::renameat2(from_at, from, to_at, to, RENAME_NOREPLACE) == 0) return MoveResult::kMoved;
  int code = errno;
  if (code == EEXIST) return MoveResult::kExists;
  struct stat st {};
  // Folders cannot be hard-linked, so a folder never takes the link-and-unlink path below.
  const bool isFolder =
      ::fstatat(from_at, from, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
  // EINVAL is also the answer for a folder moved into itself; only unsupported flags fall back.
  if ((code != EINVAL && code != ENOSYS) || isFolder) {
    *err = ErrnoText(code);
    // For example, EXDEV (another file system) is reported here for the caller to copy instead.
    return MoveResult::kFailed;
  }
  // A file system without RENAME_NOREPLACE: a hard link cannot replace either.
  if (::linkat(from_at, from, to_at, to, 0) != 0) {
    code = errno;
    if (code == EEXIST) return MoveResult::kExists;
    *err = ErrnoText(code);
    return MoveResult::kFailed;
  }
  // If the old name cannot be removed, the new one is removed, so the file keeps one name.
  if (::unlinkat(from_at, from, 0) != 0) {
    *err = ErrnoText(errno);
    (void)::unlinkat(to_at, to, 0);  // keep one name only: the original
    return MoveResult::kFailed;
  }
  return MoveResult::kMoved;
}

}  // namespace

std::string ErrnoText(int err) {
  // strerrordesc_np gives the text without locale or shared buffer, so it is thread-safe.
  if (const char* text = ::strerrordesc_np(err); text != nullptr) return text;
  // strerrordesc_np gives null for a number it does not know, e.g. "Unknown error 9999".
  return "Unknown error " + std::to_string(err);
}

void Fd::Reset(int fd) {
  // A close error is dropped here; Close is the way to learn of it.
  if (fd_ >= 0) (void)::close(fd_);
  fd_ = fd;
}

std::expected<void, int> Fd::Close() {
  if (fd_ < 0) return {};
  // fd_ is already -1 when close runs, so neither Reset nor the destructor closes the number a
  // second time.
  const int rc = ::close(std::exchange(fd_, -1));
  // After EINTR the descriptor is already closed on Linux; only a real error is reported.
  if (rc != 0 && errno != EINTR) return std::unexpected(errno);
  return {};
}

bool MayWrite(const std::string& path) {
  auto place = placeOf(path);
  // False also when the folder cannot be reached. With flags 0, faccessat judges by the real user
  // and group ids, not the effective ones.
  return place && ::faccessat(place->At(), place->Name(), W_OK, 0) == 0;
}

std::expected<FileInfo, std::string> Stat(const std::string& path, bool follow_links) {
  struct stat st {};
  auto place = placeOf(path);
  int rc = -1;
  if (place) {
    rc = ::fstatat(place->At(), place->Name(), &st, follow_links ? 0 : AT_SYMLINK_NOFOLLOW);
  } else {
    // The placeOf error goes into errno, so the same checks below cover both failures.
    errno = place.error();
  }
  if (rc != 0) {
    // ENOTDIR, a file where a folder was expected on the way, counts as nothing there, as ENOENT
    // does.
    if (errno == ENOENT || errno == ENOTDIR) return FileInfo{};
    return std::unexpected("stat " + path + ": " + ErrnoText(errno));
  }
  return infoOf(st);
}

std::expected<std::vector<FolderEntry>, std::string> ListFolder(const std::string& path) {
  auto place = placeOf(path);
  if (!place) return std::unexpected("open " + path + ": " + ErrnoText(place.error()));
  // In a checked scope the folder itself must not be a link either.
  const int nofollow = CheckedPathsScope::Active() ? O_NOFOLLOW : 0;
  const int opened =
      ::openat(place->At(), place->Name(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | nofollow);
  // On success fdopendir owns the descriptor and closedir closes it; on failure it is closed by
  // hand.
  DIR* d = opened >= 0 ? ::fdopendir(opened) : nullptr;
  if (d == nullptr) {
    const int err = errno;
    if (opened >= 0) ::close(opened);
    return std::unexpected("open " + path + ": " + ErrnoText(err));
  }
  std::vector<FolderEntry> entries;
  const int fd = ::dirfd(d);
  while (true) {
    // readdir gives null both at the end and on an error; only a changed errno tells the two
    // apart.
    errno = 0;
    const dirent* e = ::readdir(d);  // NOLINT(concurrency-mt-unsafe): this stream is ours alone
    if (e == nullptr) {
      const int err = errno;
      ::closedir(d);
      if (err != 0) return std::unexpected("readdirent " + path + ": " + ErrnoText(err));
      break;
    }
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // Each entry is looked up relative to the listing's own descriptor.
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    entries.push_back({name, infoOf(st).kind, static_cast<std::int64_t>(st.st_mtim.tv_sec)});
  }
  return entries;
}

std::expected<FileKind, int> LinkKind(const std::string& path) {
  auto place = placeOf(path);
  if (!place) return std::unexpected(place.error());
  struct stat st {};
  if (::fstatat(place->At(), place->Name(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(errno);
  }
  return infoOf(st).kind;
}

std::expected<std::string, int> ReadLink(const std::string& path) {
  // readlink writes no terminating zero and cuts a long target silently, so a result that fills
  // all 4096 bytes may be cut and is refused as ENAMETOOLONG.
  std::string target(4096, '\0');
  const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
  if (n < 0) return std::unexpected(errno);
  if (static_cast<std::size_t>(n) >= target.size()) return std::unexpected(ENAMETOOLONG);
  target.resize(static_cast<std::size_t>(n));
  return target;
}

std::expected<OpenedFile, ReadError> OpenRegular(const std::string& path, std::int64_t max_bytes,
                                                 bool no_follow) {
  auto place = placeOf(path);
  if (!place) return std::unexpected(openError(path, place.error()));
  // In a checked scope the last part is never followed, whatever the caller asked.
  no_follow = no_follow || CheckedPathsScope::Active();
  struct stat st {};
  // The stat comes before the open, so a pipe or device is refused without opening it.
  const int found = ::fstatat(place->At(), place->Name(), &st, no_follow ? AT_SYMLINK_NOFOLLOW : 0);
  if (found != 0) return std::unexpected(openError(path, errno));
  if (S_ISDIR(st.st_mode)) {
    return std::unexpected(folderError(path));
  }
  // With no_follow the stat describes a link itself, refused with ELOOP as the O_NOFOLLOW open
  // would refuse it.
  if (no_follow && S_ISLNK(st.st_mode)) return std::unexpected(openError(path, ELOOP));
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(notRegularError(path));
  }
  // O_NONBLOCK keeps the open from hanging if a pipe was put there since the stat.
  int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  if (no_follow) flags |= O_NOFOLLOW;
  Fd fd(::openat(place->At(), place->Name(), flags));
  if (!fd.Valid()) return std::unexpected(openError(path, errno));
  // The fstat of the open descriptor is what counts, as the path may name something else than at
  // the stat above.
  if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::unexpected(notRegularError(path));
  }
  // For example, a cap of 1048576 refuses a file of 1048577 bytes.
  if (static_cast<std::int64_t>(st.st_size) > max_bytes) {
    return std::unexpected(tooLargeError(path, max_bytes));
  }
  return OpenedFile{std::move(fd), infoOf(st)};
}

std::expected<Fd, ReadError> OpenForWriting(const std::string& path, bool append, unsigned mode) {
  auto place = placeOf(path);
  if (!place) return std::unexpected(openError(path, place.error()));
  struct stat st {};
  // This stat follows links; a missing path passes and is created, and a folder passes to the
  // open, which refuses it.
  if (::fstatat(place->At(), place->Name(), &st, 0) == 0 && !S_ISREG(st.st_mode) &&
      !S_ISDIR(st.st_mode)) {
    return std::unexpected(notRegularError(path));
  }
  // O_NONBLOCK keeps the open from waiting for a reader when a pipe was put there since the stat.
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW;
  flags |= append ? O_APPEND : O_TRUNC;
  Fd fd(::openat(place->At(), place->Name(), flags, static_cast<mode_t>(mode)));
  if (!fd.Valid()) return std::unexpected(openError(path, errno));
  if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::unexpected(notRegularError(path));
  }
  return fd;
}

std::expected<std::string, ReadError> ReadAll(const Fd& fd, const std::string& path,
                                              std::int64_t max_bytes) {
  std::string data;
  struct stat st {};
  // Reserving is only a hint, taken when the size fits the cap; the loop still reads to the end.
  if (::fstat(fd.Get(), &st) == 0 && st.st_size > 0 && st.st_size <= max_bytes) {
    data.reserve(static_cast<std::size_t>(st.st_size));
  }
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(readFailedError(path, errno));
    }
    if (n == 0) break;
    // Checked before appending: with a cap of 100 and 90 bytes read, a chunk of 20 makes 110 and
    // is refused.
    if (static_cast<std::int64_t>(data.size()) + n > max_bytes) {
      return std::unexpected(tooLargeError(path, max_bytes));
    }
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

std::expected<std::size_t, int> ReadSome(const Fd& fd, char* buf, std::size_t n) {
  while (true) {
    const ssize_t got = ::read(fd.Get(), buf, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return std::unexpected(errno);
  }
}

std::expected<std::string, ReadError> ReadHead(const std::string& path, std::size_t max_bytes) {
  // No size cap is passed: only max_bytes at most are read, however large the file.
  auto opened = OpenRegular(path);
  if (!opened) return std::unexpected(opened.error());
  std::string data(max_bytes, '\0');
  while (true) {
    // One read only, so a short read is the result: a 200-byte file with max_bytes 512 gives 200
    // bytes.
    const ssize_t n = ::read(opened->fd.Get(), data.data(), max_bytes);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return std::unexpected(readFailedError(path, errno));
    }
    data.resize(static_cast<std::size_t>(n));
    return data;
  }
}

std::expected<void, int> WriteAll(const Fd& fd, std::string_view data) {
  while (!data.empty()) {
    // After a partial write, the written bytes are dropped from data and the rest is written next.
    const ssize_t n = ::write(fd.Get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<NewFileBeside, std::string> NewFileBeside::Create(const std::string& path,
                                                                unsigned mode, bool exact) {
  // The process id keeps two processes apart, the counter two threads; O_EXCL refuses a name
  // left behind by an earlier process that had the same id, and the next number is tried.
  static std::atomic<unsigned> counter{0};
  auto place = placeOf(path);
  if (!place) return std::unexpected(ErrnoText(place.error()));
  std::string tmp;
  std::string tmp_name;
  Fd fd;
  // At most 100 names are tried; any error but EEXIST stops at once.
  for (int attempt = 0; attempt < 100 && !fd.Valid(); ++attempt) {
    const std::string suffix =
        base::Sprintf(".tmp-%d-%d", static_cast<int>(::getpid()), counter.fetch_add(1));
    tmp = path + suffix;
    tmp_name = place->name + suffix;
    fd.Reset(::openat(place->At(), tmp_name.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY,
                      exact ? 0600 : static_cast<mode_t>(mode)));
    if (!fd.Valid() && errno != EEXIST) break;
  }
  // errno is from the last open: after 100 taken names it is EEXIST, "File exists".
  if (!fd.Valid()) return std::unexpected(ErrnoText(errno));
  NewFileBeside file(path, tmp, std::move(fd));
  // The folder opened by placeOf moves in, so Commit and the destructor work in the same folder
  // Create used.
  file.folder_ = std::move(place->folder);
  file.temp_name_ = std::move(tmp_name);
  file.name_ = std::move(place->name);
  // The umask may have taken bits away, never added; fchmod makes the mode exactly what it is.
  if (exact && ::fchmod(file.fd_.Get(), static_cast<mode_t>(mode)) != 0) {
    return std::unexpected(ErrnoText(errno));
  }
  return file;
}

NewFileBeside::~NewFileBeside() {
  fd_.Reset();
  // temp_ is empty once committed or moved from, so then nothing is removed.
  if (!temp_.empty()) {
    (void)::unlinkat(folder_.Valid() ? folder_.Get() : AT_FDCWD, temp_name_.c_str(), 0);
  }
}

std::expected<void, std::string> NewFileBeside::Finish() {
  // fsync before close, so the content is on disk before the rename; after Finish the descriptor
  // is closed.
  if (::fsync(fd_.Get()) != 0) return std::unexpected(ErrnoText(errno));
  if (auto closed = fd_.Close(); !closed) return std::unexpected(ErrnoText(closed.error()));
  return {};
}

std::expected<void, std::string> NewFileBeside::Commit() {
  const int at = folder_.Valid() ? folder_.Get() : AT_FDCWD;
  // renameat replaces whatever is at the name, a link included, without following it.
  if (::renameat(at, temp_name_.c_str(), at, name_.c_str()) != 0) {
    return std::unexpected(ErrnoText(errno));
  }
  temp_.clear();
  // folderOf(path_) is used only when no folder is open.
  syncFolder(folder_.Valid() ? folder_.Get() : -1, folderOf(path_));
  return {};
}

MoveResult NewFileBeside::CommitNoReplace(const std::string& name, std::string* err) {
  const int at = folder_.Valid() ? folder_.Get() : AT_FDCWD;
  // Without an open folder the name is joined to the folder of path: path "out/a.txt" and name
  // "b.txt" give "out/b.txt".
  const std::string target = folder_.Valid() ? name : folderOf(path_) + "/" + name;
  const MoveResult moved = moveNoReplaceAt(at, temp_name_.c_str(), at, target.c_str(), err);
  if (moved != MoveResult::kMoved) return moved;
  temp_.clear();
  syncFolder(folder_.Valid() ? folder_.Get() : -1, folderOf(path_));
  return moved;
}

Status AppendFile(const std::string& path, std::string_view data, unsigned mode) {
  auto place = placeOf(path);
  if (!place) return Fail("open " + path + ": " + ErrnoText(place.error()));
  // O_APPEND puts each write at the file's end at the moment of that write.
  const int nofollow = CheckedPathsScope::Active() ? O_NOFOLLOW : 0;
  Fd fd(::openat(place->At(), place->Name(),
                 O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | nofollow,
                 static_cast<mode_t>(mode)));
  // After this, a create that failed and a write that failed give different sentences: "open" and
  // "write".
  if (!fd.Valid()) return Fail("open " + path + ": " + ErrnoText(errno));
  if (auto wrote = WriteAll(fd, data); !wrote) {
    return Fail("write " + path + ": " + ErrnoText(wrote.error()));
  }
  if (auto closed = fd.Close(); !closed) {
    return Fail("write " + path + ": " + ErrnoText(closed.error()));
  }
  return {};
}

std::expected<void, int> MakeDir(const std::string& path, unsigned mode) {
  auto place = placeOf(path);
  if (!place) return std::unexpected(place.error());
  if (::mkdirat(place->At(), place->Name(), static_cast<mode_t>(mode)) != 0) {
    return std::unexpected(errno);
  }
  return {};
}

Status MakeDirsWithMode(const std::string& path, unsigned mode) {
  std::filesystem::path partial;
  // The path is built up one part at a time: "/a/b" makes "/a", then "/a/b", and EEXIST lets parts
  // already there pass.
  for (const std::filesystem::path& part : ToPath(CleanPath(path))) {
    partial /= part;
    if (part == "/" || part == "." || part == "..") continue;
    // The plain mkdir follows links on the way, checked scope or not.
    if (::mkdir(partial.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
      return Fail("mkdir " + FromPath(partial) + ": " + ErrnoText(errno));
    }
  }
  // EEXIST also comes when a file is in the way; the final stat turns that into an ENOTDIR error.
  // It follows links, so a link to a folder passes.
  struct stat st {};
  if (::stat(partial.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Fail("mkdir " + FromPath(partial) + ": " + ErrnoText(ENOTDIR));
  }
  return {};
}

Status SetFileMode(const std::string& path, unsigned mode) {
  // chmod follows a link at path and changes its target.
  if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    return Fail("chmod " + path + ": " + ErrnoText(errno));
  }
  return {};
}

std::expected<std::pair<Fd, std::string>, std::string> createTempFile(std::string_view prefix,
                                                                      std::string_view suffix) {
  std::error_code ec;
  const std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) return std::unexpected("temporary folder: " + ec.message());
  // mkostemps replaces the XXXXXX before the suffix, found by the suffix's length, and creates the
  // file exclusively, mode 0600.
  std::string name = FromPath(dir / ToPath(std::string(prefix) + "XXXXXX" + std::string(suffix)));
  Fd fd(::mkostemps(name.data(), static_cast<int>(suffix.size()), O_CLOEXEC));
  if (!fd.Valid()) return std::unexpected("create " + name + ": " + ErrnoText(errno));
  return std::pair{std::move(fd), std::move(name)};
}

std::expected<void, int> RemoveEntry(const std::string& path) {
  auto place = placeOf(path);
  if (!place) return std::unexpected(place.error());
  // Without flags unlinkat removes a file or link; a folder gives EISDIR and is tried again as a
  // folder, which fails if it is not empty.
  if (::unlinkat(place->At(), place->Name(), 0) == 0) return {};
  if (errno != EISDIR) return std::unexpected(errno);
  if (::unlinkat(place->At(), place->Name(), AT_REMOVEDIR) != 0) return std::unexpected(errno);
  return {};
}

MoveResult MoveNoReplace(const std::string& from, const std::string& to, std::string* err) {
  auto src = placeOf(from);
  auto dst = placeOf(to);
  if (!src || !dst) {
    *err = ErrnoText(!src ? src.error() : dst.error());
    return MoveResult::kFailed;
  }
  return moveNoReplaceAt(src->At(), src->Name(), dst->At(), dst->Name(), err);
}

std::expected<FileLock, std::string> FileLock::Acquire(const std::string& path) {
  // O_NOFOLLOW: a lock file beside a recipe's target lies in a folder a recipe writes to, and
  // a link put there must not make us create or open a file somewhere else.
  auto place = placeOf(path);
  if (!place) return std::unexpected("open " + path + ": " + ErrnoText(place.error()));
  Fd fd(::openat(place->At(), place->Name(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW,
                 0600));
  if (!fd.Valid()) return std::unexpected("open " + path + ": " + ErrnoText(errno));
  // flock waits until the lock is granted; EINTR is retried. The lock goes with the open file, so
  // closing the descriptor releases it.
  while (::flock(fd.Get(), LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    return std::unexpected("flock " + path + ": " + ErrnoText(errno));
  }
  return FileLock(std::move(fd));
}

}  // namespace korvo::sysutil
