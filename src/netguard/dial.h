// The guarded TCP connection: every connection the program makes outside its HTTP client (a test
// whether a local AI server's port answers) is opened here, under the same address rules.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "sysutil/net.h"

namespace korvo {
class Context;
}

namespace korvo::netguard {

// Opens a TCP connection to address ("host:port", "[v6]:port"). network is "tcp", "tcp4" or
// "tcp6". The candidates: the host when it is a numeric address; 127.0.0.1 then ::1 for
// "localhost" in any letter case (never looked up); else every address the resolver gives, in
// its order. Each is judged by CheckConnection and tried with a 30-second limit (or less when ctx
// ends sooner) and 30-second keep-alive; the first connection made is returned, else the last
// error. Errors: a malformed address ("address X: missing port in address"), the resolver's
// error, "netguard: could not resolve %q", a guard refusal, or the last dial error.
[[nodiscard]] std::expected<sysutil::TCPConnection, std::string> DialContext(
    const Context& ctx, std::string_view network, std::string_view address);

}  // namespace korvo::netguard
