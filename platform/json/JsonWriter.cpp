/*
 * Text is built in out_. hasItems_ holds one flag per open container, telling whether it needs a
 * comma. afterKey_ drops the comma before a key's value. ok_ records invalid UTF-8, and take then
 * returns nothing.
 */
#include "platform/json/JsonWriter.h"

#include <simdjson.h>

#include <cassert>
#include <charconv>

namespace platform {

bool isValidUtf8(std::string_view text) {
  return simdjson::validate_utf8(text.data(), text.size());
}

bool appendJsonString(std::string& out, std::string_view text) {
  if (!isValidUtf8(text)) return false;
  static constexpr char kHex[] = "0123456789abcdef";
  // Only a lower bound: escapes can make the text longer.
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '/':
        out += "\\/";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return true;
}

void JsonWriter::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  // At top level nothing is tracked. Inside a container, each value after the first gets a comma,
  // so two numbers in an array give "[1,2".
  if (!hasItems_.empty()) {
    if (hasItems_.back()) out_ += ',';
    hasItems_.back() = true;
  }
}

JsonWriter& JsonWriter::beginObject() {
  beforeValue();
  out_ += '{';
  hasItems_.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::endObject() {
  assert(!hasItems_.empty() && !afterKey_);
  hasItems_.pop_back();
  out_ += '}';
  return *this;
}

JsonWriter& JsonWriter::beginArray() {
  beforeValue();
  out_ += '[';
  hasItems_.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::endArray() {
  assert(!hasItems_.empty() && !afterKey_);
  hasItems_.pop_back();
  out_ += ']';
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
  assert(!afterKey_);
  beforeValue();
  if (!appendJsonString(out_, name)) ok_ = false;
  out_ += ':';
  afterKey_ = true;
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view text) {
  beforeValue();
  if (!appendJsonString(out_, text)) {
    ok_ = false;
    // The empty string keeps the text well formed up to take, which then drops it all because ok_
    // is false.
    out_ += "\"\"";
  }
  return *this;
}

JsonWriter& JsonWriter::number(std::int64_t value) {
  beforeValue();
  // 24 bytes hold any 64-bit integer: at most 20 digits, or a minus sign and 19 digits.
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  out_.append(buffer, end);
  return *this;
}

JsonWriter& JsonWriter::number(std::uint64_t value) {
  beforeValue();
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  out_.append(buffer, end);
  return *this;
}

JsonWriter& JsonWriter::boolean(bool value) {
  beforeValue();
  out_ += value ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::null() {
  beforeValue();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::raw(std::string_view json) {
  // The text is inserted as is, with neither a syntax nor a UTF-8 check.
  beforeValue();
  out_ += json;
  return *this;
}

std::optional<std::string> JsonWriter::take() {
  std::optional<std::string> result;
  // Every field is reset, so the same writer can start a new document after take.
  if (ok_) result = std::move(out_);
  out_.clear();
  hasItems_.clear();
  afterKey_ = false;
  ok_ = true;
  return result;
}

}  // namespace platform
