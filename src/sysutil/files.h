// Files on disk: one way to open, read, replace, move and lock them, with errors as sentences.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/status.h"

namespace korvo::sysutil {

// The system's text for an error number (errno; a Win32 error code where a function says so),
// as "No such file or directory". Thread-safe, unlike strerror.
std::string ErrnoText(int err);

// Error numbers the callers tell apart, the same on every platform.
inline constexpr int kErrNotFound = 2;  // ENOENT
inline constexpr int kErrExists = 17;   // EEXIST

// An open file descriptor (a C runtime descriptor on Windows), closed when this goes away.
// Movable, not copyable.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) Reset(std::exchange(other.fd_, -1));
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  // Gives up ownership: the caller closes the descriptor now.
  int Release() { return std::exchange(fd_, -1); }
  // Closes the present descriptor (if any) and holds fd instead.
  void Reset(int fd = -1);
  // Closes now and reports whether the close succeeded (else the error number); a failed close
  // may mean lost data.
  [[nodiscard]] std::expected<void, int> Close();

 private:
  int fd_ = -1;
};

// While a CheckedPathsScope is alive, the paths this thread hands to the functions below have
// been resolved by the path check: absolute, with no link in them at the time of the check. Each
// folder on the way is then opened without following links (openat2 RESOLVE_NO_SYMLINKS, else one
// folder at a time with O_NOFOLLOW), and the work is done relative to the last folder opened, so a
// folder swapped for a link after the check is refused ("Too many levels of symbolic links"),
// never followed. The last part is never followed either, except by Stat asked to follow links;
// removing and moving take the name itself, as always. Scopes nest. The path check itself runs
// under a FollowLinksScope, since resolving links is its job. Thread-local; on Windows the scope
// changes nothing (reparse points in the middle of a path are not re-checked there).
class CheckedPathsScope {
 public:
  CheckedPathsScope();
  ~CheckedPathsScope();
  CheckedPathsScope(const CheckedPathsScope&) = delete;
  CheckedPathsScope& operator=(const CheckedPathsScope&) = delete;
  // Whether this thread is inside a scope (and not inside a FollowLinksScope within it).
  static bool Active();
};

// Lifts CheckedPathsScope on this thread until this goes away.
class FollowLinksScope {
 public:
  FollowLinksScope();
  ~FollowLinksScope();
  FollowLinksScope(const FollowLinksScope&) = delete;
  FollowLinksScope& operator=(const FollowLinksScope&) = delete;

 private:
  int saved_;
};

// What a path names.
enum class FileKind : std::uint8_t {
  kMissing,
  kRegular,
  kFolder,
  kLink,
  kOther /* pipe, device, socket */
};

struct FileInfo {
  FileKind kind = FileKind::kMissing;
  std::int64_t size = 0;
  unsigned mode = 0;        // permission bits (0644); on Windows 0444 or 0644 by read-only
  std::uint64_t links = 1;  // hard links to the same file
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

// The kind of what path names, following links unless follow_links is false. A missing path is
// kind kMissing, not an error; the error is for any other failure ("stat PATH: REASON").
[[nodiscard]] std::expected<FileInfo, std::string> Stat(const std::string& path,
                                                        bool follow_links = true);

// Whether path names a folder, following links: false for anything else, and when it cannot be
// told.
[[nodiscard]] bool IsFolder(const std::string& path);

// Whether this process may write to the existing file, judged as opening it for writing would
// (permission bits and the system's own rules; on Windows the read-only attribute).
[[nodiscard]] bool MayWrite(const std::string& path);

// One entry of a folder, links not followed.
struct FolderEntry {
  std::string name;
  FileKind kind = FileKind::kRegular;
  std::int64_t modified = 0;  // last change, seconds since 1970 (UTC)
};

// The folder's entries in the order the system gives them, without "." and "..". An entry that
// goes away before its details are read (another program is changing the folder) is left out.
// Errors: "open DIR: REASON", "readdirent DIR: REASON".
[[nodiscard]] std::expected<std::vector<FolderEntry>, std::string> ListFolder(
    const std::string& path);

// What the path itself names, links not followed, or the error number (ENOENT, ENOTDIR, EACCES
// and the rest) when it cannot be told.
[[nodiscard]] std::expected<FileKind, int> LinkKind(const std::string& path);

// The target written in the link at path, or the error number.
[[nodiscard]] std::expected<std::string, int> ReadLink(const std::string& path);

// Why a read failed, so a caller can use its own sentence for a case.
enum class ReadFault : std::uint8_t {
  kMissing,     // "open PATH: No such file or directory"
  kOpen,        // "open PATH: REASON"
  kFolder,      // "read PATH: is a directory"
  kNotRegular,  // "PATH is not a regular file" (a pipe, device or socket)
  kTooLarge,    // "PATH is larger than N MiB"
  kRead,        // "read PATH: REASON"
};
struct ReadError {
  ReadFault fault = ReadFault::kOpen;
  std::string message;  // the sentence above, naming the path
};

// No read cap.
inline constexpr std::int64_t kNoLimit = INT64_MAX;

// A regular file open for reading, with what fstat said of it.
struct OpenedFile {
  Fd fd;
  FileInfo info;
};

// Opens a regular file for reading. What the path names is judged before it is opened, since
// opening a pipe waits for a writer and opening a device can act on it; the open itself never
// blocks (a pipe put there meanwhile is refused after the open). A file above max_bytes is
// refused. With no_follow, a link as the last part of the path is refused (kOpen, "too many
// levels of symbolic links"), for paths already resolved by a check.
[[nodiscard]] std::expected<OpenedFile, ReadError> OpenRegular(const std::string& path,
                                                               std::int64_t max_bytes = kNoLimit,
                                                               bool no_follow = false);

// Opens the file at path for writing: emptied, or with append at its end; created with mode when
// missing. Whatever is there already must be a regular file: a pipe, device or socket is refused
// (kNotRegular, "PATH is not a regular file") before the open and after it, and the open never
// blocks; a link as the last part is refused (kOpen, "open PATH: Too many levels of symbolic
// links"), since the path was resolved by a check. Other failures: "open PATH: REASON".
[[nodiscard]] std::expected<Fd, ReadError> OpenForWriting(const std::string& path, bool append,
                                                          unsigned mode);

// Reads the open file to its end; refuses to go past max_bytes (kTooLarge), since the file may
// grow while it is read. path is for the messages.
[[nodiscard]] std::expected<std::string, ReadError> ReadAll(const Fd& fd, const std::string& path,
                                                            std::int64_t max_bytes = kNoLimit);

// One read of up to n bytes into buf: the count (0 at the end), or the error number.
[[nodiscard]] std::expected<std::size_t, int> ReadSome(const Fd& fd, char* buf, std::size_t n);

// OpenRegular and ReadAll in one.
[[nodiscard]] std::expected<std::string, ReadError> ReadWhole(const std::string& path,
                                                              std::int64_t max_bytes = kNoLimit,
                                                              bool no_follow = false);

// Up to max_bytes from the start of the regular file, in one read.
[[nodiscard]] std::expected<std::string, ReadError> ReadHead(const std::string& path,
                                                             std::size_t max_bytes);

// Writes all of data to the descriptor, resuming after interrupted and partial writes. The
// error is the error number.
[[nodiscard]] std::expected<void, int> WriteAll(const Fd& fd, std::string_view data);

enum class MoveResult : std::uint8_t { kMoved, kExists, kFailed };

// A new file written beside path and then renamed over it, in steps, for content that comes in
// pieces (ReplaceFileAtomic is the one-piece form). The file beside gets a name unique to this
// process and call ("PATH.tmp-PID-N") and is removed again unless Commit succeeds. Errors are
// the system's reason ("No such file or directory"), for the caller to word.
class NewFileBeside {
 public:
  // Creates the file beside path with exactly mode as its permission bits, or with mode less
  // the umask when exact is false (as a plainly created file gets).
  [[nodiscard]] static std::expected<NewFileBeside, std::string> Create(const std::string& path,
                                                                        unsigned mode,
                                                                        bool exact = true);
  NewFileBeside(NewFileBeside&& other) noexcept
      : path_(std::move(other.path_)),
        temp_(std::move(other.temp_)),
        fd_(std::move(other.fd_)),
        folder_(std::move(other.folder_)),
        temp_name_(std::move(other.temp_name_)),
        name_(std::move(other.name_)),
        read_only_(other.read_only_) {
    other.temp_.clear();
  }
  NewFileBeside& operator=(NewFileBeside&&) = delete;
  NewFileBeside(const NewFileBeside&) = delete;
  NewFileBeside& operator=(const NewFileBeside&) = delete;
  ~NewFileBeside();

  [[nodiscard]] std::expected<void, std::string> Write(std::string_view data);
  // Flushes the content to the disk and closes the file, so the rename never publishes a file
  // whose content a power cut could still take.
  [[nodiscard]] std::expected<void, std::string> Finish();
  // Renames the finished file over path (replacing a file or link there, never writing through
  // it) and flushes the rename.
  [[nodiscard]] std::expected<void, std::string> Commit();
  // Renames the finished file to name, in the folder of path, unless something is there already
  // (kExists: the file stays beside, for another name to be tried). On kFailed, *err says why.
  [[nodiscard]] MoveResult CommitNoReplace(const std::string& name, std::string* err);
  const std::string& TempPath() const { return temp_; }

 private:
  NewFileBeside(std::string path, std::string temp, Fd fd)
      : path_(std::move(path)), temp_(std::move(temp)), fd_(std::move(fd)) {}
  std::string path_;
  std::string temp_;  // "" once committed
  Fd fd_;
  // With checked paths: the folder both names lie in, and the names in it. Otherwise folder_ is
  // not open and the names are the whole paths.
  Fd folder_;
  std::string temp_name_;
  std::string name_;
  bool read_only_ = false;  // Windows: set the read-only attribute once finished
};

// How ReplaceFileAtomic sets the new file's permission bits.
enum class ModeRule : std::uint8_t {
  kExactly,                // mode, whatever the umask
  kKeepExisting,           // those of the file being replaced; mode when there is none
  kKeepExistingElseUmask,  // those of the file being replaced; mode less the umask when none
};

// Writes data to a new file beside path under a name unique to this process and call, flushes it
// to the disk, then renames it over path, so a failure or a crash at any moment leaves either the
// old file whole or the new one, never a cut one. The rename is flushed too. A link at path is
// replaced, not followed. Errors: "open TMP: REASON", "write TMP: REASON", "sync TMP: REASON",
// "close TMP: REASON", "rename TMP PATH: REASON"; the temporary file is removed on every error.
// Built on NewFileBeside.
[[nodiscard]] Status ReplaceFileAtomic(const std::string& path, std::string_view data,
                                       unsigned mode, ModeRule rule = ModeRule::kExactly);

// Appends data to the file, creating it with mode when missing, in one write call per piece so
// lines appended by other processes never interleave within a line. Error: "open PATH: REASON"
// or "write PATH: REASON".
[[nodiscard]] Status AppendFile(const std::string& path, std::string_view data, unsigned mode);

// Creates one folder with mode (less the umask); its parent must exist. The error is the error
// number (EEXIST when something is there already).
[[nodiscard]] std::expected<void, int> MakeDir(const std::string& path, unsigned mode);

// Creates the folder and its missing parents with mode (less the umask); folders that exist are
// left as they are. Error: "mkdir DIR: REASON" naming the folder that failed.
[[nodiscard]] Status MakeDirsWithMode(const std::string& path, unsigned mode);

// Sets the permission bits of what path names (on Windows only the read-only bit follows 0200).
// Error: "chmod PATH: REASON".
[[nodiscard]] Status SetFileMode(const std::string& path, unsigned mode);

// A new file in the system's temporary folder named prefix, a unique part and suffix
// ("korvo-upload-", ""), readable by its owner only, for content that comes in pieces. It is
// removed when this goes away, unless kept.
class TempFile {
 public:
  // Errors: "temporary folder: REASON", "create PATH: REASON".
  [[nodiscard]] static std::expected<TempFile, std::string> Create(std::string_view prefix,
                                                                   std::string_view suffix);
  TempFile(TempFile&& other) noexcept
      : fd_(std::move(other.fd_)), path_(std::exchange(other.path_, std::string())) {}
  TempFile& operator=(TempFile&&) = delete;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  // Error: "write PATH: REASON".
  [[nodiscard]] Status Write(std::string_view data);
  // Closes the file (further writes fail); error: "write PATH: REASON", since a failed close may
  // mean lost data.
  [[nodiscard]] Status Close();
  // Leaves the file in place when this goes away; gives its path.
  std::string Keep() { return std::exchange(path_, std::string()); }
  const std::string& Path() const { return path_; }

 private:
  TempFile(Fd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  Fd fd_;
  std::string path_;  // "" once kept
};

// Writes data to a new file in the system's temporary folder named prefix, a unique part and
// suffix ("korvo-pdf-", ".pdf"), readable by its owner only, and gives its path; the
// caller removes it. Errors: "create PATH: REASON", "write PATH: REASON" (nothing is left).
[[nodiscard]] std::expected<std::string, std::string> WriteTempFile(std::string_view prefix,
                                                                    std::string_view suffix,
                                                                    std::string_view data);

// Removes a file or link, or a folder only when it is empty. The error is the error number
// (ENOENT when nothing is there).
[[nodiscard]] std::expected<void, int> RemoveEntry(const std::string& path);

// Renames from to to, refusing (kExists) when to exists, with no moment at which another file at
// to could be replaced. On kFailed, *err says why ("Invalid cross-device link": the caller may copy
// instead).
MoveResult MoveNoReplace(const std::string& from, const std::string& to, std::string* err);

// An exclusive advisory lock on a lock file, held until this goes away. Other processes and other
// threads that lock the same file wait for it. The lock file is created (mode 0600) and left in
// place afterwards: removing it would let two lockers hold two different files. A link in place
// of the lock file is refused ("open PATH: Too many levels of symbolic links"), not followed.
class FileLock {
 public:
  // Blocks until the lock is ours. Errors: "open PATH: REASON", "flock PATH: REASON".
  [[nodiscard]] static std::expected<FileLock, std::string> Acquire(const std::string& path);

  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) = delete;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() = default;  // closing the descriptor releases the lock

 private:
  explicit FileLock(Fd fd) : fd_(std::move(fd)) {}
  Fd fd_;
};

}  // namespace korvo::sysutil
