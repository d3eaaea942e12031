// The time source of the schedule runner and the folder watcher, replaceable so tests and
// benchmarks move time by hand instead of waiting for real minutes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace korvo::cron {

using TimePoint = std::chrono::system_clock::time_point;

// A wake-up signal for a worker loop: Poke makes the current (or next) wait return early, Stop
// makes every wait return false from then on. Thread-safe.
class Wakeup {
 public:
  enum class Woke : std::uint8_t { kTimeout, kPoked, kStopped };
  void Poke();
  void Stop();
  bool Stopped() const;
  // Waits up to d of real time; a pending poke is consumed.
  Woke WaitFor(std::chrono::steady_clock::duration d);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool poked_ = false;
  bool stopped_ = false;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() = 0;
  // Waits until Now() reaches deadline or wake is poked: true; false once wake is stopped.
  virtual bool WaitUntil(TimePoint deadline, Wakeup& wake) = 0;
};

// The system's wall clock. Waits in slices of at most a second, so a clock set forward (or a
// machine waking from sleep) is noticed within a second.
class SystemClock final : public Clock {
 public:
  TimePoint Now() override { return std::chrono::system_clock::now(); }
  bool WaitUntil(TimePoint deadline, Wakeup& wake) override;
};

// A clock that moves only when told to. Waiters notice a move within a few milliseconds.
// Thread-safe.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(TimePoint start) : now_(start) {}
  TimePoint Now() override;
  bool WaitUntil(TimePoint deadline, Wakeup& wake) override;
  void Set(TimePoint t);
  void Advance(std::chrono::system_clock::duration d);

 private:
  std::mutex mu_;
  TimePoint now_;
};

}  // namespace korvo::cron
