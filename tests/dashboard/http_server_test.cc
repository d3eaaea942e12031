#include "dashboard/http_server.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "support/raw_http.h"

namespace korvo::dashboard {
namespace {

using namespace std::chrono_literals;

// A server on a free loopback port, serving handler on a thread of its own.
class RunningServer {
 public:
  explicit RunningServer(Handler handler) {
    ok_ = server_.Bind(0).has_value();
    if (ok_) thread_ = std::thread([this, h = std::move(handler)] { (void)server_.Serve(h); });
    // Serving starts on the thread; the port is bound already, so requests queue until then.
  }
  ~RunningServer() {
    server_.Stop();
    if (thread_.joinable()) thread_.join();
  }
  bool ok() const { return ok_; }
  int port() const { return server_.Port(); }
  HTTPServer& server() { return server_; }

 private:
  HTTPServer server_;
  std::thread thread_;
  bool ok_ = false;
};

// An open connection that asked for a stream and has read its first piece.
int openStream(int port) {
  int fd = test::ConnectLoopback(port);
  if (fd < 0) return -1;
  std::string req = "GET /stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    ::close(fd);
    return -1;
  }
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (got.find("tick") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  if (got.find("tick") == std::string::npos) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(HTTPServer, CapsLongLivedAnswersWithoutStarvingOrdinaryRequests) {
  std::atomic<bool> release{false};
  RunningServer s([&release](const Request& req) {
    Response res;
    if (req.path != "/stream") {
      res.body = "pong";
      return res;
    }
    res.content_type = "text/event-stream";
    res.stream = [&release](const StreamWrite& write) {
      if (!write("data: tick\n\n")) return;
      while (!release.load()) std::this_thread::sleep_for(10ms);
    };
    return res;
  });
  ASSERT_TRUE(s.ok());

  std::vector<int> streams;
  for (int i = 0; i < kMaxStreams; ++i) {
    int fd = openStream(s.port());
    ASSERT_GE(fd, 0) << "stream " << i;
    streams.push_back(fd);
  }
  EXPECT_EQ(s.server().ActiveStreams(), kMaxStreams);

  test::RawAnswer refused = test::Send(s.port(), "GET", "/stream");
  EXPECT_EQ(refused.status, 503);
  EXPECT_NE(refused.body.find("too many open streams"), std::string::npos);

  // Ordinary requests, several at once, still get a task while every stream is open.
  std::vector<std::thread> pingers;
  std::atomic<int> pongs{0};
  for (int i = 0; i < 8; ++i) {
    pingers.emplace_back([&] {
      if (test::Send(s.port(), "GET", "/ping").body == "pong") ++pongs;
    });
  }
  for (auto& t : pingers) t.join();
  EXPECT_EQ(pongs.load(), 8);

  release = true;
  for (int fd : streams) ::close(fd);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (s.server().ActiveStreams() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(s.server().ActiveStreams(), 0);
  test::RawAnswer again = test::Send(s.port(), "GET", "/stream");
  EXPECT_EQ(again.status, 200);
  EXPECT_NE(again.body.find("tick"), std::string::npos);
}

TEST(HTTPServer, ASecondServerCannotBindAPortInUse) {
  HTTPServer first;
  ASSERT_TRUE(first.Bind(0).has_value());
  HTTPServer second;
  Status bound = second.Bind(first.Port());
  ASSERT_FALSE(bound.has_value());
  EXPECT_EQ(bound.error(), "Address already in use");
}

TEST(HTTPServer, ExceptionWrapperTurnsAThrowIntoJSON500AndServingGoesOn) {
  RunningServer s(ExceptionWrapper([](const Request& req) -> Response {
    if (req.path == "/throw") throw std::runtime_error("boom");
    if (req.path == "/throw-int") throw 7;
    Response res;
    res.body = "pong";
    return res;
  }));
  ASSERT_TRUE(s.ok());
  struct Case {
    const char* path;
    int status;
    const char* body_has;
  } const cases[] = {
      {"/throw", 500, R"("detail":"boom")"},
      {"/throw-int", 500, R"({"error":"internal server error"})"},
      {"/ping", 200, "pong"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    test::RawAnswer a = test::Send(s.port(), "GET", c.path);
    EXPECT_EQ(a.status, c.status);
    EXPECT_NE(a.body.find(c.body_has), std::string::npos) << a.body;
    if (c.status == 500) {
      EXPECT_EQ(a.Header("content-type"), "application/json");
    }
  }
}

TEST(HTTPServer, AClientThatGoesAwayMidAnswerLeavesTheServerRunning) {
  const std::string big(std::size_t{16} << 20, 'x');
  RunningServer s([&big](const Request& req) {
    Response res;
    res.body = req.path == "/big" ? big : "pong";
    return res;
  });
  ASSERT_TRUE(s.ok());
  for (int i = 0; i < 3; ++i) {
    int fd = test::ConnectLoopback(s.port());
    ASSERT_GE(fd, 0);
    const std::string req = "GET /big HTTP/1.1\r\nHost: a\r\n\r\n";
    ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    char buf[1024];
    ASSERT_GT(::recv(fd, buf, sizeof(buf), 0), 0);
    // Closing with unread data sends a reset: the server's next writes fail.
    ::close(fd);
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(test::Send(s.port(), "GET", "/ping").body, "pong");
}

TEST(HTTPServer, EveryAnswerCarriesTheSecurityHeaders) {
  RunningServer s([](const Request&) { return JSONReply(200, {{"ok", true}}); });
  ASSERT_TRUE(s.ok());
  // One answer of ours, and refusals the library gives by itself.
  const std::string too_large =
      "POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(std::size_t{100} << 20) +
      "\r\n\r\n" + std::string(std::size_t{100} << 20, 'x');
  const std::string long_path =
      "GET /" + std::string(kMaxPathBytes + 10, 'a') + " HTTP/1.1\r\nHost: a\r\n\r\n";
  struct Case {
    const char* name;
    std::string request;
    int status;
  } const cases[] = {
      {"ours", "GET /x HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", 200},
      {"100 MiB body", too_large, 413},
      {"long path", long_path, 414},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::RawAnswer a = test::SendRaw(s.port(), c.request);
    EXPECT_EQ(a.status, c.status);
    EXPECT_NE(a.Header("content-security-policy").find("frame-ancestors 'none'"),
              std::string::npos);
    EXPECT_EQ(a.Header("content-security-policy").find("unsafe-inline"), std::string::npos);
    EXPECT_EQ(a.Header("x-content-type-options"), "nosniff");
    EXPECT_EQ(a.Header("referrer-policy"), "no-referrer");
    if (c.status != 200) {
      EXPECT_NE(a.body.find("\"error\""), std::string::npos) << a.body;
    }
  }
}

}  // namespace
}  // namespace korvo::dashboard
