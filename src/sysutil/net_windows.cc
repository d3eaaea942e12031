// Name look-up, TCP sockets and run-time libraries on Windows: Winsock 2 and LoadLibraryW.
// win32_internal.h brings windows.h without the old winsock.h (WIN32_LEAN_AND_MEAN), so Winsock 2
// may follow it.
#include "sysutil/win32_internal.h"
// Winsock 2 before the headers that need its types.
#include <winsock2.h>
// The rest.
#include <algorithm>
#include <cstring>
#include <mstcpip.h>
#include <mutex>
#include <string>
#include <system_error>
#include <ws2tcpip.h>

#include "base/context.h"
#include "sysutil/net.h"

namespace korvo::sysutil {
namespace {

// WSAStartup must run before other Winsock calls; call_once makes it run once per process however
// many threads arrive together. LookupHost, OpenSocket and DialTCP call this first.
void startWinsock() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}

// Text for a Winsock or Win32 error code; Windows' getaddrinfo returns Winsock codes, so
// LookupHost uses it too, as does OpenSharedLibrary for GetLastError.
std::string winsockText(int err) { return std::system_category().message(err); }

// Brackets around IPv6 keep the port apart: ("fe80::1", 80) gives "[fe80::1]:80".
std::string hostPort(const std::string& ip, int port) {
  const bool v6 = ip.find(':') != std::string::npos;
  return (v6 ? "[" + ip + "]" : ip) + ":" + std::to_string(port);
}

}  // namespace

std::expected<std::vector<std::string>, std::string> LookupHost(std::string_view host) {
  startWinsock();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const std::string name(host);
  const int rc = getaddrinfo(name.c_str(), nullptr, &hints, &list);
  // No errno branch here: the return code itself is the Winsock error.
  if (rc != 0) return std::unexpected("lookup " + name + ": " + winsockText(rc));
  std::vector<std::string> out;
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    auto described = DescribeSocketAddress(a->ai_addr, a->ai_addrlen);
    // The same rule as on Linux: only IPv4 and IPv6 entries, each address once, at its first place
    // in the resolver's order.
    if (described && std::find(out.begin(), out.end(), described->ip) == out.end()) {
      out.push_back(described->ip);
    }
  }
  freeaddrinfo(list);
  return out;
}

std::optional<SocketAddress> DescribeSocketAddress(const void* sockaddr, std::size_t length) {
  if (sockaddr == nullptr || length < sizeof(ADDRESS_FAMILY)) return std::nullopt;
  ADDRESS_FAMILY family;
  // The family is the first field of a Windows socket address, so it is copied from offset 0; each
  // family then needs its full structure length.
  std::memcpy(&family, sockaddr, sizeof family);
  char text[INET6_ADDRSTRLEN] = {};
  if (family == AF_INET && length >= sizeof(sockaddr_in)) {
    sockaddr_in in{};
    std::memcpy(&in, sockaddr, sizeof in);
    if (inet_ntop(AF_INET, &in.sin_addr, text, sizeof text) == nullptr) return std::nullopt;
    return SocketAddress{text, ntohs(in.sin_port)};
  }
  if (family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    sockaddr_in6 in{};
    std::memcpy(&in, sockaddr, sizeof in);
    if (inet_ntop(AF_INET6, &in.sin6_addr, text, sizeof text) == nullptr) return std::nullopt;
    return SocketAddress{text, ntohs(in.sin6_port)};
  }
  return std::nullopt;
}

std::intptr_t OpenSocket(int family, int type, int protocol) {
  startWinsock();
  // WSA_FLAG_NO_HANDLE_INHERIT keeps the socket out of programs that run_script starts.
  SOCKET s = WSASocketW(family, type, protocol, nullptr, 0,
                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  // INVALID_SOCKET becomes -1 so callers test the same value as on Linux. WSASocketW is used
  // instead of socket() for the no-inherit flag, and WSA_FLAG_OVERLAPPED gives the overlapped kind
  // of socket that socket() makes.
  return s == INVALID_SOCKET ? -1 : static_cast<std::intptr_t>(s);
}

void TCPConnection::Close() {
  // closesocket, not CloseHandle, releases a socket; -1 afterwards makes further calls do nothing.
  if (handle_ != -1) closesocket(static_cast<SOCKET>(handle_));
  handle_ = -1;
}

std::expected<TCPConnection, std::string> DialTCP(const Context& ctx, const std::string& ip,
                                                  int port, std::chrono::milliseconds timeout) {
  startWinsock();
  const std::string where = "dial tcp " + hostPort(ip, port) + ": ";
  sockaddr_storage storage{};
  int length = 0;
  if (sockaddr_in in{}; inet_pton(AF_INET, ip.c_str(), &in.sin_addr) == 1) {
    in.sin_family = AF_INET;
    in.sin_port = htons(static_cast<u_short>(port));
    std::memcpy(&storage, &in, sizeof in);
    length = sizeof in;
  } else if (sockaddr_in6 in6{}; inet_pton(AF_INET6, ip.c_str(), &in6.sin6_addr) == 1) {
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(static_cast<u_short>(port));
    std::memcpy(&storage, &in6, sizeof in6);
    length = sizeof in6;
  } else {
    return std::unexpected(where + "not a numeric address");
  }
  // Opened through OpenSocket, so it is not inherited; conn closes it on every early return.
  TCPConnection conn(OpenSocket(storage.ss_family, SOCK_STREAM, IPPROTO_TCP));
  if (!conn.Valid()) return std::unexpected(where + "socket: " + winsockText(WSAGetLastError()));
  const SOCKET s = static_cast<SOCKET>(conn.Handle());
  u_long nonblocking = 1;
  // Non-blocking so connect returns WSAEWOULDBLOCK, the Windows form of EINPROGRESS, and the wait
  // below can check cancellation at least every 100 ms.
  ioctlsocket(s, FIONBIO, &nonblocking);
  if (connect(s, reinterpret_cast<const sockaddr*>(&storage), length) != 0) {
    if (WSAGetLastError() != WSAEWOULDBLOCK) {
      return std::unexpected(where + "connect: " + winsockText(WSAGetLastError()));
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      if (ctx.Cancelled()) return std::unexpected(where + "operation was canceled");
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::unexpected(where + "i/o timeout");
      WSAPOLLFD p{};
      p.fd = s;
      p.events = POLLWRNORM;
      const int n = WSAPoll(&p, 1, static_cast<INT>(std::min<long long>(left.count(), 100)));
      // A negative result ends the dial at once; unlike the Linux loop, no error code leads to
      // another slice.
      if (n < 0) return std::unexpected(where + "poll: " + winsockText(WSAGetLastError()));
      if (n > 0) break;
    }
    // A socket reported by WSAPoll may have connected or failed; SO_ERROR gives the outcome.
    int err = 0;
    int len = sizeof err;
    getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len);
    if (err != 0) return std::unexpected(where + "connect: " + winsockText(err));
  }
  nonblocking = 0;
  // Back to blocking for the connection's users.
  ioctlsocket(s, FIONBIO, &nonblocking);
  // Keep-alive on, first probe after 30,000 ms idle, then every 30,000 ms, as on Linux; the
  // WSAIoctl result is ignored.
  tcp_keepalive ka{1, 30000, 30000};
  DWORD returned = 0;
  WSAIoctl(s, SIO_KEEPALIVE_VALS, &ka, sizeof ka, nullptr, 0, &returned, nullptr, nullptr);
  return conn;
}

void* SharedLibrary::Symbol(const char* name) const {
  if (handle_ == nullptr) return nullptr;
  // GetProcAddress returns a function pointer type, cast to void* to match the Linux form; a
  // default-made SharedLibrary finds nothing.
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle_), name));
}

std::expected<SharedLibrary, std::string> OpenSharedLibrary(const std::string& name) {
  // Only the program's own folder and System32: never the working directory.
  HMODULE h = LoadLibraryExW(widen(name).c_str(), nullptr,
                             LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  // The error is the name followed by the system's text for GetLastError; a module that opens is
  // never freed, as SharedLibrary has no destructor.
  if (h == nullptr)
    return std::unexpected(name + ": " + winsockText(static_cast<int>(GetLastError())));
  SharedLibrary lib;
  lib.handle_ = h;
  return lib;
}

// Windows raises no signal for a write to a closed socket; the write just fails with an error.
void IgnoreBrokenPipe() {}

void SetReuseAddressOnly(std::intptr_t socket) {
  // Windows' SO_REUSEADDR would let another program take the port over; exclusive use is the
  // form that only allows our own rebinding.
  BOOL yes = TRUE;
  // Takes effect only when set before bind; the result is ignored.
  setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
             reinterpret_cast<const char*>(&yes), sizeof(yes));
}

}  // namespace korvo::sysutil
