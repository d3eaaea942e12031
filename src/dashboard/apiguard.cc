// The dashboard's API guard.
#include "dashboard/apiguard.h"

#include <array>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "base/text.h"

namespace korvo::dashboard {
namespace {

// Lowers ASCII A-Z only; every other byte, including UTF-8, is kept as it is. So comparisons
// against lower-case literals such as "cookie" or "%2f" ignore case for ASCII letters only.
std::string lowerCopy(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// The first two routes must match exactly. The third is a prefix and suffix test, so
// "/korvo/checkpoint/X/complete" matches for any X, even one holding more slashes.
bool isOpenPath(std::string_view path) {
  return path == "/korvo/autocomplete" || path == "/korvo/checkpoint/pending" ||
         (path.starts_with("/korvo/checkpoint/") && path.ends_with("/complete"));
}

bool isAPIPath(std::string_view path) {
  // "/mcp" itself is the HTTP transport of the MCP server.
  return path.starts_with("/korvo/") || path.starts_with("/mcp/") || path == "/mcp";
}

// The port must be present and exact. With port 8080, "LOCALHOST:8080" passes after lowering, but
// a bare "localhost" or "localhost:80" fails.
bool hostAllowed(std::string_view host, int port) {
  const std::string want = ":" + std::to_string(port);
  const std::string h = lowerCopy(host);
  return h == "localhost" + want || h == "127.0.0.1" + want || h == "[::1]" + want;
}

// Why the path is refused, or "" for a plain path. The decoded path holds what an encoding hid
// (%2e%2e becomes ".."); the target as sent shows an encoded separator, which decodes to a "/"
// the client did not mean as one.
std::string pathFault(const Request& req) {
  const std::string& p = req.path;
  if (p.find('\0') != std::string::npos) return "the path holds a NUL byte";
  if (p.empty() || p[0] != '/') return "the path must begin with /";
  // Walks the segments after the leading "/". The "<=" lets a trailing "/" yield a last empty
  // segment with end == size, which is allowed. For example, "/korvo/" passes, while "/a//b" has
  // an empty segment before the end and is refused.
  std::size_t start = 1;
  while (start <= p.size()) {
    std::size_t end = p.find('/', start);
    if (end == std::string::npos) end = p.size();
    std::string_view seg(p.data() + start, end - start);
    if (seg == "." || seg == "..") return "the path holds a . or .. segment";
    if (seg.empty() && end != p.size()) return "the path holds an empty segment";
    start = end + 1;
  }
  // Only the raw target before "?" is checked, so an encoded slash inside a query value is
  // accepted. Lowering catches both "%2F" and "%2f".
  std::string target = lowerCopy(req.target.substr(0, req.target.find('?')));
  if (target.find("%2f") != std::string::npos || target.find("%5c") != std::string::npos) {
    return "the path holds an encoded separator";
  }
  if (p.find('\\') != std::string::npos) return "the path holds a backslash";
  return "";
}

// The first cookie of that name in any Cookie header, or "".
std::string cookieValue(const Request& req, std::string_view name) {
  // Header names are matched without regard to case. Every Cookie header and every ";" pair is
  // scanned in order, and pairs without "=" are passed over. The first pair with the name wins,
  // even with an empty value, which then returns "".
  for (const auto& [k, v] : req.headers) {
    if (lowerCopy(k) != "cookie") continue;
    std::size_t pos = 0;
    while (pos <= v.size()) {
      std::size_t end = v.find(';', pos);
      if (end == std::string::npos) end = v.size();
      std::string_view pair = base::TrimSpace(std::string_view(v).substr(pos, end - pos));
      std::size_t eq = pair.find('=');
      if (eq != std::string_view::npos && base::TrimSpace(pair.substr(0, eq)) == name) {
        return trimmed(pair.substr(eq + 1));
      }
      pos = end + 1;
    }
  }
  return "";
}

// The wildcard origin and the allowed X-Korvo-Token header let pages of any site send the token in
// a cross-site request to the open paths.
void addCORS(Response& res) {
  res.SetHeader("Access-Control-Allow-Origin", "*");
  res.SetHeader("Access-Control-Allow-Methods", "POST, GET, OPTIONS");
  res.SetHeader("Access-Control-Allow-Headers", "Content-Type, X-Korvo-Token");
}

Response unauthorized() {
  return JSONReply(
      401, {{"error", "API key required"},
            {"detail",
             "send the install's API token as X-Korvo-Token, or open the dashboard in a browser"}});
}

}  // namespace

bool constantTimeEqual(std::string_view a, std::string_view b) {
  // Only a length mismatch returns early. diff is volatile, so every byte's XOR is folded in and
  // the loop does not stop at the first difference.
  if (a.size() != b.size()) return false;
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

bool isDashboardNavigation(const Request& req) {
  return req.method == "GET" && req.Header("Sec-Fetch-Mode") == "navigate" &&
         req.Header("Sec-Fetch-Dest") == "document";
}

bool hasValidToken(const Request& req, std::string_view token) {
  if (token.empty()) return false;
  // Every form is compared, so the time taken does not tell which form was close.
  bool ok = false;
  // Each form is trimmed and tried on its own; any one that matches passes. An empty value is
  // never compared.
  const std::string header = trimmed(req.Header("X-Korvo-Token"));
  if (!header.empty() && constantTimeEqual(header, token)) ok = true;
  const std::string auth = req.Header("Authorization");
  // The "Bearer " prefix is case-sensitive, so "bearer TOKEN" is not read as a token.
  if (auth.starts_with("Bearer ")) {
    const std::string bearer = trimmed(std::string_view(auth).substr(7));
    if (!bearer.empty() && constantTimeEqual(bearer, token)) ok = true;
  }
  const std::string cookie = cookieValue(req, "korvo_session");
  if (!cookie.empty() && constantTimeEqual(cookie, token)) ok = true;
  return ok;
}

void denyCrossSite(Response& res, std::string_view what) {
  writeJSON(res, 403,
            {{"error", "cross-site request blocked"},
             {"detail", "the Quen Engine API only accepts requests from its own dashboard (" +
                            std::string(what) + ")"}});
}

Handler apiGuard(int port, std::string token, Handler inner) {
  const std::array<std::string, 2> origins = {"http://localhost:" + std::to_string(port),
                                              "http://127.0.0.1:" + std::to_string(port)};
  return [port, token = std::move(token), origins,
          inner = std::move(inner)](const Request& req) -> Response {
    // Host is checked before the path, so a request with both a wrong Host and a bad path gets
    // 421, not 400.
    if (!req.HasHeader("Host")) {
      return JSONReply(
          421, {{"error", "missing Host header"},
                {"detail", "open the dashboard at http://localhost:" + std::to_string(port)}});
    }
    if (!hostAllowed(req.Header("Host"), port)) {
      return JSONReply(
          421, {{"error", "wrong Host header"},
                {"detail", "open the dashboard at http://localhost:" + std::to_string(port)}});
    }
    if (std::string fault = pathFault(req); !fault.empty()) {
      return JSONReply(400, {{"error", "invalid path"}, {"detail", fault}});
    }
    const std::string& path = req.path;

    // Open paths skip the Sec-Fetch-Site, Origin and Content-Type tests. A preflight is answered
    // here without the token and without calling inner.
    if (isOpenPath(path)) {
      if (req.method == "OPTIONS") {
        Response res;
        res.status = 200;
        addCORS(res);
        return res;
      }
      // Pages of other sites reach these routes, so a request that changes anything needs the
      // token like every other API request.
      Response res = hasValidToken(req, token) ? inner(req) : unauthorized();
      // The CORS headers go on a 401 too, so the calling page can read the refusal.
      addCORS(res);
      return res;
    }

    if (!isAPIPath(path)) {
      Response res = inner(req);
      // The cookie carries the token itself and is set only on a top-level page load. HttpOnly
      // keeps page scripts from reading it, and SameSite=Strict keeps it off requests started by
      // other sites.
      if (isDashboardNavigation(req) && !token.empty()) {
        res.headers.emplace_back("Set-Cookie",
                                 "korvo_session=" + token + "; Path=/; HttpOnly; SameSite=Strict");
      }
      return res;
    }

    // An absent header passes, because clients that are not browsers send neither; they still need
    // the token at the end. "none" marks an address the user typed.
    if (req.HasHeader("Sec-Fetch-Site")) {
      const std::string site = req.Header("Sec-Fetch-Site");
      if (site != "same-origin" && site != "none") {
        Response res;
        denyCrossSite(res, "Sec-Fetch-Site: " + site);
        return res;
      }
    }
    if (req.HasHeader("Origin")) {
      const std::string origin = req.Header("Origin");
      if (origin != origins[0] && origin != origins[1]) {
        Response res;
        denyCrossSite(res, "Origin: " + origin);
        return res;
      }
    }
    const std::string& m = req.method;
    // Only methods that carry a body are checked, and a missing Content-Type is allowed. The
    // upload exception needs all three conditions, e.g. POST /korvo/upload with
    // "multipart/form-data; boundary=x" and X-Korvo-Upload: 1.
    if (m == "POST" || m == "PUT" || m == "PATCH" || m == "DELETE") {
      const std::string type = lowerCopy(trimmed(req.Header("Content-Type")));
      const bool upload = path == "/korvo/upload" && req.Header("X-Korvo-Upload") == "1" &&
                          type.starts_with("multipart/form-data");
      if (!type.empty() && !type.starts_with("application/json") && !upload) {
        return JSONReply(415, {{"error", "Content-Type must be application/json"}});
      }
    }
    if (!hasValidToken(req, token)) return unauthorized();
    return inner(req);
  };
}

HeadCheck apiGuardHead(int port, std::string token) {
  // No answer the guard gives has status 0: an inner handler that gives it marks a request passed
  // on. The guard judges headers only, so judging the head alone comes to the same verdict.
  constexpr int kPassedOn = 0;
  Handler guard = apiGuard(port, std::move(token), [](const Request&) {
    Response passed;
    passed.status = kPassedOn;
    return passed;
  });
  return [guard = std::move(guard)](const Request& head) -> std::optional<Response> {
    // Only the status is looked at. Headers the guard adds to a passed request, such as CORS or
    // the session cookie, are dropped when nullopt is returned.
    Response res = guard(head);
    if (res.status == kPassedOn) return std::nullopt;
    return res;
  };
}

}  // namespace korvo::dashboard
