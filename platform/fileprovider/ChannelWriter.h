#pragma once

// The one writer of the system channel's output: whole lines, from any thread, never
// interleaved.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/fd/UniqueFd.h"

namespace platform::fileprovider {

// Owns the channel's output descriptor and writes each line given to it whole, followed by one
// line feed, in the order in which the lines were given. Lines are queued and written by a
// thread of the writer's own, several at a time, so that a caller (often the connection queue of
// an extension) never waits for the reader at the other end, unless `maxBufferedBytes` are
// already waiting: then `writeLine` blocks until they are written. A line longer than the bound
// is still taken when nothing else waits.
//
// When the output fails (the reader closed its end: EPIPE, with SIGPIPE ignored by the
// process), every later line is dropped; nothing crashes and nobody blocks.
//
// Threading: every member function may be called from any thread at once.
class ChannelWriter {
 public:
  explicit ChannelWriter(UniqueFd output, std::size_t maxBufferedBytes = 16u << 20);
  // Writes what is queued, then stops the writing thread. Must not run on that thread.
  ~ChannelWriter();
  ChannelWriter(const ChannelWriter&) = delete;
  ChannelWriter& operator=(const ChannelWriter&) = delete;

  // Queues `line`, which must not hold a line feed.
  void writeLine(std::string_view line);

  // Waits until every line queued before the call has been written or dropped.
  void flush();

  // Writes every queued line and ends the process with `status` at once: no destructor runs
  // and other threads are not waited for. A line that another thread is queueing meanwhile is
  // written whole or not at all, never in part.
  [[noreturn]] void flushAndExit(int status);

  // True once a write has failed.
  bool broken() const;

 private:
  void writeQueuedLines();
  // Writes `bytes` with the descriptor lock held; on failure marks the writer broken.
  void writeOut(const std::string& bytes);

  UniqueFd output_;
  const std::size_t maxBufferedBytes_;

  // Taken before queueMutex_ whenever both are held: whoever holds it owns the descriptor, so a
  // batch taken from the queue is written whole before anyone else writes.
  std::mutex outputMutex_;
  bool broken_ = false;  // guarded by outputMutex_

  mutable std::mutex queueMutex_;
  std::condition_variable queued_;   // lines arrived, or stopping
  std::condition_variable drained_;  // a batch was written
  std::string pending_;              // lines waiting, each with its line feed
  std::uint64_t linesQueued_ = 0;
  std::uint64_t linesDone_ = 0;
  bool outputBroken_ = false;  // a copy of broken_ for readers holding queueMutex_ only
  bool stopping_ = false;

  std::thread thread_;  // last: starts once everything above exists
};

}  // namespace platform::fileprovider
