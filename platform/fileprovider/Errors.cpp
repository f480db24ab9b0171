/*
 * Builds the errors of the File Provider domain, each carrying a fixed message chosen by its code.
 * A rejected deletion also stores the kept item in the error's user info under kErrorItemKey as a
 * std::shared_ptr<const Item>. rejectedDeletionItem reads it back with that same key and type, so
 * the two must stay in step.
 */
#include "platform/fileprovider/Errors.h"

#include <string>
#include <utility>

namespace platform::fileprovider {

namespace {

// The platform's texts for the codes; the error value carries no other message.
const char* descriptionOf(ErrorCode code) {
  switch (code) {
    case ErrorCode::notAuthenticated:
      return "The operation couldn't be completed because you are not signed in.";
    case ErrorCode::filenameCollision:
      return "The operation couldn't be completed because an item with the same name already "
             "exists.";
    case ErrorCode::syncAnchorExpired:
      return "The operation couldn't be completed because the sync anchor expired.";
    case ErrorCode::serverUnreachable:
      return "The operation couldn't be completed because the server is unreachable.";
    case ErrorCode::noSuchItem:
      return "The operation couldn't be completed because the item does not exist.";
    case ErrorCode::deletionRejected:
      return "The operation couldn't be completed because the deletion was rejected.";
    case ErrorCode::cannotSynchronize:
      return "The operation couldn't be completed because the item cannot be synchronized.";
    case ErrorCode::excludedFromSync:
      return "The operation couldn't be completed because the item is excluded from sync.";
  }
  // Reached only when the code matches none of the cases, such as a value cast from an integer
  // like -1003 that has no enumerator.
  return "The operation couldn't be completed.";
}

}  // namespace

Error makeError(ErrorCode code) {
  // The numeric code is the enumerator's platform number; for example, noSuchItem gives -1005.
  return Error(kFileProviderErrorDomain, static_cast<std::int64_t>(code), descriptionOf(code));
}

Error makeRejectedDeletionError(std::shared_ptr<const Item> keptItem) {
  Error error = makeError(ErrorCode::deletionRejected);
  error.setUserInfo(kErrorItemKey, std::move(keptItem));
  return error;
}

std::shared_ptr<const Item> rejectedDeletionItem(const Error& error) {
  const auto* item = error.userInfoValue<std::shared_ptr<const Item>>(kErrorItemKey);
  // No value under the key gives null; otherwise the caller gets a copy of the stored pointer and
  // shares ownership of the item.
  return item == nullptr ? nullptr : *item;
}

}  // namespace platform::fileprovider
