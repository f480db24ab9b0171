#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace vessamoor {

// Why a JSON text did not decode as the record asked for, and where: the member names and list
// positions that lead from the top of the text to the failing value. Plain value.
struct DecodingError {
  enum class Kind {
    missingMember,     // a required member is absent
    nullValue,         // a required member is null
    wrongType,         // a value of another JSON type than the record needs
    numberDoesNotFit,  // a number that is no integer in the 64-bit signed range
    malformedJson,     // the text as a whole is not one well-formed JSON text
  };
  // One step towards the failing value: a member name or a position in a list.
  using PathElement = std::variant<std::string, std::size_t>;

  Kind kind = Kind::malformedJson;
  std::vector<PathElement> path;
  // What the record needed there ("a string", "an object", ...), for wrongType and nullValue.
  std::string expected;
  // What stood there ("a number", ...) for wrongType; the parser's finding for malformedJson.
  std::string found;

  // A short readable sentence saying what failed, naming the failing member.
  std::string localizedDescription() const;
  // The full description: what failed, the whole path to it and what was found there.
  std::string debugDescription() const;
  // The path as text: "result.items[1].filename"; "the top level" when empty.
  std::string pathText() const;
  // Puts `element` in front of the path, as the failure is handed to the enclosing value.
  void prepend(PathElement element);

  bool operator==(const DecodingError&) const = default;
};

// Either a decoded value or the reason it could not be decoded.
template <class T>
class Decoded {
 public:
  Decoded(T value) : state_(std::move(value)) {}              // NOLINT: implicit by design
  Decoded(DecodingError error) : state_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }
  // Preconditions: ok() for value(), !ok() for error().
  const T& value() const& { return std::get<0>(state_); }
  T& value() & { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  const DecodingError& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, DecodingError> state_;
};

}  // namespace vessamoor
