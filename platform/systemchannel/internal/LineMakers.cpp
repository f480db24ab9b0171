#include "platform/systemchannel/internal/LineMakers.h"

#include <pthread.h>

namespace platform::fileprovider {

LineMakers::LineMakers(std::size_t helpers, std::chrono::microseconds handOverAbove, Clock clock)
    : handOverAbove_(handOverAbove), clock_(std::move(clock)) {
  for (std::size_t i = 0; i < helpers; ++i) threads_.emplace_back([this] { help(); });
}

LineMakers::~LineMakers() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  queued_.notify_all();
  for (auto& thread : threads_) thread.join();
}

void LineMakers::queued(const std::shared_ptr<Line>& line) {
  const std::chrono::nanoseconds recent(recentCost_.load(std::memory_order_relaxed));
  if (threads_.empty() || recent < handOverAbove_) return;
  {
    std::lock_guard lock(mutex_);
    toMake_.push_back(line);
  }
  queued_.notify_one();
}

std::string LineMakers::take(Line& line) {
  std::unique_lock lock(mutex_);
  if (line.state_ == Line::State::waiting) {
    line.state_ = Line::State::making;
    lock.unlock();
    make(line);
    lock.lock();
    line.state_ = Line::State::done;
  }
  made_.wait(lock, [&] { return line.state_ == Line::State::done; });
  return std::move(line.text_);
}

void LineMakers::make(Line& line) {
  const auto start = clock_();
  line.text_ = line.maker_();
  line.maker_ = nullptr;  // what it holds goes now, on the thread that made the line
  const auto cost = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_() - start).count();
  // Racing updates lose one another's weight at worst: an estimate is all it is.
  const auto recent = recentCost_.load(std::memory_order_relaxed);
  recentCost_.store(recent + (cost - recent) / 8, std::memory_order_relaxed);
}

void LineMakers::help() {
  // Named, so that what looks at the process can tell these threads apart.
  pthread_setname_np(pthread_self(), "line-maker");
  std::unique_lock lock(mutex_);
  for (;;) {
    queued_.wait(lock, [&] { return stopping_ || !toMake_.empty(); });
    if (stopping_) return;
    auto line = std::move(toMake_.front());
    toMake_.pop_front();
    if (line->state_ != Line::State::waiting) continue;  // the writer took it
    line->state_ = Line::State::making;
    lock.unlock();
    make(*line);
    lock.lock();
    line->state_ = Line::State::done;
    made_.notify_all();
  }
}

}  // namespace platform::fileprovider
