// The HTTP client over libcurl. This file is the only one that talks to libcurl: the library is
// opened with dlopen on the first request (its 30-odd dependent libraries would otherwise cost
// every start of the program about 3 ms), one RAII wrapper owns each easy handle, and every socket
// curl opens goes through socketHook, where the connection guard sees the address first.
#include "netguard/client.h"

// Only the types and constants: every function is looked up in the library at run time.
#define CURL_DISABLE_DEPRECATION
#include <algorithm>
#include <cstdarg>
#include <curl/curl.h>
#include <mutex>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/format.h"
#include "base/text.h"
#include "netguard/guard.h"
#include "netguard/url.h"
#include "sysutil/net.h"
#include "sysutil/paths.h"

namespace korvo::netguard {
namespace {

// The library name handed to sysutil::OpenSharedLibrary on the first request; it differs between
// Windows and other systems.
constexpr const char* kCurlLibrary = sysutil::kWindows ? "libcurl-x64.dll" : "libcurl.so.4";

// The few libcurl functions we use, looked up once.
struct CurlAPI {
  // The library handle lives in the static api for the rest of the program and nothing here closes
  // it, so the function pointers below stay valid for every request.
  sysutil::SharedLibrary lib;
  CURLcode (*global_init)(long) = nullptr;
  CURL* (*easy_init)() = nullptr;
  void (*easy_cleanup)(CURL*) = nullptr;
  void (*easy_reset)(CURL*) = nullptr;
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...) = nullptr;
  CURLcode (*easy_perform)(CURL*) = nullptr;
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...) = nullptr;
  const char* (*easy_strerror)(CURLcode) = nullptr;
  curl_slist* (*slist_append)(curl_slist*, const char*) = nullptr;
  void (*slist_free_all)(curl_slist*) = nullptr;
  curl_version_info_data* (*version_info)(CURLversion) = nullptr;
  bool protocols_str = false;  // CURLOPT_PROTOCOLS_STR is known (7.85 and later)
};

// Looks up one exported symbol and casts it to the pointer type of f. A missing symbol leaves f
// null and returns false, so the && chain in curlAPI stops at the first missing function.
template <class F>
bool bind(const sysutil::SharedLibrary& lib, F& f, const char* name) {
  f = reinterpret_cast<F>(lib.Symbol(name));
  return f != nullptr;
}

// Thread-safe: loaded once; curl_global_init runs inside the once, as libcurl requires.
std::expected<const CurlAPI*, std::string> curlAPI() {
  // call_once runs the loader once per process, so a failed load is never retried: every later
  // request gets the same error text. An empty error is what marks success.
  static std::once_flag once;
  static CurlAPI api;
  static std::string error;
  std::call_once(once, [] {
    auto lib = sysutil::OpenSharedLibrary(kCurlLibrary);
    if (!lib) {
      error = base::Sprintf(
          "netguard: the web library %s could not be loaded (%v); install libcurl (Debian: apt install libcurl4) and try again",
          kCurlLibrary, lib.error());
      return;
    }
    api.lib = *lib;
    // The chain short-circuits, so after the first missing symbol the later pointers stay null;
    // the failure path below makes sure none of them is ever called.
    const bool ok = bind(api.lib, api.global_init, "curl_global_init") &&
                    bind(api.lib, api.easy_init, "curl_easy_init") &&
                    bind(api.lib, api.easy_cleanup, "curl_easy_cleanup") &&
                    bind(api.lib, api.easy_reset, "curl_easy_reset") &&
                    bind(api.lib, api.easy_setopt, "curl_easy_setopt") &&
                    bind(api.lib, api.easy_perform, "curl_easy_perform") &&
                    bind(api.lib, api.easy_getinfo, "curl_easy_getinfo") &&
                    bind(api.lib, api.easy_strerror, "curl_easy_strerror") &&
                    bind(api.lib, api.slist_append, "curl_slist_append") &&
                    bind(api.lib, api.slist_free_all, "curl_slist_free_all") &&
                    bind(api.lib, api.version_info, "curl_version_info");
    if (!ok) {
      error =
          base::Sprintf("netguard: %s lacks a function this program needs; install a newer libcurl",
                        kCurlLibrary);
      return;
    }
    // Runs only once every function is bound. When it fails, the api is reported unusable even
    // though the library itself opened.
    if (api.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      error = base::Sprintf("netguard: %s could not be started", kCurlLibrary);
      return;
    }
    const curl_version_info_data* v = api.version_info(CURLVERSION_NOW);
    // Do uses protocols_str to choose between the string and the bitmask forms of the protocol
    // options. A null version record counts as an old library.
    api.protocols_str = v != nullptr && v->version_num >= 0x075500;
  });
  if (!error.empty()) return std::unexpected(error);
  return &api;
}

// Owns one easy handle (and with it a cache of open connections).
class EasyHandle {
 public:
  // Takes ownership of h. api is the static record from curlAPI, which outlives every handle.
  EasyHandle(const CurlAPI* api, CURL* h) : api_(api), h_(h) {}
  // The moved-from object is left with a null handle, so its destructor does nothing; this is what
  // lets handles move between the pool vector and the optional in Do.
  EasyHandle(EasyHandle&& o) noexcept : api_(o.api_), h_(std::exchange(o.h_, nullptr)) {}
  EasyHandle& operator=(EasyHandle&&) = delete;
  EasyHandle(const EasyHandle&) = delete;
  ~EasyHandle() {
    if (h_ != nullptr) api_->easy_cleanup(h_);
  }
  CURL* get() const { return h_; }

 private:
  const CurlAPI* api_;
  CURL* h_;
};

// Owns a header list.
class HeaderList {
 public:
  explicit HeaderList(const CurlAPI* api) : api_(api) {}
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  ~HeaderList() {
    if (list_ != nullptr) api_->slist_free_all(list_);
  }
  void Add(const std::string& line) {
    // When append fails it returns null and the earlier list is kept, so only that one line is
    // dropped.
    if (curl_slist* next = api_->slist_append(list_, line.c_str())) list_ = next;
  }
  curl_slist* get() const { return list_; }

 private:
  const CurlAPI* api_;
  curl_slist* list_ = nullptr;
};

// The state one transfer's callbacks share.
struct Transfer {
  // Points at the caller's Context, which must outlive the transfer because progress reads it on
  // every callback.
  const Context* ctx = nullptr;
  std::string host, host_port;  // of the address being fetched, for the guard's sentences
  std::string refusal;          // the guard's sentence when it refused an address
  std::string body;
  std::size_t max_body = kMaxBodyBytes;
  bool too_big = false;
  std::vector<Header> headers;
  // curl writes its detailed message here. It starts zeroed so describeCurlError can tell whether
  // curl wrote anything.
  char errbuf[CURL_ERROR_SIZE] = {};
};

// Appends each chunk to the body. Example: with a 1 MiB limit (1,048,576) and 1,048,000 bytes
// held, a 1,000-byte chunk would make 1,049,000, so too_big is set and 0 is returned.
size_t writeBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  if (t->body.size() + len > t->max_body) {
    t->too_big = true;
    return 0;  // curl stops the transfer with a write error
  }
  t->body.append(data, len);
  return len;
}

// curl calls this once for each header line, including status lines and the blank line that ends
// the block. Lines without a colon, such as the blank one, add nothing.
size_t readHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    t->headers.clear();  // an interim answer (100 Continue) came first
    return line.size();
  }
  // Splits at the first colon only, so a value that contains colons, such as "12:30", stays whole.
  if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
    t->headers.push_back({std::string(base::TrimSpace(line.substr(0, colon))),
                          std::string(base::TrimSpace(line.substr(colon + 1)))});
  }
  // Returning the full length tells curl the line was accepted; any other count would abort the
  // transfer.
  return line.size();
}

// curl calls this periodically because Do sets NOPROGRESS to 0. A nonzero result aborts with
// CURLE_ABORTED_BY_CALLBACK, which describeCurlError reports as the context's reason.
int progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->ctx->Cancelled() ? 1 : 0;
}

// Every socket curl opens, for the first request, redirects and every address it tries of a
// name, comes through here: the guard judges the address before there is a socket at all.
curl_socket_t socketHook(void* user, curlsocktype, struct curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(user);
  auto where = sysutil::DescribeSocketAddress(&address->addr, address->addrlen);
  // Returning CURL_SOCKET_BAD fails only this connection attempt. refusal is read only when the
  // whole transfer fails, so if one address is refused and another then connects, the request
  // still succeeds.
  if (!where) {
    t->refusal = "netguard: only IPv4 and IPv6 connections are made";
    return CURL_SOCKET_BAD;
  }
  // The guard gets the numeric address being dialled, plus the host and host:port as written in
  // the URL, so its sentence names what the caller asked for.
  if (Status ok = CheckConnection(where->ip, where->port, t->host, t->host_port); !ok) {
    t->refusal = ok.error();
    return CURL_SOCKET_BAD;
  }
  // The hook has to hand curl a real socket. It opens one only after the guard has passed the
  // address, and reports an open failure as CURL_SOCKET_BAD.
  const std::intptr_t s =
      sysutil::OpenSocket(address->family, address->socktype, address->protocol);
  return s == -1 ? CURL_SOCKET_BAD : static_cast<curl_socket_t>(s);
}

// Go's form of a method in client errors: "Get", "Post".
std::string errorOp(const std::string& method) {
  // The name is lowercased and its first character put back as written. Example: "DELETE" becomes
  // "delete" and then "Delete"; a lowercase "post" stays "post".
  if (method.empty()) return "Get";
  std::string op = base::ToLowerASCII(method);
  op[0] = static_cast<char>(method[0]);
  return op;
}

// The token characters HTTP allows in a header name; a space or colon is not among them.
bool tokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Why the header cannot be sent, or "".
std::string headerProblem(const Header& h) {
  // Rejects an empty name or any name with a non-token character. Example: "X Key", which has a
  // space, fails here.
  if (h.name.empty() || !std::all_of(h.name.begin(), h.name.end(), tokenChar)) {
    return base::Sprintf("%q is not a valid header name", h.name);
  }
  // curl sends each list entry as one raw line, so CR, LF or NUL in a value would split it or cut
  // it short.
  for (char c : h.value) {
    if (c == '\r' || c == '\n' || c == '\0') {
      return base::Sprintf("header %q has a line break in its value; a header must be one line",
                           h.name);
    }
  }
  return "";
}

bool sameName(std::string_view a, std::string_view b) { return base::EqualFoldASCII(a, b); }

// Loopback addresses never go through a proxy, as with Go's proxy-from-environment rule; the
// person's own NO_PROXY list still counts.
std::string noProxyList() {
  // The uppercase variable wins; the lowercase one is read only when the uppercase one is empty or
  // blank.
  std::string list(base::TrimSpace(sysutil::Getenv("NO_PROXY")));
  if (list.empty()) list = std::string(base::TrimSpace(sysutil::Getenv("no_proxy")));
  // "*" already exempts every host, so nothing is appended.
  if (list == "*") return list;
  return (list.empty() ? "" : list + ",") + "localhost,127.0.0.0/8,::1";
}

// Turns a curl failure into the cause part of a Failure. The order matters: timeout and callback
// abort are checked first, then the body limit, and curl's own text is only the fallback.
std::string describeCurlError(const CurlAPI& api, CURLcode rc, const Transfer& t,
                              std::chrono::milliseconds timeout) {
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    return base::Sprintf("no complete answer within the time limit of %s (Client.Timeout exceeded)",
                         timeout);
  }
  if (rc == CURLE_ABORTED_BY_CALLBACK) {
    const std::string why = t.ctx->Reason();
    return why.empty() ? "context canceled" : why;
  }
  // too_big covers answers stopped in writeBody; CURLE_FILESIZE_EXCEEDED covers answers curl
  // refused through MAXFILESIZE. Example: a 32 MiB limit reads "larger than 32 MiB", while a limit
  // of 1,000,000 bytes is not a whole number of MiB and is given in bytes.
  if (t.too_big || rc == CURLE_FILESIZE_EXCEEDED) {
    const std::size_t mib = std::size_t{1} << 20;
    return t.max_body % mib == 0
               ? base::Sprintf("the answer is larger than %d MiB, the most one request may read",
                               t.max_body / mib)
               : base::Sprintf("the answer is larger than %d bytes, the most one request may read",
                               t.max_body);
  }
  if (rc == CURLE_PARTIAL_FILE || rc == CURLE_RECV_ERROR) {
    return "the server closed the connection before the whole answer arrived (unexpected EOF)";
  }
  if (rc == CURLE_BAD_CONTENT_ENCODING) {
    return "the answer says it is compressed, but it does not decompress";
  }
  if (rc == CURLE_UNSUPPORTED_PROTOCOL) {
    return "only http and https addresses can be fetched";
  }
  // Prefers curl's detailed buffer over the generic text for the code, then trims trailing
  // newlines and spaces.
  std::string text = t.errbuf[0] != '\0' ? t.errbuf : api.easy_strerror(rc);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

// Idle easy handles. Copies of a client share one Pool through pool_, so a handle freed by one
// copy can serve another.
struct HTTPClient::Pool {
  std::mutex mu;
  std::vector<EasyHandle> idle;  // guarded by mu
};

// The client starts with an empty pool; handles are created on demand in Do.
HTTPClient NewHTTPClient(std::chrono::milliseconds timeout) {
  HTTPClient c;
  c.timeout_ = timeout;
  c.pool_ = std::make_shared<HTTPClient::Pool>();
  return c;
}

// The copy shares pool_ with the original, so both reuse the same connections.
HTTPClient HTTPClient::WithRedirectCheck(RedirectCheck check) const {
  HTTPClient c = *this;
  c.redirect_ = std::move(check);
  return c;
}

HTTPClient HTTPClient::WithBodyLimit(std::size_t max_bytes) const {
  HTTPClient c = *this;
  // The limit is clamped. Example: asking for 64 MiB gives 32 MiB, kMaxBodyBytes.
  c.max_body_ = std::min(max_bytes, kMaxBodyBytes);
  return c;
}

std::expected<Response, Failure> HTTPClient::Do(const Context& ctx, const Request& req) const {
  // method and url change as redirects are followed; the caller's request itself is never
  // modified.
  std::string method = req.method.empty() ? "GET" : req.method;
  std::string url = req.url;
  // Captures method and url by reference, so a failure after a redirect names the request that
  // actually failed.
  auto fail = [&](const std::string& cause, std::string refusal = "") {
    return std::unexpected(Failure{.text = base::Sprintf("%s %q: %s", errorOp(method), url, cause),
                                   .refusal = std::move(refusal)});
  };
  // Headers are checked before libcurl is loaded, so a bad header fails in the same way whether or
  // not the library is present.
  for (const Header& h : req.headers) {
    if (std::string problem = headerProblem(h); !problem.empty()) return fail(problem);
  }
  auto api = curlAPI();
  if (!api) return fail(api.error());

  // The lock is held only to take a handle, never during the transfer. Every early return destroys
  // the optional and cleans up its handle, so only handles from completed transfers go back to the
  // pool.
  std::optional<EasyHandle> handle;
  {
    std::lock_guard lock(pool_->mu);
    if (!pool_->idle.empty()) {
      handle.emplace(std::move(pool_->idle.back()));
      pool_->idle.pop_back();
    }
  }
  if (!handle) {
    CURL* h = (*api)->easy_init();
    if (h == nullptr) return fail("netguard: the web library could not start a request");
    handle.emplace(*api, h);
  }
  const CurlAPI& c = **api;
  CURL* h = handle->get();

  // The start time is taken once, so the time limit covers the whole redirect chain and not each
  // request.
  const auto started = std::chrono::steady_clock::now();
  // Copies of the headers and body, because a redirect may drop a body and strip headers for the
  // next request.
  std::vector<Header> headers = req.headers;
  std::optional<std::string> body = req.body;
  const std::string no_proxy = noProxyList();
  // Counts the performs in this chain; it feeds the redirect check and the stop after 10.
  int requests = 0;
  while (true) {
    // Parsed anew on each pass, because after a redirect url holds the Location target.
    auto parsed = ParseURL(url);
    if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https")) {
      return fail(parsed ? base::Sprintf("unsupported protocol scheme %q", parsed->scheme)
                         : "invalid URL: " + parsed.error());
    }
    // A fresh Transfer each pass starts with an empty body, headers and refusal. curl gets its
    // address below, and the Transfer lives until this pass ends.
    Transfer t;
    t.ctx = &ctx;
    t.host = parsed->host;
    t.host_port = parsed->HostPort();
    t.max_body = max_body_;

    // Clears every option left from the handle's last use, including pointers to an earlier
    // Transfer and header list. curl keeps its open connections across the reset.
    c.easy_reset(h);
    c.easy_setopt(h, CURLOPT_URL, url.c_str());
    if (c.protocols_str) {
      c.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
      c.easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    } else {
      c.easy_setopt(h, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
      c.easy_setopt(h, CURLOPT_REDIR_PROTOCOLS,
                    static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
    }
    // Redirects are followed below, so that each one passes the redirect check and the header
    // rules.
    c.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps libcurl from using signals for timeouts, which is required when transfers run on
    // several threads.
    c.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    c.easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, socketHook);
    c.easy_setopt(h, CURLOPT_OPENSOCKETDATA, &t);
    c.easy_setopt(h, CURLOPT_WRITEFUNCTION, writeBody);
    c.easy_setopt(h, CURLOPT_WRITEDATA, &t);
    c.easy_setopt(h, CURLOPT_HEADERFUNCTION, readHeader);
    c.easy_setopt(h, CURLOPT_HEADERDATA, &t);
    c.easy_setopt(h, CURLOPT_XFERINFOFUNCTION, progress);
    c.easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    c.easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    c.easy_setopt(h, CURLOPT_ERRORBUFFER, t.errbuf);
    // An empty string asks curl to offer every encoding it supports and to decode the answer,
    // which is why the body limit applies to the decoded size.
    c.easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    c.easy_setopt(h, CURLOPT_NOPROXY, no_proxy.c_str());
    c.easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    c.easy_setopt(h, CURLOPT_TCP_KEEPIDLE, 30L);
    c.easy_setopt(h, CURLOPT_TCP_KEEPINTVL, 30L);
    // Lets curl refuse early when the declared length already exceeds the limit.
    c.easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_body_));
    long connect_ms = 30000;
    if (timeout_.count() > 0) {
      // Example: a 10 s limit with 7.5 s spent on earlier hops leaves 2,500 ms, which becomes both
      // the total and the connect limit for this request.
      const auto left = timeout_ - std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::steady_clock::now() - started);
      if (left.count() <= 0) {
        return fail(base::Sprintf(
            "no complete answer within the time limit of %s (Client.Timeout exceeded)", timeout_));
      }
      c.easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
      connect_ms = std::min<long>(connect_ms, static_cast<long>(left.count()));
    }
    c.easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, connect_ms);

    // The list is freed when this pass ends, after perform has used it; the next pass's reset
    // drops curl's pointer to it.
    HeaderList list(&c);
    bool has_type = false;
    for (const Header& hd : headers) {
      has_type = has_type || sameName(hd.name, "Content-Type");
      // "Name;" is curl's way to send a header with an empty value.
      list.Add(hd.value.empty() ? hd.name + ";" : hd.name + ": " + hd.value);
    }
    if (body) {
      // curl would add a form Content-Type and wait for "100 Continue"; the request goes as given.
      if (!has_type) list.Add("Content-Type:");
      list.Add("Expect:");
      // The size is passed explicitly, so a body with NUL bytes is sent whole.
      c.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
      c.easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
      // Setting POSTFIELDS makes curl send a POST; any other method with a body, such as PUT, is
      // named through CUSTOMREQUEST.
      if (method != "POST") c.easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method == "HEAD") {
      // NOBODY makes curl send HEAD and not wait for a body.
      c.easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (method != "GET") {
      c.easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    c.easy_setopt(h, CURLOPT_HTTPHEADER, list.get());

    ++requests;
    const CURLcode rc = c.easy_perform(h);
    if (rc != CURLE_OK) {
      // A guard refusal wins over curl's generic connect error and is also copied into
      // Failure.refusal, so callers can tell the two apart.
      if (!t.refusal.empty()) return fail(t.refusal, t.refusal);
      return fail(describeCurlError(c, rc, t, timeout_));
    }
    long status = 0;
    c.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    char* location = nullptr;
    // curl fills in the redirect target even with FOLLOWLOCATION off; the pointer belongs to the
    // handle.
    c.easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
    // Only these five codes are followed; 300, 304 and other answers are returned as they are.
    const bool redirect =
        status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    // A redirect without a Location is also returned as it is. This is the only place a handle
    // goes back to the pool.
    if (!redirect || location == nullptr || *location == '\0') {
      {
        std::lock_guard lock(pool_->mu);
        pool_->idle.push_back(std::move(*handle));
      }
      return Response{.status = static_cast<int>(status),
                      .body = std::move(t.body),
                      .headers = std::move(t.headers),
                      .url = url};
    }
    // Copied now, because the handle's memory behind location is reused by the next reset.
    const std::string next = location;
    // The next request's method first, so that a refusal names the request it stopped.
    if ((status != 307 && status != 308 && method == "POST") ||
        (status == 303 && method != "HEAD")) {
      method = "GET";
      body.reset();
      std::erase_if(headers, [](const Header& hd) {
        return sameName(hd.name, "Content-Type") || sameName(hd.name, "Content-Length");
      });
    }
    // Redirects 1 through 9 are followed; a tenth redirect answer stops the chain. url is set to
    // its target so the failure names it.
    if (requests >= 10) {
      url = next;
      return fail("stopped after 10 redirects");
    }
    if (redirect_) {
      // requests is the number of requests made so far, so the first redirect is checked with 1.
      if (Status ok = redirect_(next, requests); !ok) {
        url = next;
        return fail(ok.error());
      }
    }
    auto to = ParseURL(next);
    // A target that does not parse counts as another host, so the credentials are dropped. Only
    // the host is compared, case-insensitively; a change of port alone keeps them.
    const bool other_host = !to || !base::EqualFoldASCII(to->host, parsed->host);
    const bool downgrade = to && parsed->scheme == "https" && to->scheme != "https";
    if (other_host || downgrade) {
      std::erase_if(headers, [](const Header& hd) {
        return sameName(hd.name, "Authorization") || sameName(hd.name, "Cookie");
      });
    }
    // The loop goes on with the same handle, and the next pass's reset clears this request's
    // options.
    url = next;
  }
}

}  // namespace korvo::netguard
