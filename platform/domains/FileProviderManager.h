#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/domains/FileProviderDomain.h"
#include "platform/error/Error.h"

namespace platform::domains {

// The domain manager: registers, lists and removes the user's File Provider domains, and acts on
// one registered domain. The domains live in the registry of the state folder (see
// StateFolder.h and DomainRegistry.h), so every process of the user sees the same ones.
//
// Threads: every operation that takes a completion handler returns at once and does its work
// on a thread of its own, which calls the handler exactly once, with no error on success. The
// caller must not expect the handler on its own thread; to wait for it, it signals a semaphore.
// A registry that cannot be read or parsed fails every such operation with an error that says so.
//
// A manager is a small value (the state folder and the domain's identifier); copies act on the
// same domain. When its domain is removed, its operations fail with kDomainNotFoundErrorCode.
class FileProviderManager {
 public:
  using Completion = std::function<void(std::optional<Error>)>;
  using DomainsCompletion =
      std::function<void(std::vector<FileProviderDomain>, std::optional<Error>)>;
  using LocationCompletion =
      std::function<void(std::optional<std::filesystem::path>, std::optional<Error>)>;

  // Registers `domain`, enabled and connected, with the root folder
  // "<state folder>/CloudStorage/<display name>", which it creates; for a registered domain it
  // updates the display name and recreates a missing root folder.
  static void addDomain(const FileProviderDomain& domain, Completion completion);
  // Unregisters `domain`; fails when it is not registered. The files below its root stay.
  static void removeDomain(const FileProviderDomain& domain, Completion completion);
  // The registered domains, in registration order.
  static void getDomains(DomainsCompletion completion);

  // The manager of `domain` while it is registered; none otherwise. Answers at once. When the
  // registry cannot be read, registration cannot be told, so it gives a manager whose every
  // operation reports that failure.
  static std::optional<FileProviderManager> managerForDomain(const FileProviderDomain& domain);

  // Counts one signal of the enumerator of `containerItemIdentifier`.
  void signalEnumerator(const std::string& containerItemIdentifier, Completion completion) const;
  // Counts `error` (its domain and code) as resolved.
  void signalErrorResolved(const Error& error, Completion completion) const;
  // Marks the domain disconnected with `reason`. No option changes anything here.
  void disconnect(const std::string& reason, std::uint64_t options, Completion completion) const;
  // Clears the disconnection and its reason.
  void reconnect(Completion completion) const;
  // Where the item shows on disk: the root folder for kRootContainerItemIdentifier when it
  // exists; for another item the root folder joined with the item's registered relative path,
  // when that path stays inside the root and exists. Otherwise no location and an error.
  void getUserVisibleURL(const std::string& itemIdentifier, LocationCompletion completion) const;

 private:
  FileProviderManager(std::filesystem::path stateFolder, std::string domainIdentifier);

  std::filesystem::path stateFolder_;
  std::string domainIdentifier_;
};

}  // namespace platform::domains
