// The checkpoint event bus: steps that wait for the person tell every listener (the dashboard's
// event stream, the MCP server) that they wait, were completed or timed out; and the list of
// steps waiting now.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace korvo::handlers {

struct CheckpointEvent {
  std::string type;     // "waiting", "completed", "timeout", or a browser step's own
  std::string task_id;  // the step that waits
  std::string url;      // may be empty
  std::string message;  // may be empty
  // The run the step belongs to (Context::RunID of the step's run); empty for a run started
  // without one. A listener waiting for one run ignores events of the others.
  std::string run_id;
};

// One listener's queue. Thread-safe.
class CheckpointQueue {
 public:
  static constexpr std::size_t kRoom = 16;

  // Adds the event without waiting; a full queue loses it (false).
  bool Offer(CheckpointEvent event);

  // The next event; nullopt once the deadline passed or Wake was called with nothing queued.
  std::optional<CheckpointEvent> Next(std::chrono::steady_clock::time_point deadline);

  // Makes a Next that waits (now or later) return at once when nothing is queued, so a listener
  // that waits for an event or for something else can be woken by the other thing.
  void Wake();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<CheckpointEvent> events_;
  bool woken_ = false;
};

// Adds and removes a listener. Removing does not close the queue.
std::shared_ptr<CheckpointQueue> SubscribeCheckpoints();
void UnsubscribeCheckpoints(const std::shared_ptr<CheckpointQueue>& queue);

// Offers the event to every listener without waiting (the list is copied first).
void broadcastCheckpoint(const CheckpointEvent& event);

// Ends a subscription on every way out of a scope.
class CheckpointSubscription {
 public:
  CheckpointSubscription() : queue_(SubscribeCheckpoints()) {}
  ~CheckpointSubscription() { UnsubscribeCheckpoints(queue_); }
  CheckpointSubscription(const CheckpointSubscription&) = delete;
  CheckpointSubscription& operator=(const CheckpointSubscription&) = delete;
  const std::shared_ptr<CheckpointQueue>& queue() const { return queue_; }

 private:
  std::shared_ptr<CheckpointQueue> queue_;
};

// The steps of this process waiting for the person now, oldest first (an id once per waiter).
std::vector<std::string> ListPendingCheckpoints();
// A waiting step enters itself before it says "waiting" and leaves when its wait ends.
void AddPendingCheckpoint(const std::string& task_id);
void RemovePendingCheckpoint(const std::string& task_id);

}  // namespace korvo::handlers
