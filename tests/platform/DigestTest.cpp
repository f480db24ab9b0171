/*
 * Checks platform::sha256 against known digests, and base64Encode and base64Decode. Encoding uses
 * the standard alphabet with '=' padding and no line breaks. Decoding must round-trip everything
 * that was encoded and refuse any other text.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/digest/Digest.h"

namespace {

// Turns each byte into two lowercase hex digits, high nibble first; for example 0xe3 becomes "e3".
std::string hex(const platform::Sha256Digest& digest) {
  static const char* digits = "0123456789abcdef";
  std::string text;
  for (auto byte : digest) {
    text += digits[byte >> 4];
    text += digits[byte & 0xF];
  }
  return text;
}

std::vector<std::uint8_t> bytes(std::string_view text) {
  return {text.begin(), text.end()};
}

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(hex(platform::sha256("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex(platform::sha256("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The string overload and the byte-span overload give the same digest.
  EXPECT_EQ(platform::sha256("abc"), platform::sha256(std::span<const std::uint8_t>(bytes("abc"))));
}

TEST(Base64, EncodesWithPaddingOnOneLine) {
  EXPECT_EQ(platform::base64Encode(bytes("")), "");
  EXPECT_EQ(platform::base64Encode(bytes("f")), "Zg==");
  EXPECT_EQ(platform::base64Encode(bytes("fo")), "Zm8=");
  EXPECT_EQ(platform::base64Encode(bytes("foo")), "Zm9v");
  // The bits 11111011 11111111 10111111 split into 6-bit groups 62, 63, 62, 63, which are '+' and
  // '/' in the standard alphabet.
  EXPECT_EQ(platform::base64Encode(std::vector<std::uint8_t>{0xFB, 0xFF, 0xBF}), "+/+/");
  auto digest = platform::sha256("a.txt|root|11101");
  EXPECT_EQ(platform::base64Encode(digest), "ADSR3DctysnWPND1ZKlO/XsRN38kiEk/WxRKaowDnPQ=");
  // Long input: no line breaks.
  auto text = platform::base64Encode(std::vector<std::uint8_t>(300, 7));
  // 300 bytes are 100 groups of three, so 400 characters with no padding.
  EXPECT_EQ(text.size(), 400u);
  EXPECT_EQ(text.find('\n'), std::string::npos);
}

TEST(Base64, DecodesWhatItEncodes) {
  // Sizes 0 to 69 cover every remainder modulo 3, so every padding form is checked.
  for (std::size_t size = 0; size < 70; ++size) {
    std::vector<std::uint8_t> data;
    for (std::size_t i = 0; i < size; ++i) data.push_back(static_cast<std::uint8_t>(i * 37 + size));
    auto decoded = platform::base64Decode(platform::base64Encode(data));
    ASSERT_TRUE(decoded) << size;
    EXPECT_EQ(*decoded, data);
  }
}

TEST(Base64, RefusesAnythingElse) {
  for (const char* text :
       {"Zg", "Zg=", "Zg===", "Z===", "====", "Zm9v\n", " Zm9v", "Zm9v ", "Zm 9v", "Zm9-", "Zm9_",
        "Zh==", "Zm9=" /* stray bits */, "Zg==Zg==", "=Zg=", "Z=g="}) {
    EXPECT_FALSE(platform::base64Decode(text)) << '"' << text << '"';
  }
  // NUL bytes after valid text are refused; the input is taken by length, not as a C string.
  EXPECT_FALSE(platform::base64Decode(std::string("Zm9v\0\0\0\0", 8)));
}

}  // namespace
