// The dashboard's HTTP server over cpp-httplib: the only file that includes the library.
#include "dashboard/http_server.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <httplib.h>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "sysutil/files.h"
#include "sysutil/memory.h"
#include "sysutil/net.h"

namespace korvo::dashboard {
namespace {

// The sentence for an error the library answered by itself.
const char* refusal(int status) {
  switch (status) {
    case 400:
      return "bad request";
    case 404:
      return "not found";
    case 405:
      return "method not allowed";
    case 413:
      return "request body too large";
    case 414:
      return "request path too long";
    case 431:
      return "request headers too large";
    default:
      return status >= 500 ? "internal server error" : "request refused";
  }
}

// Every answer carries these, the library's own error answers included.
httplib::Headers securityHeaders() {
  return {
      {"Content-Security-Policy",
       "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
       "connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'self'; "
       "frame-ancestors 'none'"},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
  };
}

// An upload's multipart form as it is read: the file parts go into the request, in memory until
// kUploadMemoryBytes of them are held and then each into a temporary file of its own; the other
// parts are dropped.
class FormReader {
 public:
  FormReader(Request& req, std::vector<sysutil::TempFile>& stored) : req_(req), stored_(stored) {}

  // The next part begins.
  bool Part(const httplib::MultipartFormData& head) {
    in_file_ = !failed_ && !head.filename.empty();
    if (in_file_) req_.files.push_back({.name = head.name, .filename = head.filename});
    return true;
  }

  // A piece of the present part. Reading stops once the form is larger than kMaxUploadBytes; after
  // any other failure the rest is read and dropped.
  bool Data(const char* data, std::size_t n) {
    total_ += n;
    if (total_ > kMaxUploadBytes) {
      failed_ = true;
      return false;
    }
    if (failed_ || !in_file_) return true;
    FormFile& file = req_.files.back();
    if (file.stored_at.empty() && in_memory_ + n <= kUploadMemoryBytes) {
      // Grown by doubling as usual, but never past what the memory share has left.
      if (file.content.capacity() < file.content.size() + n) {
        file.content.reserve(
            std::min(std::max(2 * file.content.capacity(), file.content.size() + n),
                     file.content.size() + (kUploadMemoryBytes - in_memory_)));
      }
      file.content.append(data, n);
      in_memory_ += n;
      return true;
    }
    if (file.stored_at.empty() && !spill(file)) {
      failed_ = true;
      return true;
    }
    if (!stored_.back().Write(std::string_view(data, n))) failed_ = true;
    return true;
  }

  // After the last part: whether every file came through whole. The temporary files are closed
  // either way.
  bool Finish() {
    for (sysutil::TempFile& file : stored_) {
      if (!file.Close()) failed_ = true;
    }
    return !failed_;
  }

 private:
  // Moves the part's content so far into a new temporary file, where the rest of it will go.
  bool spill(FormFile& file) {
    auto temp = sysutil::TempFile::Create("korvo-upload-", "");
    if (!temp || !temp->Write(file.content)) return false;
    in_memory_ -= file.content.size();
    std::string().swap(file.content);
    file.stored_at = temp->Path();
    stored_.push_back(std::move(*temp));
    return true;
  }

  Request& req_;
  std::vector<sysutil::TempFile>& stored_;
  std::size_t total_ = 0;
  std::size_t in_memory_ = 0;
  bool in_file_ = false;
  bool failed_ = false;
};

bool isMultipartForm(const Request& req) {
  return base::HasPrefixFoldASCII(req.Header("Content-Type"), "multipart/form-data");
}

}  // namespace

std::string Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (base::EqualFoldASCII(k, name)) return v;
  }
  return "";
}

bool Request::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (base::EqualFoldASCII(k, name)) return true;
  }
  return false;
}

void Response::SetHeader(std::string_view name, std::string_view value) {
  for (auto& [k, v] : headers) {
    if (base::EqualFoldASCII(k, name)) {
      v = value;
      return;
    }
  }
  headers.emplace_back(name, value);
}

void writeJSON(Response& res, int status, const nlohmann::json& value) {
  res.status = status;
  res.content_type = "application/json";
  res.body = base::WriteJSON(value) + "\n";
}

Response JSONReply(int status, const nlohmann::json& value) {
  Response res;
  writeJSON(res, status, value);
  return res;
}

Handler ExceptionWrapper(Handler inner) {
  return [inner = std::move(inner)](const Request& req) -> Response {
    try {
      return inner(req);
    } catch (const std::exception& e) {
      base::Log(std::string("korvo serve: ") + req.method + " " + req.path + ": " + e.what());
      return JSONReply(500, {{"error", "internal server error"}, {"detail", e.what()}});
    } catch (...) {
      base::Log(std::string("korvo serve: ") + req.method + " " + req.path + ": unknown exception");
      return JSONReply(500, {{"error", "internal server error"}});
    }
  };
}

class HTTPServer::Impl {
 public:
  httplib::Server srv;
  int port = 0;
  bool bound = false;
  std::atomic<bool> stopping{false};
  std::atomic<int> streams{0};
  Handler handler;
  HeadCheck check;
  std::string upload_path;

  Impl() {
    // The library writes to sockets without MSG_NOSIGNAL: a browser tab closed in the middle of
    // an answer would otherwise end the whole program.
    sysutil::IgnoreBrokenPipe();
    // An upload holds up to 32 MiB on a task for a moment; it goes back to the system afterwards.
    sysutil::ReturnLargeBuffersToTheSystem();
    srv.new_task_queue = [] { return new httplib::ThreadPool(kMaxStreams + kOrdinaryTasks); };
    // Not the library's default, which adds SO_REUSEPORT and so lets a second process bind the
    // same port and take a share of the connections.
    srv.set_socket_options([](socket_t sock) { sysutil::SetReuseAddressOnly(sock); });
    // The library refuses a longer declared body itself (413, reading it to its end first); each
    // route's own cap is kept while the body is read.
    srv.set_payload_max_length(kMaxUploadBytes);
    srv.set_keep_alive_max_count(1000);
    // The library sends an answer's head and body in separate writes; with Nagle's rule the body
    // would wait for the client's delayed acknowledgement, about 40 ms per request.
    srv.set_tcp_nodelay(true);
    srv.set_default_headers(securityHeaders());
    srv.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
      // Routing below matches paths with a regular expression whose matcher recurses once per
      // character; a bounded path keeps that within any task's stack.
      if (req.path.size() <= kMaxPathBytes) return httplib::Server::HandlerResponse::Unhandled;
      res.status = 414;
      res.set_content(base::WriteJSON(nlohmann::json{{"error", "request path too long"}}) + "\n",
                      "application/json");
      return httplib::Server::HandlerResponse::Handled;
    });
    // The library's own refusals (bad request line, body too large, unknown method) get a JSON
    // body like every other error; answers that have a body keep it.
    srv.set_error_handler(
        httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
          if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
          res.set_content(base::WriteJSON(nlohmann::json{{"error", refusal(res.status)}}) + "\n",
                          "application/json");
          return httplib::Server::HandlerResponse::Handled;
        }));
    srv.set_exception_handler([](const httplib::Request&, httplib::Response& res,
                                 const std::exception_ptr&) {
      res.status = 500;
      res.set_content(base::WriteJSON(nlohmann::json{{"error", "internal server error"}}) + "\n",
                      "application/json");
    });
    // Requests that may carry a body read it themselves, after the head check and within the
    // caps; the library would read any chunked body whole into memory.
    auto dispatch = [this](const httplib::Request& req, httplib::Response& res) {
      send(handler(headOf(req)), res);
    };
    auto withBody = [this](const httplib::Request& req, httplib::Response& res,
                           const httplib::ContentReader& reader) {
      answerWithBody(req, res, reader);
    };
    srv.Get(".*", dispatch);
    srv.Post(".*", withBody);
    srv.Put(".*", withBody);
    srv.Patch(".*", withBody);
    srv.Delete(".*", withBody);
    srv.Options(".*", dispatch);
  }

  static Request headOf(const httplib::Request& hreq) {
    Request req;
    req.method = hreq.method;
    req.path = hreq.path;
    req.target = hreq.target;
    req.headers.reserve(hreq.headers.size());
    for (const auto& [k, v] : hreq.headers) {
      // The library adds these itself; they were not sent.
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") {
        continue;
      }
      req.headers.emplace_back(k, v);
    }
    return req;
  }

  // Reads the body piece by piece. The library parses every multipart body it reads; outside an
  // upload the pieces of its parts go to the same receiver.
  static bool readPieces(const httplib::Request& hreq, const httplib::ContentReader& reader,
                         const httplib::ContentReceiver& receiver) {
    if (!hreq.is_multipart_form_data()) return reader(receiver);
    return reader([](const httplib::MultipartFormData&) { return true; }, receiver);
  }

  void answerWithBody(const httplib::Request& hreq, httplib::Response& hres,
                      const httplib::ContentReader& reader) {
    Request req = headOf(hreq);
    if (check) {
      if (std::optional<Response> refused = check(req)) {
        // The body is read and dropped, never kept: left unread, its bytes would be taken for the
        // next request on the connection.
        std::size_t total = 0;
        (void)readPieces(hreq, reader, [&total](const char*, std::size_t n) {
          total += n;
          return total <= kMaxUploadBytes;
        });
        send(std::move(*refused), hres);
        return;
      }
    }
    // Removed when this returns, after the handler has answered.
    std::vector<sysutil::TempFile> stored;
    if (req.method == "POST" && !upload_path.empty() && req.path == upload_path &&
        isMultipartForm(req)) {
      FormReader form(req, stored);
      const bool read =
          reader([&form](const httplib::MultipartFormData& head) { return form.Part(head); },
                 [&form](const char* data, std::size_t n) { return form.Data(data, n); });
      if (!form.Finish() || !read) {
        req.files.clear();
        stored.clear();
        req.form_unreadable = true;
      }
      send(handler(req), hres);
      return;
    }
    // The parts of a multipart body outside an upload are counted, never kept.
    const bool keep = !hreq.is_multipart_form_data();
    bool too_large = false;
    std::size_t total = 0;
    const bool read = readPieces(hreq, reader, [&](const char* data, std::size_t n) {
      total += n;
      if (total > kMaxUploadBytes) return false;
      if (total > kMaxBodyBytes) {
        // The rest is read and dropped, so the answer can say why.
        if (!too_large) std::string().swap(req.body);
        too_large = true;
        return true;
      }
      if (keep) req.body.append(data, n);
      return true;
    });
    if (!read) return;  // the library answers 400 or 413 itself
    if (too_large) {
      send(JSONReply(413, {{"error", refusal(413)}}), hres);
      return;
    }
    send(handler(req), hres);
  }

  void send(Response res, httplib::Response& hres) {
    if (res.stream && streams.fetch_add(1) >= kMaxStreams) {
      streams.fetch_sub(1);
      res =
          JSONReply(503, {{"error", "too many open streams: close a dashboard tab and try again"}});
    }
    hres.status = res.status;
    for (const auto& [k, v] : res.headers) hres.set_header(k, v);
    if (!res.stream) {
      hres.set_content(res.body, res.content_type);
      return;
    }
    auto stream = std::make_shared<std::function<void(const StreamWrite&)>>(std::move(res.stream));
    hres.set_chunked_content_provider(
        res.content_type,
        [stream](std::size_t, httplib::DataSink& sink) {
          StreamWrite write = [&sink](std::string_view piece) {
            return sink.is_writable() && sink.write(piece.data(), piece.size());
          };
          try {
            (*stream)(write);
          } catch (...) {
            base::Log("korvo serve: a stream ended with an exception");
          }
          sink.done();
          return true;
        },
        // Called once when the answer is finished or the client went away.
        [this](bool) { streams.fetch_sub(1); });
  }
};

HTTPServer::HTTPServer() : impl_(std::make_unique<Impl>()) {}

HTTPServer::~HTTPServer() { Stop(); }

Status HTTPServer::Bind(int port) {
  errno = 0;
  if (port == 0) {
    int got = impl_->srv.bind_to_any_port("127.0.0.1");
    if (got <= 0) return std::unexpected(sysutil::ErrnoText(errno == 0 ? EADDRINUSE : errno));
    impl_->port = got;
  } else {
    if (!impl_->srv.bind_to_port("127.0.0.1", port)) {
      return std::unexpected(sysutil::ErrnoText(errno == 0 ? EADDRINUSE : errno));
    }
    impl_->port = port;
  }
  impl_->bound = true;
  return {};
}

int HTTPServer::Port() const { return impl_->port; }

void HTTPServer::AcceptUploads(std::string path) { impl_->upload_path = std::move(path); }

Status HTTPServer::Serve(Handler handler, HeadCheck check) {
  if (!impl_->bound) return std::unexpected("the server has no port");
  impl_->handler = std::move(handler);
  impl_->check = std::move(check);
  // The library also reports false after Stop; only a failure while still wanted counts.
  if (!impl_->srv.listen_after_bind() && !impl_->stopping.load()) {
    return std::unexpected("the server stopped accepting connections");
  }
  return {};
}

void HTTPServer::Stop() {
  impl_->stopping.store(true);
  impl_->srv.stop();
}

int HTTPServer::ActiveStreams() const { return impl_->streams.load(); }

}  // namespace korvo::dashboard
