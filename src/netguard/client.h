// The one HTTP client of the program. Every outgoing HTTP request (the web step, webhooks, AI
// servers, model lists, discovery, the update check) is made by a client from NewHTTPClient, and
// every connection it opens is judged by the connection guard (guard.h) on the address actually
// being connected to, for the first request and for every redirect.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/status.h"

namespace korvo {
class Context;
}

namespace korvo::netguard {

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;      // sent as given, in order
  std::optional<std::string> body;  // sent as it is; no Content-Type is added
};

struct Response {
  int status = 0;
  std::string body;             // decoded when the server compressed it
  std::vector<Header> headers;  // of the final answer
  std::string url;              // the address of the final answer, after redirects
};

// Why a request failed. text reads like Go's client errors: the method and the quoted address,
// then the cause ("Get \"http://127.0.0.1:9/\": dial tcp 127.0.0.1:9: connection refused").
// refusal is set when the connection guard refused an address; it holds the guard's sentence.
struct Failure {
  std::string text;
  std::string refusal;
};

// Called before a redirect is followed, with the new address and the number of requests the
// chain has made so far; an error stops the chain and becomes the cause of the failure.
using RedirectCheck = std::function<Status(const std::string& url, int requests_made)>;

// The most an answer may hold once decoded: a larger one fails and is not kept.
inline constexpr std::size_t kMaxBodyBytes = std::size_t{32} << 20;

// A client: its time limit for a whole request (redirects and reading the answer included), its
// redirect check and the connections it keeps open for reuse. Copies share those connections.
// Thread-safe: requests on one client may run at once (each takes a connection set of its own).
class HTTPClient {
 public:
  // Sends the request and reads the whole answer. Follows at most 9 redirects ("stopped after 10
  // redirects"); 301, 302 and 303 turn a POST into a GET without a body, 307 and 308 keep both.
  // Authorization and Cookie headers are not carried to another host or from https to http.
  // Only http and https are spoken. Returns early when ctx stops ("context canceled").
  // libcurl is opened on the first request; when it cannot be, every request fails with
  // "netguard: ..." naming the library.
  [[nodiscard]] std::expected<Response, Failure> Do(const Context& ctx, const Request& req) const;

  std::chrono::milliseconds Timeout() const { return timeout_; }

  // A copy that also asks check before each redirect.
  HTTPClient WithRedirectCheck(RedirectCheck check) const;

  // A copy that reads at most max_bytes of an answer (never more than kMaxBodyBytes).
  HTTPClient WithBodyLimit(std::size_t max_bytes) const;

  struct Pool;  // idle connection sets, defined in the .cc

 private:
  friend HTTPClient NewHTTPClient(std::chrono::milliseconds timeout);
  std::chrono::milliseconds timeout_{0};
  RedirectCheck redirect_;
  std::size_t max_body_ = kMaxBodyBytes;
  std::shared_ptr<Pool> pool_;
};

// A new client with the given overall time limit (0 or less: none).
HTTPClient NewHTTPClient(std::chrono::milliseconds timeout);

}  // namespace korvo::netguard
