// The list files of both allow lists: tolerant reading and atomic, owner-only writing.
#include "pathguard/path_list.h"

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#ifdef _WIN32
#include <fstream>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "base/fileio.h"
#include "base/format.h"
#include "base/json.h"
#include "base/text.h"
#include "pathguard/pathguard.h"
#include "sysutil/fspath.h"
#include "sysutil/paths.h"

namespace korvo::pathguard {
namespace {

namespace fs = std::filesystem;

std::string errnoText(int err) { return std::error_code(err, std::generic_category()).message(); }

std::string_view skipSpace(std::string_view s) {
  while (!s.empty() &&
         (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  return s;
}

// The strings of a damaged array, read one by one until the first fault.
std::vector<std::string> decodedPrefix(std::string_view text) {
  std::vector<std::string> out;
  text = skipSpace(text);
  if (text.empty() || text.front() != '[') return out;
  text.remove_prefix(1);
  while (true) {
    text = skipSpace(text);
    if (text.empty() || text.front() != '"') return out;
    std::size_t end = 1;
    while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
    if (end >= text.size()) return out;
    auto value = base::ParseJSON(text.substr(0, end + 1));
    if (!value || !value->is_string()) return out;
    out.push_back(value->get<std::string>());
    text = skipSpace(text.substr(end + 1));
    if (text.empty() || text.front() != ',') return out;
    text.remove_prefix(1);
  }
}

#ifndef _WIN32
// Creates the missing folders of the path owner-only; folders that exist are left as they are.
Status makePrivateDirs(const std::string& dir) {
  fs::path partial;
  for (const fs::path& part : sysutil::ToPath(sysutil::CleanPath(dir))) {
    partial /= part;
    if (part == "/" || part == "." || part == "..") continue;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      return Fail("mkdir " + sysutil::FromPath(partial) + ": " + errnoText(errno));
    }
  }
  return {};
}

Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail("write " + path + ": " + errnoText(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status replaceFile(const std::string& file, std::string_view data) {
  const std::string dir = sysutil::FromPath(sysutil::ToPath(file).parent_path());
  if (Status made = makePrivateDirs(dir); !made) return made;
  static std::atomic<unsigned> counter{0};
  const std::string tmp =
      base::Sprintf("%s.tmp-%d-%d", file, static_cast<int>(::getpid()), counter.fetch_add(1));
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail("open " + tmp + ": " + errnoText(errno));
  Status status = writeAll(fd, data, tmp);
  // The umask may have taken bits away, never added; this makes the mode exactly 0600.
  if (status && ::fchmod(fd, 0600) != 0) status = Fail("chmod " + tmp + ": " + errnoText(errno));
  if (status && ::fsync(fd) != 0) status = Fail("sync " + tmp + ": " + errnoText(errno));
  if (::close(fd) != 0 && status) status = Fail("close " + tmp + ": " + errnoText(errno));
  if (status && ::rename(tmp.c_str(), file.c_str()) != 0) {
    status = Fail("rename " + tmp + " " + file + ": " + errnoText(errno));
  }
  if (!status) {
    ::unlink(tmp.c_str());
    return status;
  }
  // The rename is durable only once the folder's entry is on disk too.
  if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}
#else
Status replaceFile(const std::string& file, std::string_view data) {
  const fs::path target = sysutil::ToPath(file);
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return Fail("mkdir " + sysutil::FromPath(target.parent_path()) + ": " + ec.message());
  fs::path tmp = target;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    out.flush();
    if (!out) {
      fs::remove(tmp, ec);
      return Fail("write " + sysutil::FromPath(tmp) + ": could not write the file");
    }
  }
  fs::rename(tmp, target, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return Fail("rename " + sysutil::FromPath(tmp) + " " + file + ": " + ec.message());
  }
  return {};
}
#endif

}  // namespace

PathList ReadPathListFile(const std::string& file) {
  PathList list;
  if (file.empty()) return list;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(sysutil::ToPath(file), ec))) return list;
  auto text = base::ReadFile(file);
  if (!text) {
    list.fault = text.error();
    return list;
  }
  std::string_view body = *text;
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);  // saved by a Windows editor
  if (base::TrimSpace(body).empty()) return list;
  auto value = base::ParseJSON(body);
  if (!value) {
    list.entries = decodedPrefix(body);
    list.fault = value.error();
    return list;
  }
  if (!value->is_array()) {
    list.fault = "the file does not hold a list";
    return list;
  }
  for (const nlohmann::json& entry : *value) {
    if (!entry.is_string()) {
      list.fault = "an entry of the list is not a text";
      return list;
    }
    list.entries.push_back(entry.get<std::string>());
  }
  return list;
}

Status WritePathListFile(const std::string& file, const std::vector<std::string>& entries) {
  if (file.empty()) return Fail("korvo/handlers: the app settings folder cannot be found");
  return replaceFile(file,
                     base::WriteJSON(nlohmann::json(entries), base::JSONStyle{.indent = 2}) + "\n");
}

std::string UnreadableListMessage(const std::string& file, const std::string& fault) {
  return base::Sprintf(
      "korvo/handlers: %s could not be read (%v), so it was left as it is. Correct or delete that file, then try again",
      file, fault);
}

Status RemoveFromPathListFile(const std::string& file, std::string_view text) {
  const std::string_view trimmed = base::TrimSpace(text);
  PathList list = ReadPathListFile(file);
  if (!list.fault.empty()) return Fail(UnreadableListMessage(file, list.fault));
  std::vector<std::string> kept;
  for (std::string& entry : list.entries) {
    if (!samePath(entry, trimmed)) kept.push_back(std::move(entry));
  }
  return WritePathListFile(file, kept);
}

}  // namespace korvo::pathguard
