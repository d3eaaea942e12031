// Sessions of the MCP transports over HTTP.
#include "mcp/sessions.h"

#include <algorithm>
#include <utility>

#include "secrets/crypto.h"

namespace korvo::mcp {

// Waits on the same condition variable that Next signals after each pop. The predicate also turns
// true on closed_, so Close frees a blocked push at once. Example: with 32 messages queued and no
// reads for the whole wait, room stays false and the session is closed.
bool SessionQueue::PushResponse(std::string message, std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> lock(mu_);
  const bool room =
      cv_.wait_for(lock, wait, [this] { return closed_ || messages_.size() < kRoom; });
  // Checked before room, so a push woken by Close fails even when space exists.
  if (closed_) return false;
  if (!room) {
    // A client that reads nothing for this long is stuck: a closed session makes it reconnect,
    // where a dropped response would leave its request unanswered for ever.
    closed_ = true;
    lock.unlock();
    cv_.notify_all();
    return false;
  }
  messages_.push_back(std::move(message));
  lock.unlock();
  cv_.notify_all();
  return true;
}

// Never blocks: with kRoom (32) messages already queued, the notification is dropped rather than
// waiting.
bool SessionQueue::PushNotification(std::string message) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_ || messages_.size() >= kRoom) return false;
    messages_.push_back(std::move(message));
  }
  cv_.notify_all();
  return true;
}

// Once closed, messages still queued are not handed out; nullopt comes back at once.
std::optional<std::string> SessionQueue::Next(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait_until(lock, deadline, [this] { return closed_ || !messages_.empty(); });
  if (closed_ || messages_.empty()) return std::nullopt;
  std::string m = std::move(messages_.front());
  messages_.pop_front();
  lock.unlock();
  cv_.notify_all();  // a response may be waiting for this room
  return m;
}

void SessionQueue::Close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool SessionQueue::Closed() {
  std::lock_guard<std::mutex> lock(mu_);
  return closed_;
}

// Each byte becomes two hex digits, high half first: the byte 0xa3 gives "a3", so 16 bytes give 32
// characters.
std::expected<std::string, std::string> NewSessionID() {
  auto bytes = secrets::RandomBytes(16);
  if (!bytes) return std::unexpected(bytes.error());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (unsigned char b : *bytes) {
    id += kHex[b >> 4];
    id += kHex[b & 15];
  }
  return id;
}

// An id already present is replaced, and the old queue is released from the table.
void SessionTable::Add(const std::string& id, std::shared_ptr<SessionQueue> queue) {
  std::lock_guard<std::mutex> lock(mu_);
  sessions_[id] = std::move(queue);
}

std::shared_ptr<SessionQueue> SessionTable::Find(std::string_view id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

void SessionTable::Remove(const std::string& id) {
  std::lock_guard<std::mutex> lock(mu_);
  sessions_.erase(id);
}

// The id is made before the lock is taken. When 1000 ids are held, the oldest is dropped first, so
// the deque never grows past kMaxSessions.
std::expected<std::string, std::string> HTTPSessions::Start() {
  auto id = NewSessionID();
  if (!id) return id;
  std::lock_guard<std::mutex> lock(mu_);
  if (ids_.size() >= kMaxSessions) ids_.pop_front();
  ids_.push_back(*id);
  return id;
}

// A linear scan over at most kMaxSessions ids.
bool HTTPSessions::Known(std::string_view id) {
  std::lock_guard<std::mutex> lock(mu_);
  return std::find(ids_.begin(), ids_.end(), id) != ids_.end();
}

// False for an id never given out, already ended, or already pushed out by Start.
bool HTTPSessions::End(std::string_view id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = std::find(ids_.begin(), ids_.end(), id);
  if (it == ids_.end()) return false;
  ids_.erase(it);
  return true;
}

}  // namespace korvo::mcp
