#pragma once

// The interface through which the system calls an extension for the items of its domain.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

#include "platform/error/Error.h"
#include "platform/fileprovider/Enumerator.h"
#include "platform/fileprovider/Item.h"
#include "platform/fileprovider/Request.h"
#include "platform/progress/Progress.h"

namespace platform::fileprovider {

// Exactly one of an item and an error.
using ItemCompletion = std::function<void(std::shared_ptr<const Item>, std::optional<Error>)>;
// Either a file with the contents and its item, or an error.
using FetchContentsCompletion = std::function<void(
    std::optional<std::filesystem::path>, std::shared_ptr<const Item>, std::optional<Error>)>;
// The item as it now is (or none), the fields that still need handling, whether the system
// should fetch the contents anew, and an error (or none).
using ItemChangeCompletion = std::function<void(std::shared_ptr<const Item>, ItemFields,
                                                bool shouldFetchContent, std::optional<Error>)>;
// No error means the item is gone.
using DeletionCompletion = std::function<void(std::optional<Error>)>;

// An extension that keeps a domain's items for the system. The system creates one per domain
// and calls it from threads of its choosing, several at once. Every item call returns a
// progress at once, through which the system follows the work and may cancel it, and calls its
// completion handler exactly once, on whatever thread the extension chooses.
class ReplicatedExtension {
 public:
  virtual ~ReplicatedExtension() = default;

  // The system is done with the extension; calls under way still complete.
  virtual void invalidate() = 0;

  virtual Progress item(const ItemIdentifier& identifier, const Request& request,
                        ItemCompletion completionHandler) = 0;

  virtual Progress fetchContents(const ItemIdentifier& identifier,
                                 const std::optional<ItemVersion>& requestedVersion,
                                 const Request& request,
                                 FetchContentsCompletion completionHandler) = 0;

  // `contents`: a file with the new item's data, when it has any.
  virtual Progress createItem(std::shared_ptr<const Item> itemTemplate, ItemFields fields,
                              const std::optional<std::filesystem::path>& contents,
                              CreateItemOptions options, const Request& request,
                              ItemChangeCompletion completionHandler) = 0;

  virtual Progress modifyItem(std::shared_ptr<const Item> item, const ItemVersion& baseVersion,
                              ItemFields changedFields,
                              const std::optional<std::filesystem::path>& contents,
                              ModifyItemOptions options, const Request& request,
                              ItemChangeCompletion completionHandler) = 0;

  virtual Progress deleteItem(const ItemIdentifier& identifier, const ItemVersion& baseVersion,
                              DeleteItemOptions options, const Request& request,
                              DeletionCompletion completionHandler) = 0;

  // An enumerator of the container, or why there is none.
  virtual std::variant<std::shared_ptr<Enumerator>, Error> enumerator(
      const ItemIdentifier& containerItemIdentifier, const Request& request) = 0;
};

}  // namespace platform::fileprovider
