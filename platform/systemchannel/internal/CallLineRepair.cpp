#include "platform/systemchannel/internal/CallLineRepair.h"

#include <utf8proc.h>

#include <cassert>
#include <cstdint>

#include "platform/json/JsonNumber.h"
#include "platform/text/HexDigit.h"

namespace platform::fileprovider {

namespace {

// Numbers this short without an exponent fit a 64-bit integer or a double whatever their digits;
// with one, the shortest out of range is "1e309", longer than the "0.0" that replaces it.
constexpr std::size_t kShortestUnsafeNumber = 19;

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// One pass over the text: lexes strings and numbers as JSON does, counts nesting, and knows
// which member of the top-level object it is in.
class Scanner {
 public:
  Scanner(RepairedLine& line, simdjson::dom::parser& parser)
      : line_(line), text_(line.text), parser_(parser) {}

  void run() {
    std::size_t at = 0;
    while (at < text_.size()) {
      const char c = text_[at];
      if (c == '"') {
        const bool isName = expectName_ && depth_ == 1;
        if (isName) {
          member_ = members_++;
          expectName_ = false;
        }
        at = string(at, isName);
      } else if (c == '-' || isDigit(c)) {
        at = number(at);
      } else if (static_cast<unsigned char>(c) >= 0x80) {
        at = character(at);
      } else {
        if (c == '{' || c == '[') {
          if (depth_ == 0) topIsObject_ = c == '{';
          ++depth_;
          expectName_ = topIsObject_ && depth_ == 1;
        } else if ((c == '}' || c == ']') && depth_ > 0) {
          --depth_;
        } else if (c == ',') {
          expectName_ = topIsObject_ && depth_ == 1;
        }
        ++at;
      }
    }
  }

 private:
  // From the opening quote to just after the closing one (or the end of the text).
  std::size_t string(std::size_t at, bool isName) {
    ++at;
    while (at < text_.size()) {
      const char c = text_[at];
      if (c == '"') return at + 1;
      if (c == '\\') {
        at = escape(at, isName);
      } else if (static_cast<unsigned char>(c) >= 0x80) {
        at = character(at);
      } else {
        ++at;
      }
    }
    return at;
  }

  // From a backslash inside a string to just after its escape.
  std::size_t escape(std::size_t at, bool isName) {
    const auto unit = codeUnit(at);
    if (!unit) {
      // Any other escape is the parser's to judge; a byte that is not ASCII is looked at next.
      const bool ascii = at + 1 < text_.size() && static_cast<unsigned char>(text_[at + 1]) < 0x80;
      return at + (ascii ? 2 : 1);
    }
    const bool high = *unit >= 0xD800 && *unit <= 0xDBFF;
    const bool low = *unit >= 0xDC00 && *unit <= 0xDFFF;
    if (high) {
      const auto next = codeUnit(at + 6);
      if (next && *next >= 0xDC00 && *next <= 0xDFFF) return at + 12;
    }
    if (high || low) {
      text_.replace(at + 2, 4, "FFFD");
      noteMemberFault(isName ? MemberFaultKind::unpairedSurrogateInName
                             : MemberFaultKind::unpairedSurrogate);
    }
    return at + 6;
  }

  // The code unit of a \uXXXX escape at `at`, if there is one.
  std::optional<std::uint32_t> codeUnit(std::size_t at) const {
    if (at + 6 > text_.size() || text_[at] != '\\' || text_[at + 1] != 'u') return std::nullopt;
    std::uint32_t unit = 0;
    for (std::size_t n = 2; n < 6; ++n) {
      const int value = hexValue(text_[at + n]);
      if (value < 0) return std::nullopt;
      unit = unit * 16 + static_cast<std::uint32_t>(value);
    }
    return unit;
  }

  // From a byte that is not ASCII to just after its character, or after the byte alone when it
  // starts none (then it is replaced).
  std::size_t character(std::size_t at) {
    utf8proc_int32_t codePoint = 0;
    const auto length =
        utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text_.data() + at),
                         static_cast<utf8proc_ssize_t>(text_.size() - at), &codePoint);
    if (length > 0) return at + static_cast<std::size_t>(length);
    text_[at] = ' ';
    line_.invalidUtf8 = true;
    return at + 1;
  }

  // From the first character of a number to just after it.
  std::size_t number(std::size_t start) {
    std::size_t end = start;
    bool exponent = false;
    while (end < text_.size()) {
      const char c = text_[end];
      if (c == 'e' || c == 'E') {
        exponent = true;
      } else if (!isDigit(c) && c != '-' && c != '+' && c != '.') {
        break;
      }
      ++end;
    }
    const std::string_view token(text_.data() + start, end - start);
    if ((exponent || token.size() >= kShortestUnsafeNumber) && isJsonNumber(token) &&
        !parserTakes(token)) {
      // A double, so that an id out of range stays one that is not a 64-bit integer.
      assert(token.size() >= 3);
      text_.replace(start, token.size(), "0.0" + std::string(token.size() - 3, ' '));
      noteMemberFault(MemberFaultKind::numberOutOfRange);
    }
    return end;
  }

  bool parserTakes(std::string_view token) {
    scratch_.reserve(token.size() + simdjson::SIMDJSON_PADDING);
    scratch_.assign(token);
    return parser_.parse(scratch_.data(), scratch_.size(), false).error() == simdjson::SUCCESS;
  }

  void noteMemberFault(MemberFaultKind kind) {
    if (line_.memberFault || !member_ || depth_ == 0) return;
    line_.memberFault = MemberFault{*member_, kind};
  }

  RepairedLine& line_;
  std::string& text_;
  simdjson::dom::parser& parser_;
  std::string scratch_;  // a number alone, with the parser's padding after it

  std::size_t depth_ = 0;              // objects and arrays open
  bool topIsObject_ = false;           // the outermost of them is an object
  bool expectName_ = false;            // a string here names a top-level member
  std::size_t members_ = 0;            // top-level members begun
  std::optional<std::size_t> member_;  // the top-level member the scan is in
};

}  // namespace

RepairedLine repairCallLine(std::string_view line, simdjson::dom::parser& parser) {
  RepairedLine repaired;
  repaired.text.reserve(line.size() + simdjson::SIMDJSON_PADDING);
  repaired.text.assign(line);
  Scanner(repaired, parser).run();
  return repaired;
}

}  // namespace platform::fileprovider
