// The API token file "api_token" in the app settings folder: the key every API request carries.
#pragma once

#include <expected>
#include <string>

namespace korvo::dashboard {

struct APIToken {
  std::string token;  // never logged or printed
  std::string path;   // the token file
};

// Reads the token file of the app settings folder. A regular file (not a link), readable by its
// owner only, whose trimmed content is 32 or more printable characters without blanks is used as
// it is. Otherwise a new token (32 random bytes as 64 lower-case hexadecimal characters and a
// line end) is written to a new file beside it with mode 0600 from its creation and renamed over
// it. Errors: "generate API token: REASON", "create DIR: REASON", "write FILE: REASON".
[[nodiscard]] std::expected<APIToken, std::string> loadOrCreateAPIToken();

// The same in the given folder.
[[nodiscard]] std::expected<APIToken, std::string> loadOrCreateAPITokenIn(const std::string& dir);

}  // namespace korvo::dashboard
