#include "platform/urlsession/internal/TaskFile.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>

#include "platform/fd/WriteAll.h"

namespace platform {
namespace {

constexpr const char* kPrefix = "download-";
constexpr const char* kSuffix = ".tmp";
constexpr std::size_t kRandomLetters = 6;
// Tries at a free name before giving up; each has 62^6 names to hit.
constexpr int kNamingAttempts = 100;

// What the kernel says when a file system (or an old kernel) has no unnamed files.
bool refusesUnnamedFiles(int error) {
  return error == EOPNOTSUPP || error == EISDIR || error == EINVAL;
}

// "download-XXXXXX.tmp" with fresh random letters, as mkstemps would make it.
std::string freshName() {
  static constexpr char kLetters[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::uint64_t random = 0;
  ssize_t got;
  do {
    got = ::getrandom(&random, sizeof random, 0);
  } while (got < 0 && errno == EINTR);
  if (got != static_cast<ssize_t>(sizeof random)) {
    // No randomness to be had: a name that differs from the last one is enough, as a name that
    // is taken is only tried again.
    static std::atomic<std::uint64_t> counter{0};
    random +=
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
        (counter.fetch_add(1) * 0x9E3779B97F4A7C15u);
  }
  std::string name = kPrefix;
  for (std::size_t i = 0; i < kRandomLetters; ++i, random /= sizeof kLetters - 1) {
    name += kLetters[random % (sizeof kLetters - 1)];
  }
  return name + kSuffix;
}

// Gives the unnamed file `file` the name `path`; 0 or the errno. Linking a descriptor directly
// (AT_EMPTY_PATH) needs a privilege on most kernels; through /proc it needs none.
int link(int file, const std::filesystem::path& path) {
  if (::linkat(file, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0) return 0;
  if (errno != ENOENT && errno != EPERM) return errno;
  const std::string self = "/proc/self/fd/" + std::to_string(file);
  if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
  return errno;
}

// The name that `path` was just given, with the file it names.
std::variant<TaskFileName, int> named(int file, std::filesystem::path path) {
  struct stat status {};
  if (::fstat(file, &status) != 0) {
    const int error = errno;
    ::unlink(path.c_str());
    return error;
  }
  return TaskFileName{std::move(path), status.st_dev, status.st_ino};
}

}  // namespace

std::variant<TaskFile, int> TaskFile::make(const std::filesystem::path& directory,
                                           std::shared_ptr<TaskFileNames> names, Naming naming) {
  if (naming == Naming::whenKept) {
    UniqueFd file(::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, S_IRUSR | S_IWUSR));
    if (file) return TaskFile(std::move(file), directory, std::move(names), std::nullopt);
    if (!refusesUnnamedFiles(errno)) return errno;
  }
  UniqueFd file;
  auto name = names->add([&]() -> std::variant<TaskFileName, int> {
    std::string pattern = (directory / (kPrefix + std::string("XXXXXX") + kSuffix)).string();
    file = UniqueFd(
        ::mkostemps(pattern.data(), static_cast<int>(std::string(kSuffix).size()), O_CLOEXEC));
    if (!file) return errno;
    return named(file.get(), std::move(pattern));
  });
  if (const int* error = std::get_if<int>(&name)) return *error;
  return TaskFile(std::move(file), directory, std::move(names),
                  std::get<TaskFileName>(std::move(name)));
}

int TaskFile::write(std::string_view bytes) {
  return writeAll(file_.get(), bytes);
}

std::variant<TaskFileName, int> TaskFile::keep() {
  if (!name_) {
    auto name = names_->add([&]() -> std::variant<TaskFileName, int> {
      int error = EEXIST;
      for (int attempt = 0; attempt < kNamingAttempts && error == EEXIST; ++attempt) {
        auto path = directory_ / freshName();
        error = link(file_.get(), path);
        if (error == 0) return named(file_.get(), std::move(path));
      }
      return error;
    });
    if (const int* error = std::get_if<int>(&name)) {
      discard();
      return *error;
    }
    name_ = std::get<TaskFileName>(std::move(name));
  } else if (!names_->isRecorded(*name_)) {
    // Named from the start, and removed since for the program's end.
    discard();
    return ECANCELED;
  }
  // Some file systems (NFS, quotas) tell of a failed write only here. Linux releases the
  // descriptor even when close is interrupted, and an interruption is no failed write.
  if (file_.close() != 0 && errno != EINTR) {
    const int error = errno;
    discard();
    return error;
  }
  return *std::exchange(name_, std::nullopt);
}

void TaskFile::discard() {
  file_.close();
  if (name_) names_->remove(*std::exchange(name_, std::nullopt));
}

}  // namespace platform
