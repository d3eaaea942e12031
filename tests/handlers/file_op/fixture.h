// The file step's test fixture: a sandbox of real files, and the sentences its tests expect.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>
#include <zip.h>

#include <gtest/gtest.h>

#include "base/format.h"
#include "base/json.h"
#include "handlers/file_op/file_op.h"
#include "handlers/file_op/internal.h"
#include "handlers/registry.h"
#include "support/fakes.h"
#include "support/sandbox.h"

namespace korvo::handlers::fileop_test {

namespace fs = std::filesystem;

inline constexpr const char* kNotThere = "No such file or directory";

inline std::string notOrdinaryRead(const std::string& path) {
  return path + " is not an ordinary file (it is a pipe, device or socket), so it was not read";
}

inline std::string notOrdinaryWrite(const std::string& path) {
  return path +
         " is not an ordinary file (it is a pipe, device or socket), so nothing was written to it";
}

inline std::string tooLarge(const std::string& path) {
  return path + " is larger than 64 MiB, too large to read whole";
}

// A JSON array of plain texts, written by hand so the test does not lean on the writer.
inline std::string jsonList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (const std::string& s : items) out += (out.size() > 1 ? ",\"" : "\"") + s + "\"";
  return out + "]";
}

// The file step in a sandbox whose home, settings and temporary folders are its own.
class FileOpTest : public test::FileSandbox {
 protected:
  static Output Run(const std::string& target, const nlohmann::json& payload,
                    std::map<std::string, std::string> vars = {}) {
    test::FakePipelineContext pc(std::move(vars));
    return FileOpHandler().Execute(Context{}, test::MakeTask("file_op", target, payload), pc);
  }

  // Every path under the sandbox with its content (files), or its kind.
  std::map<std::string, std::string> Snapshot() const {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(sandbox_, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      const fs::path& p = it->path();
      if (it->is_symlink(ec)) {
        out[p] = "<link>";
      } else if (it->is_directory(ec)) {
        out[p] = "<dir>";
      } else if (it->is_regular_file(ec)) {
        // The sparse large files are only told by their size.
        const std::uintmax_t size = it->file_size(ec);
        out[p] = size > (1u << 20) ? "<" + std::to_string(size) + " bytes>"
                                   : Slurp(p).value_or("<unreadable>");
      } else {
        out[p] = "<special>";
      }
    }
    return out;
  }

  void MakeFifo(const std::string& rel) { ASSERT_EQ(::mkfifo(P(rel).c_str(), 0644), 0); }

  void MakeSocket(const std::string& rel) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(P(rel).size(), sizeof addr.sun_path);
    std::strcpy(addr.sun_path, P(rel).c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);  // the socket file stays
  }

  // A sparse file one byte above the whole-read limit: large to read, cheap to make.
  void MakeHuge(const std::string& rel) {
    Put(rel, "");
    fs::resize_file(P(rel), static_cast<std::uintmax_t>(fileop::kMaxWholeFile) + 1);
  }
};

}  // namespace korvo::handlers::fileop_test
