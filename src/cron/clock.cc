/*
 * Wakeup pairs a mutex and a condition variable around two flags, poked and stopped, that worker
 * loops wait on. Both clocks implement WaitUntil through waitInSlices. It waits on the Wakeup for
 * at most one slice at a time and reads the clock's Now() in between, so a deadline is judged by
 * the clock's own time, not by elapsed real time.
 */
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
  // The predicate covers spurious wake-ups and a poke or stop made before the wait began; stop is
  // checked first, so it wins over a pending poke.
  cv_.wait_for(lock, d, [&] { return poked_ || stopped_; });
  if (stopped_) return Woke::kStopped;
  if (poked_) {
    poked_ = false;
    return Woke::kPoked;
  }
  return Woke::kTimeout;
}

namespace {

// Waits until clock reaches deadline in real-time slices of at most max_slice, so a clock that
// moves by itself (set forward, moved by hand) is noticed within a slice.
bool waitInSlices(Clock& clock, TimePoint deadline, Wakeup& wake,
                  std::chrono::steady_clock::duration max_slice) {
  for (;;) {
    const auto left = deadline - clock.Now();
    if (left <= std::chrono::nanoseconds::zero()) return !wake.Stopped();
    // A slice is whichever is shorter, the time left or max_slice: with 90 s left on the system
    // clock the wait is 1 s, then Now() is read again.
    const auto slice = std::min<std::chrono::steady_clock::duration>(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(left), max_slice);
    switch (wake.WaitFor(slice)) {
      case Wakeup::Woke::kStopped:
        return false;
      case Wakeup::Woke::kPoked:
        // A poke returns true before the deadline; callers that need the deadline must read Now()
        // again.
        return true;
      case Wakeup::Woke::kTimeout:
        break;
    }
  }
}

}  // namespace

bool SystemClock::WaitUntil(TimePoint deadline, Wakeup& wake) {
  return waitInSlices(*this, deadline, wake, std::chrono::seconds(1));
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
  return waitInSlices(*this, deadline, wake, std::chrono::milliseconds(2));
}

}  // namespace korvo::cron
