#include "platform/systemchannel/internal/ChannelWriter.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <string>

namespace platform::fileprovider {

namespace {

// How long the last lines may take to reach a reader at exit.
constexpr std::chrono::seconds kExitFlushTime{10};
// How often a writer waiting for the reader looks whether the process is exiting.
constexpr int kExitCheckMilliseconds = 50;

// A pipe reopened through /proc: a description of its own, so that making it non-blocking
// touches nobody else's (the system's end of the pipe, a parent that kept a copy). Non-blocking,
// a large batch goes in as few writes as the pipe takes instead of PIPE_BUF-sized pieces, each
// of which would cost a poll and a write. Anything else (a file, a socket, no /proc) is kept as
// it is.
UniqueFd reopenedNonBlocking(UniqueFd output, bool& nonBlocking) {
  nonBlocking = false;
  struct stat status {};
  if (::fstat(output.get(), &status) != 0 || !S_ISFIFO(status.st_mode)) return output;
  const std::string path = "/proc/self/fd/" + std::to_string(output.get());
  UniqueFd reopened(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  if (!reopened) return output;
  nonBlocking = true;
  return reopened;
}

}  // namespace

// A line to be made, shared by the queue of lines and the helpers. Its state and line are
// guarded by the pool's lock.
struct ChannelWriter::Made {
  enum class State { waiting, making, done };
  LineMaker maker;
  State state = State::waiting;
  std::string line;
};

// Helper threads that make lines as soon as they are queued, oldest first, while the writer's
// thread writes the lines before them. The writer takes a line that no helper has begun and
// makes it itself, and waits for one that a helper is making.
class ChannelWriter::MakerPool {
 public:
  explicit MakerPool(std::size_t helpers) {
    for (std::size_t i = 0; i < helpers; ++i) threads_.emplace_back([this] { help(); });
  }
  // Lets the helpers finish the line each is making, then joins them.
  ~MakerPool() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    queued_.notify_all();
    for (auto& thread : threads_) thread.join();
  }
  MakerPool(const MakerPool&) = delete;
  MakerPool& operator=(const MakerPool&) = delete;

  void add(const std::shared_ptr<Made>& made) {
    {
      std::lock_guard lock(mutex_);
      toMake_.push_back(made);
    }
    queued_.notify_one();
  }

  // The line of `made`, made here unless a helper has begun it. Moves the line out.
  std::string take(Made& made) {
    std::unique_lock lock(mutex_);
    if (made.state == Made::State::waiting) {
      made.state = Made::State::making;
      lock.unlock();
      makeLine(made);
      lock.lock();
      made.state = Made::State::done;
    }
    made_.wait(lock, [&] { return made.state == Made::State::done; });
    return std::move(made.line);
  }

 private:
  static void makeLine(Made& made) {
    made.line = made.maker();
    made.maker = nullptr;  // what it holds goes now, on the thread that made the line
  }

  void help() {
    // Named, so that what looks at the process can tell these threads apart.
    pthread_setname_np(pthread_self(), "line-maker");
    std::unique_lock lock(mutex_);
    for (;;) {
      queued_.wait(lock, [&] { return stopping_ || !toMake_.empty(); });
      if (stopping_) return;
      auto made = std::move(toMake_.front());
      toMake_.pop_front();
      if (made->state != Made::State::waiting) continue;  // the writer took it
      made->state = Made::State::making;
      lock.unlock();
      makeLine(*made);
      lock.lock();
      made->state = Made::State::done;
      made_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable queued_;  // a line to make, or stopping
  std::condition_variable made_;    // a line is made
  std::deque<std::shared_ptr<Made>> toMake_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

ChannelWriter::ChannelWriter(UniqueFd output, std::size_t maxBufferedBytes, std::size_t lineMakers)
    : output_(reopenedNonBlocking(std::move(output), nonBlocking_)),
      maxBufferedBytes_(maxBufferedBytes),
      makers_(lineMakers > 0 ? std::make_unique<MakerPool>(lineMakers) : nullptr),
      thread_([this] { writeQueuedLines(); }) {}

ChannelWriter::~ChannelWriter() {
  assert(std::this_thread::get_id() != thread_.get_id());
  {
    std::lock_guard lock(queueMutex_);
    stopping_ = true;
  }
  queued_.notify_one();
  thread_.join();
}

void ChannelWriter::writeLine(std::string line) {
  assert(line.find('\n') == std::string::npos);
  const auto bytes = line.size() + 1;
  enqueue(std::move(line), bytes);
}

void ChannelWriter::writeLineLater(LineMaker makeLine, MadeBy madeBy) {
  if (madeBy == MadeBy::writer || !makers_) {
    enqueue(std::move(makeLine), kDeferredLineBytes);
    return;
  }
  auto made = std::make_shared<Made>();
  made->maker = std::move(makeLine);
  // Whoever begins it first makes it: a helper, or the writer when its turn to be written comes.
  if (enqueue(made, kDeferredLineBytes)) makers_->add(made);
}

bool ChannelWriter::enqueue(Entry entry, std::size_t bytes) {
  std::unique_lock lock(queueMutex_);
  drained_.wait(lock, [&] {
    return outputBroken_ || pending_.empty() || pendingBytes_ + bytes <= maxBufferedBytes_;
  });
  if (outputBroken_) return false;
  const bool wasEmpty = pending_.empty();
  pending_.push_back(std::move(entry));
  pendingBytes_ += bytes;
  ++linesQueued_;
  lock.unlock();
  if (wasEmpty) queued_.notify_one();
  return true;
}

void ChannelWriter::flush() {
  std::unique_lock lock(queueMutex_);
  const auto target = linesQueued_;
  drained_.wait(lock, [&] { return outputBroken_ || linesDone_ >= target; });
}

bool ChannelWriter::broken() const {
  std::lock_guard lock(queueMutex_);
  return outputBroken_;
}

void ChannelWriter::flushAndExit(int status) {
  // The writing thread hands over within a moment, leaving what it has not written of its
  // batch in unwritten_; holding both locks until the end, no other line can start.
  exiting_.store(true);
  outputMutex_.lock();
  queueMutex_.lock();
  std::string batch;
  makeLines(pending_, batch);
  unwritten_ += batch;
  // A reader that waits for the exit before it reads would never take the rest: give it a
  // while, then give up.
  writeChunks(std::chrono::steady_clock::now() + kExitFlushTime);
  std::_Exit(status);
}

void ChannelWriter::writeQueuedLines() {
  std::vector<Entry> entries;
  std::string batch;
  for (;;) {
    {
      std::unique_lock lock(queueMutex_);
      queued_.wait(lock, [&] { return stopping_ || !pending_.empty(); });
      if (pending_.empty()) return;  // stopping, and all is written
    }
    {
      std::lock_guard output(outputMutex_);
      if (exiting_.load()) return;  // flushAndExit writes the rest
      std::uint64_t lines = 0;
      {
        std::lock_guard lock(queueMutex_);
        entries.swap(pending_);
        pendingBytes_ = 0;
        lines = linesQueued_;
      }
      makeLines(entries, batch);
      unwritten_.swap(batch);
      writeChunks(std::nullopt);
      if (exiting_.load()) return;
      std::lock_guard lock(queueMutex_);
      linesDone_ = lines;
      outputBroken_ = broken_;
      if (outputBroken_) {
        pending_.clear();
        pendingBytes_ = 0;
      }
    }
    drained_.notify_all();
    // Keep the buffers for the next batch, unless a burst made them large.
    if (batch.capacity() > maxBufferedBytes_) std::string().swap(batch);
  }
}

void ChannelWriter::makeLines(std::vector<Entry>& entries, std::string& batch) {
  batch.clear();
  if (!broken_) {
    for (auto& entry : entries) {
      if (auto* line = std::get_if<std::string>(&entry)) {
        batch += *line;
      } else if (auto* maker = std::get_if<LineMaker>(&entry)) {
        batch += (*maker)();
      } else {
        batch += makers_->take(*std::get<std::shared_ptr<Made>>(entry));
      }
      batch += '\n';
    }
  }
  // What the entries hold (items, for a line not made) goes here, on this thread.
  entries.clear();
}

void ChannelWriter::writeChunks(std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::size_t written = 0;
  while (!broken_ && written < unwritten_.size()) {
    int wait = kExitCheckMilliseconds;
    if (deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          *deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      wait = static_cast<int>(left.count());
    } else if (exiting_.load()) {
      break;  // the exiting thread takes over the rest
    }
    pollfd writable{output_.get(), POLLOUT, 0};
    const int ready = ::poll(&writable, 1, wait);
    if (ready < 0 && errno != EINTR) broken_ = true;
    if (ready <= 0) continue;
    if ((writable.revents & (POLLERR | POLLNVAL)) != 0) {
      broken_ = true;  // POLLHUP alone still lets the write report EPIPE below
      continue;
    }
    // Writable. Blocking, a pipe takes PIPE_BUF bytes at once without waiting; more may wait
    // for the reader, so a large batch goes in such pieces. Non-blocking, it takes what fits.
    for (bool more = true; more && !broken_ && written < unwritten_.size();) {
      const std::size_t left = unwritten_.size() - written;
      const std::size_t piece = nonBlocking_ ? left : std::min<std::size_t>(PIPE_BUF, left);
      const ssize_t count = ::write(output_.get(), unwritten_.data() + written, piece);
      if (count < 0 && errno == EINTR) continue;
      if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;  // full: poll again
      if (count <= 0) {
        broken_ = true;
        break;
      }
      written += static_cast<std::size_t>(count);
      // A short write means the pipe is full; a blocking one wrote its one piece.
      more = nonBlocking_ && static_cast<std::size_t>(count) == piece;
    }
  }
  unwritten_.erase(0, written);
}

}  // namespace platform::fileprovider
