#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace platform {

// A shared record of how much of a task is done, and whether it was cancelled. A `Progress` is a
// handle: copies refer to the same progress, which lives as long as any handle or parent does.
// Every operation is thread-safe.
//
// A child added with a pending unit count contributes that many of its parent's units in
// proportion to its own fraction completed, so the parent's completed count follows its
// children; a finished child contributes all of them. Cancelling a progress cancels its children.
class Progress {
 public:
  // A new progress with `totalUnitCount` units, none completed.
  explicit Progress(std::int64_t totalUnitCount = 0);

  std::int64_t totalUnitCount() const;
  void setTotalUnitCount(std::int64_t units);
  // The progress's own completed units plus its children's contributions.
  std::int64_t completedUnitCount() const;
  // Sets the progress's own completed units (children's contributions come on top).
  void setCompletedUnitCount(std::int64_t units);
  // completed / total, in [0, 1]; 0 when the total is not positive.
  double fractionCompleted() const;
  bool isFinished() const;

  // Makes `child` a part of this progress worth `pendingUnitCount` of its units.
  void addChild(const Progress& child, std::int64_t pendingUnitCount);

  // Marks the progress and its children cancelled and runs the cancellation handler once.
  // Later calls do nothing.
  void cancel();
  bool isCancelled() const;
  // Runs `handler` once when the progress is cancelled: at once, on this thread, when it already
  // is. Replaces a handler that has not run yet.
  void setCancellationHandler(std::function<void()> handler);

  // True when both handles refer to the same progress.
  bool operator==(const Progress& other) const { return state_ == other.state_; }

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace platform
