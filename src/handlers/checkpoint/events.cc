// The checkpoint event bus.
#include "handlers/checkpoint/events.h"

#include <algorithm>
#include <utility>

namespace korvo::handlers {
namespace {

// The list of listeners. broadcastCheckpoint copies it under mu and makes its offers outside the
// lock, so no listener's lock is ever taken while mu is held.
struct Bus {
  std::mutex mu;
  std::vector<std::shared_ptr<CheckpointQueue>> listeners;
};

Bus& bus() {
  static Bus* b = new Bus();  // never destroyed: listeners may leave while the process ends
  return *b;
}

struct Pending {
  std::mutex mu;
  std::vector<std::string> ids;
};

Pending& pending() {
  // This is never destroyed, like the bus.
  static Pending* p = new Pending();
  return *p;
}

}  // namespace

bool CheckpointQueue::Offer(CheckpointEvent event) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Once kRoom (16) events are queued, a new event is dropped, so a slow listener never blocks
    // the one broadcasting.
    if (events_.size() >= kRoom) return false;
    events_.push_back(std::move(event));
  }
  cv_.notify_all();
  return true;
}

std::optional<CheckpointEvent> CheckpointQueue::Next(
    std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mu_);
  // woken_ is never reset. After one Wake, every later Next on an empty queue returns at once, but
  // events already queued still come out first.
  cv_.wait_until(lock, deadline, [this] { return !events_.empty() || woken_; });
  if (events_.empty()) return std::nullopt;
  CheckpointEvent e = std::move(events_.front());
  events_.pop_front();
  return e;
}

void CheckpointQueue::Wake() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    woken_ = true;
  }
  cv_.notify_all();
}

std::shared_ptr<CheckpointQueue> SubscribeCheckpoints() {
  auto q = std::make_shared<CheckpointQueue>();
  std::lock_guard<std::mutex> lock(bus().mu);
  bus().listeners.push_back(q);
  return q;
}

void UnsubscribeCheckpoints(const std::shared_ptr<CheckpointQueue>& queue) {
  std::lock_guard<std::mutex> lock(bus().mu);
  std::erase(bus().listeners, queue);
}

void broadcastCheckpoint(const CheckpointEvent& event) {
  std::vector<std::shared_ptr<CheckpointQueue>> copy;
  {
    std::lock_guard<std::mutex> lock(bus().mu);
    copy = bus().listeners;
  }
  // A listener added after the copy misses this event, and one removed after the copy may still
  // receive it.
  for (const auto& q : copy) (void)q->Offer(event);
}

std::vector<std::string> ListPendingCheckpoints() {
  std::lock_guard<std::mutex> lock(pending().mu);
  return pending().ids;
}

void AddPendingCheckpoint(const std::string& task_id) {
  std::lock_guard<std::mutex> lock(pending().mu);
  // Duplicate ids are kept. Removal takes out only the oldest matching id, one per call.
  pending().ids.push_back(task_id);
}

void RemovePendingCheckpoint(const std::string& task_id) {
  std::lock_guard<std::mutex> lock(pending().mu);
  auto& ids = pending().ids;
  if (auto it = std::find(ids.begin(), ids.end(), task_id); it != ids.end()) ids.erase(it);
}

}  // namespace korvo::handlers
