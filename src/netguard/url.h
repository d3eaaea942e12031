// Web addresses taken apart the way the guard and the HTTP client need them.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace korvo::netguard {

// The parts of an absolute or relative address. Nothing is decoded or lower-cased except the
// scheme.
struct URL {
  std::string scheme;          // lower case; "" for a relative address
  bool has_authority = false;  // "//" followed the scheme
  bool has_userinfo = false;   // a user name or password before "@"
  std::string host;            // as written, without the brackets of an IPv6 literal
  std::string port;            // the digits as written; "" when none is given
  std::string rest;            // path, query and fragment

  // Host and port as written in the address: "example.com:8080", "[::1]:9010", "example.com".
  std::string HostPort() const;
  // scheme://host[:port], the site part of the address.
  std::string Site() const;
};

// Takes the address apart. Refused, with a short reason: control characters or blanks anywhere, a
// "%" not followed by two hexadecimal digits, an IPv6 literal without its closing bracket, a port
// that is not a number from 1 to 65535, and characters that cannot appear in a host name.
[[nodiscard]] std::expected<URL, std::string> ParseURL(std::string_view text);

}  // namespace korvo::netguard
