/*
 * Keeps shared enumerators in a map under handles taken from a counter that only rises, with every
 * access under one mutex. `remove` moves the stored pointer out before erasing the entry, so the
 * caller receives the table's own reference.
 */
#include "platform/systemchannel/internal/EnumeratorTable.h"

namespace platform::fileprovider {

std::uint64_t EnumeratorTable::add(std::shared_ptr<Enumerator> enumerator) {
  std::lock_guard lock(mutex_);
  // Pre-increment, so the first handle is 1 and 0 is never handed out.
  const auto handle = ++lastHandle_;
  enumerators_.emplace(handle, std::move(enumerator));
  return handle;
}

std::shared_ptr<Enumerator> EnumeratorTable::find(std::uint64_t handle) const {
  std::lock_guard lock(mutex_);
  auto found = enumerators_.find(handle);
  return found == enumerators_.end() ? nullptr : found->second;
}

std::shared_ptr<Enumerator> EnumeratorTable::remove(std::uint64_t handle) {
  std::lock_guard lock(mutex_);
  auto found = enumerators_.find(handle);
  if (found == enumerators_.end()) return nullptr;
  auto enumerator = std::move(found->second);
  enumerators_.erase(found);
  return enumerator;
}

}  // namespace platform::fileprovider
