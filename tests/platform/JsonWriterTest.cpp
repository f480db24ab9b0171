/*
 * Tests platform::JsonWriter, which builds compact JSON through chained calls and hands the text
 * over with take(). take() yields std::nullopt once any string written was invalid UTF-8, and it
 * leaves the writer empty for reuse.
 */
#include <gtest/gtest.h>

#include "platform/json/JsonWriter.h"

namespace {

// Writes one string as the whole text, so the result is that string quoted and escaped, or
// nullopt.
std::optional<std::string> encodeString(std::string_view s) {
  platform::JsonWriter w;
  w.string(s);
  return w.take();
}

TEST(JsonWriter, StringEscapes) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"a/b", R"("a\/b")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"l\nf\r\t\b\f", R"("l\nf\r\t\b\f")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {std::string("nul\0", 4), R"("nul\u0000")"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      {"\x7f", "\"\x7f\""},
  };
  for (const auto& c : cases) EXPECT_EQ(encodeString(c.in), c.out) << c.in;
}

TEST(JsonWriter, InvalidUtf8FailsTheWholeText) {
  for (std::string bad : {"\xff", "\xC3", "\xED\xA0\x80" /* surrogate */, "\xC0\xAF"}) {
    EXPECT_EQ(encodeString(bad), std::nullopt);
    platform::JsonWriter w;
    // Bad bytes in a key, after a good member, still fail the whole text and not just that member.
    w.beginObject().key("ok").string("fine").key(bad).number(1).endObject();
    EXPECT_FALSE(w.ok());
    EXPECT_EQ(w.take(), std::nullopt);
  }
}

TEST(JsonWriter, CompactNestingWithCommas) {
  platform::JsonWriter w;
  // Commas appear only between siblings, and empty containers stay {} and []. raw() inserts its
  // text as a value, and both integer extremes print exactly.
  w.beginObject()
      .key("a")
      .number(std::int64_t{-9223372036854775807 - 1})
      .key("b")
      .beginArray()
      .number(std::uint64_t{18446744073709551615u})
      .boolean(true)
      .null()
      .beginObject()
      .endObject()
      .beginArray()
      .endArray()
      .endArray()
      .key("c")
      .raw("{\"x\":1}")
      .endObject();
  EXPECT_EQ(w.take(),
            R"({"a":-9223372036854775808,"b":[18446744073709551615,true,null,{},[]],"c":{"x":1}})");
  // The writer is empty again after take().
  w.beginArray().endArray();
  EXPECT_EQ(w.take(), "[]");
}

}  // namespace
