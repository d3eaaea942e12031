// A plain HTTP/1.1 client for tests.
#include "support/raw_http.h"

#include <arpa/inet.h>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace korvo::test {
namespace {}  // namespace

int ConnectLoopback(int port) {
  // Uses a blocking connect. A failed socket or connect gives -1, and the socket is closed on the
  // failure path.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The port is cast to 16 bits, so values outside 0 to 65535 wrap.
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

namespace {

std::string lower(std::string s) {
  // Lowers header names so that lookups ignore case.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Whether raw holds a whole answer; fills out when it does.
bool parse(const std::string& raw, RawAnswer& out, bool closed) {
  std::size_t head_end = raw.find("\r\n\r\n");
  // Without the blank line that ends the head, nothing counts as an answer yet.
  if (head_end == std::string::npos) return false;
  RawAnswer a;
  std::size_t line_end = raw.find("\r\n");
  std::string status_line = raw.substr(0, line_end);
  // The status code starts at offset 9, after "HTTP/1.1 ". For example, "HTTP/1.1 404 Not Found"
  // gives 404. A status line shorter than 12 characters leaves status 0.
  if (status_line.size() >= 12) a.status = std::atoi(status_line.c_str() + 9);
  std::size_t pos = line_end + 2;
  while (pos < head_end) {
    std::size_t e = raw.find("\r\n", pos);
    std::string line = raw.substr(pos, e - pos);
    std::size_t colon = line.find(':');
    // Lines without a colon are skipped. Leading spaces of the value are removed but trailing ones
    // are kept, and repeated names all stay in the multimap.
    if (colon != std::string::npos) {
      std::string v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      a.headers.emplace(lower(line.substr(0, colon)), v);
    }
    pos = e + 2;
  }
  std::string rest = raw.substr(head_end + 4);
  // Chunked transfer takes precedence over any Content-Length.
  if (lower(a.Header("transfer-encoding")) == "chunked") {
    std::string body;
    std::size_t p = 0;
    for (;;) {
      std::size_t e = rest.find("\r\n", p);
      // With an unfinished chunk head, an open connection waits for more bytes. A closed one
      // returns the whole chunks gathered so far.
      if (e == std::string::npos) return closed ? (out = a, out.body = body, true) : false;
      // The size is hexadecimal, so "1a" is 26. Parsing stops at the first non-hex character, and
      // nothing after the zero chunk is read.
      std::size_t n = std::strtoul(rest.substr(p, e - p).c_str(), nullptr, 16);
      if (n == 0) break;
      // A chunk needs its size line, n bytes and a closing CRLF. Trace: "5\r\nhello\r\n0\r\n\r\n"
      // gives e=1 and n=5, appends "hello", then p=10; the next size is 0, so the loop stops.
      if (rest.size() < e + 2 + n + 2) return closed ? (out = a, out.body = body, true) : false;
      body += rest.substr(e + 2, n);
      p = e + 2 + n + 2;
    }
    a.body = body;
  } else if (a.headers.contains("content-length")) {
    std::size_t n = std::strtoul(a.Header("content-length").c_str(), nullptr, 10);
    // A short body counts only once the server has closed, and then it is whatever arrived.
    if (rest.size() < n) return closed ? (a.body = rest, out = a, true) : false;
    a.body = rest.substr(0, n);
  } else {
    // Without a length or chunking, the body ends only when the server closes.
    if (!closed) return false;
    a.body = rest;
  }
  out = a;
  return true;
}

}  // namespace

std::string RawAnswer::Header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  // A missing header gives "".
  return it == headers.end() ? "" : it->second;
}

namespace {

// Sends request on the open connection and reads one answer; *closed tells whether the server
// closed its side.
RawAnswer exchange(int fd, const std::string& request, int timeout_ms, bool* closed) {
  RawAnswer answer;
  // One deadline covers the whole exchange, and left() never goes below zero, so poll never gets a
  // negative, endless wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  auto left = [&] {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  deadline - std::chrono::steady_clock::now())
                  .count();
    return ms < 0 ? 0 : static_cast<int>(ms);
  };
  // Sends while reading, so a server that answers before taking the whole request (a body too
  // large) is heard rather than blocking the send.
  std::size_t sent = 0;
  std::string raw;
  *closed = false;
  while (left() > 0) {
    pollfd p{fd, POLLIN, 0};
    if (sent < request.size()) p.events |= POLLOUT;
    // A poll timeout or error ends the loop. The answer is then only what a complete parse filled,
    // and is otherwise status 0.
    if (::poll(&p, 1, left()) <= 0) break;
    // Reading is handled before sending, and continue skips the send for that round so answers are
    // taken in as soon as they come.
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[65536];
      ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
      // Both end of stream and a receive error count as the server closing.
      if (n <= 0) {
        *closed = true;
        break;
      }
      raw.append(buf, static_cast<std::size_t>(n));
      // Parsing with closed=false stops only at a complete answer.
      if (parse(raw, answer, false)) break;
      continue;
    }
    if (p.revents & POLLOUT) {
      // MSG_NOSIGNAL keeps a peer that has closed from raising SIGPIPE in the test process.
      ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) {
        sent = request.size();  // the server closed its side; read what it said
        continue;
      }
      sent += static_cast<std::size_t>(n);
    }
  }
  // After a close, parses again and accepts partial bodies. If even the head never arrived, the
  // status stays 0.
  if (*closed) (void)parse(raw, answer, true);
  return answer;
}

}  // namespace

RawAnswer SendRaw(int port, const std::string& request, int timeout_ms) {
  // Each call opens its own connection and closes it afterwards.
  int fd = ConnectLoopback(port);
  if (fd < 0) return {};
  bool closed = false;
  RawAnswer answer = exchange(fd, request, timeout_ms, &closed);
  ::close(fd);
  return answer;
}

// fd_ is -1 when the connection failed, and every other method checks for that.
RawConnection::RawConnection(int port) : fd_(ConnectLoopback(port)) {}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawConnection::Write(const std::string& bytes, int timeout_ms) {
  std::size_t sent = 0;
  while (fd_ >= 0 && sent < bytes.size()) {
    pollfd p{fd_, POLLOUT, 0};
    // The timeout applies to each wait for room to send, not to the whole write.
    if (::poll(&p, 1, timeout_ms) <= 0) return false;  // the server stopped reading
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  // An empty write still reports false on a closed connection.
  return fd_ >= 0;
}

RawAnswer RawConnection::Exchange(const std::string& request, int timeout_ms) {
  if (fd_ < 0) return {};
  bool closed = false;
  // An empty request sends nothing, because sent already equals its size, so this only reads.
  RawAnswer answer = exchange(fd_, request, timeout_ms, &closed);
  // The socket is dropped only when the server closed it. A timeout leaves it open for the next
  // exchange.
  if (closed) {
    ::close(fd_);
    fd_ = -1;
  }
  return answer;
}

RawAnswer Send(int port, const std::string& method, const std::string& target,
               const std::string& extra_headers, const std::string& body) {
  // Connection: close makes the server end the connection, which lets SendRaw read until close.
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: close\r\n" + extra_headers;
  // Content-Length is written for any non-empty body and for POST even when empty ("0"), and left
  // out otherwise.
  if (!body.empty() || method == "POST") {
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  req += "\r\n" + body;
  return SendRaw(port, req);
}

// Binding to port 0 lets the kernel pick a port. The socket is closed before returning, and 0
// means the socket, bind or name lookup failed.
int FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

}  // namespace korvo::test
