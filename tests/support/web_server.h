// A real HTTP server on a loopback address for tests of the web step and the HTTP client. It
// answers by path with replies the test sets, records every request it was sent, and can
// misbehave on purpose (never answer, close in the middle of the body).
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace korvo::test {

struct SeenRequest {
  std::string method;
  std::string path;    // without the query
  std::string target;  // path and query as sent
  std::string body;
  std::multimap<std::string, std::string> headers;  // names in lower case

  // The first value of the header (name in any case), or "".
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
};

struct Reply {
  enum class Kind {
    kNormal,
    kNeverAnswer,   // holds the request until the server stops
    kCloseMidBody,  // promises the body's length twice over, sends the body, then closes
    kChunked,       // sends the body in chunks, without a length
  };
  int status = 200;
  std::string body;
  std::string content_type = "text/html; charset=utf-8";
  std::vector<std::pair<std::string, std::string>> headers;
  Kind kind = Kind::kNormal;
};

class WebServer {
 public:
  using Route = std::function<Reply(const SeenRequest&)>;

  // Binds host (a numeric address on this machine) on a free port and starts serving.
  explicit WebServer(const std::string& host = "127.0.0.1");
  ~WebServer();  // releases held requests and stops
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  bool Started() const { return port_ > 0; }
  int Port() const { return port_; }
  // "http://HOST:PORT" + path ("http://[::1]:PORT" for IPv6).
  std::string URL(const std::string& path = "/") const;

  // The reply for a path (exact, without the query), for every method. Unknown paths get 404.
  void Handle(const std::string& path, Route route);
  void Handle(const std::string& path, Reply reply);

  std::vector<SeenRequest> Requests() const;
  int Hits() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::string host_;
  int port_ = -1;
};

}  // namespace korvo::test
