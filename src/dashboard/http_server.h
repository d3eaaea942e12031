// The dashboard's HTTP server: plain request and answer records, one handler type, and one class
// that owns the HTTP library (only http_server.cc sees it).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/status.h"

namespace korvo::dashboard {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One part of an upload's multipart form that carried a file.
struct FormFile {
  std::string name;       // the form field's name
  std::string filename;   // as the client sent it: never trusted as a path
  std::string content;    // the content, when it is held in memory
  std::string stored_at;  // else the temporary file that holds it, removed after the answer
};

struct Request {
  std::string method;           // "GET", "POST", ...
  std::string path;             // decoded, without the query: the path guard and router both judge
  std::string target;           // path and query exactly as sent
  HeaderList headers;           // sorted by name, repeated names in the order sent
  std::string body;             // empty for an upload's multipart form: its parts are in files
  std::vector<FormFile> files;  // the file parts of an upload's form, in order
  // The upload's form was larger than kMaxUploadBytes or could not be read; files is empty.
  bool form_unreadable = false;

  // The first value of the header (name in any letter case), or "".
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

// Writes one piece of a long-lived answer; false once the client has gone away.
using StreamWrite = std::function<bool(std::string_view piece)>;

struct Response {
  int status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  HeaderList headers;
  std::string body;
  // A long-lived answer (an event stream): when set, it is called once on the request's task and
  // writes its pieces until it returns; body is not sent. At most kMaxStreams run at once.
  std::function<void(const StreamWrite& write)> stream;

  void SetHeader(std::string_view name, std::string_view value);
};

// The one handler type. A handler must never throw; wrap it with ExceptionWrapper to be sure.
using Handler = std::function<Response(const Request&)>;

// Judges a request by its head alone (method, path, target and headers; body and files empty)
// before its body is read: an answer refuses the request, nothing lets it on to the handler.
using HeadCheck = std::function<std::optional<Response>(const Request& head)>;

// Content-Type application/json, the status, and the value as JSON with a line end.
void writeJSON(Response& res, int status, const nlohmann::json& value);
Response JSONReply(int status, const nlohmann::json& value);

// The handler, with anything it throws answered 500 {"error": "internal server error", "detail":
// what it said} instead.
Handler ExceptionWrapper(Handler inner);

// Long-lived answers allowed at once; the next gets 503.
inline constexpr int kMaxStreams = 16;
// Tasks kept free for ordinary requests beside the long-lived answers, so that streams can never
// take every task.
inline constexpr int kOrdinaryTasks = 32;
// The largest request body kept; a larger one gets 413 {"error": "request body too large"}.
inline constexpr std::size_t kMaxBodyBytes = std::size_t{32} << 20;
// The largest upload form read, and the share of its files held in memory (the rest goes to
// temporary files).
inline constexpr std::size_t kMaxUploadBytes = std::size_t{200} << 20;
inline constexpr std::size_t kUploadMemoryBytes = std::size_t{32} << 20;
// The longest request path judged; a longer one gets 414.
inline constexpr std::size_t kMaxPathBytes = 4096;

// An HTTP/1.1 server on 127.0.0.1. Each request runs on a task of a pool of kMaxStreams +
// kOrdinaryTasks tasks. Every answer carries the security headers (a strict
// Content-Security-Policy, X-Content-Type-Options: nosniff, Referrer-Policy: no-referrer).
class HTTPServer {
 public:
  HTTPServer();
  ~HTTPServer();  // stops serving and waits for the tasks
  HTTPServer(const HTTPServer&) = delete;
  HTTPServer& operator=(const HTTPServer&) = delete;

  // Listens on 127.0.0.1:port (0: a port the system picks), with SO_REUSEADDR only, so that a
  // second process can never bind the same port. The error is the system's reason ("Address
  // already in use").
  [[nodiscard]] Status Bind(int port);
  int Port() const;

  // Takes multipart/form-data POST bodies of up to kMaxUploadBytes on path (one path; the last
  // call wins): the file parts come through in Request::files, up to kUploadMemoryBytes of them
  // in memory and the rest in temporary files, and the other parts are dropped. Every other body
  // is read whole, up to kMaxBodyBytes. Call before Serve.
  void AcceptUploads(std::string path);

  // Serves every request with handler until Stop; returns then. Needs a successful Bind. check,
  // when set, judges each request that may carry a body before the body is read; a refused body
  // is read and dropped, never kept, so the connection stays in step for the next request.
  [[nodiscard]] Status Serve(Handler handler, HeadCheck check = {});
  // Thread-safe; Serve returns soon after.
  void Stop();

  // Long-lived answers running now.
  int ActiveStreams() const;

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvo::dashboard
