/*
 * Checks deletedIdentifiers, which takes the stored identifiers and the listed items and returns
 * the stored identifiers that no listed item carries. The expected lists show that each result
 * appears once, in the order it was first stored, and that identifiers match only when every byte
 * is equal: no case folding, no Unicode normalization, and bytes after a NUL still count. Repeats
 * on either side do not change the outcome.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "macos/VessamoorProvider/internal/DeletedIdentifiers.h"

namespace vessamoor {
namespace {

using Identifiers = std::vector<std::string>;

// Sets only the identifier on each item and leaves every other field default-constructed, because
// the cases vary identifiers alone.
std::vector<RemoteItem> itemsNamed(const Identifiers& identifiers) {
  std::vector<RemoteItem> items;
  for (const auto& identifier : identifiers) items.emplace_back().identifier = identifier;
  return items;
}

TEST(DeletedIdentifiers, StoredIdentifiersThatNoListedItemHasEachOnce) {
  using namespace std::string_literals;
  struct Case {
    std::string name;
    Identifiers stored, listed, deleted;
  };
  // The s suffix keeps the bytes after the embedded NUL; a plain literal would end at it, so
  // "a\0b" and "a\0c" would both become "a".
  const Case cases[] = {
      {"nothing stored", {}, {"a"}, {}},
      {"nothing gone, in another order", {"a", "b"}, {"b", "a"}, {}},
      {"everything gone", {"a", "b"}, {}, {"a", "b"}},
      {"each once, in the order first stored", {"c", "a", "b", "c", "a"}, {"b"}, {"c", "a"}},
      {"a listed repeat counts as present", {"a", "x"}, {"a", "b", "a"}, {"x"}},
      {"the empty identifier", {"", "a"}, {"a"}, {""}},
      {"bytes after a NUL count", {"a\0b"s, "a"}, {"a\0c"s, "a"}, {"a\0b"s}},
      {"no case folding", {"A"}, {"a"}, {"A"}},
      {"no normalization", {"\u00e9"}, {"e\u0301"}, {"\u00e9"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(deletedIdentifiers(c.stored, itemsNamed(c.listed)), c.deleted) << c.name;
  }
}

// Enough identifiers for the sets to grow well beyond their first sizes, each stored twice.
TEST(DeletedIdentifiers, BigListingWithEveryThirdGone) {
  Identifiers stored, listed, gone;
  // 60000 identifiers spread over 600 areas; i % 3 == 0 removes 20000 of them and leaves 40000
  // listed, all in ascending i order.
  for (int i = 0; i < 60000; ++i) {
    const std::string identifier =
        "Projects/Area " + std::to_string(i / 100) + "/" + std::to_string(i);
    stored.push_back(identifier);
    if (i % 3 == 0) {
      gone.push_back(identifier);
    } else {
      listed.push_back(identifier);
    }
  }
  // Copies first, because inserting a vector's own iterator range into itself is undefined
  // behaviour; the doubled list checks that each gone identifier still comes back once.
  const Identifiers once = stored;
  stored.insert(stored.end(), once.begin(), once.end());
  EXPECT_EQ(deletedIdentifiers(stored, itemsNamed(listed)), gone);
}

}  // namespace
}  // namespace vessamoor
