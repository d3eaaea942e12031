#include "cron/clock.h"

#include <algorithm>

namespace korvo::cron {

void Wakeup::Poke() {
  {
    std::lock_guard lock(mu_);
    poked_ = true;
  }
  cv_.notify_all();
}

void Wakeup::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
}

bool Wakeup::Stopped() const {
  std::lock_guard lock(mu_);
  return stopped_;
}

Wakeup::Woke Wakeup::WaitFor(std::chrono::steady_clock::duration d) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, d, [&] { return poked_ || stopped_; });
  if (stopped_) return Woke::kStopped;
  if (poked_) {
    poked_ = false;
    return Woke::kPoked;
  }
  return Woke::kTimeout;
}

bool SystemClock::WaitUntil(TimePoint deadline, Wakeup& wake) {
  for (;;) {
    const auto left = deadline - Now();
    if (left <= std::chrono::nanoseconds::zero()) return !wake.Stopped();
    const auto slice = std::min<std::chrono::steady_clock::duration>(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(left),
        std::chrono::seconds(1));
    switch (wake.WaitFor(slice)) {
      case Wakeup::Woke::kStopped:
        return false;
      case Wakeup::Woke::kPoked:
        return true;
      case Wakeup::Woke::kTimeout:
        break;
    }
  }
}

TimePoint ManualClock::Now() {
  std::lock_guard lock(mu_);
  return now_;
}

void ManualClock::Set(TimePoint t) {
  std::lock_guard lock(mu_);
  now_ = t;
}

void ManualClock::Advance(std::chrono::system_clock::duration d) {
  std::lock_guard lock(mu_);
  now_ += d;
}

bool ManualClock::WaitUntil(TimePoint deadline, Wakeup& wake) {
  for (;;) {
    if (Now() >= deadline) return !wake.Stopped();
    switch (wake.WaitFor(std::chrono::milliseconds(2))) {
      case Wakeup::Woke::kStopped:
        return false;
      case Wakeup::Woke::kPoked:
        return true;
      case Wakeup::Woke::kTimeout:
        break;
    }
  }
}

}  // namespace korvo::cron
