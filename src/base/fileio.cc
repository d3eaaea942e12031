// Whole-file reads through the POSIX calls, so a folder or a broken file gives a clear error.
#include "base/fileio.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvo::base {

std::expected<std::string, std::string> ReadFile(const std::string& path) {
  // O_CLOEXEC keeps the descriptor out of programs started with exec.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected("open " + path + ": " + std::strerror(errno));
  struct stat st {};
  // Opening a directory read-only succeeds, so it is caught here to give the plainer message. If
  // fstat fails, st stays zeroed and reading proceeds.
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return std::unexpected("read " + path + ": is a directory");
  }
  std::string data;
  // The size only sizes the buffer; the loop reads until read returns 0, so a file that grows or
  // shrinks is still read whole.
  if (st.st_size > 0) data.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The message is built before close, which may overwrite errno.
      std::string err = "read " + path + ": " + std::strerror(errno);
      ::close(fd);
      return std::unexpected(err);
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

}  // namespace korvo::base
