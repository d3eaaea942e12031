// A plain HTTP/1.1 client for tests of the dashboard server: sends exactly the bytes a test
// writes (no Host unless the test writes one, NUL bytes, huge headers) to 127.0.0.1 and reads the
// whole answer, so every malformed request can be tried.
#pragma once

#include <map>
#include <string>

namespace korvo::test {

struct RawAnswer {
  int status = 0;  // 0: no answer (the connection failed or closed without one)
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;                                 // de-chunked

  std::string Header(const std::string& lower_name) const;
};

// Connects to 127.0.0.1:port, sends request as it is, and reads until the server closes or the
// answer is complete; gives up after timeout_ms.
RawAnswer SendRaw(int port, const std::string& request, int timeout_ms = 10000);

// A request with "Host: 127.0.0.1:PORT", "Connection: close", the extra header lines (each
// "Name: value\r\n") and the body with its Content-Length.
RawAnswer Send(int port, const std::string& method, const std::string& target,
               const std::string& extra_headers = "", const std::string& body = "");

// One connection to 127.0.0.1:port kept open for several requests in turn, so a test can see
// whether the server still reads the next request where it begins.
class RawConnection {
 public:
  explicit RawConnection(int port);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // False once the connection failed or the server closed it.
  bool Open() const { return fd_ >= 0; }
  // Sends bytes as they are without reading; false when the connection refused them or the
  // server took none of them for timeout_ms.
  bool Write(const std::string& bytes, int timeout_ms = 10000);
  // Sends request as it is (nothing when it is empty) and reads one answer (status 0 when none
  // came within timeout_ms).
  RawAnswer Exchange(const std::string& request, int timeout_ms = 10000);

 private:
  int fd_;
};

// A socket connected to 127.0.0.1:port, or -1; the caller closes it.
int ConnectLoopback(int port);

// A port on 127.0.0.1 that was free a moment ago.
int FreeLoopbackPort();

}  // namespace korvo::test
