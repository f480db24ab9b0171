#pragma once

// The extension's principal object: the system calls it for every item of the domain.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "macos/VessamoorProvider/BackendClient.h"
#include "platform/fileprovider/Domain.h"
#include "platform/fileprovider/ReplicatedExtension.h"

namespace vessamoor {

// "macOS" for a system request, "Finder" for one of the file viewer, else "an app": who asked,
// as log lines name it.
std::string requesterName(const platform::fileprovider::Request& request);

// Answers the system's calls by asking the host app through the client. Keeps nothing between
// calls, not even its domain; fields none but the client it asks, which outlives it.
//
// Threading: the system calls from threads of its choosing, several at once. Each item call
// returns its progress at once and calls its completion handler exactly once: on the calling
// thread before it returns when it can answer without the host app, otherwise on the client's
// connection queue (or, for a download, on a thread of the URL session).
class FileProviderExtension final : public platform::fileprovider::ReplicatedExtension {
 public:
  // Starts error reporting (once per process) and logs the start; the domain is not kept.
  explicit FileProviderExtension(const platform::fileprovider::Domain& domain,
                                 BackendClient& client = BackendClient::shared());
  FileProviderExtension(const FileProviderExtension&) = delete;
  FileProviderExtension& operator=(const FileProviderExtension&) = delete;

  void invalidate() override;

  platform::Progress item(const platform::fileprovider::ItemIdentifier& identifier,
                          const platform::fileprovider::Request& request,
                          platform::fileprovider::ItemCompletion completionHandler) override;

  platform::Progress fetchContents(
      const platform::fileprovider::ItemIdentifier& identifier,
      const std::optional<platform::fileprovider::ItemVersion>& requestedVersion,
      const platform::fileprovider::Request& request,
      platform::fileprovider::FetchContentsCompletion completionHandler) override;

  platform::Progress createItem(
      std::shared_ptr<const platform::fileprovider::Item> itemTemplate,
      platform::fileprovider::ItemFields fields,
      const std::optional<std::filesystem::path>& contents,
      platform::fileprovider::CreateItemOptions options,
      const platform::fileprovider::Request& request,
      platform::fileprovider::ItemChangeCompletion completionHandler) override;

  platform::Progress modifyItem(
      std::shared_ptr<const platform::fileprovider::Item> item,
      const platform::fileprovider::ItemVersion& baseVersion,
      platform::fileprovider::ItemFields changedFields,
      const std::optional<std::filesystem::path>& contents,
      platform::fileprovider::ModifyItemOptions options,
      const platform::fileprovider::Request& request,
      platform::fileprovider::ItemChangeCompletion completionHandler) override;

  platform::Progress deleteItem(
      const platform::fileprovider::ItemIdentifier& identifier,
      const platform::fileprovider::ItemVersion& baseVersion,
      platform::fileprovider::DeleteItemOptions options,
      const platform::fileprovider::Request& request,
      platform::fileprovider::DeletionCompletion completionHandler) override;

  // Every container gets an enumerator; this never fails.
  std::variant<std::shared_ptr<platform::fileprovider::Enumerator>, platform::Error> enumerator(
      const platform::fileprovider::ItemIdentifier& containerItemIdentifier,
      const platform::fileprovider::Request& request) override;

 private:
  BackendClient& client_;
};

}  // namespace vessamoor
