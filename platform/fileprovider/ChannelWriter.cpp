#include "platform/fileprovider/ChannelWriter.h"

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

// Helper threads that run the tasks of one batch together with the thread that hands it over.
// One batch at a time: only the thread that owns the output hands batches over.
class ChannelWriter::MakerPool {
 public:
  explicit MakerPool(std::size_t helpers) {
    for (std::size_t i = 0; i < helpers; ++i) threads_.emplace_back([this] { help(); });
  }
  ~MakerPool() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    work_.notify_all();
    for (auto& thread : threads_) thread.join();
  }
  MakerPool(const MakerPool&) = delete;
  MakerPool& operator=(const MakerPool&) = delete;

  // Runs task(i) for every i below `count`, here and on the helpers; returns when all are done.
  void forEach(std::size_t count, const std::function<void(std::size_t)>& task) {
    std::unique_lock lock(mutex_);
    task_ = &task;
    count_ = count;
    next_ = 0;
    finished_ = 0;
    lock.unlock();
    work_.notify_all();
    runTasks();
    lock.lock();
    done_.wait(lock, [&] { return finished_ == count_; });
    task_ = nullptr;
  }

 private:
  void help() {
    // Named, so that what looks at the process can tell these threads apart.
    pthread_setname_np(pthread_self(), "line-maker");
    std::unique_lock lock(mutex_);
    for (;;) {
      work_.wait(lock, [&] { return stopping_ || (task_ != nullptr && next_ < count_); });
      if (stopping_) return;
      lock.unlock();
      runTasks();
      lock.lock();
    }
  }

  // Takes tasks of the batch until none is left.
  void runTasks() {
    std::unique_lock lock(mutex_);
    while (task_ != nullptr && next_ < count_) {
      const std::size_t index = next_++;
      const auto* task = task_;
      lock.unlock();
      (*task)(index);
      lock.lock();
      if (++finished_ == count_) done_.notify_one();
    }
  }

  std::mutex mutex_;
  std::condition_variable work_;  // a batch arrived, or stopping
  std::condition_variable done_;  // the batch's last task finished
  const std::function<void(std::size_t)>* task_ = nullptr;
  std::size_t count_ = 0;
  std::size_t next_ = 0;
  std::size_t finished_ = 0;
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

void ChannelWriter::writeLineLater(LineMaker makeLine) {
  enqueue(std::move(makeLine), kDeferredLineBytes);
}

void ChannelWriter::enqueue(Entry entry, std::size_t bytes) {
  std::unique_lock lock(queueMutex_);
  drained_.wait(lock, [&] {
    return outputBroken_ || pending_.empty() || pendingBytes_ + bytes <= maxBufferedBytes_;
  });
  if (outputBroken_) return;
  const bool wasEmpty = pending_.empty();
  pending_.push_back(std::move(entry));
  pendingBytes_ += bytes;
  ++linesQueued_;
  lock.unlock();
  if (wasEmpty) queued_.notify_one();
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
    // The lines to be made, made at once when there are helpers and more than one; the rest of
    // the batch is taken as it is.
    std::vector<std::size_t> makers;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (std::holds_alternative<LineMaker>(entries[i])) makers.push_back(i);
    }
    if (makers_ && makers.size() > 1) {
      makers_->forEach(makers.size(), [&](std::size_t k) {
        auto& entry = entries[makers[k]];
        entry = std::get<LineMaker>(entry)();
      });
    }
    for (auto& entry : entries) {
      if (auto* line = std::get_if<std::string>(&entry)) {
        batch += *line;
      } else {
        batch += std::get<LineMaker>(entry)();
      }
      batch += '\n';
    }
  }
  // What the entries hold (items, for a made line) goes here, on this thread.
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
