#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace testsupport {

// Holds code up at a point of the test's choosing, as a slow or stuck peer would, until the test
// opens the gate: the code calls a `holder()` there, which says that it holds and waits; the test
// waits until it holds, does what that shows, and opens the gate. The gate opens at the latest
// when it is destroyed, however the test ends; a holder shares its state, so that code still
// holding then is let go rather than left waiting on freed memory. Thread-safe.
class Gate {
 public:
  // Says that it holds, then waits until the gate opens; false when its limit passed first.
  using Holder = std::function<bool()>;

  Gate() = default;
  ~Gate() { open(); }
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  // A holder that waits at most `limit`, or for as long as the gate stays shut.
  Holder holder(std::optional<std::chrono::milliseconds> limit = std::nullopt) const {
    return [state = state_, limit] {
      std::unique_lock lock(state->mutex);
      state->holding = true;
      state->changed.notify_all();
      const auto opened = [&] { return state->opened; };
      if (!limit) {
        state->changed.wait(lock, opened);
        return true;
      }
      return state->changed.wait_for(lock, *limit, opened);
    };
  }

  // Waits until code holds at the gate; false when `timeout` passed first.
  [[nodiscard]] bool waitUntilHolding(
      std::chrono::milliseconds timeout = std::chrono::seconds(60)) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, timeout, [&] { return state_->holding; });
  }

  // Lets the code holding, and any that comes later, go on.
  void open() {
    std::lock_guard lock(state_->mutex);
    state_->opened = true;
    state_->changed.notify_all();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool holding = false;
    bool opened = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace testsupport
