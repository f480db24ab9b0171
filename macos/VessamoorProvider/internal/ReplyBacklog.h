#pragma once

// The reply lines that the transport's read loop has read and its connection queue has not yet
// taken, bounded by the memory they hold.

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace vessamoor {

// Counts the bytes of the lines queued for the connection queue and holds the read loop back
// while they pass the budget, so that replies that the queue cannot take yet wait in the socket,
// not in memory. One line is always let through, however long (the read loop bounds a line), and
// every line while the write of a request waits for room: a peer may read the next request only
// once its replies have gone out, and a write that waits for it while the replies wait for the
// write would hold the connection queue until the write gives up. Thread-safe: the read loop
// admits lines, the connection queue takes them and writes, the transport's destructor closes
// it.
class ReplyBacklog {
 public:
  explicit ReplyBacklog(std::size_t budget) : budget_(budget) {}
  ReplyBacklog(const ReplyBacklog&) = delete;
  ReplyBacklog& operator=(const ReplyBacklog&) = delete;

  // Counts a line of `bytes` and gives true at once when it fits (with it the queued lines stay
  // within the budget), when none is queued, or while a write waits for room. Otherwise waits,
  // on an event, until then: woken as lines are taken once half the budget is free, and when a
  // write starts to wait. Gives false, at once, once closed: the line is not to be queued.
  [[nodiscard]] bool admit(std::size_t bytes);
  // A line of `bytes` that was admitted has been taken (or will not be queued after all).
  void take(std::size_t bytes);
  // Whether the lines queued hold more than half the budget: the read loop is (or soon is) held
  // back until they are taken, so a new request's reply could only wait in the socket, and its
  // write might wait on a host app that is itself waiting to write.
  [[nodiscard]] bool holdsReadingBack() const;

  // The write of one request. Once told that it waits for room (`waiting`), every line is
  // admitted until it ends. One at a time, on the thread that writes.
  class Write {
   public:
    explicit Write(ReplyBacklog& backlog) : backlog_(backlog) {}
    ~Write();
    Write(const Write&) = delete;
    Write& operator=(const Write&) = delete;

    void waiting();

   private:
    ReplyBacklog& backlog_;
    bool waiting_ = false;
  };

  // Ends every wait, now and later.
  void close();

 private:
  const std::size_t budget_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t queued_ = 0;     // guarded by mutex_
  bool writeWaiting_ = false;  // guarded by mutex_
  bool closed_ = false;        // guarded by mutex_

  void setWriteWaiting(bool waiting);
};

}  // namespace vessamoor
