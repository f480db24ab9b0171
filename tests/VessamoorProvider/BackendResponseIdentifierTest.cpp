#include <gtest/gtest.h>

#include "macos/VessamoorProvider/BackendMessages.h"

namespace {

using vessamoor::BackendResponseIdentifier;
using vessamoor::decode;
using Kind = vessamoor::DecodingError::Kind;

TEST(BackendResponseIdentifier, DecodesStringIds) {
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
