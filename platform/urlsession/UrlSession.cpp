#include "platform/urlsession/UrlSession.h"

#include <cassert>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/dispatch/SerialQueue.h"
#include "platform/tmpdir/TemporaryDirectory.h"
#include "platform/urlsession/internal/SessionWorker.h"

namespace platform {

// Lock order: a task's `mutex`, then the core's `mutex`, then the worker's own. The worker
// thread calls `finish` holding none of them.
struct UrlSession::Core {
  explicit Core(Configuration settings) : configuration(std::move(settings)) {}

  // Ends `state` with `outcome` unless it has ended: queues its completion, then the removal of
  // its file. From any thread.
  void finish(const std::shared_ptr<DownloadTask::State>& state, DownloadOutcome outcome);
  void resume(const std::shared_ptr<DownloadTask::State>& state);
  // True when this call cancelled the task.
  bool cancel(const std::shared_ptr<DownloadTask::State>& state);
  // The last handle is gone: a task that never ran is cancelled.
  void abandon(const std::shared_ptr<DownloadTask::State>& state);

  const Configuration configuration;
  std::mutex mutex;
  bool stopping = false;
  std::uint64_t nextId = 1;
  std::uint64_t queuedCompletions = 0;  // lets the destructor see when completions stop coming
  // The names of the tasks' files, shared with the files themselves, which may outlive the session.
  const std::shared_ptr<TaskFileNames> names = std::make_shared<TaskFileNames>();
  // Tasks not yet completed, so that destruction can complete the suspended ones.
  std::unordered_map<std::uint64_t, std::shared_ptr<DownloadTask::State>> live;
  // Both set up by the session's constructor and torn down by its destructor; a task may keep
  // the core alive longer, but by then every task has completed and nothing reaches these.
  std::optional<SerialQueue> completions;
  std::optional<SessionWorker> worker;
};

struct DownloadTask::State {
  enum class Phase { suspended, running, completed };

  State(std::uint64_t taskId, Url taskUrl, DownloadCompletion taskCompletion,
        std::shared_ptr<UrlSession::Core> taskCore)
      : id(taskId),
        url(std::move(taskUrl)),
        directory(temporaryDirectory()),
        core(std::move(taskCore)),
        completion(std::move(taskCompletion)) {}

  const std::uint64_t id;
  const Url url;
  const std::filesystem::path directory;
  const Progress progress;
  const std::shared_ptr<UrlSession::Core> core;

  std::mutex mutex;
  Phase phase = Phase::suspended;
  DownloadCompletion completion;  // moved out by the one `finish` that ends the task
};

// Copies of a `DownloadTask` share one handle; its end is the end of the last copy.
struct DownloadTask::Handle {
  explicit Handle(std::shared_ptr<State> taskState) : state(std::move(taskState)) {}
  ~Handle() { state->core->abandon(state); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  const std::shared_ptr<State> state;
};

namespace {

DownloadOutcome cancelledOutcome(const Url& url) {
  return DownloadOutcome::failure(urlError(UrlErrorCode::cancelled, url.string()));
}

}  // namespace

void UrlSession::Core::finish(const std::shared_ptr<DownloadTask::State>& state,
                              DownloadOutcome outcome) {
  DownloadCompletion completion;
  {
    std::lock_guard lock(state->mutex);
    // Ended already: a file made meanwhile has nobody to go to, and goes with `outcome`.
    if (state->phase == DownloadTask::State::Phase::completed) return;
    state->phase = DownloadTask::State::Phase::completed;
    completion = std::move(state->completion);
    state->completion = nullptr;
  }
  std::lock_guard lock(mutex);
  live.erase(state->id);
  ++queuedCompletions;
  assert(completions.has_value());
  completions->async([completion = std::move(completion), outcome = std::move(outcome),
                      progress = state->progress, url = state->url, names = names]() mutable {
    // However the cancellation came (the task, its progress, the session's end), the progress
    // shows it before the completion runs. Cancelling it runs its handler, which may be the
    // caller's: here, never on the worker. Our own handler finds the task ended.
    if (outcome.error && isUrlError(*outcome.error, UrlErrorCode::cancelled)) {
      Progress(progress).cancel();
    }
    // The body gets its name only now, as the completion takes it: a body that waited for its
    // turn had none to leave behind.
    std::optional<TaskFileName> kept;
    if (outcome.file) {
      auto named = outcome.file->keep();
      if (const int* error = std::get_if<int>(&named)) {
        outcome.error =
            urlError(UrlErrorCode::cannotWriteToFile, url.string(), Error::posix(*error));
      } else {
        kept = std::get<TaskFileName>(std::move(named));
      }
    }
    std::optional<std::filesystem::path> location;
    if (kept) location = kept->path;
    if (completion) completion(std::move(location), outcome.response, outcome.error);
    if (kept) names->remove(*kept);
  });
}

void UrlSession::Core::resume(const std::shared_ptr<DownloadTask::State>& state) {
  {
    // Held while the start is queued, so that a `cancel` seeing the task running is queued
    // behind its start.
    std::lock_guard taskLock(state->mutex);
    if (state->phase != DownloadTask::State::Phase::suspended) return;
    std::lock_guard lock(mutex);
    if (!stopping) {
      state->phase = DownloadTask::State::Phase::running;
      worker->start(TransferJob{state->id, state->url, state->directory, names, state->progress});
      return;
    }
  }
  finish(state, cancelledOutcome(state->url));
}

bool UrlSession::Core::cancel(const std::shared_ptr<DownloadTask::State>& state) {
  {
    std::lock_guard taskLock(state->mutex);
    switch (state->phase) {
      case DownloadTask::State::Phase::completed:
        return false;
      case DownloadTask::State::Phase::running: {
        std::lock_guard lock(mutex);
        // While stopping, the worker's own end cancels every transfer it holds.
        if (!stopping) worker->cancel(state->id);
        return true;
      }
      case DownloadTask::State::Phase::suspended:
        break;
    }
  }
  finish(state, cancelledOutcome(state->url));
  return true;
}

void UrlSession::Core::abandon(const std::shared_ptr<DownloadTask::State>& state) {
  {
    std::lock_guard taskLock(state->mutex);
    if (state->phase != DownloadTask::State::Phase::suspended) return;
  }
  finish(state, cancelledOutcome(state->url));
}

Progress DownloadTask::progress() const {
  return handle_->state->progress;
}

const Url& DownloadTask::originalUrl() const {
  return handle_->state->url;
}

void DownloadTask::resume() {
  handle_->state->core->resume(handle_->state);
}

void DownloadTask::cancel() {
  const auto& state = handle_->state;
  // The progress shows the cancellation only when there was something to cancel.
  if (state->core->cancel(state)) Progress(state->progress).cancel();
}

namespace {

// What `shared()` is made with, and the session once it has been made.
struct SharedSettings {
  std::mutex mutex;
  UrlSession::Configuration configuration;
  UrlSession* session = nullptr;
  // The program is ending: a session made from now on names no task file either.
  bool ending = false;
};

SharedSettings& sharedSettings() {
  static SharedSettings* const settings = new SharedSettings;
  return *settings;
}

}  // namespace

UrlSession& UrlSession::shared() {
  static UrlSession* const session = [] {
    auto& settings = sharedSettings();
    std::lock_guard lock(settings.mutex);
    settings.session = new UrlSession(settings.configuration);
    if (settings.ending) settings.session->removeTaskFilesForExit();
    return settings.session;
  }();
  return *session;
}

void UrlSession::removeSharedTaskFilesForExit() {
  auto& settings = sharedSettings();
  UrlSession* session;
  {
    std::lock_guard lock(settings.mutex);
    settings.ending = true;
    session = settings.session;
  }
  if (session != nullptr) session->removeTaskFilesForExit();
}

void UrlSession::removeTaskFilesForExit() {
  core_->names->removeAll();
}

bool UrlSession::setSharedConfiguration(Configuration configuration) {
  auto& settings = sharedSettings();
  std::lock_guard lock(settings.mutex);
  if (settings.session != nullptr) return false;
  settings.configuration = std::move(configuration);
  return true;
}

UrlSession::UrlSession() : UrlSession(Configuration{}) {}

UrlSession::UrlSession(Configuration configuration)
    : core_(std::make_shared<Core>(std::move(configuration))) {
  core_->completions.emplace(core_->configuration.label);
  Core* core = core_.get();
  core_->worker.emplace(
      SessionWorker::Settings{core_->configuration.idleTimeout,
                              core_->configuration.maximumRedirects, core_->configuration.label,
                              core_->configuration.fileReadForTests},
      [core](std::uint64_t id, DownloadOutcome outcome) {
        std::shared_ptr<DownloadTask::State> state;
        {
          std::lock_guard lock(core->mutex);
          if (auto it = core->live.find(id); it != core->live.end()) state = it->second;
        }
        // A task that has gone has nobody to take its file, which goes
        // with `outcome`.
        if (state) core->finish(state, std::move(outcome));
      });
}

UrlSession::~UrlSession() {
  assert(!isCompletionThread());
  {
    std::lock_guard lock(core_->mutex);
    core_->stopping = true;
  }
  // Every transfer, running or queued, ends cancelled and queues its completion.
  core_->worker.reset();
  std::vector<std::shared_ptr<DownloadTask::State>> suspended;
  {
    std::lock_guard lock(core_->mutex);
    for (const auto& [id, state] : core_->live) suspended.push_back(state);
  }
  for (const auto& state : suspended) core_->finish(state, cancelledOutcome(state->url));
  // Completions may queue more (a task made now completes at once): drain until none came.
  for (;;) {
    std::uint64_t before;
    {
      std::lock_guard lock(core_->mutex);
      before = core_->queuedCompletions;
    }
    core_->completions->sync([] {});
    std::lock_guard lock(core_->mutex);
    if (core_->queuedCompletions == before) break;
  }
  core_->completions.reset();
}

DownloadTask UrlSession::downloadTask(const Url& url, DownloadCompletion completion) {
  std::uint64_t id;
  {
    std::lock_guard lock(core_->mutex);
    id = core_->nextId++;
  }
  auto state = std::make_shared<DownloadTask::State>(id, url, std::move(completion), core_);
  bool stopping;
  {
    std::lock_guard lock(core_->mutex);
    stopping = core_->stopping;
    if (!stopping) core_->live.emplace(id, state);
  }
  std::weak_ptr<DownloadTask::State> weak = state;
  Progress(state->progress).setCancellationHandler([weak] {
    if (auto task = weak.lock()) task->core->cancel(task);
  });
  if (stopping) core_->finish(state, cancelledOutcome(url));
  return DownloadTask(std::make_shared<DownloadTask::Handle>(state));
}

const UrlSession::Configuration& UrlSession::configuration() const {
  return core_->configuration;
}

bool UrlSession::isCompletionThread() const {
  return core_->completions.has_value() && core_->completions->isCurrent();
}

}  // namespace platform
