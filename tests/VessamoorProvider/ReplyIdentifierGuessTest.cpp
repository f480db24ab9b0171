/*
 * Checks that guessReplyIdentifier gives a reply's "id" only when it is a plain string reached
 * early. Per the cases, up to three scalar members may precede it and the first of repeated ids
 * wins. Escapes, an object or array before it, a numeric id, a fourth member, an unclosed string,
 * a top-level array or an empty line give none.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "macos/VessamoorProvider/internal/ReplyIdentifierGuess.h"

namespace vessamoor {
namespace {

TEST(GuessReplyIdentifier, NamesTheIdOnlyWhereTheFirstMembersArePlain) {
  // Each pair is a reply line and the id expected from it, or nullopt where none may be guessed.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {R"({"jsonrpc":"2.0","id":"A-1","result":{"items":[]}})", "A-1"},
      {R"( { "id" : "B" , "result":[1,2] } )", "B"},
      {R"({"n":-1.5e3,"t":true,"z":null,"id":"C"})", "C"},
      // What decoding would find is not checked past the id.
      {R"({"id":"D","result":)", "D"},
      {R"({"id":"E","id":"F"})", "E"},
      {R"({"id":"e\u0301"})", std::nullopt},
      {R"({"\u0069d":"G","id":"H"})", std::nullopt},
      {R"({"result":{},"id":"I"})", std::nullopt},
      {R"({"result":[],"id":"I"})", std::nullopt},
      {R"({"id":7})", std::nullopt},
      {R"({"a":1,"b":2,"c":3,"d":4,"id":"J"})", std::nullopt},
      {R"({"id":"unclosed)", std::nullopt},
      {R"(["id","K"])", std::nullopt},
      {R"({"a" "id":"L"})", std::nullopt},
      {"", std::nullopt},
  };
  // The line is printed on failure, since one test covers all cases.
  for (const auto& [line, id] : cases) EXPECT_EQ(guessReplyIdentifier(line), id) << line;
}

}  // namespace
}  // namespace vessamoor
