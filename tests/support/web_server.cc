// The loopback test server over cpp-httplib.
#include "support/web_server.h"

#include <chrono>
#include <condition_variable>
#include <httplib.h>
#include <thread>

namespace korvo::test {

std::string SeenRequest::Header(const std::string& name) const {
  std::string lower;
  // serve stores names lower-cased, so the asked name is lowered the same way, byte by byte,
  // before the lookup.
  for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto it = headers.find(lower);
  return it == headers.end() ? "" : it->second;
}

bool SeenRequest::HasHeader(const std::string& name) const {
  std::string lower;
  for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return headers.contains(lower);
}

struct WebServer::Impl {
  httplib::Server server;
  std::thread thread;
  mutable std::mutex mu;
  std::condition_variable release_cv;
  bool releasing = false;               // guarded by mu
  std::map<std::string, Route> routes;  // guarded by mu
  std::vector<SeenRequest> seen;        // guarded by mu

  void serve(const httplib::Request& req, httplib::Response& res) {
    SeenRequest s{.method = req.method, .path = req.path, .target = req.target, .body = req.body};
    for (const auto& [k, v] : req.headers) {
      std::string lower;
      for (char c : k) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      s.headers.emplace(lower, v);
    }
    Route route;
    {
      std::lock_guard lock(mu);
      seen.push_back(s);
      // The route is copied out and called after the lock is dropped, so a route may call
      // Requests() or Hits() without deadlocking on mu.
      if (auto it = routes.find(req.path); it != routes.end()) route = it->second;
    }
    // An empty Route means no Handle was given for this exact path.
    Reply r = route ? route(s) : Reply{.status = 404, .body = "not found"};
    res.status = r.status;
    for (const auto& [k, v] : r.headers) res.set_header(k.c_str(), v);
    switch (r.kind) {
      case Reply::Kind::kNormal:
        res.set_content(r.body, r.content_type.c_str());
        break;
      case Reply::Kind::kNeverAnswer: {
        std::unique_lock lock(mu);
        // wait_for releases mu while waiting, so other requests are still recorded; the wait ends
        // when the destructor sets releasing, or after 60 seconds.
        release_cv.wait_for(lock, std::chrono::seconds(60), [&] { return releasing; });
        res.set_content("late", "text/plain");
        break;
      }
      case Reply::Kind::kCloseMidBody: {
        // Shared so the copyable provider owns the body beyond this call.
        auto body = std::make_shared<std::string>(r.body);
        // E.g. a 10-byte body announces 20 bytes, sends 10, and at offset 10 the provider returns
        // false.
        res.set_content_provider(
            body->size() * 2, r.content_type.c_str(),
            [body](size_t offset, size_t, httplib::DataSink& sink) {
              if (offset < body->size()) {
                sink.write(body->data() + offset, body->size() - offset);
                return true;
              }
              return false;  // gives up: the connection closes short of the promised length
            });
        break;
      }
      case Reply::Kind::kChunked: {
        auto body = std::make_shared<std::string>(r.body);
        res.set_chunked_content_provider(
            r.content_type.c_str(), [body](size_t offset, httplib::DataSink& sink) {
              if (offset >= body->size()) {
                sink.done();
                return true;
              }
              // At most 4096 bytes per call: a 10000-byte body goes out as 4096, 4096 and 1808,
              // then done() ends the chunked stream.
              const size_t n = std::min<size_t>(4096, body->size() - offset);
              sink.write(body->data() + offset, n);
              return true;
            });
        break;
      }
    }
  }
};

WebServer::WebServer(const std::string& host) : impl_(std::make_unique<Impl>()), host_(host) {
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    impl_->serve(req, res);
  };
  // Every method on every path reaches serve; the exact-path lookup there decides the reply.
  impl_->server.Get(".*", handler);
  impl_->server.Post(".*", handler);
  impl_->server.Put(".*", handler);
  impl_->server.Patch(".*", handler);
  impl_->server.Delete(".*", handler);
  impl_->server.Options(".*", handler);
  // A failed bind gives -1, which Started() reports, and no thread is started.
  port_ = impl_->server.bind_to_any_port(host);
  if (port_ > 0) {
    impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
    // A stop() that comes before the accept loop has begun is lost and the loop never ends, so a
    // server destroyed at once would hang its destructor: wait until it is serving.
    for (int i = 0; i < 5000 && !impl_->server.is_running(); ++i) {
      // Waits at most about five seconds, then goes on even if the server is still not running.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
}

WebServer::~WebServer() {
  {
    // Set under mu so a waiter cannot test the predicate and then miss the notify.
    std::lock_guard lock(impl_->mu);
    impl_->releasing = true;
  }
  impl_->release_cv.notify_all();
  // Held requests are released before stop, so their handlers answer instead of waiting out 60
  // seconds.
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string WebServer::URL(const std::string& path) const {
  const bool v6 = host_.find(':') != std::string::npos;
  return "http://" + (v6 ? "[" + host_ + "]" : host_) + ":" + std::to_string(port_) + path;
}

void WebServer::Handle(const std::string& path, Route route) {
  std::lock_guard lock(impl_->mu);
  // A later Handle for the same path replaces the earlier route.
  impl_->routes[path] = std::move(route);
}

void WebServer::Handle(const std::string& path, Reply reply) {
  // Every request gets a copy of the same reply.
  Handle(path, [reply](const SeenRequest&) { return reply; });
}

std::vector<SeenRequest> WebServer::Requests() const {
  std::lock_guard lock(impl_->mu);
  // A copy taken under the lock, so the caller can read it while requests keep arriving.
  return impl_->seen;
}

int WebServer::Hits() const {
  std::lock_guard lock(impl_->mu);
  // Counts every request, 404s included.
  return static_cast<int>(impl_->seen.size());
}

}  // namespace korvo::test
