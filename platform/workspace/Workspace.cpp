/*
 * Starts an application bundle's executable with a list of URLs as its arguments, on a new thread,
 * detached from this process: its own session, standard streams on /dev/null, and no inherited
 * descriptors. The spawn's result goes to the completion, and then the same thread reaps the child
 * with waitpid. A process-wide count of completions not yet returned lets tests wait for every
 * call to report.
 */
#include "platform/workspace/Workspace.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>
#include <variant>

#include "platform/bundle/Bundle.h"
#include "platform/error/CocoaError.h"
#include "platform/thread/DetachedThread.h"
#include "platform/urlsession/Url.h"

extern char** environ;

namespace platform {
namespace {

// Spawn settings that own their C resources.
class SpawnSettings {
 public:
  SpawnSettings() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attributes_);
  }
  ~SpawnSettings() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attributes_);
  }
  SpawnSettings(const SpawnSettings&) = delete;
  SpawnSettings& operator=(const SpawnSettings&) = delete;

  // Detached: a session of its own, standard streams on /dev/null, no inherited descriptors,
  // default signal handling and an empty signal mask.
  void detach() {
    posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions_, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions_, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // Closes every descriptor from 3 up in the child, whatever its close-on-exec flag.
    posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1);
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    // Every signal goes back to its default action in the child, and the calling thread's blocked
    // signals are not carried over.
    posix_spawnattr_setsigdefault(&attributes_, &all);
    posix_spawnattr_setsigmask(&attributes_, &none);
    // The settings above take effect only with these flags; POSIX_SPAWN_SETSID makes the child
    // lead a new session of its own.
    posix_spawnattr_setflags(&attributes_,
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attributes() const { return &attributes_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
};

// Starts the application; returns its process id or the failure.
[[nodiscard]] std::variant<pid_t, Error> start(const std::vector<std::string>& urls,
                                               const std::filesystem::path& applicationBundle) {
  // One URL that does not parse fails the whole call before anything is spawned.
  for (const auto& url : urls) {
    if (!Url::parse(url)) {
      return cocoaError(CocoaErrorCode::fileReadUnsupportedScheme, "“" + url + "” is not a URL");
    }
  }
  auto executable = Bundle(applicationBundle).executablePath();
  std::error_code ec;
  // The error_code form never throws; a path that cannot be checked counts as not found.
  if (!executable || !std::filesystem::is_regular_file(*executable, ec)) {
    return cocoaError(CocoaErrorCode::fileNoSuchFile,
                      "The application at " + applicationBundle.string() + " could not be found.");
  }
  std::string program = executable->string();
  // posix_spawn takes non-const strings, so they point into copies: for the URLs {"a", "b"}, argv
  // is {program, "a", "b", nullptr}.
  std::vector<char*> argv;
  argv.push_back(program.data());
  std::vector<std::string> arguments = urls;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  SpawnSettings settings;
  settings.detach();
  pid_t pid = 0;
  int result = posix_spawn(&pid, program.c_str(), settings.actions(), settings.attributes(),
                           argv.data(), environ);
  // posix_spawn returns the error number itself rather than setting errno.
  if (result != 0) return Error::posix(result);
  return pid;
}

// The openUrls calls whose completion has not returned yet.
class CompletionsInFlight {
 public:
  void add() {
    std::lock_guard lock(mutex_);
    ++count_;
  }
  void remove() {
    {
      std::lock_guard lock(mutex_);
      --count_;
    }
    // Notified after the lock is released; each waiter checks count_ again itself.
    none_.notify_all();
  }
  void waitForNone() {
    std::unique_lock lock(mutex_);
    none_.wait(lock, [this] { return count_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable none_;
  std::size_t count_ = 0;
};

CompletionsInFlight& completionsInFlight() {
  // Never destroyed: a launch thread may outlive static destruction at exit.
  static CompletionsInFlight* const inFlight = new CompletionsInFlight;
  return *inFlight;
}

}  // namespace

void openUrls(std::vector<std::string> urls, std::filesystem::path applicationBundle,
              OpenConfiguration /*configuration: nothing is ever brought forward or recorded*/,
              std::function<void(std::optional<Error>)> completion) {
  // Held through a shared_ptr so that both callables given to runOnNewThread call the same
  // completion.
  auto shared = std::make_shared<std::function<void(std::optional<Error>)>>(std::move(completion));
  // Counted before the thread exists, so a waiter cannot return between this call and the thread's
  // start.
  completionsInFlight().add();
  runOnNewThread(
      [urls = std::move(urls), bundle = std::move(applicationBundle), shared] {
        auto started = start(urls, bundle);
        auto* error = std::get_if<Error>(&started);
        (*shared)(error != nullptr ? std::optional<Error>(*error) : std::nullopt);
        // Uncounted only after the completion has returned, so a waiter sees its effects.
        completionsInFlight().remove();
        if (error != nullptr) return;
        // The application lives on its own; this thread only reaps it when it ends.
        const pid_t pid = std::get<pid_t>(started);
        // Blocks this thread until the application ends, retrying when a signal interrupts the
        // wait.
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
      },
      [shared] {
        (*shared)(Error::posix(EAGAIN));
        completionsInFlight().remove();
      });
}

// Returns once every openUrls call made so far has run its completion.
void waitForOpenUrlsCompletionsForTesting() {
  completionsInFlight().waitForNone();
}

}  // namespace platform
