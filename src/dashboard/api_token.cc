// The API token file.
#include "dashboard/api_token.h"

#include <string>

#include "base/text.h"
#include "secrets/crypto.h"
#include "sysutil/files.h"
#include "sysutil/fspath.h"
#include "workspace/app_settings.h"

namespace korvo::dashboard {
namespace {

constexpr std::int64_t kMaxTokenFile = 4096;

// The token in the file, or "" when it must be made again: missing, a link, open to other users
// (the token may have been read), too short, or holding bytes a header cannot carry.
std::string usableToken(const std::string& path) {
  auto opened = sysutil::OpenRegular(path, kMaxTokenFile, /*no_follow=*/true);
  if (!opened) return "";
  if ((opened->info.mode & 077) != 0) return "";
  auto text = sysutil::ReadAll(opened->fd, path, kMaxTokenFile);
  if (!text) return "";
  std::string token(base::TrimSpace(*text));
  if (token.size() < 32) return "";
  for (char c : token) {
    if (c < '!' || c > '~') return "";
  }
  return token;
}

}  // namespace

std::expected<APIToken, std::string> loadOrCreateAPITokenIn(const std::string& dir) {
  const std::string path = sysutil::FromPath(sysutil::ToPath(dir) / "api_token");
  if (std::string token = usableToken(path); !token.empty()) return APIToken{token, path};

  auto random = secrets::RandomBytes(32);
  if (!random) return std::unexpected("generate API token: " + random.error());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  token.reserve(64);
  for (unsigned char b : *random) {
    token.push_back(kHex[b >> 4]);
    token.push_back(kHex[b & 15]);
  }
  if (auto made = sysutil::MakeDirsWithMode(dir, 0700); !made) {
    return std::unexpected("create " + dir + ": " + made.error());
  }
  // Written beside and renamed over, 0600 from the moment the file exists: the token is never
  // in a file that others may read, not even for an instant.
  if (auto wrote = sysutil::ReplaceFileAtomic(path, token + "\n", 0600); !wrote) {
    return std::unexpected("write " + path + ": " + wrote.error());
  }
  return APIToken{token, path};
}

std::expected<APIToken, std::string> loadOrCreateAPIToken() {
  const std::string dir = workspace::AppSettingsDir();
  if (dir.empty())
    return std::unexpected(
        std::string("create app settings folder: there is no private settings folder"));
  return loadOrCreateAPITokenIn(dir);
}

}  // namespace korvo::dashboard
