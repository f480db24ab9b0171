#include "macos/VessamoorProvider/internal/ListingItems.h"

#include <memory>
#include <utility>

#include "macos/VessamoorProvider/FileProviderItem.h"

namespace vessamoor {

platform::fileprovider::Items makeFileProviderItems(std::vector<RemoteItem> records) {
  // Two blocks rather than one allocation per item, each with a record of its own: the peak
  // memory of bench_enumeration's "enumerateChanges of 1000000 items" is 1,146 MB with the
  // blocks and 1,344 MB without, in one run (1.17x; 1.14x at 100,000 items).
  const auto recordBlock = std::make_shared<const std::vector<RemoteItem>>(std::move(records));
  const auto itemBlock = std::make_shared<std::vector<FileProviderItem>>();
  itemBlock->reserve(recordBlock->size());
  // Each item shares the records' block and points at its own record in it.
  for (const RemoteItem& record : *recordBlock) {
    itemBlock->emplace_back(std::shared_ptr<const RemoteItem>(recordBlock, &record));
  }
  platform::fileprovider::Items items;
  items.reserve(itemBlock->size());
  // Each shares the items' block and points at its own item in it; the block no longer grows,
  // so the pointers hold.
  for (const FileProviderItem& item : *itemBlock) items.emplace_back(itemBlock, &item);
  return items;
}

}  // namespace vessamoor
