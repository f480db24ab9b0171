/*
 * Implements the domain manager on top of the registry in the state folder. Each call that takes a
 * handler does its work on a new thread through runOnNewThread. The handler sits in a shared_ptr
 * so that both callbacks given to runOnNewThread reach the same one: the work callback or the
 * other one, which answers EAGAIN. Changes go through DomainRegistry::update with a callback that
 * edits the DomainRecord vector and returns an error or none. Reads go through read(), which
 * yields the records or an Error. Instance methods copy stateFolder_ and domainIdentifier_ into
 * the thread's lambda, so the thread never touches the manager itself.
 */
#include "platform/domains/FileProviderManager.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <limits>
#include <memory>
#include <utility>

#include "platform/domains/DomainRegistry.h"
#include "platform/domains/StateFolder.h"
#include "platform/error/CocoaError.h"
#include "platform/fd/Folders.h"
#include "platform/fd/UniqueFd.h"
#include "platform/thread/DetachedThread.h"

namespace platform::domains {
namespace {

// Runs `operation` on its own thread and hands its answer to `completion` there.
void complete(std::function<std::optional<Error>()> operation,
              FileProviderManager::Completion completion) {
  // std::function must be copyable and both callbacks need the one handler, so they share it by
  // pointer rather than each holding a copy.
  auto shared = std::make_shared<FileProviderManager::Completion>(std::move(completion));
  runOnNewThread([operation = std::move(operation), shared] { (*shared)(operation()); },
                 [shared] { (*shared)(Error::posix(EAGAIN)); });
}

// Answers every operation that finds no state folder, in the order StateFolder.h gives its
// variables.
[[nodiscard]] Error noStateFolder() {
  return cocoaError(CocoaErrorCode::fileNoSuchFile,
                    "No folder for the File Provider domains: set FILE_PROVIDER_STATE_DIR, "
                    "XDG_STATE_HOME or HOME.");
}

[[nodiscard]] Error domainNotFound(const std::string& identifier) {
  return Error(kFileProviderErrorDomain, kDomainNotFoundErrorCode,
               "The domain \u201c" + identifier + "\u201d is not registered.");
}

[[nodiscard]] Error noSuchItem(const std::string& identifier) {
  return Error(kFileProviderErrorDomain, kNoSuchItemErrorCode,
               "The item \u201c" + identifier + "\u201d has no location on disk.");
}

// The display name becomes a single folder under CloudStorage. "a/b" would nest the root, ".."
// would lift it out of CloudStorage, and a NUL would cut the C string.
bool isSafeComponent(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// Returns the first match as a pointer into the vector. It holds only until the vector is resized
// or erased.
DomainRecord* find(std::vector<DomainRecord>& domains, const std::string& identifier) {
  for (auto& d : domains) {
    if (d.identifier == identifier) return &d;
  }
  return nullptr;
}

// stat follows symbolic links, so a link to a folder counts as a folder here.
bool isFolder(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Whether `relative` (normalised, so without "." or "..") names something below the folder `root`
// reached without a symbolic link on the way: each component is opened from its parent's
// descriptor and none is followed, so a link anywhere, the last component included, ends it.
bool existsBeneath(const std::string& root, const std::filesystem::path& relative) {
  // The root itself is opened with links followed. Only the components below it are checked for
  // links.
  UniqueFd at(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!at) return false;
  for (const auto& component : relative) {
    struct stat st {};
    // A trailing separator leaves an empty last component: what comes before it is a folder.
    if (component.empty()) return ::fstat(at.get(), &st) == 0 && S_ISDIR(st.st_mode);
    // With O_PATH, O_NOFOLLOW opens a link itself instead of failing, so the S_ISLNK test below is
    // what rejects it.
    UniqueFd next(::openat(at.get(), component.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!next || ::fstat(next.get(), &st) != 0 || S_ISLNK(st.st_mode)) return false;
    at = std::move(next);
  }
  return true;
}

// The item's place below `root`, or none when its entry is not a relative path that stays
// inside the root and exists there.
std::optional<std::filesystem::path> below(const std::string& root, const std::string& entry) {
  // An empty root means the domain has no root folder. A NUL would end the path early in the
  // system calls.
  if (root.empty() || entry.empty() || entry.find('\0') != std::string::npos) return std::nullopt;
  const std::filesystem::path relative(entry);
  if (relative.is_absolute() || relative.has_root_name()) return std::nullopt;
  // For example, "a/../../b" normalises to "../b" and is refused, while "x/./y/" becomes "x/y/",
  // whose empty last component existsBeneath takes as "y must be a folder".
  const auto normal = relative.lexically_normal();
  // Normalising leaves ".." only at the front, where it would climb out.
  if (!normal.empty() && *normal.begin() == "..") return std::nullopt;
  if (!existsBeneath(root, normal)) return std::nullopt;
  // For example, root "/s/CloudStorage/Docs" and entry "x/./y" give "/s/CloudStorage/Docs/x/y".
  return std::filesystem::path(root) / normal;
}

// Counts one more, staying at the largest count: a hand-edited file may already hold it.
void countOne(std::int64_t& count) {
  if (count < std::numeric_limits<std::int64_t>::max()) ++count;
}

// Applies `change` to the registered domain `identifier`, failing when it is not registered.
[[nodiscard]] std::optional<Error> changeDomain(const std::filesystem::path& folder,
                                                const std::string& identifier,
                                                const std::function<void(DomainRecord&)>& change) {
  // mayCreateFolder is false, so changing a domain never creates a missing state folder; only
  // addNow may.
  return DomainRegistry(folder).update(
      [&](std::vector<DomainRecord>& domains) -> std::optional<Error> {
        auto* record = find(domains, identifier);
        if (record == nullptr) return domainNotFound(identifier);
        change(*record);
        return std::nullopt;
      },
      /*mayCreateFolder=*/false);
}

// The display name is checked before the registry is opened, so a bad name leaves the registry
// untouched. The caller's userEnabled and isDisconnected are not stored: a new record keeps
// DomainRecord's own values.
[[nodiscard]] std::optional<Error> addNow(const FileProviderDomain& domain) {
  const auto folder = stateFolder();
  if (!folder) return noStateFolder();
  if (!isSafeComponent(domain.displayName)) {
    return cocoaError(CocoaErrorCode::fileWriteInvalidFileName,
                      "The display name \u201c" + domain.displayName +
                          "\u201d can\u2019t be used as a folder name.");
  }
  return DomainRegistry(*folder).update(
      [&](std::vector<DomainRecord>& domains) -> std::optional<Error> {
        auto* record = find(domains, domain.identifier);
        // Re-adding a registered identifier updates that record instead of adding a duplicate.
        if (record == nullptr) {
          DomainRecord fresh;
          fresh.identifier = domain.identifier;
          record = &domains.emplace_back(std::move(fresh));
        }
        // A root, once set, is kept. Renaming a domain changes displayName but not its root
        // folder.
        if (record->rootPath.empty()) {
          // For example, state folder "/home/u/.local/state/file-provider" and display name "Docs"
          // give "/home/u/.local/state/file-provider/CloudStorage/Docs".
          record->rootPath = (*folder / "CloudStorage" / domain.displayName).string();
        }
        record->displayName = domain.displayName;
        // A folder the user browses: the usual mode, less the umask.
        if (!makeFolders(record->rootPath, 0777)) return Error::posix(errno);
        return std::nullopt;
      },
      /*mayCreateFolder=*/true);
}

[[nodiscard]] std::optional<Error> removeNow(const FileProviderDomain& domain) {
  const auto folder = stateFolder();
  if (!folder) return noStateFolder();
  return DomainRegistry(*folder).update(
      [&](std::vector<DomainRecord>& domains) -> std::optional<Error> {
        auto* record = find(domains, domain.identifier);
        if (record == nullptr) return domainNotFound(domain.identifier);
        // The record's index is its offset from data(), so the erase removes exactly the record
        // found.
        domains.erase(domains.begin() + (record - domains.data()));
        return std::nullopt;
      },
      /*mayCreateFolder=*/false);
}

}  // namespace

// Private: managerForDomain is the only place that makes one.
FileProviderManager::FileProviderManager(std::filesystem::path stateFolder,
                                         std::string domainIdentifier)
    : stateFolder_(std::move(stateFolder)), domainIdentifier_(std::move(domainIdentifier)) {}

void FileProviderManager::addDomain(const FileProviderDomain& domain, Completion completion) {
  // The domain is copied into the lambda because the caller's reference need not outlive this
  // call.
  complete([domain] { return addNow(domain); }, std::move(completion));
}

void FileProviderManager::removeDomain(const FileProviderDomain& domain, Completion completion) {
  complete([domain] { return removeNow(domain); }, std::move(completion));
}

void FileProviderManager::getDomains(DomainsCompletion completion) {
  auto shared = std::make_shared<DomainsCompletion>(std::move(completion));
  runOnNewThread(
      [shared] {
        const auto folder = stateFolder();
        // On failure the handler gets an empty list with the error.
        if (!folder) return (*shared)({}, noStateFolder());
        auto records = DomainRegistry(*folder).read();
        if (auto* failure = std::get_if<Error>(&records)) return (*shared)({}, *failure);
        std::vector<FileProviderDomain> domains;
        for (const auto& r : std::get<std::vector<DomainRecord>>(records)) {
          // Maps each stored record to the public value, keeping registry order.
          FileProviderDomain d(r.identifier, r.displayName);
          d.userEnabled = r.userEnabled;
          d.isDisconnected = r.disconnected;
          domains.push_back(std::move(d));
        }
        (*shared)(std::move(domains), std::nullopt);
      },
      [shared] { (*shared)({}, Error::posix(EAGAIN)); });
}

// Runs on the caller's thread. When read fails, the identifier check is skipped and a manager is
// returned anyway.
std::optional<FileProviderManager> FileProviderManager::managerForDomain(
    const FileProviderDomain& domain) {
  auto folder = stateFolder();
  if (!folder) return std::nullopt;
  auto records = DomainRegistry(*folder).read();
  if (auto* domains = std::get_if<std::vector<DomainRecord>>(&records)) {
    if (find(*domains, domain.identifier) == nullptr) return std::nullopt;
  }
  return FileProviderManager(std::move(*folder), domain.identifier);
}

void FileProviderManager::signalEnumerator(const std::string& containerItemIdentifier,
                                           Completion completion) const {
  complete(
      [folder = stateFolder_, id = domainIdentifier_, containerItemIdentifier] {
        // operator[] starts a new container's count at 0, so its first signal stores 1.
        return changeDomain(
            folder, id, [&](DomainRecord& d) { countOne(d.signalCount[containerItemIdentifier]); });
      },
      std::move(completion));
}

void FileProviderManager::signalErrorResolved(const Error& error, Completion completion) const {
  complete(
      [folder = stateFolder_, id = domainIdentifier_,
       key = error.domain() + " " + std::to_string(error.code())] {
        return changeDomain(folder, id, [&](DomainRecord& d) { countOne(d.resolvedErrors[key]); });
      },
      std::move(completion));
}

void FileProviderManager::disconnect(const std::string& reason, std::uint64_t /*options*/,
                                     Completion completion) const {
  complete(
      [folder = stateFolder_, id = domainIdentifier_, reason] {
        return changeDomain(folder, id, [&](DomainRecord& d) {
          d.disconnected = true;
          d.disconnectReason = reason;
        });
      },
      std::move(completion));
}

void FileProviderManager::reconnect(Completion completion) const {
  complete(
      [folder = stateFolder_, id = domainIdentifier_] {
        // Reconnecting a domain that was never disconnected still succeeds and changes nothing.
        return changeDomain(folder, id, [](DomainRecord& d) {
          d.disconnected = false;
          d.disconnectReason.clear();
        });
      },
      std::move(completion));
}

void FileProviderManager::getUserVisibleURL(const std::string& itemIdentifier,
                                            LocationCompletion completion) const {
  auto shared = std::make_shared<LocationCompletion>(std::move(completion));
  runOnNewThread(
      [shared, folder = stateFolder_, id = domainIdentifier_, itemIdentifier] {
        auto records = DomainRegistry(folder).read();
        if (auto* failure = std::get_if<Error>(&records)) return (*shared)(std::nullopt, *failure);
        auto* domain = find(std::get<std::vector<DomainRecord>>(records), id);
        if (domain == nullptr) return (*shared)(std::nullopt, domainNotFound(id));
        std::optional<std::filesystem::path> location;
        // The std::string is compared by content with the constant's text.
        if (itemIdentifier == kRootContainerItemIdentifier) {
          if (!domain->rootPath.empty() && isFolder(domain->rootPath)) location = domain->rootPath;
        } else if (auto entry = domain->items.find(itemIdentifier); entry != domain->items.end()) {
          location = below(domain->rootPath, entry->second);
        }
        // Covers a missing root folder, an unknown item and a path refused by below(), all with
        // kNoSuchItemErrorCode.
        if (!location) return (*shared)(std::nullopt, noSuchItem(itemIdentifier));
        (*shared)(std::move(location), std::nullopt);
      },
      [shared] { (*shared)(std::nullopt, Error::posix(EAGAIN)); });
}

}  // namespace platform::domains
