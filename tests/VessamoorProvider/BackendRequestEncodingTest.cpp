/*
 * Checks encode on BackendRequestBody. A request must come out as one compact JSON line with
 * jsonrpc, method, params and id in that order. params holds only the members that were set, in a
 * fixed order, and never null. Slashes are escaped as \/ and newlines as \n, and a string that is
 * not valid UTF-8 makes encode return a platform::Error instead of text.
 */
#include <gtest/gtest.h>

#include "macos/VessamoorProvider/BackendMessages.h"

namespace {

using vessamoor::BackendRequestBody;
using vessamoor::BackendRequestParameters;

// encode yields either the text or a platform::Error; on error this records a failure and returns
// an empty string so the comparison fails too.
std::string encoded(const BackendRequestBody& body) {
  auto result = vessamoor::encode(body);
  EXPECT_TRUE(std::holds_alternative<std::string>(result));
  return std::holds_alternative<std::string>(result) ? std::get<std::string>(result) : "";
}

// Fixed version and id so the expected texts can be written out in full.
BackendRequestBody body(std::string method, BackendRequestParameters params) {
  return {"2.0", std::move(method), std::move(params), "7F0C2B4E-1111-4222-8333-944455556666"};
}

TEST(BackendRequestEncoding, WritesSetMembersOnlyInOneCompactLine) {
  BackendRequestParameters all;
  all.identifier = "id-1";
  all.parentIdentifier = "root";
  all.filename = "a\nb \"c\" d/e";
  all.isFolder = false;
  all.contentsPath = "/tmp/staged-uploads/x";
  all.contentsMimeType = "text/plain";
  all.recursive = true;
  all.workingSet = false;
  BackendRequestParameters workingSet;
  workingSet.workingSet = true;
  BackendRequestParameters deletion;
  deletion.identifier = "x";
  // A set false is still written; only members that were never set are left out, as the empty
  // params object shows.
  deletion.recursive = false;

  const std::pair<BackendRequestBody, std::string> cases[] = {
      {body("listItems", {}),
       R"({"jsonrpc":"2.0","method":"listItems","params":{},"id":"7F0C2B4E-1111-4222-8333-944455556666"})"},
      {body("listItems", workingSet),
       R"({"jsonrpc":"2.0","method":"listItems","params":{"workingSet":true},"id":"7F0C2B4E-1111-4222-8333-944455556666"})"},
      {body("deleteItem", deletion),
       R"({"jsonrpc":"2.0","method":"deleteItem","params":{"identifier":"x","recursive":false},"id":"7F0C2B4E-1111-4222-8333-944455556666"})"},
      {body("createItem", all),
       R"({"jsonrpc":"2.0","method":"createItem","params":{"identifier":"id-1","parentIdentifier":"root",)"
       R"("filename":"a\nb \"c\" d\/e","isFolder":false,"contentsPath":"\/tmp\/staged-uploads\/x",)"
       R"("contentsMimeType":"text\/plain","recursive":true,"workingSet":false},"id":"7F0C2B4E-1111-4222-8333-944455556666"})"},
  };
  for (const auto& [request, json] : cases) {
    const std::string text = encoded(request);
    EXPECT_EQ(text, json);
    // Also guards against pretty-printed output and against null written for an unset member.
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_EQ(text.find("null"), std::string::npos);
  }
}

TEST(BackendRequestEncoding, InvalidUtf8FailsWithAnEncodingError) {
  BackendRequestParameters params;
  params.filename = "bad \xff name";
  const auto result = vessamoor::encode(body("createItem", params));
  ASSERT_TRUE(std::holds_alternative<platform::Error>(result));
  const auto& error = std::get<platform::Error>(result);
  // The failure uses the platform's Cocoa error domain with a fixed code, and its description
  // names invalid UTF-8 as the reason.
  EXPECT_EQ(error.domain(), "NSCocoaErrorDomain");
  EXPECT_EQ(error.code(), 4866);
  EXPECT_EQ(error.localizedDescription(),
            "The data couldn\u2019t be written because it isn\u2019t in the correct format: a text "
            "is not valid UTF-8.");
}

}  // namespace
