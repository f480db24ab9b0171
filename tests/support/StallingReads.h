#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>

namespace testsupport {

// A stand-in for read(2) behind a session's file reads (`fileReadForTests`): the reads of a file
// whose name starts with "stalled", from its `firstStalled`-th read on, wait until `release`, as
// on a network file system that stopped answering; every other read is read(2). The state is
// shared by every copy of `function()`, so a read thread that outlives the test still finds it;
// the destructor releases every stalled read.
class StallingReads {
 public:
  using Function = std::function<ssize_t(int file, std::span<char> buffer)>;

  explicit StallingReads(int firstStalled = 1) : state_(std::make_shared<State>(firstStalled)) {}
  ~StallingReads() { release(); }
  StallingReads(const StallingReads&) = delete;
  StallingReads& operator=(const StallingReads&) = delete;

  Function function() const {
    return [state = state_](int file, std::span<char> buffer) -> ssize_t {
      const auto link = "/proc/self/fd/" + std::to_string(file);
      std::error_code error;
      const auto name = std::filesystem::read_symlink(link, error).filename().string();
      if (name.starts_with("stalled")) {
        std::unique_lock lock(state->mutex);
        if (++state->calls >= state->firstStalled && !state->released) {
          ++state->stalled;
          state->changed.notify_all();
          state->changed.wait(lock, [&] { return state->released; });
          --state->stalled;
        }
      }
      return ::read(file, buffer.data(), buffer.size());
    };
  }

  // Waits until `count` reads wait at once; false when `timeout` passed first.
  bool waitUntilStalled(int count,
                        std::chrono::milliseconds timeout = std::chrono::seconds(60)) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, timeout, [&] { return state_->stalled >= count; });
  }
  // Lets every stalled read, and every later one, go on.
  void release() {
    std::lock_guard lock(state_->mutex);
    state_->released = true;
    state_->changed.notify_all();
  }
  // The reads of "stalled" files so far.
  int calls() const {
    std::lock_guard lock(state_->mutex);
    return state_->calls;
  }

 private:
  struct State {
    explicit State(int first) : firstStalled(first) {}
    const int firstStalled;
    std::mutex mutex;
    std::condition_variable changed;
    int calls = 0;
    int stalled = 0;
    bool released = false;
  };
  std::shared_ptr<State> state_;
};

}  // namespace testsupport
