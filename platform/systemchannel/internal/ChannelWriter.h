#pragma once

// The one writer of the system channel's output: whole lines, from any thread, never
// interleaved.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "platform/fd/UniqueFd.h"
#include "platform/systemchannel/internal/LineMakers.h"

namespace platform::fileprovider {

// Owns the channel's output descriptor and writes each line given to it whole, followed by one
// line feed, in the order in which the lines were given. Lines are queued and written by a
// thread of the writer's own, a batch at a time, so that a caller (often the connection queue
// of an extension) never waits for the reader at the other end.
//
// A line may be given as the function that makes it, so that the caller is spared the work of
// encoding (an item's type, digest and text): the writer's thread makes it at its turn, unless
// one of `lineMakers` helper threads has made it meanwhile, which they do while lines take long
// to make (LineMakers.h).
//
// Callers wait only when `maxQueuedLines` lines are queued (however long each), until a batch
// has been written. When the output fails (the reader closed its end: EPIPE, with SIGPIPE ignored
// by the process), every later line is dropped; nothing crashes and nobody blocks.
//
// Threading: every member function may be called from any thread at once.
class ChannelWriter {
 public:
  using LineMaker = LineMakers::Maker;

  ChannelWriter(UniqueFd output, std::size_t maxQueuedLines, std::size_t lineMakers);
  // Writes what is queued, then stops the writing thread and the helpers. Must not run on that
  // thread.
  ~ChannelWriter();
  ChannelWriter(const ChannelWriter&) = delete;
  ChannelWriter& operator=(const ChannelWriter&) = delete;

  // Queues `line`, which must not hold a line feed.
  void writeLine(std::string line);
  // Queues the line that `makeLine` will make on the writer's threads: once, without its line
  // feed, and without blocking.
  void writeLineLater(LineMaker makeLine);

  // Waits until every line queued before the call has been written or dropped.
  void flush();

  // Writes every queued line and ends the process with `status`: no destructor runs and other
  // threads are not waited for. A line queued from now on is dropped, so none is cut short.
  // Lines the reader does not take within ten seconds are given up, so that a reader that waits
  // for the exit before reading cannot hold the process.
  [[noreturn]] void flushAndExit(int status);

  // True once a write has failed.
  bool broken() const;

 private:
  using Entry = std::variant<std::string, std::shared_ptr<LineMakers::Line>>;

  // False, with nothing queued, once the output has failed or the process is exiting.
  bool enqueue(Entry entry);
  void writeQueuedLines();

  const UniqueFd output_;
  const std::size_t maxQueuedLines_;
  LineMakers makers_;

  mutable std::mutex mutex_;
  std::condition_variable queued_;   // lines arrived, or stopping
  std::condition_variable drained_;  // a batch was written, or the process is exiting
  std::vector<Entry> pending_;       // lines waiting, in order
  std::uint64_t linesQueued_ = 0;
  std::uint64_t linesDone_ = 0;
  bool broken_ = false;
  bool exiting_ = false;  // lines are no longer taken
  bool stopping_ = false;

  std::thread thread_;  // last: starts once everything above exists
};

}  // namespace platform::fileprovider
