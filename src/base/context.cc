// Cancellation signals chained from child to parent, with condition-variable waits.
#include "base/context.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace korvo {

struct Context::Signal {
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
  std::string reason;
  std::shared_ptr<Signal> parent;

  // The reason this signal or an ancestor stopped, or "".
  std::string stopReason() {
    for (Signal* s = this; s != nullptr; s = s->parent.get()) {
      std::lock_guard<std::mutex> lock(s->mu);
      if (s->stopped) return s->reason;
    }
    return "";
  }
};

namespace {
constexpr const char* kDeadlineExceeded = "context deadline exceeded";
// Parents do not know their children, so a wait re-checks the chain at this interval.
constexpr auto kPollSlice = std::chrono::milliseconds(20);
}  // namespace

Context::Context() = default;

std::string Context::Reason() const {
  if (signal_) {
    std::string r = signal_->stopReason();
    if (!r.empty()) return r;
  }
  if (deadline_ && Clock::now() >= *deadline_) return kDeadlineExceeded;
  return "";
}

bool Context::Cancelled() const { return !Reason().empty(); }

bool Context::WaitFor(std::chrono::nanoseconds d) const {
  const auto end = Clock::now() + d;
  while (true) {
    if (Cancelled()) return false;
    auto now = Clock::now();
    if (now >= end) return true;
    auto until = std::min(end, now + kPollSlice);
    if (deadline_ && *deadline_ < until) until = *deadline_;
    if (signal_) {
      std::unique_lock<std::mutex> lock(signal_->mu);
      signal_->cv.wait_until(lock, until, [&] { return signal_->stopped; });
    } else {
      std::this_thread::sleep_until(until);
    }
  }
}

Context Context::WithDepth(int depth) const {
  Context c = *this;
  c.depth_ = depth;
  return c;
}

Context Context::WithDeadline(Clock::time_point deadline) const {
  Context c = *this;
  if (!c.deadline_ || deadline < *c.deadline_) c.deadline_ = deadline;
  return c;
}

Context Context::WithCancel() const {
  Context c = *this;
  c.signal_ = std::make_shared<Signal>();
  c.signal_->parent = signal_;
  return c;
}

void Context::Cancel(std::string reason) const {
  // Once stopped, by itself or from above, a context keeps its first reason.
  if (!signal_ || !signal_->stopReason().empty()) return;
  {
    std::lock_guard<std::mutex> lock(signal_->mu);
    if (signal_->stopped) return;
    signal_->stopped = true;
    signal_->reason = std::move(reason);
  }
  signal_->cv.notify_all();
}

}  // namespace korvo
