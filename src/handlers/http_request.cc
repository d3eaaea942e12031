// The web step.
#include "handlers/http_request.h"

#include <chrono>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "formats/web_page.h"
#include "handlers/payload.h"
#include "netguard/guard.h"
#include "netguard/url.h"

namespace korvo::handlers {
namespace {

// Used only when the handler was built without a client; a given client keeps its own limits.
constexpr std::chrono::seconds kStepTimeout{120};
// Compared against the filled address, before it is parsed.
constexpr std::size_t kMaxAddressBytes = 8192;
// Matched as a substring of the lowercased target, only to pick a friendlier message for a 403.
constexpr std::string_view kGitHubAPIHost = "api.github.com";
constexpr const char* kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/127.0.0.0 Safari/537.36";
// Sent on every request unless the payload's headers name the same canonical header, which then
// replaces the value.
constexpr const char* kAccept =
    "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8";

// Go's canonical header form: "content-type" -> "Content-Type". A name with a character that
// cannot stand in a header name is left as it is (and refused by the client).
std::string canonicalHeader(std::string_view name) {
  // Works on a copy so that a refused name can still be returned exactly as given.
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool ok = letter || (c >= '0' && c <= '9') ||
                    std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!ok) return std::string(name);
    // Clearing bit 0x20 uppercases an ASCII letter and setting it lowercases one. For example,
    // "x-API-key" gives "X-Api-Key".
    if (letter) c = static_cast<char>(upper ? (c & ~0x20) : (c | 0x20));
    // Only a '-' makes the next letter uppercase, so "www-authenticate" becomes "Www-Authenticate"
    // and "etag" becomes "Etag".
    upper = c == '-';
  }
  return out;
}

// Case-insensitive "localhost", or an address written as an IP literal in the loopback range. Any
// other name counts as remote even if it resolves to this computer.
bool isLoopbackHost(std::string_view host) {
  if (base::EqualFoldASCII(host, "localhost")) return true;
  auto ip = netguard::ParseIP(host);
  return ip && ip->IsLoopback();
}

// Every string inside the value filled, through objects and lists.
void fillStrings(nlohmann::json& v, PipelineContext& pc) {
  // Only string values are filled. Numbers, booleans and null stay as they are, and object keys
  // are never filled, because the range-for over an object visits only its values.
  if (v.is_string()) {
    v = pc.Resolve(v.get_ref<const std::string&>());
  } else if (v.is_array() || v.is_object()) {
    for (auto& item : v) fillStrings(item, pc);
  }
}

// The address's shape, beyond what the address check judges.
Status checkTarget(const std::string& target) {
  // Checked first, so an oversized address is refused before any parsing.
  if (target.size() > kMaxAddressBytes) {
    return std::unexpected(base::Sprintf(
        "http_request: the address is %d bytes long; the most a step may fetch is 8192 bytes (8 KiB). Send long data in the body instead",
        target.size()));
  }
  auto u = netguard::ParseURL(target);
  if (!u) return std::unexpected(base::Sprintf("http_request: invalid URL %q", target));
  // For example, "example.com/page" has no scheme.
  if (u->scheme.empty()) {
    return std::unexpected(base::Sprintf(
        "http_request: %q is not a full web address; it must begin with http:// or https://",
        target));
  }
  if (u->scheme != "http" && u->scheme != "https") {
    return std::unexpected(base::Sprintf(
        "http_request: %q is a %s: address, and only http:// and https:// addresses can be fetched",
        target, u->scheme));
  }
  // An address such as "http:foo" has a scheme but no authority, so it has no site to fetch.
  if (!u->has_authority || u->host.empty()) {
    return std::unexpected(base::Sprintf("http_request: invalid URL %q", target));
  }
  if (u->has_userinfo) {
    // The address is not repeated: it holds a password.
    return std::unexpected(
        "http_request: the address holds a user name or password before \"@\"; save the password with korvo secrets and name it in the step's auth instead");
  }
  // Any byte at or above 0x80 refuses the whole host; an internationalized name must arrive
  // already in its xn-- form.
  for (char c : u->host) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      return std::unexpected(base::Sprintf(
          "http_request: the site name %q has letters outside plain ASCII; write it in its xn-- form",
          u->host));
    }
  }
  return {};
}

// Whether a placeholder decides the site (scheme or host) of the unfilled target.
bool placeholderInSite(std::string_view target) {
  const std::size_t sep = target.find("://");
  // Without "://" the site cannot be told apart from the path, so a placeholder anywhere counts.
  if (sep == std::string_view::npos) return target.find("{{") != std::string_view::npos;
  const std::size_t end = target.find_first_of("/?#", sep + 3);
  return target.substr(0, end).find("{{") != std::string_view::npos;
}

// The names of the {{session:KEY}} placeholders in a header value.
std::vector<std::string> sessionKeys(std::string_view value) {
  std::vector<std::string> keys;
  for (std::size_t at = 0; (at = value.find("{{", at)) != std::string_view::npos;) {
    const std::size_t close = value.find("}}", at + 2);
    // An unclosed "{{" ends the scan; the keys found before it are kept.
    if (close == std::string_view::npos) break;
    std::string_view name = base::TrimSpace(value.substr(at + 2, close - at - 2));
    // Spaces inside the braces are trimmed first, so "{{ session:gh }}" yields "gh"; 8 is the
    // length of "session:".
    if (name.starts_with("session:")) keys.emplace_back(name.substr(8));
    at = close + 2;
  }
  return keys;
}

// Why the saved sign-ins named in a header may not go to this address, or "" when they may.
// A sign-in goes only to the site it was captured on (or a part of it), over https or to this
// computer; a key with nothing saved fills nothing anyway.
std::string sessionProblem(const std::vector<std::string>& keys, const netguard::URL& u,
                           std::string_view header, PipelineContext& pc) {
  const std::string host = base::ToLowerASCII(u.host);
  for (const std::string& key : keys) {
    // A key whose secret lookup fails or is empty is skipped, since ResolveHeader would fill
    // nothing for it.
    auto saved = pc.Secret("session:" + key);
    if (!saved || saved->empty()) continue;
    // If the saved value is not a JSON object with a text "domain", domain stays empty and the key
    // is always refused below.
    auto v = base::ParseJSON(*saved);
    std::string domain;
    if (v && v->is_object()) {
      if (const nlohmann::json* d = base::FindMember(*v, "domain"); d && d->is_string()) {
        domain = base::ToLowerASCII(base::TrimSpace(d->get<std::string>()));
      }
    }
    while (domain.starts_with(".")) domain.erase(0, 1);
    // A leading dot has already been stripped. With domain "example.com", host "api.example.com"
    // matches, but "badexample.com" does not, because the dot is required.
    const bool same_site = !domain.empty() && (host == domain || host.ends_with("." + domain));
    if (!same_site) {
      return base::Sprintf(
          "the saved sign-in %q belongs to %q, so the %s header was left empty for %q", key, domain,
          header, host);
    }
    // Only the first refused key is reported; the caller then drops the whole header.
    if (u.scheme != "https" && !isLoopbackHost(u.host)) {
      return base::Sprintf(
          "the saved sign-in %q is sent only over https, so the %s header was left empty", key,
          header);
    }
  }
  return "";
}

Output fail(std::string error) { return {.Success = false, .Error = std::move(error)}; }

}  // namespace

Output HTTPRequestHandler::Execute(const Context& ctx, schema::Task task, PipelineContext& pc) {
  // The runner hands over the filled target; the rules about placeholders judge the written one.
  const std::string written = task.target_as_written.empty() ? task.target : task.target_as_written;
  // Filled, then trimmed, so a placeholder that fills to spaces is caught as an empty target.
  const std::string target(base::TrimSpace(pc.Resolve(task.target)));
  if (target.empty()) return fail("http_request: target URL is required");
  // The address policy is checked on the filled address before its shape, so a refused site gets
  // the guard's own message.
  if (Status ok = netguard::checkSSRF(target); !ok) return fail(ok.error());
  if (Status ok = checkTarget(target); !ok) return fail(ok.error());
  // checkTarget succeeds only after ParseURL did, so this dereference always has a value.
  const netguard::URL url = *netguard::ParseURL(target);

  netguard::Request req;
  req.url = target;
  // A missing or non-text method gives "", which becomes GET. Together with the loop below, every
  // ASCII letter ends up uppercase, so "post" and "Post" both become "POST".
  req.method = base::ToLowerASCII(payload::String(task.payload, "method").value_or(""));
  for (char& c : req.method) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  if (req.method.empty()) req.method = "GET";
  // Only header-token characters may remain; for example, "GET X" is refused because of its space.
  for (char c : req.method) {
    const bool token = (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!token) {
      return fail(
          base::Sprintf("http_request: build request: net/http: invalid method %q", req.method));
    }
  }

  // A body written as null is sent as the JSON text null, as any other non-text body is.
  if (const nlohmann::json* body = payload::Member(task.payload, "body")) {
    if (body->is_string()) {
      // A text body is filled as text and sent as is. Any other JSON has its strings filled and is
      // sent serialized.
      req.body = pc.Resolve(body->get_ref<const std::string&>());
    } else {
      nlohmann::json filled = *body;
      fillStrings(filled, pc);
      req.body = base::WriteJSON(filled);
    }
  }

  // The defaults go in first so that payload headers can override them through setHeader.
  req.headers = {{"User-Agent", kUserAgent}, {"Accept", kAccept}};
  std::vector<std::string> warnings;
  // Matches by exact name. This works because payload names were canonicalized first, so
  // "user-agent" replaces the default User-Agent.
  auto setHeader = [&](std::string name, std::string value) {
    for (netguard::Header& h : req.headers) {
      if (h.name == name) {
        h.value = std::move(value);
        return;
      }
    }
    req.headers.push_back({std::move(name), std::move(value)});
  };
  // A headers member that is not an object is ignored, and non-text header values are skipped
  // below.
  if (const nlohmann::json* headers = payload::Find(task.payload, "headers");
      headers != nullptr && headers->is_object()) {
    for (const auto& [name, value] : headers->items()) {
      if (!value.is_string()) continue;
      const std::string canonical = canonicalHeader(name);
      const std::string& raw = value.get_ref<const std::string&>();
      // A header naming a sign-in that may not go to this address is left out entirely. The step
      // still runs, and the reason is returned as a warning.
      if (std::vector<std::string> keys = sessionKeys(raw); !keys.empty()) {
        if (std::string problem = sessionProblem(keys, url, canonical, pc); !problem.empty()) {
          warnings.push_back(std::move(problem));
          continue;
        }
      }
      // ResolveHeader fills the {{session:NAME}} values as well as ordinary placeholders.
      setHeader(canonical, pc.ResolveHeader(raw));
    }
  }

  // An Authorization header written in the payload takes precedence over the step's auth, which is
  // then not looked up.
  const bool has_authorization = [&] {
    for (const netguard::Header& h : req.headers) {
      if (h.name == "Authorization") return true;
    }
    return false;
  }();
  if (!task.auth.empty() && task.auth != "none" && !has_authorization) {
    // This is judged on the address as written, because after filling, a site taken from a
    // variable looks like any other.
    if (placeholderInSite(written)) {
      return fail(base::Sprintf(
          "http_request: auth: the site of the address comes from a placeholder, so the saved key %q could be sent anywhere; write the site (https://name) out in the target",
          task.auth));
    }
    // This uses the same rule as for sign-ins: https, or a loopback host where plain http is
    // accepted.
    if (url.scheme != "https" && !isLoopbackHost(url.host)) {
      return fail(base::Sprintf(
          "http_request: auth: the saved key %q is sent only over https (or to this computer); change the address to https://",
          task.auth));
    }
    auto secret = pc.Secret(task.auth);
    // A failed secret lookup fails the step, rather than sending the request without the header.
    if (!secret) return fail(base::Sprintf("http_request: auth: %v", secret.error()));
    setHeader("Authorization", "Bearer " + *secret);
  }

  // A copy of the given client, or a fresh one, always gets this redirect check. Each hop is
  // limited in count and checked by the same address policy as the first request.
  netguard::HTTPClient client =
      (client_ ? *client_ : netguard::NewHTTPClient(kStepTimeout))
          .WithRedirectCheck([](const std::string& next, int requests_made) -> Status {
            if (requests_made >= 10) return std::unexpected("stopped after 10 redirects");
            return netguard::checkSSRF(next);
          });
  auto res = client.Do(ctx, req);
  if (!res) {
    // The guard's own sentence, as the address check before the request would have given it.
    if (!res.error().refusal.empty()) return fail(res.error().refusal);
    return fail("http_request: " + res.error().text);
  }

  const int status = res->status;
  // An empty result means an ordinary response. Otherwise the page wants a person, and one of the
  // two branches below takes over.
  const std::string challenge = formats::DetectChallenge(status, res->body);
  Output out;
  if (challenge.empty()) {
    // Unlike payload::Flag, only a real JSON true counts here; the text "true" does not.
    auto flag = [&](std::string_view key) {
      const nlohmann::json* v = payload::Find(task.payload, key);
      return v != nullptr && v->is_boolean() && v->get<bool>();
    };
    const bool strip = flag("strip_html") || flag("extract_text");
    out.Data = strip ? formats::StripHTML(res->body) : std::move(res->body);
    out.Meta = {{"status_code", status}};
    // Any status outside 2xx fails the step, but the body and status_code are still returned.
    out.Success = status >= 200 && status <= 299;
    if (!out.Success) {
      // GitHub is recognized in either the filled or the written target, case-insensitively.
      const bool github =
          base::ToLowerASCII(task.target).find(kGitHubAPIHost) != std::string::npos ||
          base::ToLowerASCII(written).find(kGitHubAPIHost) != std::string::npos;
      out.Error = status == 403 && github
                      ? "GitHub limits searches without a sign-in. Try again in a minute."
                      : base::Sprintf("http_request: server returned %d", status);
    }
  } else if (req.method == "GET") {
    base::Logf("korvo/http_request[%s]: %s at %s: opening it in a browser instead", task.id,
               challenge, target);
    if (browser_ == nullptr) {
      out = fail(base::Sprintf(
          "http_request: %s at %s. Opening such a page in a browser for you is not in this build yet; open it yourself and copy what you need.",
          challenge, target));
      out.Meta = {{"status_code", status}, {"challenge", challenge}};
    } else {
      // A copy of the task, so the browser step keeps the same id and auth, but gets an empty
      // payload and the filled address.
      schema::Task page = task;
      page.action_type = "browser_op";
      page.target = target;
      page.payload = nlohmann::json::object();
      out = browser_->Execute(ctx, std::move(page), pc);
      // The browser step's Meta may be null, so it is made an object before the challenge is
      // added.
      if (!out.Meta.is_object()) out.Meta = nlohmann::json::object();
      out.Meta["challenge"] = challenge;
    }
  } else {
    // For a request other than GET, the browser is never tried, because it could not repeat the
    // method or body.
    out = fail(base::Sprintf(
        "http_request: %s at %s. A page that needs a sign-in has to be opened with a browser_op step, not sent a %s.",
        challenge, target, req.method));
    out.Meta = {{"status_code", status}, {"challenge", challenge}};
  }
  // Warnings are attached whatever the outcome, including to a successful response or a browser
  // result.
  if (!warnings.empty()) {
    if (!out.Meta.is_object()) out.Meta = nlohmann::json::object();
    out.Meta["warning"] = base::Join(warnings, "; ");
  }
  return out;
}

}  // namespace korvo::handlers
