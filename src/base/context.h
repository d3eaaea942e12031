// The cancellation context a run carries: a stop signal, an optional deadline, the nesting depth.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace korvo {

// A cheap, copyable handle. Copies share the stop signal; a derived context (WithDeadline,
// WithCancel, WithDepth) also stops when the context it came from stops.
// Thread-safe: any thread may cancel while others wait or check.
class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // Never cancelled, no deadline, depth 0.
  Context();

  // True once cancelled or past the deadline, here or in a context this one came from.
  bool Cancelled() const;

  // Why it stopped: "context canceled", "context deadline exceeded", or a reason given to
  // Cancel. Empty while it has not stopped.
  std::string Reason() const;

  // Waits for the duration; gives false when the context stopped before it ended.
  bool WaitFor(std::chrono::nanoseconds d) const;

  // How many recipes deep this run is nested (0 for a top-level run).
  int Depth() const { return depth_; }
  Context WithDepth(int depth) const;

  // When the outermost run of this chain began, on the file system's clock; unset outside a run.
  // Nested runs keep it, so a step can tell files that existed before the run from new ones.
  std::optional<std::chrono::system_clock::time_point> RunStarted() const { return run_started_; }
  Context WithRunStarted(std::chrono::system_clock::time_point when) const {
    Context c = *this;
    c.run_started_ = when;
    return c;
  }

  // The id of the run this context belongs to, for events a step sends about its run (a pause
  // for the person); empty when the caller gave none. Nested runs keep it.
  const std::string& RunID() const { return run_id_; }
  Context WithRunID(std::string id) const {
    Context c = *this;
    c.run_id_ = std::move(id);
    return c;
  }

  // A context that also stops at the deadline (the earlier of the two deadlines counts).
  Context WithDeadline(Clock::time_point deadline) const;
  Context WithTimeout(std::chrono::nanoseconds d) const { return WithDeadline(Clock::now() + d); }

  // A context that stops when Cancel is called on it or any copy of it.
  Context WithCancel() const;
  // Stops this context (and every context derived from it). Only meaningful on a context made
  // by WithCancel; on others it stops their closest cancellable ancestor, if any.
  void Cancel(std::string reason = "context canceled") const;

  struct Signal;  // shared stop state; defined in the .cc

 private:
  std::shared_ptr<Signal> signal_;  // innermost cancellable signal, may be null
  std::optional<Clock::time_point> deadline_;
  int depth_ = 0;
  std::optional<std::chrono::system_clock::time_point> run_started_;
  std::string run_id_;
};

}  // namespace korvo
