/*
 * Tests two readers of a reply's id. decode<BackendResponseIdentifier> reads only the id member,
 * and decodeReply yields the identifier and the envelope from one walk over the text. The id must
 * be a non-null string, and other members are skipped, yet the whole text must still be
 * well-formed. The second half compares decodeReply with separate decode calls over many texts. It
 * requires the same success, the same value, and the same error, except that a malformedJson error
 * is compared by kind alone.
 */
#include <gtest/gtest.h>

#include "macos/VessamoorProvider/BackendMessages.h"

namespace {

using vessamoor::BackendResponseIdentifier;
using vessamoor::decode;
using Kind = vessamoor::DecodingError::Kind;

TEST(BackendResponseIdentifier, DecodesStringIds) {
  // Escapes and surrounding whitespace are handled as in any member, and a non-string jsonrpc or
  // other members do not matter.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"jsonrpc":"2.0","id":"7F0C2B4E-1111-4222-8333-944455556666","result":{}})",
       "7F0C2B4E-1111-4222-8333-944455556666"},
      {R"({"id":"abc"})", "abc"},
      {R"( {"id" : "a\/b\u00e9"} )", "a/b\xC3\xA9"},
      {R"({"jsonrpc":1,"id":"x","other":[1,{"y":null}]})", "x"},
  };
  for (const auto& [text, id] : cases) {
    auto decoded = decode<BackendResponseIdentifier>(text);
    ASSERT_TRUE(decoded.ok()) << text << ": " << decoded.error().debugDescription();
    EXPECT_EQ(decoded.value().id, id);
  }
}

TEST(BackendResponseIdentifier, RefusesMissingNullNonStringAndMalformed) {
  // Malformed text after a valid id still fails, so reading does not stop once the id is found.
  const std::pair<std::string, Kind> cases[] = {
      {R"({"id":7})", Kind::wrongType},
      {R"({"id":true})", Kind::wrongType},
      {R"({"id":null})", Kind::nullValue},
      {R"({"result":{}})", Kind::missingMember},
      {R"(["id"])", Kind::wrongType},
      {R"("id")", Kind::wrongType},
      {"", Kind::malformedJson},
      {R"({"id":"x","jsonrpc":tru})", Kind::malformedJson},
      {R"({"id":"x"} trailing)", Kind::malformedJson},
      {R"({"id":"x"}{"id":"y"})", Kind::malformedJson},
      {R"({"id":"x":"y"}})", Kind::malformedJson},
      {"{\"id\":\"x\xff\"}", Kind::malformedJson},
      {"{\"id\":\"line\nfeed\"}", Kind::malformedJson},
  };
  for (const auto& [text, kind] : cases) {
    auto decoded = decode<BackendResponseIdentifier>(text);
    ASSERT_FALSE(decoded.ok()) << text;
    EXPECT_EQ(decoded.error().kind, kind) << text << ": " << decoded.error().debugDescription();
  }
}

}  // namespace

namespace vessamoor {
namespace {

// Each part of a reply decoded in one walk against decoding the same text on its own.
template <class R>
void expectSameAsApart(const std::string& text) {
  // Tags every failure below with the text under test.
  SCOPED_TRACE(text);
  const DecodedReply<R> both = decodeReply<R>(text);
  const auto identifier = decode<BackendResponseIdentifier>(text);
  const auto envelope = decode<BackendResponseEnvelope<R>>(text);
  ASSERT_EQ(both.identifier.ok(), identifier.ok());
  // For malformedJson only the kind must agree; any other failure must match exactly, path
  // included.
  if (identifier.ok()) {
    EXPECT_EQ(both.identifier.value(), identifier.value());
  } else if (identifier.error().kind == Kind::malformedJson) {
    EXPECT_EQ(both.identifier.error().kind, Kind::malformedJson);
  } else {
    EXPECT_EQ(both.identifier.error(), identifier.error());
  }
  ASSERT_EQ(both.envelope.ok(), envelope.ok());
  if (envelope.ok()) {
    EXPECT_EQ(both.envelope.value(), envelope.value());
  } else if (envelope.error().kind == Kind::malformedJson) {
    EXPECT_EQ(both.envelope.error().kind, Kind::malformedJson);
  } else {
    EXPECT_EQ(both.envelope.error(), envelope.error());
  }
}

// The texts cover each way the two parts can differ: id failing while result succeeds and the
// reverse, duplicate and escaped keys, members in any order, and trailing or truncated text that
// must fail both.
TEST(DecodeReply, EachPartAsItsOwnDecodingGivesIt) {
  const std::string item = R"({"identifier":"a","filename":"A.txt","size":3})";
  const std::string list = R"({"items":[)" + item + "," + item + "]}";
  const std::string texts[] = {
      R"({"jsonrpc":"2.0","id":"x","result":)" + list + "}",
      R"({"result":)" + list + R"(,"id":"x"})",
      R"({"id":"x","error":{"code":-32001,"message":"gone"}})",
      R"({"id":"x","result":)" + list + R"(,"error":{"code":-32001,"message":"gone"}})",
      R"({"id":"x","result":null,"error":null})",
      R"({"id":"x"})",
      R"({"id":7,"result":)" + list + "}",
      R"({"id":null,"result":)" + list + "}",
      R"({"result":)" + list + "}",
      R"({"id":"x","result":{"items":[{"identifier":1,"filename":"f"}]}})",
      R"({"id":"x","result":{"items":[{"filename":"f"}]},"error":{"code":"1","message":"m"}})",
      R"({"id":"x","result":[]})",
      R"({"id":"x","error":{"code":1}})",
      R"({"id":"x","id":"y","result":)" + list + "}",
      R"({"\u0069d":"escaped","id":"plain","result":)" + list + "}",
      R"({"id":"a\/b\u00e9","res\u0075lt":)" + list + "}",
      R"({"id":"x","result":)" + list + "} x",
      R"({"id":"x","result":{"items":[tru]}})",
      R"({"id":"x","result":{"items":[)" + item + "]}",
      R"(["id","x"])",
      R"("x")",
      "",
  };
  // Each text is run as a list reply and as a single-item reply, so a list result also exercises a
  // type mismatch in the envelope.
  for (const std::string& text : texts) {
    expectSameAsApart<RemoteItemList>(text);
    expectSameAsApart<RemoteItem>(text);
  }
}

}  // namespace
}  // namespace vessamoor
