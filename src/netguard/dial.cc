// The guarded TCP connection.
#include "netguard/dial.h"

#include <chrono>
#include <vector>

#include "base/context.h"
#include "base/format.h"
#include "base/text.h"
#include "netguard/guard.h"

namespace korvo::netguard {
namespace {

struct HostPort {
  std::string host;
  std::string port;
};

// Go's SplitHostPort: "host:port" or "[host]:port".
std::expected<HostPort, std::string> splitHostPort(std::string_view address) {
  auto bad = [&](const char* why) {
    return std::unexpected(base::Sprintf("address %s: %s", address, why));
  };
  if (address.starts_with("[")) {
    const std::size_t close = address.find(']');
    if (close == std::string_view::npos) return bad("missing ']' in address");
    if (close + 1 >= address.size() || address[close + 1] != ':') {
      return bad("missing port in address");
    }
    return HostPort{std::string(address.substr(1, close - 1)),
                    std::string(address.substr(close + 2))};
  }
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return bad("missing port in address");
  // A bare IPv6 address has several colons, so it has to be written in brackets.
  if (address.substr(0, colon).find(':') != std::string_view::npos) {
    return bad("too many colons in address");
  }
  return HostPort{std::string(address.substr(0, colon)), std::string(address.substr(colon + 1))};
}

}  // namespace

std::expected<sysutil::TCPConnection, std::string> DialContext(const Context& ctx,
                                                               std::string_view network,
                                                               std::string_view address) {
  auto hp = splitHostPort(address);
  if (!hp) return std::unexpected(hp.error());
  int port = 0;
  // Digits only. The in-loop range check stops the accumulation before it can overflow int.
  // Example: "999999" is refused at its sixth digit, once 99999 already exceeds 65535.
  for (char c : hp->port) {
    if (c < '0' || c > '9' || port > 65535)
      return std::unexpected(base::Sprintf("dial %s: unknown port %s", network, address));
    port = port * 10 + (c - '0');
  }
  // Catches an empty port and a final value over the range, such as "65536".
  if (hp->port.empty() || port > 65535) {
    return std::unexpected(base::Sprintf("dial %s: unknown port %s", network, address));
  }
  std::vector<std::string> candidates;
  if (ParseIP(hp->host)) {
    candidates.push_back(hp->host);
  } else if (base::EqualFoldASCII(hp->host, "localhost")) {
    candidates = {"127.0.0.1", "::1"};
  } else {
    auto found = sysutil::LookupHost(hp->host);
    if (!found) return std::unexpected(found.error());
    candidates = std::move(*found);
    if (candidates.empty()) {
      return std::unexpected(base::Sprintf("netguard: could not resolve %q", hp->host));
    }
  }
  const std::string host_port(address);
  // Starts as the resolve sentence, so this is the error when the family filters skip every
  // candidate.
  std::string last = base::Sprintf("netguard: could not resolve %q", hp->host);
  for (const std::string& ip : candidates) {
    auto parsed = ParseIP(ip);
    if (network == "tcp4" && (!parsed || !parsed->v4)) continue;
    if (network == "tcp6" && (!parsed || parsed->v4)) continue;
    // Each candidate is judged before it is dialled; a refused one only records its sentence, and
    // the next candidate is tried.
    if (Status ok = CheckConnection(ip, port, hp->host, host_port); !ok) {
      last = ok.error();
      continue;
    }
    auto conn = sysutil::DialTCP(ctx, ip, port, std::chrono::seconds(30));
    if (conn) return std::move(*conn);
    last = conn.error();
  }
  return std::unexpected(last);
}

}  // namespace korvo::netguard
