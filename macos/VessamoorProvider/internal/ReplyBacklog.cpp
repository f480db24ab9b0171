#include "macos/VessamoorProvider/internal/ReplyBacklog.h"

#include <cassert>

namespace vessamoor {

bool ReplyBacklog::admit(std::size_t bytes) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] {
    return closed_ || writeWaiting_ || queued_ == 0 ||
           (queued_ <= budget_ && bytes <= budget_ - queued_);
  });
  if (closed_) return false;
  queued_ += bytes;
  return true;
}

void ReplyBacklog::take(std::size_t bytes) {
  bool wake;
  {
    std::lock_guard lock(mutex_);
    assert(bytes <= queued_);
    queued_ -= bytes;
    // Only once half the budget is free: a read loop woken for every line taken would read one
    // line per wake. In bench_backend_transport (switched off and on in one run, two rounds)
    // 100,000 pipelined calls went at 94,000-100,000 a second with it against 78,000-79,000 a
    // second waking for every line; it costs no memory (the bound stays).
    wake = queued_ <= budget_ / 2;
  }
  if (wake) changed_.notify_all();
}

bool ReplyBacklog::holdsReadingBack() const {
  std::lock_guard lock(mutex_);
  return queued_ > budget_ / 2;
}

void ReplyBacklog::Write::waiting() {
  if (waiting_) return;
  waiting_ = true;
  backlog_.setWriteWaiting(true);
}

ReplyBacklog::Write::~Write() {
  if (waiting_) backlog_.setWriteWaiting(false);
}

void ReplyBacklog::setWriteWaiting(bool waiting) {
  {
    std::lock_guard lock(mutex_);
    assert(writeWaiting_ != waiting);
    writeWaiting_ = waiting;
  }
  if (waiting) changed_.notify_all();
}

void ReplyBacklog::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
}

}  // namespace vessamoor
