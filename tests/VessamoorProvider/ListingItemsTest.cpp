// A listing's items against single items of the same records.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "macos/VessamoorProvider/FileProviderItem.h"
#include "macos/VessamoorProvider/internal/ListingItems.h"
#include "tests/VessamoorProvider/fakes/RemoteItemRecord.h"

namespace vessamoor {
namespace {

namespace fp = platform::fileprovider;
using testsupport::record;

// A listing's items present exactly what a FileProviderItem of the same record presents, in the
// listing's order; one item kept on keeps its record whole after the others are gone.
TEST(ListingItems, PresentEachRecordAsItsOwnItemWould) {
  // Records vary in parent, kind, size, version, date and permissions so each presented property
  // is compared on differing values.
  std::vector<RemoteItem> records;
  records.push_back(record("a", "a.txt"));
  records.push_back(record("folder-1", "Photos", "root"));
  records.back().isFolder = true;
  // Permission flags differ between the folder and "b" so capabilities are compared on two
  // combinations.
  records.back().permissions = RemoteItemPermissions{true, false, true, false, false};
  records.push_back(record("b", "b.pdf", "folder-1"));
  records.back().size = 123456;
  records.back().contentVersion = "v7";
  records.back().modifiedAt = platform::Date(std::chrono::seconds(1700000000));
  records.back().permissions = RemoteItemPermissions{false, true, true, true, true};
  // Long identifier and filename check that values are carried whole, not shortened.
  records.push_back(record(std::string(300, 'i'), std::string(200, 'n'), "folder-1"));

  fp::Items items = makeFileProviderItems(records);
  ASSERT_EQ(items.size(), records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    // The reference is built from the same record, so the two presentations must agree field by
    // field.
    const FileProviderItem expected(records[i]);
    const fp::Item& item = *items[i];
    EXPECT_EQ(item.itemIdentifier(), expected.itemIdentifier()) << i;
    EXPECT_EQ(item.parentItemIdentifier(), expected.parentItemIdentifier()) << i;
    EXPECT_EQ(item.filename(), expected.filename()) << i;
    EXPECT_EQ(item.contentType(), expected.contentType()) << i;
    EXPECT_EQ(item.documentSize(), expected.documentSize()) << i;
    EXPECT_EQ(item.contentModificationDate(), expected.contentModificationDate()) << i;
    EXPECT_EQ(item.capabilities(), expected.capabilities()) << i;
    EXPECT_EQ(item.contentPolicy(), expected.contentPolicy()) << i;
    EXPECT_EQ(item.itemVersion(), expected.itemVersion()) << i;
  }

  // A copied shared_ptr keeps one item alive after the list is cleared; its values must not depend
  // on the list.
  std::shared_ptr<const fp::Item> last = items.back();
  items.clear();
  EXPECT_EQ(last->itemIdentifier(), std::string(300, 'i'));
  EXPECT_EQ(last->filename(), std::string(200, 'n'));
  // An empty record list gives an empty list of items.
  EXPECT_EQ(makeFileProviderItems({}).size(), 0u);
}

}  // namespace
}  // namespace vessamoor
