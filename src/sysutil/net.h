// Name look-up, TCP sockets and shared libraries opened at run time: what the network guard and
// the HTTP client need from the operating system.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvo {
class Context;
}

namespace korvo::sysutil {

// The addresses the system resolver gives for host, in its order and each once, as numeric text
// ("192.0.2.7", "::1"). The error is the resolver's reason, like "lookup HOST: Name or service
// not known". Blocks for as long as the resolver takes.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> LookupHost(
    std::string_view host);

// The numeric address and port held by a socket address of the IPv4 or IPv6 family.
struct SocketAddress {
  std::string ip;  // "127.0.0.1", "::ffff:127.0.0.1", "fe80::1"
  int port = 0;
};
std::optional<SocketAddress> DescribeSocketAddress(const void* sockaddr, std::size_t length);

// A new socket of the given kind that is not inherited by child processes, or -1. For the HTTP
// client, which opens its sockets through a hook so that the guard sees every address first.
std::intptr_t OpenSocket(int family, int type, int protocol);

// Lets a listening socket be bound again at once after an earlier server on its port ended, and
// nothing more: a second live server can never bind the same port (no SO_REUSEPORT; on Windows
// the port is held exclusively).
void SetReuseAddressOnly(std::intptr_t socket);

// Makes a write to a connection the other side has closed fail with an error instead of ending
// the process (SIGPIPE on Linux; nothing to do on Windows). Process-wide; programs started later
// get the default back.
void IgnoreBrokenPipe();

// A connected TCP socket; closed when the object ends. Move-only.
class TCPConnection {
 public:
  TCPConnection() = default;
  explicit TCPConnection(std::intptr_t handle) : handle_(handle) {}
  TCPConnection(TCPConnection&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }
  TCPConnection& operator=(TCPConnection&& other) noexcept {
    if (this != &other) {
      Close();
      handle_ = other.handle_;
      other.handle_ = -1;
    }
    return *this;
  }
  TCPConnection(const TCPConnection&) = delete;
  TCPConnection& operator=(const TCPConnection&) = delete;
  ~TCPConnection() { Close(); }

  bool Valid() const { return handle_ != -1; }
  std::intptr_t Handle() const { return handle_; }
  void Close();

 private:
  std::intptr_t handle_ = -1;
};

// Connects to the numeric address and port, giving up after timeout or when ctx stops; the
// connection sends TCP keep-alive probes every 30 seconds. The error reads like Go's: "dial tcp
// 127.0.0.1:9: connect: connection refused", "dial tcp 192.0.2.1:80: i/o timeout".
[[nodiscard]] std::expected<TCPConnection, std::string> DialTCP(const Context& ctx,
                                                                const std::string& ip, int port,
                                                                std::chrono::milliseconds timeout);

// A shared library opened at run time; stays loaded for the life of the process (libraries such
// as libcurl keep global state that must not be unloaded while another thread may use it).
class SharedLibrary {
 public:
  // The named function or variable, or nullptr.
  void* Symbol(const char* name) const;

 private:
  friend std::expected<SharedLibrary, std::string> OpenSharedLibrary(const std::string&);
  void* handle_ = nullptr;
};

// Opens the library by its file name ("libcurl.so.4"), searched where the system searches. The
// error is the loader's reason.
[[nodiscard]] std::expected<SharedLibrary, std::string> OpenSharedLibrary(const std::string& name);

}  // namespace korvo::sysutil
