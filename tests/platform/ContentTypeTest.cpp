/*
 * Checks ContentType lookups. pathExtension takes the text after a name's last dot.
 * forFilenameExtension maps an extension to a MIME-identified type, but only if that type conforms
 * to the given one. folder() and data() are the generic types. The tests also expect repeated and
 * concurrent lookups to give the same answers.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/contenttype/ContentType.h"

namespace {

using platform::ContentType;
using platform::pathExtension;

// Name is what pathExtension is given; extension is its expected result, empty when the name has
// none.
struct NameCase {
  const char* name;
  const char* extension;
  // The type found for the extension among data types; empty for none.
  const char* type;
};

class ContentTypeOfName : public ::testing::TestWithParam<NameCase> {};

TEST_P(ContentTypeOfName, IsLookedUpByTheExtensionAlone) {
  const auto& c = GetParam();
  EXPECT_EQ(pathExtension(c.name), c.extension);
  // Passing data() as the type to conform to accepts any non-folder type.
  auto type = ContentType::forFilenameExtension(pathExtension(c.name), ContentType::data());
  if (std::string(c.type).empty()) {
    EXPECT_FALSE(type) << c.name << " gave " << type->identifier();
  } else {
    ASSERT_TRUE(type) << c.name;
    EXPECT_EQ(type->identifier(), c.type);
    // The identifier is itself the preferred MIME type.
    EXPECT_EQ(type->preferredMimeType(), c.type);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Names, ContentTypeOfName,
    ::testing::Values(NameCase{"a.txt", "txt", "text/plain"},
                      NameCase{"A.TXT", "TXT", "text/plain"},
                      // A guess from a name alone is always flagged uncertain; it is right here.
                      NameCase{"x.json", "json", "application/json"},
                      // Only the last extension counts.
                      NameCase{"a.tar.gz", "gz", "application/gzip"},
                      // Whole-name patterns of the database never apply.
                      NameCase{"Makefile", "", ""}, NameCase{"README", "", ""},
                      NameCase{"a.", "", ""}, NameCase{".json", "", ""},
                      NameCase{"notes.zzqqxx", "zzqqxx", ""},
                      NameCase{"folder/r.pdf", "pdf", "application/pdf"}));

TEST(ContentType, FolderAndDataAreTheGenericTypes) {
  EXPECT_EQ(ContentType::folder().identifier(), "inode/directory");
  EXPECT_EQ(ContentType::data().identifier(), "application/octet-stream");
  // The folder type conforms only to itself, while text types conform to data and never to folder.
  EXPECT_TRUE(ContentType::folder().conforms(ContentType::folder()));
  EXPECT_FALSE(ContentType::folder().conforms(ContentType::data()));
  EXPECT_TRUE(ContentType("text/plain").conforms(ContentType::data()));
  EXPECT_TRUE(ContentType("application/json").conforms(ContentType::data()));
  EXPECT_FALSE(ContentType("text/plain").conforms(ContentType::folder()));
}

TEST(ContentType, AnExtensionThatDoesNotConformGivesNone) {
  // Asked again and in turn: a remembered answer for one conforming type is not another's.
  for (int round = 0; round < 3; ++round) {
    EXPECT_FALSE(ContentType::forFilenameExtension("txt", ContentType::folder()));
    EXPECT_TRUE(ContentType::forFilenameExtension("txt", ContentType("text/plain")));
    EXPECT_FALSE(ContentType::forFilenameExtension("unknownextension", ContentType::data()));
  }
}

TEST(ContentType, ExtensionsWithPathOrNulBytesAreNotLookedUp) {
  // A slash or an embedded NUL in the extension gives none, even though "txt" alone would match.
  EXPECT_FALSE(ContentType::forFilenameExtension("a/txt", ContentType::data()));
  EXPECT_FALSE(ContentType::forFilenameExtension(std::string("txt\0pdf", 7), ContentType::data()));
}

TEST(ContentType, LookUpsFromManyThreadsAgree) {
  std::vector<std::thread> threads;
  std::vector<std::string> found(8);
  for (std::size_t i = 0; i < found.size(); ++i) {
    // Each thread appends only to its own found[i], so no two threads write the same string.
    threads.emplace_back([&found, i] {
      for (int n = 0; n < 200; ++n) {
        auto type = ContentType::forFilenameExtension(n % 2 ? "pdf" : "txt", ContentType::data());
        // One letter per lookup: "t" for text/plain, "a" for application/pdf, "-" for no type.
        found[i] += type ? type->identifier().substr(0, 1) : "-";
      }
    });
  }
  for (auto& t : threads) t.join();
  std::string expected;
  // Even rounds look up txt and odd rounds pdf, so every thread must produce "tata…" 200 letters
  // long.
  for (int n = 0; n < 200; ++n) expected += n % 2 ? "a" : "t";
  for (const auto& f : found) EXPECT_EQ(f, expected);
}

}  // namespace
