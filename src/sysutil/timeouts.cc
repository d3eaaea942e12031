// How long checks that wait for the person last, from the environment.
#include "sysutil/timeouts.h"

#include <charconv>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>

#include "base/text.h"
#include "sysutil/paths.h"

namespace korvo::sysutil {
namespace {

// Reads the variable as whole seconds: " +90 " gives 90, while "90s", "0", "-5", an empty value or
// anything above the int range gives the fallback.
int envSeconds(const char* name, int fallback) {
  const std::string raw = Getenv(name);
  std::string_view v = base::TrimSpace(raw);
  // std::from_chars does not accept a leading '+', so one is dropped here.
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  long long n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc() || end != v.data() + v.size()) return fallback;
  // Parsing into long long lets values past the int range be caught before the cast.
  if (n <= 0 || n > std::numeric_limits<int>::max()) return fallback;
  return static_cast<int>(n);
}

}  // namespace

int GetAutoChallengeTimeout() { return envSeconds("KORVO_AUTO_CHALLENGE_TIMEOUT", 120); }

int GetDefaultChallengeTimeout() { return envSeconds("KORVO_DEFAULT_CHALLENGE_TIMEOUT", 1800); }

}  // namespace korvo::sysutil
