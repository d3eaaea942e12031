/*
 * Tests HTTPServer over real loopback sockets. RunningServer binds a free port, starts Serve on a
 * thread of its own, and stops and joins it on destruction; tests then speak raw HTTP through the
 * support helpers, which lets them send slow, chunked, oversized or abandoned requests. They cover
 * the cap on open streams, bind failure, ExceptionWrapper, security headers on every answer
 * including library refusals, and multipart uploads split between memory and temporary files under
 * TMPDIR. They also check that refused or oversized bodies are read and dropped, so the next
 * request on a connection is read from its own head.
 */
#include "dashboard/http_server.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "support/raw_http.h"
#include "support/scoped_env.h"

namespace korvo::dashboard {
namespace {

using namespace std::chrono_literals;

// A server on a free loopback port, serving handler on a thread of its own.
class RunningServer {
 public:
  // With upload_path, that path takes upload forms; check judges heads before bodies are read.
  explicit RunningServer(Handler handler, HeadCheck check = {}, std::string upload_path = "") {
    // Port 0 lets the system choose a free port, which Port() then reports.
    ok_ = server_.Bind(0).has_value();
    // Uploads are set up here, before Serve starts on the thread.
    if (!upload_path.empty()) server_.AcceptUploads(std::move(upload_path));
    // When Bind fails no thread starts, so tests check ok() first.
    if (ok_) {
      thread_ = std::thread(
          [this, h = std::move(handler), c = std::move(check)] { (void)server_.Serve(h, c); });
    }
    // Serving starts on the thread; the port is bound already, so requests queue until then.
  }
  // Stop comes first, because join waits for Serve to return on the thread.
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
  // The caller owns the returned descriptor; -1 means the connection, the send or the first tick
  // failed, and the descriptor is then already closed.
  int fd = test::ConnectLoopback(port);
  if (fd < 0) return -1;
  std::string req = "GET /stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE.
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    ::close(fd);
    return -1;
  }
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Reads in 100 ms polls until tick arrives, for at most 10 s; a poll that times out just tries
  // again.
  while (got.find("tick") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    // Zero means the server closed and a negative value an error; either one ends the wait.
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
  // release is declared before s, so it is destroyed after the server that reads it.
  std::atomic<bool> release{false};
  RunningServer s([&release](const Request& req) {
    Response res;
    if (req.path != "/stream") {
      res.body = "pong";
      return res;
    }
    res.content_type = "text/event-stream";
    // Each stream writes one tick and then holds its connection until release; a failed first
    // write ends the stream at once.
    res.stream = [&release](const StreamWrite& write) {
      if (!write("data: tick\n\n")) return;
      while (!release.load()) std::this_thread::sleep_for(10ms);
    };
    return res;
  });
  ASSERT_TRUE(s.ok());

  std::vector<int> streams;
  // Fills every stream slot, and each descriptor stays open so its stream stays counted.
  for (int i = 0; i < kMaxStreams; ++i) {
    int fd = openStream(s.port());
    ASSERT_GE(fd, 0) << "stream " << i;
    streams.push_back(fd);
  }
  EXPECT_EQ(s.server().ActiveStreams(), kMaxStreams);

  // One past kMaxStreams is refused with 503 rather than queued.
  test::RawAnswer refused = test::Send(s.port(), "GET", "/stream");
  EXPECT_EQ(refused.status, 503);
  EXPECT_NE(refused.body.find("too many open streams"), std::string::npos);

  // Ordinary requests, several at once, still get a task while every stream is open.
  std::vector<std::thread> pingers;
  std::atomic<int> pongs{0};
  // Eight at once, each on its own connection, so several must be served while all stream slots
  // are held.
  for (int i = 0; i < 8; ++i) {
    pingers.emplace_back([&] {
      if (test::Send(s.port(), "GET", "/ping").body == "pong") ++pongs;
    });
  }
  for (auto& t : pingers) t.join();
  EXPECT_EQ(pongs.load(), 8);

  release = true;
  // Releasing lets each stream handler return, and closing the sockets ends the streams from the
  // client side too; ActiveStreams is then polled for up to 10 s, since the count falls on the
  // server's threads.
  for (int fd : streams) ::close(fd);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (s.server().ActiveStreams() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(s.server().ActiveStreams(), 0);
  // A freed slot takes a new stream.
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
  // The error text is the system's message for EADDRINUSE.
  EXPECT_EQ(bound.error(), "Address already in use");
}

TEST(HTTPServer, ExceptionWrapperTurnsAThrowIntoJSON500AndServingGoesOn) {
  // A std::exception becomes a 500 whose detail is its what(); a throw of any other type gets only
  // the generic error.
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
  // The ping after the throws shows the server still serves; both 500s carry JSON.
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
  // 16 MiB is far more than socket buffers hold, so the server is still writing when the client
  // leaves.
  const std::string big(std::size_t{16} << 20, 'x');
  // big is declared before s, so the handler's reference stays valid while the server runs.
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
    // One successful read proves the answer had started before the close.
    ASSERT_GT(::recv(fd, buf, sizeof(buf), 0), 0);
    // Closing with unread data sends a reset: the server's next writes fail.
    ::close(fd);
  }
  // Gives the server time to run into the failed writes before the ping checks that it still
  // answers.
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
  // A path of kMaxPathBytes + 10 bytes, past the limit, which the library refuses with 414.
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
  // The library's own refusals, 413 and 414, must carry the same headers as the handler's answer,
  // plus a JSON error.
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

// A multipart form with the boundary "XyZ"; a part with an empty filename is a plain field.
struct Part {
  std::string name;
  std::string filename;
  std::string content;
};
// Each part starts with --XyZ and ends with CRLF, and a final --XyZ-- closes the form; names and
// filenames go in as they are, without escaping.
std::string formBody(const std::vector<Part>& parts) {
  std::string body;
  for (const Part& p : parts) {
    body += "--XyZ\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    if (!p.filename.empty()) body += "; filename=\"" + p.filename + "\"";
    body += "\r\n\r\n" + p.content + "\r\n";
  }
  return body + "--XyZ--\r\n";
}
const char* const kFormType = "Content-Type: multipart/form-data; boundary=XyZ\r\n";

// What an upload handler was given, as JSON: each file with where its content was and whether
// that content is what was sent.
Response describeUpload(const Request& req, const std::map<std::string, std::string>& sent) {
  nlohmann::json files = nlohmann::json::array();
  for (const FormFile& f : req.files) {
    std::string content = f.content;
    // A part spilled to disk is read back from stored_at so it can be compared with what was sent.
    if (!f.stored_at.empty()) {
      std::ifstream in(f.stored_at, std::ios::binary);
      content.assign(std::istreambuf_iterator<char>(in), {});
    }
    // whole is false for any filename not in sent, as with the empty map some tests pass.
    files.push_back({{"name", f.name},
                     {"filename", f.filename},
                     {"on_disk", !f.stored_at.empty()},
                     {"stored_at", f.stored_at},
                     {"whole", sent.contains(f.filename) && sent.at(f.filename) == content}});
  }
  return JSONReply(200, {{"files", files}, {"unreadable", req.form_unreadable}});
}

// Bytes from a short repeating cycle of varying values, so a shifted, cut or zeroed copy does not
// compare equal.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131) % 251);
  return s;
}

class UploadForm : public testing::Test {
 protected:
  void SetUp() override {
    // A private folder per test; TMPDIR points the server's temporary files there, so TempIsEmpty
    // sees only what this server left behind.
    std::string tmpl = "/tmp/korvo-upload-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    temp_ = tmpl;
    env_.Set("TMPDIR", temp_.c_str());
  }
  void TearDown() override { std::filesystem::remove_all(temp_); }
  bool TempIsEmpty() const { return std::filesystem::is_empty(temp_); }

  test::ScopedEnv env_;
  std::string temp_;
};

TEST_F(UploadForm, KeepsThe32MiBShareInMemoryAndTheRestInTemporaryFilesUntilTheAnswer) {
  const std::map<std::string, std::string> sent = {
      {"a.txt", "alpha"}, {"big.bin", pattern(std::size_t{40} << 20)}, {"c.txt", "gamma"}};
  // Only /up takes upload forms on this server.
  RunningServer s([&sent](const Request& req) { return describeUpload(req, sent); }, {}, "/up");
  ASSERT_TRUE(s.ok());
  // The plain field note is not a file, so three files come back, in the order they were sent.
  const std::string body = formBody({{"note", "", "a plain field"},
                                     {"file", "a.txt", sent.at("a.txt")},
                                     {"file", "big.bin", sent.at("big.bin")},
                                     {"file", "c.txt", sent.at("c.txt")}});
  test::RawAnswer a = test::Send(s.port(), "POST", "/up", kFormType, body);
  ASSERT_EQ(a.status, 200) << a.body;
  const nlohmann::json got = nlohmann::json::parse(a.body);
  EXPECT_EQ(got["unreadable"], false);
  ASSERT_EQ(got["files"].size(), 3u) << a.body;
  const struct {
    const char* filename;
    bool on_disk;
  } want[] = {{"a.txt", false}, {"big.bin", true}, {"c.txt", false}};
  // The two small files stay in memory, while the 40 MiB one goes past the 32 MiB share and is
  // written to a temporary file.
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(want[i].filename);
    EXPECT_EQ(got["files"][i]["name"], "file");
    EXPECT_EQ(got["files"][i]["filename"], want[i].filename);
    EXPECT_EQ(got["files"][i]["on_disk"], want[i].on_disk);
    EXPECT_EQ(got["files"][i]["whole"], true);
  }
  EXPECT_TRUE(got["files"][1]["stored_at"].get<std::string>().starts_with(temp_ + "/"));
  // The temporary file lived as long as the request, no longer.
  EXPECT_TRUE(TempIsEmpty());

  // The same form elsewhere is an ordinary body, capped like every other.
  RunningServer plain([](const Request& req) {
    return JSONReply(200, {{"files", req.files.size()}, {"body", req.body.size()}});
  });
  ASSERT_TRUE(plain.ok());
  // Without AcceptUploads the 40 MiB form is an ordinary body over the 32 MiB cap, hence 413; the
  // small one reaches the handler with no files and an empty body.
  test::RawAnswer other = test::Send(plain.port(), "POST", "/up", kFormType, body);
  EXPECT_EQ(other.status, 413) << other.body;
  const std::string small = formBody({{"file", "a.txt", "alpha"}});
  other = test::Send(plain.port(), "POST", "/up", kFormType, small);
  EXPECT_EQ(other.body, nlohmann::json({{"files", 0}, {"body", 0}}).dump() + "\n");
}

TEST_F(UploadForm, AFormOver200MiBOrBrokenReachesTheHandlerAsUnreadableAndLeavesNoFile) {
  RunningServer s([](const Request& req) { return describeUpload(req, {}); }, {}, "/up");
  ASSERT_TRUE(s.ok());
  // kMaxUploadBytes of content plus the part's head and boundaries is just over the cap.
  std::string huge = formBody({{"file", "huge.bin", std::string(kMaxUploadBytes, 'h')}});
  test::RawAnswer a = test::Send(s.port(), "POST", "/up", kFormType, huge);
  // The handler's own answer goes out: the library's 413 does not replace it.
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(nlohmann::json::parse(a.body)["unreadable"], true) << a.body;
  // Frees the large string before the next large one is built.
  huge.clear();
  huge.shrink_to_fit();

  // Sent in chunks, the length is only known as it comes: reading stops past the cap.
  std::string chunked = "POST /up HTTP/1.1\r\nHost: a\r\nConnection: close\r\n" +
                        std::string(kFormType) + "Transfer-Encoding: chunked\r\n\r\n";
  const std::string head =
      "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"huge.bin\"\r\n\r\n";
  chunked += fmt::format("{:x}\r\n{}\r\n", head.size(), head);
  const std::string mib(std::size_t{1} << 20, 'h');
  // With a 200 MiB cap this loop adds 201 one-MiB chunks, for i from 0 to 200, after the head
  // chunk, so the stream passes the cap.
  for (std::size_t i = 0; i <= (kMaxUploadBytes >> 20); ++i) {
    chunked += fmt::format("{:x}\r\n{}\r\n", mib.size(), mib);
  }
  chunked += "0\r\n\r\n";
  a = test::SendRaw(s.port(), chunked, 60000);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(nlohmann::json::parse(a.body)["unreadable"], true) << a.body;

  // A boundary line whose part head never ends.
  const std::string broken = "--XyZ\r\nno header end";
  a = test::Send(s.port(), "POST", "/up", kFormType, broken);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(nlohmann::json::parse(a.body)["unreadable"], true) << a.body;
  // No refused or broken form left a temporary file behind.
  EXPECT_TRUE(TempIsEmpty());
}

TEST(HTTPServer, ARefusedOrOversizedBodyIsReadAndDroppedSoTheNextRequestIsReadWhereItBegins) {
  std::atomic<int> handled{0};
  std::vector<std::string> seen;
  std::mutex seen_mu;
  RunningServer s(
      [&](const Request& req) {
        ++handled;
        std::lock_guard lock(seen_mu);
        seen.push_back(req.path);
        return JSONReply(200, {{"path", req.path}, {"body", req.body.size()}});
      },
      [](const Request& head) -> std::optional<Response> {
        if (!head.HasHeader("X-Refuse")) return std::nullopt;
        return JSONReply(403, {{"error", "refused"}});
      });
  ASSERT_TRUE(s.ok());
  // A body that is itself a whole request: read as one, it would reach the handler.
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: a\r\n\r\n";
  // One byte past kMaxBodyBytes, sent once with a length and once in 1 MiB chunks, the last chunk
  // holding the leftover bytes.
  const std::string over(kMaxBodyBytes + 1, '{');
  std::string over_chunked;
  for (std::size_t i = 0; i < over.size(); i += std::size_t{1} << 20) {
    const std::size_t n = std::min(over.size() - i, std::size_t{1} << 20);
    over_chunked += fmt::format("{:x}\r\n{}\r\n", n, over.substr(i, n));
  }
  over_chunked += "0\r\n\r\n";
  // Each head goes first and its body a moment later, as a slow client sends them: a server that
  // answered without reading the body would then take the body for the next request.
  struct Case {
    const char* name;
    std::string head;
    std::string body;
    int status;
  } const cases[] = {
      {"refused before its body",
       "POST /x HTTP/1.1\r\nHost: a\r\nX-Refuse: 1\r\nContent-Length: " +
           std::to_string(smuggled.size()) + "\r\n\r\n",
       smuggled, 403},
      {"refused, chunked",
       "PUT /x HTTP/1.1\r\nHost: a\r\nX-Refuse: 1\r\nTransfer-Encoding: chunked\r\n\r\n",
       fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", smuggled.size(), smuggled), 403},
      {"refused, a multipart form",
       "POST /x HTTP/1.1\r\nHost: a\r\nX-Refuse: 1\r\n" + std::string(kFormType) +
           "Content-Length: " + std::to_string(formBody({{"file", "a.txt", smuggled}}).size()) +
           "\r\n\r\n",
       formBody({{"file", "a.txt", smuggled}}), 403},
      {"over 32 MiB",
       "POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(over.size()) + "\r\n\r\n",
       over, 413},
      {"over 32 MiB, chunked", "PATCH /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n",
       over_chunked, 413},
  };
  // Each case uses a fresh connection; after the first answer, /next on the same connection must
  // be the only request the handler sees, with an empty body.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::RawConnection conn(s.port());
    ASSERT_TRUE(conn.Write(c.head));
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(conn.Write(c.body));
    // An empty write just reads the pending answer, and the long timeout leaves room for the 32
    // MiB bodies.
    test::RawAnswer first = conn.Exchange("", 60000);
    EXPECT_EQ(first.status, c.status) << first.body;
    test::RawAnswer next = conn.Exchange("GET /next HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_EQ(next.status, 200);
    EXPECT_EQ(next.body, nlohmann::json({{"path", "/next"}, {"body", 0}}).dump() + "\n");
  }
  // Five cases and five /next requests, so no refused or oversized request, and no smuggled GET,
  // reached the handler.
  EXPECT_EQ(handled.load(), 5);
  {
    std::lock_guard lock(seen_mu);
    EXPECT_EQ(seen, std::vector<std::string>(5, "/next"));
  }

  // A body within the cap comes through whole; so does an empty one.
  test::RawAnswer ok = test::Send(s.port(), "POST", "/x", "", std::string(1000, 'b'));
  EXPECT_EQ(ok.body, nlohmann::json({{"path", "/x"}, {"body", 1000}}).dump() + "\n");
  // A DELETE with Content-Length 0 reaches the handler with an empty body.
  EXPECT_EQ(test::Send(s.port(), "DELETE", "/gone", "Content-Length: 0\r\n").body,
            nlohmann::json({{"path", "/gone"}, {"body", 0}}).dump() + "\n");
}

}  // namespace
}  // namespace korvo::dashboard
