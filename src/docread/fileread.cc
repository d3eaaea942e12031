// Whole-file and head reads that refuse anything but a regular file without ever blocking on one.
#include <cerrno>
#include <string>
#include <system_error>

#include "docread/readers.h"
#include "sysutil/fspath.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace korvo::docread {
namespace {

std::string errnoText(int err) { return std::generic_category().message(err); }

// Closes the descriptor on every way out.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
#ifdef _WIN32
    if (fd_ >= 0) ::_close(fd_);
#else
    if (fd_ >= 0) ::close(fd_);
#endif
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Opens without blocking (O_NONBLOCK: a FIFO with no writer would otherwise hang the open), then
// refuses what fstat says is not a regular file. Gives the descriptor and the file's size.
std::expected<std::pair<int, long long>, std::string> openRegular(const std::string& path) {
#ifdef _WIN32
  const int fd = ::_wopen(sysutil::ToPath(path).c_str(), _O_RDONLY | _O_BINARY);
  if (fd < 0) return std::unexpected("open " + path + ": " + errnoText(errno));
  struct _stat64 st {};
  if (::_fstat64(fd, &st) != 0 || (st.st_mode & _S_IFMT) != _S_IFREG) {
    ::_close(fd);
    return std::unexpected(path + " is not a regular file");
  }
#else
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected("open " + path + ": " + errnoText(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(path + " is not a regular file");
  }
#endif
  return std::pair<int, long long>(fd, static_cast<long long>(st.st_size));
}

long long readSome(int fd, char* buf, std::size_t n) {
#ifdef _WIN32
  return ::_read(fd, buf, static_cast<unsigned>(n));
#else
  while (true) {
    const ssize_t got = ::read(fd, buf, n);
    if (got < 0 && errno == EINTR) continue;
    return got;
  }
#endif
}

}  // namespace

std::expected<std::string, ReadError> ReadWholeFile(const std::string& path,
                                                    std::size_t max_bytes) {
  auto opened = openRegular(path);
  if (!opened) return std::unexpected(ReadError{opened.error()});
  Fd fd(opened->first);
  const ReadError too_large{path + " is larger than " + std::to_string(max_bytes >> 20) + " MiB",
                            true};
  if (opened->second > static_cast<long long>(max_bytes)) return std::unexpected(too_large);
  std::string data;
  data.reserve(static_cast<std::size_t>(opened->second));
  char buf[65536];
  while (true) {
    const long long n = readSome(fd.get(), buf, sizeof buf);
    if (n < 0) return std::unexpected(ReadError{"read " + path + ": " + errnoText(errno)});
    if (n == 0) break;
    // The file may grow while we read it.
    if (data.size() + static_cast<std::size_t>(n) > max_bytes) return std::unexpected(too_large);
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

std::expected<std::string, std::string> ReadHead(const std::string& path, std::size_t max_bytes) {
  auto opened = openRegular(path);
  if (!opened) return std::unexpected(opened.error());
  Fd fd(opened->first);
  std::string data(max_bytes, '\0');
  const long long n = readSome(fd.get(), data.data(), max_bytes);
  if (n < 0) return std::unexpected("read " + path + ": " + errnoText(errno));
  data.resize(static_cast<std::size_t>(n));
  return data;
}

}  // namespace korvo::docread
