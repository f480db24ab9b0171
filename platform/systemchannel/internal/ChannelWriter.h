#pragma once

// The one writer of the system channel's output: whole lines, from any thread, never
// interleaved.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "platform/fd/UniqueFd.h"
#include "platform/systemchannel/internal/LineMakers.h"

namespace platform::fileprovider {

// How long ChannelWriter::flushAndExit gives the reader: to take what is queued, and then to take
// the rest of the write under way at that deadline.
struct WriterExitTimes {
  std::chrono::milliseconds flush = std::chrono::seconds(10);
  std::chrono::milliseconds finish = std::chrono::seconds(10);
};

// Owns the channel's output descriptor and writes each line given to it whole, followed by one
// line feed, in the order in which the lines were given. Lines are queued and written by a
// thread of the writer's own, so that a caller (often the connection queue of an extension)
// never waits for the reader at the other end while there is room.
//
// A line may be given as the function that makes it, so that the caller is spared the work of
// encoding (an item's type, digest and text): the writer's thread makes it at its turn, unless
// one of `lineMakers` helper threads has made it meanwhile, which they do while lines take long
// to make (LineMakers.h).
//
// What is given and not yet written is bounded twice: by `Bounds::lines` lines and by
// `Bounds::bytes` bytes as weighed: a line given whole weighs its size with its line feed, a line
// still to be made the weight its caller gives (writeLineLater). A line counts from the moment it
// is queued until it has been written, and so have the lines the writer's thread took with it
// (it takes every line that is queued at once, makes them all, then writes them). A caller whose
// line would pass either bound waits until enough has been written; callers that wait are served in
// the order they came. A line is always taken when nothing is held, however heavy, so the weight
// held passes `Bounds::bytes` only while one line heavier than it is alone. When the output fails
// (the reader closed its end: EPIPE, with SIGPIPE ignored by the process), every later line is
// dropped; nothing crashes and nobody blocks.
//
// Each write(2) holds whole lines: up to 64 KiB of them, or one longer line alone.
//
// Threading: every member function may be called from any thread at once, except on the writer's
// own threads (a line maker must not give lines).
class ChannelWriter {
 public:
  using LineMaker = LineMakers::Maker;

  struct Bounds {
    std::size_t lines;
    std::size_t bytes;
  };

  ChannelWriter(UniqueFd output, Bounds bounds, std::size_t lineMakers,
                WriterExitTimes exitTimes = {});
  // Writes what is queued, then stops the writing thread and the helpers. Must not run on that
  // thread.
  ~ChannelWriter();
  ChannelWriter(const ChannelWriter&) = delete;
  ChannelWriter& operator=(const ChannelWriter&) = delete;

  // Queues `line`, which must not hold a line feed.
  void writeLine(std::string line);
  // Queues the line that `makeLine` will make on the writer's threads: once, without its line
  // feed, and without blocking. `weight`: about the bytes that `makeLine` holds until then, or the
  // length of the line it makes if that is more (an estimate: honest, not exact).
  void writeLineLater(LineMaker makeLine, std::size_t weight);

  // Waits until every line queued before the call has been written or dropped.
  void flush();

  // Writes every queued line and ends the process with `status`: no destructor runs and other
  // threads are not waited for. A line given from now on, or waiting for room, is dropped.
  //
  // The reader is given `exitTimes.flush` to take the queued lines. At that deadline no further
  // write begins and the lines not yet written are dropped, but the write under way (whole
  // lines: see above) is given `exitTimes.finish` more, so that a reader that is reading finds
  // only whole lines in the output. A reader that takes none of it meanwhile (one that waits for
  // the process to end before it reads) cannot hold the process for good: the process then ends
  // with that write cut short, and the output ends in a line without its line feed, which is no
  // line.
  [[noreturn]] void flushAndExit(int status);

  // True once a write has failed.
  bool broken() const;

 private:
  struct Entry {
    std::variant<std::string, std::shared_ptr<LineMakers::Line>> line;
    std::size_t weight;
  };

  // False, with nothing queued, once the output has failed or the process is exiting.
  bool enqueue(Entry entry);
  // Whether a line of `weight` fits the bounds now (whose turn it is aside). Lock held.
  bool hasRoomFor(std::size_t weight) const;
  void writeQueuedLines();
  // The text of `entry`, made now unless a helper made it.
  std::string textOf(Entry& entry);
  // Writes `text`, which holds `lines` whole lines, in one write (however many system calls the
  // reader makes it take). False when nothing more is to be written: the output failed, or the
  // exit's deadline passed before the write began.
  bool writeOut(std::string_view text, std::size_t lines);
  // Writes the lines of `text`, which end where `lineEnds` say, in writes of whole lines.
  void writeLines(std::string_view text, const std::vector<std::size_t>& lineEnds);

  const UniqueFd output_;
  const Bounds bounds_;
  const WriterExitTimes exitTimes_;
  LineMakers makers_;

  mutable std::mutex mutex_;
  std::condition_variable queued_;   // lines arrived, or stopping
  std::condition_variable drained_;  // lines were written, a turn passed, or the process exits
  std::vector<Entry> pending_;       // lines waiting, in order
  std::size_t heldLines_ = 0;        // queued and not yet written, pending or being written
  std::size_t heldBytes_ = 0;        // their weight
  std::uint64_t nextTurn_ = 0;       // given to each caller of enqueue, in the order they come
  std::uint64_t turn_ = 0;           // the caller whose line is taken next
  std::uint64_t linesQueued_ = 0;
  std::uint64_t linesDone_ = 0;
  bool broken_ = false;
  bool exiting_ = false;           // lines are no longer taken
  bool pastExitDeadline_ = false;  // no write begins any more
  bool writing_ = false;           // a write is under way
  bool stopping_ = false;

  std::thread thread_;  // last: starts once everything above exists
};

}  // namespace platform::fileprovider
