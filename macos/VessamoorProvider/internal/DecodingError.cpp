/*
 * Turns a DecodingError's kind and path into text. pathText gives the path as dotted member names
 * with list positions in brackets, localizedDescription gives a short sentence naming only the
 * failing member, and debugDescription gives one line with the whole path and what was found.
 * prepend grows the path from the front as a failure is handed outwards, so the path reads from
 * the top of the text down.
 */
#include "macos/VessamoorProvider/internal/DecodingError.h"

#include <iterator>

namespace vessamoor {

namespace {

// What the path ends at, for the short sentence: a quoted member name, "element 1 of “items”"
// for a list position, or "the value" at the top.
std::string subjectText(const std::vector<DecodingError::PathElement>& path, std::size_t end) {
  if (end == 0) return "the value";
  const auto& last = path[end - 1];
  // Example: for the path {"items", 1} at end 2, the last element is a position, so the text is
  // "element 1 of " followed by the text for end 1, "“items”". Nested positions chain, as in
  // "element 2 of element 0 of “a”".
  if (const auto* name = std::get_if<std::string>(&last)) return "\u201c" + *name + "\u201d";
  return "element " + std::to_string(std::get<std::size_t>(last)) + " of " +
         subjectText(path, end - 1);
}

}  // namespace

std::string DecodingError::pathText() const {
  if (path.empty()) return "the top level";
  std::string text;
  for (const auto& element : path) {
    if (const auto* name = std::get_if<std::string>(&element)) {
      // A dot goes only before a name that follows something. So {"result","items",1,"filename"}
      // gives "result.items[1].filename", and a path that starts with a position gives "[0].name".
      if (!text.empty()) text += '.';
      text += *name;
    } else {
      text += '[' + std::to_string(std::get<std::size_t>(element)) + ']';
    }
  }
  return text;
}

void DecodingError::prepend(PathElement element) {
  std::vector<PathElement> longer;
  longer.reserve(path.size() + 1);
  longer.push_back(std::move(element));
  std::move(path.begin(), path.end(), std::back_inserter(longer));
  path = std::move(longer);
}

std::string DecodingError::localizedDescription() const {
  const std::string member = subjectText(path, path.size());
  // A member is named as "the member “x”"; a list element speaks for itself.
  const bool named = !path.empty() && std::holds_alternative<std::string>(path.back());
  const std::string theMember = named ? "the member " + member : member;
  switch (kind) {
    case Kind::missingMember:
      return "The data couldn\u2019t be read because " + theMember + " is missing.";
    case Kind::nullValue:
      return "The data couldn\u2019t be read because " + theMember + " is null.";
    case Kind::wrongType:
      // wrongType names the subject bare, as in "“id” is not a string."
      return "The data couldn\u2019t be read because " + member + " is not " + expected + ".";
    case Kind::numberDoesNotFit:
      return "The data couldn\u2019t be read because the number in " + member +
             " is not a 64-bit integer.";
    // malformedJson leaves the switch and takes the closing sentence, and so does a value outside
    // the enum.
    case Kind::malformedJson:
      break;
  }
  return "The data couldn\u2019t be read because it isn\u2019t well-formed JSON.";
}

std::string DecodingError::debugDescription() const {
  const std::string where = pathText();
  switch (kind) {
    case Kind::missingMember:
      return "missing member at " + where;
    case Kind::nullValue:
      return "null at " + where + " where " + expected + " is required";
    case Kind::wrongType:
      return "wrong type at " + where + ": expected " + expected + ", found " + found;
    case Kind::numberDoesNotFit:
      return "number at " + where + " is not an integer in the 64-bit signed range: " + found;
    case Kind::malformedJson:
      break;
  }
  return "text is not well-formed JSON: " + found;
}

}  // namespace vessamoor
