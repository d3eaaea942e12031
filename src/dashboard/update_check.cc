// The update check.
#include "dashboard/update_check.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/json.h"
#include "base/text.h"
#include "netguard/client.h"
#include "sysutil/paths.h"

namespace korvo::dashboard {
namespace {

constexpr std::size_t kMaxReplyBytes = std::size_t{64} * 1024;

std::shared_mutex latest_mu;
std::string latest_version;  // guarded by latest_mu

// "v" and three groups of 1 to 9 digits joined by dots.
bool isVersionForm(std::string_view v) {
  // Leading zeros pass: "v01.2.3" is accepted, while "v1.2", "1.2.3" and "v1.2.3-rc" are not.
  if (!v.starts_with('v')) return false;
  v.remove_prefix(1);
  for (int part = 0; part < 3; ++part) {
    std::size_t digits = 0;
    while (digits < v.size() && v[digits] >= '0' && v[digits] <= '9') ++digits;
    if (digits == 0 || digits > 9) return false;
    v.remove_prefix(digits);
    if (part < 2) {
      if (!v.starts_with('.')) return false;
      v.remove_prefix(1);
    }
  }
  return v.empty();
}

// The leading decimal digits of s as a number (0 for none; a huge number saturates).
std::uint64_t leadingNumber(std::string_view s) {
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') break;
    // Once n passes (UINT64_MAX - 9) / 10 a further digit could overflow, so the value sticks at
    // UINT64_MAX.
    n = n > (UINT64_MAX - 9) / 10 ? UINT64_MAX : n * 10 + static_cast<unsigned>(c - '0');
  }
  return n;
}

// Missing parts stay 0 and a leading "v" is optional: "1.2" gives {1, 2, 0} and "v1.2.3-beta"
// gives {1, 2, 3}.
std::array<std::uint64_t, 3> versionNumbers(std::string_view v) {
  v = base::TrimSpace(v);
  if (v.starts_with('v')) v.remove_prefix(1);
  std::array<std::uint64_t, 3> out{};
  for (int i = 0; i < 3; ++i) {
    // The third part keeps any further dots; its leading digits are all that count.
    std::size_t dot = i < 2 ? v.find('.') : std::string_view::npos;
    out[i] = leadingNumber(v.substr(0, dot));
    if (dot == std::string_view::npos) break;
    v.remove_prefix(dot + 1);
  }
  return out;
}

}  // namespace

// Blank or whitespace-only gives "", which turns the loop off.
std::string updateURL() {
  return std::string(base::TrimSpace(sysutil::Getenv("KORVO_UPDATE_URL")));
}

std::string versionFromReply(std::string_view body) {
  // A reply over 64 KiB is ignored without parsing; a missing, non-string or badly formed
  // "version" also gives "".
  if (body.size() > kMaxReplyBytes) return "";
  auto parsed = base::ParseJSON(body);
  if (!parsed || !parsed->is_object()) return "";
  auto it = parsed->find("version");
  if (it == parsed->end() || !it->is_string()) return "";
  std::string version(base::TrimSpace(it->get<std::string>()));
  return isVersionForm(version) ? version : "";
}

bool checkLatestVersion(const std::string& url) {
  // An update answer read over plain http could be anyone's.
  if (!url.starts_with("https://")) return false;
  const netguard::HTTPClient client =
      netguard::NewHTTPClient(std::chrono::seconds(5))
          .WithBodyLimit(kMaxReplyBytes)
          .WithRedirectCheck([](const std::string& to, int) -> Status {
            if (to.starts_with("https://")) return {};
            return std::unexpected("the update check follows only https addresses");
          });
  netguard::Request req;
  req.url = url;
  req.headers.push_back({"Accept", "application/json"});
  Context ctx;
  auto res = client.Do(ctx, req);
  // The cached version changes only after a good answer; a failure keeps the last one.
  if (!res) return false;
  std::string version = versionFromReply(res->body);
  if (version.empty()) return false;
  std::unique_lock lock(latest_mu);
  latest_version = version;
  return true;
}

// The first check runs at once, then retries after 30 s, 2 min and 10 min until one succeeds;
// after that it checks every 6 hours whatever the result. url is captured by copy, so the thread
// does not depend on the caller's string.
void startUpdateCheckLoop(const std::string& url) {
  if (url.empty()) return;
  std::thread([url] {
    try {
      using std::chrono::minutes, std::chrono::seconds, std::chrono::hours;
      const std::chrono::seconds retries[] = {seconds(30), minutes(2), minutes(10)};
      bool ok = checkLatestVersion(url);
      for (auto wait : retries) {
        if (ok) break;
        std::this_thread::sleep_for(wait);
        ok = checkLatestVersion(url);
      }
      for (;;) {
        std::this_thread::sleep_for(hours(6));
        (void)checkLatestVersion(url);
      }
    } catch (...) {
      // Nothing to do: a thread's entry must not let an exception end the process, and the
      // check is optional.
    }
  }).detach();
}

// "" until a check has succeeded.
std::string getLatestVersionCached() {
  std::shared_lock lock(latest_mu);
  return latest_version;
}

// Parts are compared numerically in order, so "v1.10.0" beats "v1.9.9"; the trimmed latest is
// returned only when strictly newer, otherwise "".
std::string newerVersion(std::string_view latest, std::string_view current) {
  const auto l = versionNumbers(latest);
  const auto c = versionNumbers(current);
  for (int i = 0; i < 3; ++i) {
    if (l[i] != c[i]) return l[i] > c[i] ? std::string(base::TrimSpace(latest)) : "";
  }
  return "";
}

}  // namespace korvo::dashboard
