#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Builds one compact JSON text (no white space), the project's one JSON writer. Members and
// elements appear in call order; commas are placed by the writer. Strings are escaped as JSON
// requires, "/" is written as "\/" and a line feed never appears raw, so a text can travel as
// one line. A string that is not valid UTF-8 fails the whole text. Not thread-safe; one writer
// per text.
class JsonWriter {
 public:
  JsonWriter& beginObject();
  JsonWriter& endObject();
  JsonWriter& beginArray();
  JsonWriter& endArray();
  // The name of the next member; must be followed by exactly one value.
  JsonWriter& key(std::string_view name);

  JsonWriter& string(std::string_view text);
  JsonWriter& number(std::int64_t value);
  JsonWriter& number(std::uint64_t value);
  JsonWriter& number(int value) { return number(static_cast<std::int64_t>(value)); }
  JsonWriter& boolean(bool value);
  JsonWriter& null();
  // Inserts an already encoded JSON value as it stands (the caller vouches for it).
  JsonWriter& raw(std::string_view json);

  // False once any string or key was not valid UTF-8.
  bool ok() const { return ok_; }
  // The text, or none when a string was not valid UTF-8. Leaves the writer empty.
  [[nodiscard]] std::optional<std::string> take();

 private:
  void beforeValue();
  void appendEscaped(std::string_view text);

  std::string out_;
  // One entry per open object or array: whether it already holds a member or element.
  std::vector<bool> hasItems_;
  bool afterKey_ = false;
  bool ok_ = true;
};

// Appends `text` as a quoted JSON string to `out` with the escapes above. False (and nothing
// appended) when the text is not valid UTF-8.
bool appendJsonString(std::string& out, std::string_view text);

// True when `text` is valid UTF-8.
bool isValidUtf8(std::string_view text);

}  // namespace platform
