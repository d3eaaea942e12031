// Name look-up, TCP sockets and run-time libraries on Linux: getaddrinfo, non-blocking connect
// with poll, dlopen.
#include "sysutil/net.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

#include "base/context.h"

namespace korvo::sysutil {
namespace {

// Readable text for an errno value, through the generic error category.
std::string errnoText(int err) { return std::error_code(err, std::generic_category()).message(); }

std::string hostPort(const std::string& ip, int port) {
  const bool v6 = ip.find(':') != std::string::npos;
  return (v6 ? "[" + ip + "]" : ip) + ":" + std::to_string(port);
}

}  // namespace

std::expected<std::vector<std::string>, std::string> LookupHost(std::string_view host) {
  addrinfo hints{};
  // AF_UNSPEC asks for IPv4 and IPv6 together; SOCK_STREAM keeps the resolver from listing each
  // address once per socket type.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  // getaddrinfo needs a NUL-terminated name, which a string_view does not promise.
  const std::string name(host);
  const int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    // Only EAI_SYSTEM leaves its reason in errno; every other code has its own text from
    // gai_strerror.
    const std::string reason = rc == EAI_SYSTEM ? errnoText(errno) : ::gai_strerror(rc);
    return std::unexpected("lookup " + name + ": " + reason);
  }
  std::vector<std::string> out;
  // Entries that are neither IPv4 nor IPv6 are skipped, and a repeated address keeps only its
  // first place, so the resolver's order holds.
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    auto described = DescribeSocketAddress(a->ai_addr, a->ai_addrlen);
    if (!described) continue;
    bool seen = false;
    for (const std::string& s : out) seen = seen || s == described->ip;
    if (!seen) out.push_back(described->ip);
  }
  ::freeaddrinfo(list);
  // The list can be empty without an error when no entry is IPv4 or IPv6.
  return out;
}

std::optional<SocketAddress> DescribeSocketAddress(const void* sockaddr, std::size_t length) {
  // The family is copied out at its offset, not read through a cast, so the caller's buffer may
  // have any alignment; each family then needs its full structure length before the rest is
  // copied.
  if (sockaddr == nullptr || length < sizeof(sa_family_t)) return std::nullopt;
  sa_family_t family;
  std::memcpy(&family, static_cast<const char*>(sockaddr) + offsetof(struct sockaddr, sa_family),
              sizeof family);
  char text[INET6_ADDRSTRLEN] = {};
  if (family == AF_INET && length >= sizeof(sockaddr_in)) {
    sockaddr_in in{};
    std::memcpy(&in, sockaddr, sizeof in);
    if (::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text) == nullptr) return std::nullopt;
    return SocketAddress{text, ntohs(in.sin_port)};
  }
  if (family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    sockaddr_in6 in{};
    std::memcpy(&in, sockaddr, sizeof in);
    if (::inet_ntop(AF_INET6, &in.sin6_addr, text, sizeof text) == nullptr) return std::nullopt;
    return SocketAddress{text, ntohs(in.sin6_port)};
  }
  return std::nullopt;
}

std::intptr_t OpenSocket(int family, int type, int protocol) {
  // SOCK_CLOEXEC sets close-on-exec in the same call that makes the socket, so no exec on another
  // thread can come between; failure gives -1.
  return ::socket(family, type | SOCK_CLOEXEC, protocol);
}

void IgnoreBrokenPipe() { ::signal(SIGPIPE, SIG_IGN); }

void SetReuseAddressOnly(std::intptr_t socket) {
  // The option acts at bind, so this must come before bind; the setsockopt result is ignored.
  int yes = 1;
  ::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
}

void TCPConnection::Close() {
  // Setting -1 afterwards makes a second Close, or the destructor after Close, do nothing.
  if (handle_ != -1) ::close(static_cast<int>(handle_));
  handle_ = -1;
}

std::expected<TCPConnection, std::string> DialTCP(const Context& ctx, const std::string& ip,
                                                  int port, std::chrono::milliseconds timeout) {
  const std::string where = "dial tcp " + hostPort(ip, port) + ": ";
  sockaddr_storage storage{};
  socklen_t length = 0;
  // The address must already be numeric: IPv4 is tried first, then IPv6; a host name reaches the
  // error below, as no look-up happens here.
  if (sockaddr_in in{}; ::inet_pton(AF_INET, ip.c_str(), &in.sin_addr) == 1) {
    in.sin_family = AF_INET;
    in.sin_port = htons(static_cast<std::uint16_t>(port));
    std::memcpy(&storage, &in, sizeof in);
    length = sizeof in;
  } else if (sockaddr_in6 in6{}; ::inet_pton(AF_INET6, ip.c_str(), &in6.sin6_addr) == 1) {
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(static_cast<std::uint16_t>(port));
    std::memcpy(&storage, &in6, sizeof in6);
    length = sizeof in6;
  } else {
    return std::unexpected(where + "not a numeric address");
  }
  // Non-blocking, so connect returns at once with EINPROGRESS and the wait can be cut into slices;
  // conn owns the descriptor, so each early return below closes it.
  TCPConnection conn(::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!conn.Valid()) return std::unexpected(where + "socket: " + errnoText(errno));
  const int fd = static_cast<int>(conn.Handle());
  if (::connect(fd, reinterpret_cast<const struct sockaddr*>(&storage), length) != 0) {
    if (errno != EINPROGRESS) return std::unexpected(where + "connect: " + errnoText(errno));
    // Wait in short slices so that a cancelled run does not sit out the whole time limit.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      if (ctx.Cancelled()) return std::unexpected(where + "operation was canceled");
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::unexpected(where + "i/o timeout");
      pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
      // Each slice lasts at most 100 ms: with a 250 ms limit the polls run about 100, 100 and 50
      // ms, checking cancellation before each; EINTR just starts the next slice.
      const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
      if (n < 0 && errno != EINTR) return std::unexpected(where + "poll: " + errnoText(errno));
      if (n > 0) break;
    }
    // Writable only means the attempt ended; SO_ERROR holds whether it succeeded, such as
    // ECONNREFUSED when nothing listens.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return std::unexpected(where + "connect: " + errnoText(err));
  }
  // Back to blocking for the connection's users; if F_GETFL fails the socket stays non-blocking.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  // Keep-alive starts after 30 s idle and probes every 30 s; these setsockopt results are ignored
  // and the dial still succeeds.
  const int on = 1, period = 30;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period);
  return conn;
}

void* SharedLibrary::Symbol(const char* name) const {
  return handle_ == nullptr ? nullptr : ::dlsym(handle_, name);
}

std::expected<SharedLibrary, std::string> OpenSharedLibrary(const std::string& name) {
  // RTLD_NOW resolves every symbol at open, so a missing dependency fails here rather than at a
  // later call; RTLD_LOCAL keeps its symbols from serving libraries loaded afterwards.
  // SharedLibrary has no destructor, so the handle is never closed.
  void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return std::unexpected(why != nullptr ? std::string(why) : name + ": cannot be opened");
  }
  SharedLibrary lib;
  lib.handle_ = handle;
  return lib;
}

}  // namespace korvo::sysutil
