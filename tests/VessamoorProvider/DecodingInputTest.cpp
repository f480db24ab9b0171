// What one decoding reads with: the thread's kept parser and copy buffer for texts up to the
// kept size, buffers of its own beyond it, and the text in place whenever it has room for the
// padding.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <thread>

#include "macos/VessamoorProvider/BackendMessages.h"
#include "macos/VessamoorProvider/internal/DecodingInput.h"

namespace vessamoor::json {
namespace {

std::string tight(std::string text) {
  text.shrink_to_fit();
  return text;
}

std::string roomy(std::string text) {
  text.reserve(text.size() + kJsonReadPadding);
  return text;
}

// Where a decoding of `text` on this thread reads: its parser, and whether it reads in place.
struct Reading {
  const simdjson::ondemand::parser* parser;
  bool inPlace;
};
Reading readingOf(const std::string& text) {
  DecodingInput input(text);
  const simdjson::padded_string_view view = input.text();
  EXPECT_EQ(std::string_view(view), text);
  EXPECT_GE(view.padding(), kJsonReadPadding);
  return {&input.parser(), view.data() == text.data()};
}

TEST(DecodingInput, TextsUpToTheKeptSizeShareTheParserOfTheirThread) {
  const Reading small = readingOf(roomy(R"({"id":"a"})"));
  const Reading larger = readingOf(tight(std::string(1 << 20, ' ') + "{}"));
  EXPECT_EQ(small.parser, larger.parser);
  const simdjson::ondemand::parser* otherThreads = nullptr;
  std::thread([&] { otherThreads = readingOf(roomy(R"({"id":"a"})")).parser; }).join();
  EXPECT_NE(otherThreads, small.parser);
}

TEST(DecodingInput, TextBeyondTheKeptSizeHasAParserOfItsOwn) {
  const Reading kept = readingOf(roomy("{}"));
  const Reading big = readingOf(roomy(std::string(kKeptDecodingBytes, ' ') + "{}"));
  EXPECT_NE(big.parser, kept.parser);
  EXPECT_TRUE(big.inPlace);
  EXPECT_FALSE(readingOf(tight(std::string(kKeptDecodingBytes, ' ') + "{}")).inPlace);
}

TEST(DecodingInput, TextIsReadInPlaceOnlyWithRoomForThePadding) {
  const std::string text = R"({"id":"a","result":{"identifier":"x","filename":"y"}})";
  EXPECT_TRUE(readingOf(roomy(text)).inPlace);
  EXPECT_FALSE(readingOf(tight(text)).inPlace);
  // The copy serves any later text too: decoding after a copy reads the new text.
  EXPECT_FALSE(readingOf(tight(R"({"id":"b"})")).inPlace);
  // A text that says it has the padding after it is read where it is, whatever holds it.
  const std::string line = roomy(text + "trailing bytes past the text's end");
  DecodingInput padded(PaddedText{std::string_view(line).substr(0, text.size())});
  EXPECT_EQ(padded.text().data(), line.data());
  EXPECT_EQ(std::string_view(padded.text()), text);
  EXPECT_GE(padded.text().padding(), kJsonReadPadding);
}

}  // namespace
}  // namespace vessamoor::json
