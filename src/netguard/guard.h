// What a step may reach on the network: the address rules, the record of the dashboard's own
// port and the checks made on a web address and on every address about to be connected to.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/status.h"

namespace korvo::netguard {

// An IP address. IPv4 addresses are kept as IPv4, also when written in their IPv4-mapped IPv6
// form (::ffff:127.0.0.1), so that every rule sees one form.
struct IP {
  std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first 4
  bool v4 = false;

  bool IsLoopback() const;            // 127.0.0.0/8, ::1
  bool IsUnspecified() const;         // 0.0.0.0, ::
  bool IsLinkLocalUnicast() const;    // 169.254.0.0/16, fe80::/10
  bool IsLinkLocalMulticast() const;  // 224.0.0.0/24, ff02::/16
  std::string String() const;         // "169.254.169.254", "fe80::1"
  bool operator==(const IP&) const = default;
};

// A numeric address in the strict form: four decimal parts (no 127.1, no hexadecimal), or IPv6
// with an optional trailing IPv4 part and an optional %zone (ignored). nullopt otherwise.
std::optional<IP> ParseIP(std::string_view text);

// The dashboard's port in this process; 0 when none is known. Thread-safe (atomic).
// SetOwnServerPort also writes the "dashboard_port" file in the app settings folder (0600, the
// folder 0700) for a port of 1 or more; a failed write is ignored.
void SetOwnServerPort(int port);

// The process's own port when set, else the number in the dashboard port file, else 0.
int OwnServerPort();

// Whether a recipe may fetch the address. The refusals, exactly:
//   "a recipe may not open Quen Engine's own dashboard or API (HOST:PORT): ..." (never lifted),
//   "http_request: invalid URL %q",
//   "http_request: %q is a cloud metadata endpoint and is blocked",
//   "http_request: %q resolves to link-local address %s, which is blocked (...)".
// Every refusal but the first is lifted when KORVO_ALLOW_INTERNAL_HTTP is true (any case).
// Looks the host name up with the system resolver; a failed look-up allows the address here, and
// the connection guard below judges the address actually used.
[[nodiscard]] Status checkSSRF(std::string_view url);

// The same rules for an address about to be connected to: the own dashboard (127.0.0.1, ::1 or
// an unspecified address on the own port), cloud metadata and link-local addresses. host and
// host_port are as the request named them ("example.com", "example.com:8080"), for the sentence.
[[nodiscard]] Status CheckConnection(std::string_view ip, int port, std::string_view host,
                                     std::string_view host_port);

// KORVO_ALLOW_INTERNAL_HTTP, trimmed, is "true" in any letter case.
bool InternalAllowed();

}  // namespace korvo::netguard
