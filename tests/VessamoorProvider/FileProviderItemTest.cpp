/*
 * Checks how a FileProviderItem derives each property from a remote record built by the record
 * helper, and the fixed values of RootContainerItem. The tests cover the parent mapping, content
 * type and size, date, content policy, capability bits from the five permissions, and both item
 * versions. The content version comes from the record's contentVersion bytes. The metadata version
 * is a SHA-256 digest over filename, parent and flags, compared as lowercase hex so that it can be
 * checked against digests computed outside the code under test.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "macos/VessamoorProvider/FileProviderItem.h"
#include "platform/fileprovider/ItemIdentifier.h"
#include "tests/VessamoorProvider/fakes/RemoteItemRecord.h"

namespace {

namespace fp = platform::fileprovider;
using vessamoor::FileProviderItem;
using vessamoor::RemoteItem;
using vessamoor::RemoteItemPermissions;

using testsupport::record;

// Writes each byte as two lowercase digits, high nibble first: a byte 0xA7 gives "a7". A 32-byte
// digest therefore becomes 64 characters, in the same form sha256sum prints.
std::string hex(const fp::Bytes& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string text;
  for (auto byte : bytes) {
    text += digits[byte >> 4];
    text += digits[byte & 0xF];
  }
  return text;
}

// Only the exact parent "root" becomes the root container identifier. Other casing, a trailing
// space, an empty parent and any other folder pass through unchanged.
TEST(FileProviderItem, OnlyTheExactRootParentIsTheRootContainer) {
  EXPECT_EQ(FileProviderItem(record("a", "a.txt", "root")).parentItemIdentifier(),
            fp::kRootContainerItemIdentifier);
  for (const char* parent : {"Root", "root ", "ROOT", "", "folder-1"}) {
    EXPECT_EQ(FileProviderItem(record("a", "a.txt", parent)).parentItemIdentifier(), parent);
  }
  // The item's own identifier is never mapped.
  FileProviderItem root(record("root", "x", "root"));
  EXPECT_EQ(root.itemIdentifier(), "root");
  EXPECT_EQ(root.filename(), "x");
}

// The type comes from the last extension only ("a.tar.gz" gives gzip), matched regardless of case
// ("PDF"). No extension or an unknown one gives octet-stream. The size is passed through as given,
// including 0 and -5.
TEST(FileProviderItem, FilesHaveTheirSizeAndTheTypeOfTheirExtension) {
  struct Case {
    const char* filename;
    const char* type;
  };
  for (const auto& c :
       {Case{"a.txt", "text/plain"}, Case{"a.tar.gz", "application/gzip"},
        Case{"README", "application/octet-stream"}, Case{"data.zzqqxx", "application/octet-stream"},
        Case{"Report.PDF", "application/pdf"}}) {
    auto r = record("f", c.filename);
    r.size = 1234;
    FileProviderItem item(r);
    ASSERT_TRUE(item.contentType()) << c.filename;
    EXPECT_EQ(item.contentType()->identifier(), c.type) << c.filename;
    EXPECT_EQ(item.documentSize(), 1234);
  }
  for (std::int64_t size : {std::int64_t{0}, std::int64_t{-5}}) {
    auto r = record("f", "a.txt");
    r.size = size;
    EXPECT_EQ(FileProviderItem(r).documentSize(), size);
  }
}

// A folder takes the folder type even with a ".txt" name and reports no size even though the
// record has one.
TEST(FileProviderItem, FoldersHaveTheFolderTypeAndNoSize) {
  auto r = record("d", "photos.txt");
  r.isFolder = true;
  r.size = 4096;
  FileProviderItem folder(r);
  EXPECT_EQ(folder.contentType(), platform::ContentType::folder());
  EXPECT_FALSE(folder.documentSize());
}

// A record without modifiedAt gives no date. A date with microsecond digits comes back equal, the
// content policy is the same fixed lazy-download one for every record, and the content version is
// the bytes of the record's string.
TEST(FileProviderItem, DatePolicyAndVersionsComeFromTheRecord) {
  auto r = record("f", "a.txt");
  EXPECT_FALSE(FileProviderItem(r).contentModificationDate());
  r.modifiedAt = platform::Date(std::chrono::microseconds(1'700'000'000'123'456));
  r.contentVersion = "v7";
  FileProviderItem item(r);
  EXPECT_EQ(item.contentModificationDate(), r.modifiedAt);
  EXPECT_EQ(item.contentPolicy(), fp::ContentPolicy::downloadLazilyAndEvictOnRemoteUpdate);
  // Pins the policy's raw value as well as its name.
  EXPECT_EQ(static_cast<int>(*item.contentPolicy()), 2);
  EXPECT_EQ(item.itemVersion()->contentVersion, fp::bytesOf("v7"));
}

// The table shows the bit each permission adds on top of a base of 1 that is always set.
// canWriteContents and canAddChildren each add 2, canMove adds 4, canRename adds 8 and canDelete
// adds 32, so all five give 1+2+4+8+32 = 47. Files and folders get the same bits.
TEST(FileProviderItem, CapabilitiesFollowThePermissions) {
  struct Case {
    RemoteItemPermissions permissions;
    fp::ItemCapabilities expected;
  };
  for (const auto& c : {
           Case{{false, false, false, false, false}, 1},
           Case{{false, false, false, false, true}, 3},
           Case{{true, false, false, false, false}, 3},
           Case{{false, false, true, false, false}, 5},
           Case{{false, true, false, false, false}, 9},
           Case{{false, false, false, true, false}, 33},
           Case{{true, true, true, true, true}, 47},
       }) {
    for (bool isFolder : {false, true}) {
      auto r = record("f", "a.txt");
      r.permissions = c.permissions;
      r.isFolder = isFolder;
      EXPECT_EQ(FileProviderItem(r).capabilities(), c.expected) << c.expected;
    }
  }
}

TEST(FileProviderItem, MetadataVersionIsTheDigestOfNameParentAndFlags) {
  struct Case {
    const char* filename;
    const char* parent;
    // canAddChildren, canRename, canMove, canDelete, canWriteContents, as "1" or "0".
    const char* flags;
    // SHA-256 of filename|parent|flags, computed apart from the code under test (sha256sum).
    const char* digest;
  };
  // The first row sets every flag but canDelete. Each of the next five sets a single flag, so
  // swapping any two flags changes at least one digest.
  const Case cases[] = {
      {"a.txt", "root", "11101",
       "003491dc372dcac9d63cd0f564a94efd7b11377f2488493f5b144a6a8c039cf4"},
      // One flag at a time, each in its own place: a mix-up of any two shows.
      {"a.txt", "root", "10000",
       "afae268c27688c138f32c0616ca27a1e796a6f0301f56cbd3324f6da4c1365a9"},
      {"a.txt", "root", "01000",
       "46f38cd82906961c30d9cfe625868359f31444f588f67ce8e3a91129895aac49"},
      {"a.txt", "root", "00100",
       "c4d5dbfe6552afcc93235433efdba3249882f6d2974618695cbdf905f95c15ce"},
      {"a.txt", "root", "00010",
       "98f5926e8079e5e452afab0465a86a5f6268684f8dd3b88afc1b73687b11a782"},
      {"a.txt", "root", "00001",
       "7bbc44281b0dc2c8c85078336080e72b15aa0650fbf480edaeeb0e49662a6056"},
      // A "|" in the name or the parent is not escaped.
      {"x|y.txt", "f|1", "00000",
       "e1d0bda903dc7511b748c1446f2bb176de7c0aa62655f11102b9fa114f91276d"},
  };
  for (const auto& c : cases) {
    auto r = record("id-1", c.filename, c.parent);
    // Position i of the flags string sets the i-th permission in the order the struct comment
    // lists them.
    const std::string_view f = c.flags;
    r.permissions = {.canAddChildren = f[0] == '1',
                     .canRename = f[1] == '1',
                     .canMove = f[2] == '1',
                     .canDelete = f[3] == '1',
                     .canWriteContents = f[4] == '1'};
    EXPECT_EQ(hex(FileProviderItem(r).itemVersion()->metadataVersion), c.digest)
        << c.filename << "|" << c.parent << "|" << c.flags;
  }
}

// Identifier, size, date, contentVersion and isFolder leave the metadata version as it was, while
// a rename, a move or losing canDelete changes it. The content version changes only with
// contentVersion.
TEST(FileProviderItem, MetadataVersionChangesWithNameParentAndFlagsOnly) {
  auto base = record("id-1", "a.txt", "root");
  base.permissions = {true, true, true, true, true};
  const auto version = *FileProviderItem(base).itemVersion();

  auto same = base;
  same.identifier = "id-2";
  same.size = 99;
  same.modifiedAt = platform::Date(std::chrono::microseconds(5));
  same.contentVersion = "other";
  same.isFolder = true;
  EXPECT_EQ(FileProviderItem(same).itemVersion()->metadataVersion, version.metadataVersion);
  EXPECT_NE(FileProviderItem(same).itemVersion()->contentVersion, version.contentVersion);

  auto renamed = base;
  renamed.filename = "b.txt";
  auto moved = base;
  moved.parentIdentifier = "folder";
  auto undeletable = base;
  undeletable.permissions.canDelete = false;
  for (const auto& changed : {renamed, moved, undeletable}) {
    auto changedVersion = *FileProviderItem(changed).itemVersion();
    EXPECT_NE(changedVersion.metadataVersion, version.metadataVersion);
    EXPECT_EQ(changedVersion.contentVersion, version.contentVersion);
  }
}

// The root container is a fixed folder that is its own parent. It has only the base capability
// bit, the same constant bytes for both versions, and no size, date or content policy.
TEST(RootContainerItem, IsTheReadOnlyFolderNamedAfterTheDomain) {
  vessamoor::RootContainerItem root;
  EXPECT_EQ(root.itemIdentifier(), fp::kRootContainerItemIdentifier);
  EXPECT_EQ(root.parentItemIdentifier(), fp::kRootContainerItemIdentifier);
  EXPECT_EQ(root.filename(), "Vessamoor");
  EXPECT_EQ(root.contentType(), platform::ContentType::folder());
  EXPECT_EQ(root.capabilities(), 1u);
  EXPECT_EQ(root.itemVersion()->contentVersion, fp::bytesOf("root-container-v1"));
  EXPECT_EQ(root.itemVersion()->metadataVersion, root.itemVersion()->contentVersion);
  // 17 is the length of "root-container-v1", so bytesOf adds no terminating byte.
  EXPECT_EQ(root.itemVersion()->contentVersion.size(), 17u);
  EXPECT_FALSE(root.documentSize());
  EXPECT_FALSE(root.contentModificationDate());
  EXPECT_FALSE(root.contentPolicy());
}

}  // namespace
