#pragma once

#include <unistd.h>

#include <utility>

namespace platform {

// Owns one open file descriptor and closes it on destruction; closing also releases a `flock`
// taken through it. Movable, not copyable; -1 means none.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = other.release();
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Hands the descriptor to the caller, who must close it; this object then owns none.
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }
  // Closes now and answers close's result, for writes whose failure shows only at close.
  int close() { return fd_ < 0 ? 0 : ::close(release()); }

 private:
  int fd_;
};

}  // namespace platform
