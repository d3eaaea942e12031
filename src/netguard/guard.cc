// The address rules, the own dashboard port and the checks on addresses.
#include "netguard/guard.h"

#include <atomic>
#include <charconv>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "base/text.h"
#include "netguard/url.h"
#include "sysutil/files.h"
#include "sysutil/fspath.h"
#include "sysutil/net.h"
#include "sysutil/paths.h"
#include "workspace/app_settings.h"

namespace korvo::netguard {
namespace {

// 0 means no port was set in this process, and OwnServerPort then falls back to the file.
std::atomic<int> own_port{0};

// The three names under which cloud providers publish instance metadata.
constexpr std::string_view kMetadataHosts[] = {"metadata.google.internal", "metadata.goog",
                                               "instance-data"};

// AWS's metadata service also answers on this IPv6 address, which is not link-local.
constexpr std::array<std::uint8_t, 16> kAWSMetadataV6 = {0xfd, 0x00, 0x0e, 0xc2, 0, 0, 0,    0,
                                                         0,    0,    0,    0,    0, 0, 0x02, 0x54};

// Accepts at most five characters and values up to max. Signs are refused: from_chars accepts none
// for "+", and a parsed "-1" fails the n < 0 test. Example: "65536" with max 65535 gives nullopt.
std::optional<int> parseDecimal(std::string_view s, int max) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  int n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || p != s.data() + s.size() || n < 0 || n > max) return std::nullopt;
  return n;
}

std::optional<std::array<std::uint8_t, 4>> parseIPv4(std::string_view s) {
  std::array<std::uint8_t, 4> out{};
  std::vector<std::string> parts = base::Split(s, ".");
  if (parts.size() != 4) return std::nullopt;
  for (std::size_t i = 0; i < 4; ++i) {
    if (parts[i].empty() || parts[i].size() > 3 || (parts[i].size() > 1 && parts[i][0] == '0')) {
      return std::nullopt;
    }
    auto n = parseDecimal(parts[i], 255);
    if (!n) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(*n);
  }
  return out;
}

// Groups before "::" go to head and groups after it go to tail; tail is then placed against the
// end. Example: "fe80::1" gives head {fe80} and tail {1}, filling bytes 0–1 and 14–15, with zeros
// between.
std::optional<std::array<std::uint8_t, 16>> parseIPv6(std::string_view s) {
  std::array<std::uint8_t, 16> out{};
  std::vector<std::uint16_t> head, tail;
  bool gap = false;
  std::vector<std::uint16_t>* into = &head;
  std::optional<std::array<std::uint8_t, 4>> v4;
  if (s.starts_with("::")) {
    gap = true;
    into = &tail;
    s.remove_prefix(2);
  }
  while (!s.empty()) {
    const std::size_t colon = s.find(':');
    std::string_view group = s.substr(0, colon);
    // A dotted IPv4 tail is allowed only as the last group, and it counts as two groups.
    if (group.find('.') != std::string_view::npos) {
      if (colon != std::string_view::npos) return std::nullopt;
      v4 = parseIPv4(group);
      if (!v4) return std::nullopt;
      break;
    }
    if (group.empty() || group.size() > 4) return std::nullopt;
    unsigned value = 0;
    auto [p, ec] = std::from_chars(group.data(), group.data() + group.size(), value, 16);
    if (ec != std::errc() || p != group.data() + group.size()) return std::nullopt;
    into->push_back(static_cast<std::uint16_t>(value));
    if (colon == std::string_view::npos) break;
    s.remove_prefix(colon + 1);
    // The first "::" in mid-string switches to tail; a second one makes the text invalid.
    if (s.starts_with(":")) {
      if (gap) return std::nullopt;
      gap = true;
      into = &tail;
      s.remove_prefix(1);
    } else if (s.empty()) {
      return std::nullopt;  // a trailing single colon
    }
  }
  const std::size_t groups = head.size() + tail.size() + (v4 ? 2 : 0);
  // With "::" at most seven groups may be written, so that it stands for at least one zero group;
  // without it, exactly eight are needed.
  if (gap ? groups > 7 : groups != 8) return std::nullopt;
  std::size_t i = 0;
  for (std::uint16_t g : head) {
    out[i++] = static_cast<std::uint8_t>(g >> 8);
    out[i++] = static_cast<std::uint8_t>(g & 0xff);
  }
  i = 16 - 2 * tail.size() - (v4 ? 4 : 0);
  for (std::uint16_t g : tail) {
    out[i++] = static_cast<std::uint8_t>(g >> 8);
    out[i++] = static_cast<std::uint8_t>(g & 0xff);
  }
  if (v4) std::copy(v4->begin(), v4->end(), out.begin() + 12);
  return out;
}

std::string quoteHostPort(const URL& u) { return u.HostPort(); }

std::string ownServerSentence(std::string_view host_port) {
  return base::Sprintf(
      "a recipe may not open Quen Engine's own dashboard or API (%s): settings such as allowed programs and folders are changed by a person in the app",
      host_port);
}

std::string linkLocalSentence(std::string_view host, const IP& ip) {
  return base::Sprintf(
      "http_request: %q resolves to link-local address %s, which is blocked (cloud metadata lives there). Set KORVO_ALLOW_INTERNAL_HTTP=true to override",
      host, ip.String());
}

std::string metadataSentence(std::string_view host) {
  return base::Sprintf("http_request: %q is a cloud metadata endpoint and is blocked", host);
}

bool blockedRange(const IP& ip) {
  return ip.IsLinkLocalUnicast() || ip.IsLinkLocalMulticast() || ip.IsUnspecified();
}

bool awsMetadataV6(const IP& ip) { return !ip.v4 && ip.bytes == kAWSMetadataV6; }

// The host as the rules compare it: lower case, without one trailing dot (a fully qualified
// spelling of the same name).
std::string ruleHost(std::string_view host) {
  std::string h = base::ToLowerASCII(host);
  if (h.size() > 1 && h.back() == '.') h.pop_back();
  return h;
}

// The Part's own-server test on the address as written.
bool isOwnServer(const URL& u) {
  // This check needs an explicit port in the URL equal to the known own port; without one it never
  // matches, and CheckConnection judges the address at connect time instead.
  const int port = OwnServerPort();
  if (port == 0 || u.port.empty() || u.port != std::to_string(port)) return false;
  const std::string host = base::ToLowerASCII(u.host);
  return host == "::1" || host == "0.0.0.0" || host == "127.0.0.1" || host == "localhost";
}

}  // namespace

bool IP::IsLoopback() const {
  if (v4) return bytes[0] == 127;
  for (int i = 0; i < 15; ++i) {
    if (bytes[i] != 0) return false;
  }
  return bytes[15] == 1;
}

bool IP::IsUnspecified() const {
  const int n = v4 ? 4 : 16;
  for (int i = 0; i < n; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

bool IP::IsLinkLocalUnicast() const {
  if (v4) return bytes[0] == 169 && bytes[1] == 254;
  // IPv6 link-local unicast is fe80::/10, hence the mask on the second byte.
  return bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80;
}

bool IP::IsLinkLocalMulticast() const {
  if (v4) return bytes[0] == 224 && bytes[1] == 0 && bytes[2] == 0;
  return bytes[0] == 0xff && (bytes[1] & 0x0f) == 0x02;
}

std::string IP::String() const {
  if (v4) {
    return base::Sprintf("%d.%d.%d.%d", bytes[0], bytes[1], bytes[2], bytes[3]);
  }
  // RFC 5952: the longest run of two or more zero groups becomes "::".
  std::array<unsigned, 8> g{};
  for (std::size_t i = 0; i < 8; ++i) g[i] = (bytes[2 * i] << 8) | bytes[2 * i + 1];
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    // The strict > keeps the first of equally long runs, and a lone zero group stays "0". Example:
    // 1:0:0:2:0:0:0:3 prints as "1:0:0:2::3".
    if (j - i > best_len && j - i >= 2) best = i, best_len = j - i;
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    char buf[8];
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, g[i], 16);
    out.append(buf, p);
  }
  return out;
}

std::optional<IP> ParseIP(std::string_view text) {
  IP ip;
  if (auto v4 = parseIPv4(text)) {
    ip.v4 = true;
    std::copy(v4->begin(), v4->end(), ip.bytes.begin());
    return ip;
  }
  if (std::size_t zone = text.find('%'); zone != std::string_view::npos)
    text = text.substr(0, zone);
  auto v6 = parseIPv6(text);
  if (!v6) return std::nullopt;
  ip.bytes = *v6;
  // ::ffff:a.b.c.d is the IPv4 address a.b.c.d.
  bool mapped = ip.bytes[10] == 0xff && ip.bytes[11] == 0xff;
  for (int i = 0; i < 10; ++i) mapped = mapped && ip.bytes[i] == 0;
  if (mapped) {
    // The remaining bytes are zero, the same layout as a plain IPv4 address from this function.
    std::array<std::uint8_t, 16> v4bytes{};
    std::copy(ip.bytes.begin() + 12, ip.bytes.end(), v4bytes.begin());
    ip.bytes = v4bytes;
    ip.v4 = true;
  }
  return ip;
}

// The value is stored before the file is written, so this process sees it even if the write fails.
// A port below 1 is stored but not written, and 0 brings back the file fallback.
void SetOwnServerPort(int port) {
  own_port.store(port);
  if (port < 1) return;
  const std::string dir = workspace::AppSettingsDir();
  if (dir.empty()) return;
  std::error_code ec;
  const std::filesystem::path folder = sysutil::ToPath(dir);
  // Owner-only permissions are set only when this call created the folder; an existing folder
  // keeps its own.
  if (std::filesystem::create_directories(folder, ec)) {
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all, ec);
  }
  const std::string file = sysutil::FromPath(folder / "dashboard_port");
  // Written beside and renamed, owner-only from the start, so no one else can read it at any moment
  // and a reader never sees half a number.
  if (Status st = sysutil::ReplaceFileAtomic(file, std::to_string(port), 0600); !st) {
    base::Log("korvo/netguard: " + st.error());
  }
}

int OwnServerPort() {
  // A process that never called SetOwnServerPort reads the number from the file instead. A missing
  // file or unreadable content gives 0, meaning unknown.
  if (int p = own_port.load(); p != 0) return p;
  const std::string dir = workspace::AppSettingsDir();
  if (dir.empty()) return 0;
  auto text = sysutil::ReadWhole(sysutil::FromPath(sysutil::ToPath(dir) / "dashboard_port"), 64);
  if (!text) return 0;
  return parseDecimal(base::TrimSpace(*text), 65535).value_or(0);
}

// Only "true" in any letter case, with surrounding spaces ignored, turns the override on; "1" or
// "yes" do not.
bool InternalAllowed() {
  return base::EqualFoldASCII(base::TrimSpace(sysutil::Getenv("KORVO_ALLOW_INTERNAL_HTTP")),
                              "true");
}

// Judges the URL as written, before any connection. The own-server test comes before the override,
// so the override never lifts it; with the override on, even an unparseable URL passes.
Status checkSSRF(std::string_view url) {
  auto parsed = ParseURL(url);
  if (parsed && isOwnServer(*parsed)) {
    return std::unexpected(ownServerSentence(quoteHostPort(*parsed)));
  }
  if (InternalAllowed()) return {};
  if (!parsed) return std::unexpected(base::Sprintf("http_request: invalid URL %q", url));
  const std::string host = ruleHost(parsed->host);
  for (std::string_view m : kMetadataHosts) {
    if (host == m) return std::unexpected(metadataSentence(host));
  }
  // A failed lookup leaves the list empty and the URL passes here; the connect-time guard still
  // judges the real address.
  std::vector<IP> addresses;
  if (auto ip = ParseIP(host)) {
    addresses.push_back(*ip);
  } else if (!host.empty()) {
    if (auto found = sysutil::LookupHost(host)) {
      for (const std::string& a : *found) {
        if (auto ip = ParseIP(a)) addresses.push_back(*ip);
      }
    }
  }
  for (const IP& ip : addresses) {
    if (awsMetadataV6(ip)) return std::unexpected(metadataSentence(host));
    if (blockedRange(ip)) return std::unexpected(linkLocalSentence(host, ip));
  }
  return {};
}

Status CheckConnection(std::string_view ip_text, int port, std::string_view host,
                       std::string_view host_port) {
  auto ip = ParseIP(ip_text);
  if (!ip)
    return std::unexpected(
        base::Sprintf("netguard: %q is not an address this program connects to", ip_text));
  const int own = OwnServerPort();
  static const std::optional<IP> kLoopback4 = ParseIP("127.0.0.1");
  const bool own_address =
      ip->IsUnspecified() || (ip->v4 ? kLoopback4 && *ip == *kLoopback4 : ip->IsLoopback());
  if (own != 0 && port == own && own_address) {
    return std::unexpected(ownServerSentence(host_port));
  }
  if (InternalAllowed()) return {};
  // The rule spelling of the host as written, used only in the sentences; the ranges are judged on
  // the numeric address.
  const std::string name = ruleHost(host);
  if (awsMetadataV6(*ip)) return std::unexpected(metadataSentence(name));
  if (blockedRange(*ip)) return std::unexpected(linkLocalSentence(name, *ip));
  return {};
}

}  // namespace korvo::netguard
