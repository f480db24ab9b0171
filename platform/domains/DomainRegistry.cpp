#include "platform/domains/DomainRegistry.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cassert>
#include <cerrno>
#include <string>
#include <utility>

#include "platform/atomicfile/AtomicFile.h"
#include "platform/error/CocoaError.h"
#include "platform/fd/Folders.h"
#include "platform/fd/UniqueFd.h"
#include "platform/fd/WholeFile.h"

namespace platform::domains {
namespace {

[[nodiscard]] Error fileError(const char* what, const std::filesystem::path& file, int errnoValue) {
  return cocoaError(
      errnoValue == ENOENT ? CocoaErrorCode::fileReadNoSuchFile : CocoaErrorCode::fileReadUnknown,
      std::string("The domain registry \u201c") + file.string() + "\u201d couldn\u2019t " + what +
          ": " + systemErrorText(errnoValue) + ".");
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
  if (auto failure = replaceFileAtomically(file(), *text)) {
    // A POSIX error, whose code is the errno of the step that failed.
    assert(failure->domain() == kPosixErrorDomain);
    return fileError("be saved", file(), static_cast<int>(failure->code()));
  }
  return std::nullopt;
}

}  // namespace platform::domains
