#pragma once

#include <string>
#include <utility>

namespace platform::domains {

// Item identifiers with a meaning of their own to the platform.
inline constexpr const char* kRootContainerItemIdentifier =
    "NSFileProviderRootContainerItemIdentifier";
inline constexpr const char* kWorkingSetContainerItemIdentifier =
    "NSFileProviderWorkingSetContainerItemIdentifier";

// Codes of "NSFileProviderErrorDomain" that the domain manager answers with.
inline constexpr int kNotAuthenticatedErrorCode = -1000;
inline constexpr int kServerUnreachableErrorCode = -1004;
inline constexpr int kNoSuchItemErrorCode = -1005;
inline constexpr int kDomainNotFoundErrorCode = -2013;

// One File Provider domain: what a caller names when it registers or looks up a domain, and
// what the manager reports of a registered one. A plain value.
struct FileProviderDomain {
  FileProviderDomain(std::string identifierText, std::string displayNameText)
      : identifier(std::move(identifierText)), displayName(std::move(displayNameText)) {}

  std::string identifier;
  std::string displayName;
  // Whether the user has the domain switched on; the user changes it, not the caller.
  bool userEnabled = true;
  // Set by a disconnection, cleared by a reconnection.
  bool isDisconnected = false;
};

}  // namespace platform::domains
