#include "platform/domains/DomainRegistry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "platform/error/CocoaError.h"
#include "platform/fd/Folders.h"
#include "platform/fd/UniqueFd.h"
#include "platform/fd/WholeFile.h"
#include "platform/fd/WriteAll.h"

namespace platform::domains {
namespace {

[[nodiscard]] Error fileError(const char* what, const std::filesystem::path& file, int errnoValue) {
  return cocoaError(
      errnoValue == ENOENT ? CocoaErrorCode::fileReadNoSuchFile : CocoaErrorCode::fileReadUnknown,
      std::string("The domain registry \u201c") + file.string() + "\u201d couldn\u2019t " + what +
          ": " + systemErrorText(errnoValue) + ".");
}

// Writes `text` to a new file beside `file`, flushes it and renames it over `file`.
[[nodiscard]] std::optional<Error> replaceAtomically(const std::filesystem::path& file,
                                                     const std::string& text) {
  std::string temporary = file.string() + ".XXXXXX";
  UniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (fd.get() < 0) return fileError("be saved", file, errno);
  int failure = writeAll(fd.get(), text);
  if (failure == 0 && (::fsync(fd.get()) != 0 || fd.close() != 0 ||
                       ::rename(temporary.c_str(), file.c_str()) != 0)) {
    failure = errno;
  }
  if (failure != 0) {
    ::unlink(temporary.c_str());
    return fileError("be saved", file, failure);
  }
  // The rename itself is durable only once the folder is flushed; a failure here loses nothing
  // that a reader could see, so it is not an error.
  UniqueFd folder(::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() >= 0) ::fsync(folder.get());
  return std::nullopt;
}

// `update` when the state folder is missing and may not be created: `change` applied to no
// domain, nothing written. An empty registry is what a missing file means already; anything
// else could not be kept.
[[nodiscard]] std::optional<Error> changeWithoutFolder(const DomainRegistry::Change& change,
                                                       const std::filesystem::path& file) {
  std::vector<DomainRecord> domains;
  if (auto refused = change(domains)) return refused;
  if (domains.empty()) return std::nullopt;
  return fileError("be saved", file, ENOENT);
}

}  // namespace

DomainRegistry::DomainRegistry(std::filesystem::path stateFolder)
    : folder_(std::move(stateFolder)) {}

Result<std::vector<DomainRecord>> DomainRegistry::read() const {
  const auto path = file();
  const WholeFile text = readWholeFile(path);
  if (text.error == ENOENT) return std::vector<DomainRecord>{};
  if (text.error != 0) return fileError("be read", path, text.error);
  return parseRegistry(text.bytes, path.string());
}

std::optional<Error> DomainRegistry::update(const Change& change, bool mayCreateFolder) const {
  if (mayCreateFolder && !makeFolders(folder_, 0700)) return fileError("be saved", file(), errno);

  const auto lockPath = folder_ / "domains.lock";
  UniqueFd lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (lock.get() < 0) {
    // Creating the lock file is what tells that the folder is missing: asking first and acting
    // later would leave a moment in which another process creates it.
    if (!mayCreateFolder && errno == ENOENT) return changeWithoutFolder(change, file());
    return fileError("be locked", lockPath, errno);
  }
  while (::flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return fileError("be locked", lockPath, errno);
  }

  auto current = read();
  if (auto* failure = std::get_if<Error>(&current)) return *failure;
  auto& domains = std::get<std::vector<DomainRecord>>(current);
  if (auto refused = change(domains)) return refused;
  auto text = encodeRegistry(domains);
  if (!text) {
    return invalidUtf8Error(
        "The domain registry couldn\u2019t be saved because a text in it isn\u2019t valid UTF-8.");
  }
  return replaceAtomically(file(), *text);
}

}  // namespace platform::domains
