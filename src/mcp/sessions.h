// Sessions of the MCP transports that run over HTTP: the outgoing queue of an event-stream
// session and the session tables, apart from any HTTP library.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace korvo::mcp {

// Messages waiting to go out on one event stream. Thread-safe.
class SessionQueue {
 public:
  static constexpr std::size_t kRoom = 32;
  static constexpr std::chrono::seconds kResponseWait{30};

  // A response (a message with an id) is never dropped: it waits for room up to `wait`; when
  // there is still none the session is closed (the client then reconnects) and false is given.
  bool PushResponse(std::string message, std::chrono::milliseconds wait = kResponseWait);

  // A notification is dropped when the queue is full (false).
  bool PushNotification(std::string message);

  // The next message; nullopt when the deadline passed, or at once once closed.
  std::optional<std::string> Next(std::chrono::steady_clock::time_point deadline);

  // Ends the session: waiting pushes and Next return, later pushes fail.
  void Close();
  bool Closed();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> messages_;
  bool closed_ = false;
};

// 32 lower-case hexadecimal characters from 16 random bytes.
[[nodiscard]] std::expected<std::string, std::string> NewSessionID();

// The event-stream sessions by id. One lock, held only to add, find or remove, never while a
// connection is written. Thread-safe.
class SessionTable {
 public:
  void Add(const std::string& id, std::shared_ptr<SessionQueue> queue);
  std::shared_ptr<SessionQueue> Find(std::string_view id);
  void Remove(const std::string& id);

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<SessionQueue>, std::less<>> sessions_;
};

// The sessions of the HTTP transport: ids given out by "initialize", ended by DELETE. At most
// kMaxSessions are kept; beyond that the oldest is forgotten (its client gets 404 and starts a
// new session, as the protocol says). Thread-safe.
class HTTPSessions {
 public:
  static constexpr std::size_t kMaxSessions = 1000;
  [[nodiscard]] std::expected<std::string, std::string> Start();
  bool Known(std::string_view id);
  bool End(std::string_view id);

 private:
  std::mutex mu_;
  std::deque<std::string> ids_;  // oldest first
};

}  // namespace korvo::mcp
