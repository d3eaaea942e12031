// The MCP server over standard input and output: one JSON message per line each way.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "base/text.h"
#include "mcp/mcp.h"
#include "sysutil/files.h"

namespace korvo::mcp {
namespace {

// Trims the line and skips blank ones, answers a line that cannot be read as a request with a
// -32700 reply, and passes any other to handleRequest; after the first failed write, writable
// stays false and later replies are dropped.
void serveLine(const Server& server, std::string_view line, const LineIO& io, bool& writable) {
  line = base::TrimSpace(line);
  if (line.empty()) return;
  auto send = [&](const jsonRPCResponse& r) {
    if (writable && !io.write(WriteResponse(r) + "\n")) writable = false;
  };
  auto req = ParseRequest(line);
  if (!req) {
    send(ParseErrorResponse(req.error()));
    return;
  }
  handleRequest(*req, server, send);
}

}  // namespace

void ServeLines(const Server& server, const LineIO& io) {
  std::string pending;
  bool too_long = false;  // skipping the rest of a line that passed the limit
  bool writable = true;
  // A 64 KiB read buffer; one line may span many reads, so its bytes gather in pending until a
  // newline arrives.
  std::vector<char> buf(std::size_t{1} << 16);
  while (writable) {
    auto got = io.read(buf.data(), buf.size());
    if (!got) {
      base::Log(base::Sprintf("Error reading stdin: %v", sysutil::ErrnoText(got.error())));
      return;
    }
    if (*got == 0) break;
    std::string_view chunk(buf.data(), *got);
    while (!chunk.empty() && writable) {
      const std::size_t nl = chunk.find('\n');
      const std::string_view piece = chunk.substr(0, nl);
      if (!too_long) {
        // The limit is checked on the bytes gathered so far, so a line is dropped as soon as it
        // passes 16 MiB; pending is freed and the rest of that line, up to its newline, is
        // discarded.
        if (pending.size() + piece.size() > kMaxLineBytes) {
          too_long = true;
          pending.clear();
          pending.shrink_to_fit();
        } else {
          pending.append(piece);
        }
      }
      if (nl == std::string_view::npos) break;
      chunk.remove_prefix(nl + 1);
      // An overlong line gets one parse error reply with a null id and is never handled.
      if (too_long) {
        if (!io.write(WriteResponse(ParseErrorResponse(
                          "the message is longer than 16 MiB; send at most 16 MiB per line")) +
                      "\n")) {
          writable = false;
        }
        too_long = false;
        continue;
      }
      serveLine(server, pending, io, writable);
      pending.clear();
    }
  }
  // Input that ends without a final newline still has its last line served, unless that line was
  // overlong or output has closed.
  if (writable && !pending.empty() && !too_long) serveLine(server, pending, io, writable);
  if (!writable) {
    base::Log("korvo/mcp: standard output is closed; the client has gone. Exiting.");
    return;
  }
  base::Log("MCP Server input closed (EOF). Exiting.");
}

}  // namespace korvo::mcp
