#pragma once

// The one writer of the system channel's output: whole lines, from any thread, never
// interleaved.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "platform/fd/UniqueFd.h"

namespace platform::fileprovider {

// Owns the channel's output descriptor and writes each line given to it whole, followed by one
// line feed, in the order in which the lines were given. Lines are queued and written by a
// thread of the writer's own, several at a time, so that a caller (often the connection queue of
// an extension) never waits for the reader at the other end. A line may also be given as the
// function that makes it: the writer's thread makes it just before writing, so that the caller
// is spared the work of encoding (an item's type, digest and text). Lines to be made are made as
// soon as they are queued by `lineMakers` helper threads of the writer's own, while the lines
// before them are written (a listing of a thousand items takes a millisecond or two to encode,
// and one thread encoding every answer of many calls in flight would bound the channel); the
// writer's thread makes any that no helper has begun, and the order of the lines stays as given.
// Callers wait only when
// `maxBufferedBytes` are already queued (a line to be made counts as kDeferredLineBytes), until
// they are written; a line longer than the bound is still taken when nothing else waits.
//
// When the output fails (the reader closed its end: EPIPE, with SIGPIPE ignored by the
// process), every later line is dropped; nothing crashes and nobody blocks.
//
// Threading: every member function may be called from any thread at once.
class ChannelWriter {
 public:
  // Makes one line, without its line feed; runs on the writer's thread or one of its helpers,
  // once, and must not block.
  using LineMaker = std::function<std::string()>;
  static constexpr std::size_t kDeferredLineBytes = 1024;

  explicit ChannelWriter(UniqueFd output, std::size_t maxBufferedBytes = 16u << 20,
                         std::size_t lineMakers = 0);
  // Writes what is queued, then stops the writing thread and the helpers. Must not run on that
  // thread.
  ~ChannelWriter();
  ChannelWriter(const ChannelWriter&) = delete;
  ChannelWriter& operator=(const ChannelWriter&) = delete;

  // Queues `line`, which must not hold a line feed.
  void writeLine(std::string line);
  // Who makes a line given as its maker: the writer's thread when its turn comes, or the first
  // helper free, as soon as it is queued. Handing a line over costs a wake-up or two, worth it
  // only for a line that takes long to make (a listing), not for a short answer.
  enum class MadeBy { writer, helper };

  // Queues the line that `makeLine` will make. Without helpers, the writer makes every line.
  void writeLineLater(LineMaker makeLine, MadeBy madeBy = MadeBy::writer);

  // Waits until every line queued before the call has been written or dropped.
  void flush();

  // Writes every queued line and ends the process with `status` at once: no destructor runs
  // and other threads are not waited for. A line that another thread is queueing meanwhile is
  // written whole or not at all. Lines the reader does not take within ten seconds are dropped,
  // so that a reader that waits for the exit before reading cannot hold the process.
  [[noreturn]] void flushAndExit(int status);

  // True once a write has failed.
  bool broken() const;

 private:
  struct Made;
  class MakerPool;
  using Entry = std::variant<std::string, LineMaker, std::shared_ptr<Made>>;

  // False, with nothing queued, once the output has failed.
  bool enqueue(Entry entry, std::size_t bytes);
  void writeQueuedLines();
  // Makes the lines of `entries` into `batch`, each with its line feed, and empties `entries`.
  void makeLines(std::vector<Entry>& entries, std::string& batch);
  // Writes unwritten_ (with the descriptor lock held) and takes off what was written: until it
  // is all written, the output fails (then marks the writer broken), `deadline` passes, or,
  // without a deadline, the process starts exiting.
  void writeChunks(std::optional<std::chrono::steady_clock::time_point> deadline);

  bool nonBlocking_ = false;  // set with output_: a pipe of its own description
  UniqueFd output_;
  const std::size_t maxBufferedBytes_;

  // Taken before queueMutex_ whenever both are held: whoever holds it owns the descriptor, so a
  // batch taken from the queue is written whole before anyone else writes.
  std::mutex outputMutex_;
  bool broken_ = false;    // guarded by outputMutex_
  std::string unwritten_;  // guarded by outputMutex_: the batch being written
  std::atomic<bool> exiting_{false};

  mutable std::mutex queueMutex_;
  std::condition_variable queued_;   // lines arrived, or stopping
  std::condition_variable drained_;  // a batch was written
  std::vector<Entry> pending_;       // lines waiting, in order
  std::size_t pendingBytes_ = 0;
  std::uint64_t linesQueued_ = 0;
  std::uint64_t linesDone_ = 0;
  bool outputBroken_ = false;  // a copy of broken_ for readers holding queueMutex_ only
  bool stopping_ = false;

  std::unique_ptr<MakerPool> makers_;  // none without helpers
  std::thread thread_;                 // last: starts once everything above exists
};

}  // namespace platform::fileprovider
