// The identifier order against the plain rule it implements: a stable sort of the normalized
// forms. Only identifiers that hold a non-ASCII byte are normalized, so the cases mix both kinds,
// including ASCII text that non-ASCII text normalizes to.

#include <gtest/gtest.h>
#include <utf8proc.h>

#include <algorithm>
#include <cstdlib>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "macos/VessamoorProvider/internal/IdentifierOrder.h"

namespace vessamoor {
namespace {

// The Normalization Form C of `text`, or the text itself when it is not UTF-8.
std::string normalized(const std::string& text) {
  utf8proc_uint8_t* mapped = nullptr;
  const utf8proc_ssize_t length =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                   static_cast<utf8proc_ssize_t>(text.size()), &mapped,
                   static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  std::string form = length < 0 ? text
                                : std::string(reinterpret_cast<const char*>(mapped),
                                              static_cast<std::size_t>(length));
  std::free(mapped);
  return form;
}

// The plain rule: positions stably sorted by the normalized forms.
std::vector<std::size_t> plainOrder(const std::vector<std::string>& identifiers) {
  std::vector<std::string> forms;
  for (const auto& identifier : identifiers) forms.push_back(normalized(identifier));
  std::vector<std::size_t> order(identifiers.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&forms](std::size_t a, std::size_t b) { return forms[a] < forms[b]; });
  return order;
}

std::vector<std::size_t> orderOf(const std::vector<std::string>& identifiers) {
  const std::vector<std::string_view> views(identifiers.begin(), identifiers.end());
  return identifierOrder(views);
}

TEST(IdentifierOrder, Cases) {
  using namespace std::string_literals;
  struct Case {
    std::string name;
    std::vector<std::string> identifiers;
    std::vector<std::size_t> order;
  };
  const Case cases[] = {
      {"none", {}, {}},
      {"b then a", {"b", "a"}, {1, 0}},
      {"upper case B before a", {"a", "B"}, {1, 0}},
      {"a proper prefix first", {"ab", "a"}, {1, 0}},
      {"equal ones keep their order", {"a", "b", "a"}, {0, 2, 1}},
      // Equal once normalized: their order in the list is kept.
      {"composed then decomposed", {"\u00e9", "e\u0301"}, {0, 1}},
      {"decomposed then composed", {"e\u0301", "\u00e9"}, {0, 1}},
      // The normalized form decides: e U+0301 is U+00E9, after f, though its bytes start with e.
      {"normalized order, not byte order", {"e\u0301", "f"}, {1, 0}},
      // The Kelvin sign's normal form is the ASCII K, which itself is never normalized.
      {"Kelvin sign equals K", {"\u212a", "L", "K"}, {0, 2, 1}},
      {"code points beyond the basic plane", {"\U0001F600", "\uFF21"}, {1, 0}},
      // Canonical, not compatibility, normalization: the fi ligature stays and sorts after fj.
      {"a ligature is not taken apart", {"\uFB01", "fj"}, {1, 0}},
      {"NUL inside", {"a\0b"s, "a"}, {1, 0}},
      {"NUL inside, not ASCII", {"\u00e9\0x"s, "e\u0301"}, {1, 0}},
      {"not UTF-8, by its bytes", {"\xff", "a"}, {1, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(orderOf(c.identifiers), c.order) << c.name;
    EXPECT_EQ(plainOrder(c.identifiers), c.order) << c.name << " (the plain rule)";
  }
}

// Identifiers made of pieces that share long prefixes, hold NUL bytes, are empty, repeat, are
// equal only once normalized, or mix ASCII with text that normalizes to it.
TEST(IdentifierOrder, SameAsAStableSortOfTheNormalizedForms) {
  using namespace std::string_literals;
  const std::string pieces[] = {"Projects/Area 12/",
                                "Projects/Area 1",
                                "abcdefgh",
                                "report-",
                                "7",
                                "\u00e9",
                                "e\u0301",
                                "\0"s,
                                "B",
                                "K",
                                "\u212a",
                                "\U0001F600",
                                "\xff"};
  std::mt19937 random(11);
  for (int round = 0; round < 40; ++round) {
    std::vector<std::string> identifiers;
    const auto count = 1 + random() % 400;
    for (std::size_t i = 0; i < count; ++i) {
      std::string identifier;
      for (auto length = random() % 5; length > 0; --length) {
        identifier += pieces[random() % std::size(pieces)];
      }
      identifiers.push_back(identifier);
    }
    ASSERT_EQ(orderOf(identifiers), plainOrder(identifiers)) << "round " << round;
  }
}

}  // namespace
}  // namespace vessamoor
