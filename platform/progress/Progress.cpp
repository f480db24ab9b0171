/*
 * Progress handles share one State through shared_ptr, and a parent holds its children's states
 * with their pending units, which keeps the children alive. Completed counts are not stored but
 * computed by fraction, which recurses into the children while holding each lock, always parent
 * before child. cancel takes the handler and copies the child list under the lock, then runs them
 * after releasing it, so a handler may call back into the same progress.
 */
#include "platform/progress/Progress.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace platform {

struct Progress::State {
  mutable std::mutex mutex;
  std::int64_t total = 0;
  std::int64_t completed = 0;
  bool cancelled = false;
  std::function<void()> cancellationHandler;
  struct Child {
    std::shared_ptr<State> state;
    std::int64_t pending;
  };
  std::vector<Child> children;

  // Locks this state, then each child's in turn: parents always lock before children.
  double fraction(std::int64_t* completedOut) const {
    std::lock_guard lock(mutex);
    double done = static_cast<double>(completed);
    for (const auto& child : children) {
      // A child worth 10 pending units at fraction 0.5 adds 5; with 3 own units and a total of 20,
      // done is 8 and the fraction is 0.4.
      done += static_cast<double>(child.pending) * child.state->fraction(nullptr);
    }
    // The count is truncated toward zero, and it is set even when a total that is not positive
    // makes the fraction 0.
    if (completedOut != nullptr) *completedOut = static_cast<std::int64_t>(done);
    if (total <= 0) return 0.0;
    return std::clamp(done / static_cast<double>(total), 0.0, 1.0);
  }
};

Progress::Progress(std::int64_t totalUnitCount) : state_(std::make_shared<State>()) {
  state_->total = totalUnitCount;
}

std::int64_t Progress::totalUnitCount() const {
  std::lock_guard lock(state_->mutex);
  return state_->total;
}

void Progress::setTotalUnitCount(std::int64_t units) {
  std::lock_guard lock(state_->mutex);
  state_->total = units;
}

std::int64_t Progress::completedUnitCount() const {
  std::int64_t completed = 0;
  state_->fraction(&completed);
  return completed;
}

void Progress::setCompletedUnitCount(std::int64_t units) {
  std::lock_guard lock(state_->mutex);
  state_->completed = units;
}

double Progress::fractionCompleted() const {
  return state_->fraction(nullptr);
}

bool Progress::isFinished() const {
  std::int64_t completed = 0;
  state_->fraction(&completed);
  // Taken only after fraction returns, since fraction locks the same mutex, which is not
  // recursive.
  std::lock_guard lock(state_->mutex);
  return state_->total > 0 && completed >= state_->total;
}

void Progress::addChild(const Progress& child, std::int64_t pendingUnitCount) {
  bool cancelled;
  {
    std::lock_guard lock(state_->mutex);
    state_->children.push_back({child.state_, pendingUnitCount});
    // Read under the same lock as the push, so a concurrent cancel either copies this child or is
    // seen here.
    cancelled = state_->cancelled;
  }
  // A child joining a cancelled parent is cancelled with it.
  if (cancelled) Progress(child).cancel();
}

void Progress::cancel() {
  std::function<void()> handler;
  std::vector<State::Child> children;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->cancelled) return;
    state_->cancelled = true;
    handler = std::move(state_->cancellationHandler);
    // Cleared explicitly because a moved-from std::function is left in an unspecified state, and
    // the handler must run only once.
    state_->cancellationHandler = nullptr;
    children = state_->children;
  }
  // Outside the lock: the handler and the children may touch this progress again.
  if (handler) handler();
  for (auto& child : children) {
    Progress handle;
    handle.state_ = child.state;
    handle.cancel();
  }
}

bool Progress::isCancelled() const {
  std::lock_guard lock(state_->mutex);
  return state_->cancelled;
}

void Progress::setCancellationHandler(std::function<void()> handler) {
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->cancelled) {
      state_->cancellationHandler = std::move(handler);
      return;
    }
  }
  if (handler) handler();
}

}  // namespace platform
