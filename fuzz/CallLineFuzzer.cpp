// Reads arbitrary bytes, line by line, as the system channel reads its input, and checks each
// outcome against a plain strict JSON reader written here: every line is either a call or one
// refusal; the refusal's code names the fault the text really has; the answer carries the
// line's id whenever the id can be read (a byte that is not UTF-8 reading as a space); an id is
// taken at most once; and a call hands its handler only valid UTF-8.

#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/json/JsonWriter.h"
#include "platform/systemchannel/internal/CallLine.h"

namespace {

namespace fp = platform::fileprovider;

// ---- What the strict reader finds ----

enum class FaultKind { surrogate, surrogateInName, numberOutOfRange };

struct Analysis {
  bool wellFormed = false;
  bool tooDeep = false;  // deeper than the channel's parser goes: not looked at further
  bool topIsObject = false;
  std::optional<std::int64_t> id;  // the first "id" member, when a 64-bit integer
  // The first member fault in text order, by top-level member.
  std::optional<std::size_t> faultMember;
  FaultKind faultKind = FaultKind::surrogate;
  std::vector<std::string> names;  // the top-level members' names, decoded
};

// Each byte that starts no valid UTF-8 character (and is inside none) as a space. simdjson's
// validator, not the decoder the channel uses, says what a character is: the shortest piece
// from a byte on that it takes (a lead byte alone it refuses).
std::string bytesAsSpaces(std::string_view text) {
  std::string out(text);
  std::size_t at = 0;
  while (at < out.size()) {
    std::size_t length = 1;
    while (length <= 4 && at + length <= out.size() &&
           !simdjson::validate_utf8(out.data() + at, length)) {
      ++length;
    }
    if (length <= 4 && at + length <= out.size()) {
      at += length;
    } else {
      out[at++] = ' ';
    }
  }
  return out;
}

void appendUtf8(std::string& out, std::uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Whether from_chars took all of a text that ends at `end`, in range.
bool whole(std::from_chars_result result, const char* end) {
  return result.ec == std::errc() && result.ptr == end;
}

// RFC 8259, by recursive descent, on a text that is valid UTF-8.
class StrictReader {
 public:
  StrictReader(std::string_view text, std::size_t maxDepth) : text_(text), maxDepth_(maxDepth) {}

  Analysis read() {
    space();
    result_.topIsObject = peek() == '{';
    if (value()) {
      space();
      result_.wellFormed = at_ == text_.size();
    }
    return std::move(result_);
  }

 private:
  char peek() const { return at_ < text_.size() ? text_[at_] : '\0'; }
  bool take(char c) {
    if (peek() != c) return false;
    ++at_;
    return true;
  }
  void space() {
    while (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r') ++at_;
  }

  bool value() {
    space();
    switch (peek()) {
      case '{':
        return object();
      case '[':
        return array();
      case '"':
        return string(nullptr, false);
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        return number(nullptr);
    }
  }

  bool enter() {
    if (++depth_ > maxDepth_) {
      result_.tooDeep = true;
      return false;
    }
    return true;
  }

  bool object() {
    if (!enter()) return false;
    ++at_;
    space();
    if (!take('}')) {
      do {
        space();
        const bool top = depth_ == 1;
        if (top) {
          member_ = result_.names.size();
          result_.names.emplace_back();
        }
        if (peek() != '"' || !string(top ? &result_.names.back() : nullptr, top)) return false;
        space();
        if (!take(':')) return false;
        if (top && result_.names.back() == "id" && !sawId_) {
          sawId_ = true;
          space();
          std::string_view token;
          if (peek() == '-' || (peek() >= '0' && peek() <= '9')) {
            if (!number(&token)) return false;
            std::int64_t id = 0;
            const auto end = token.data() + token.size();
            if (whole(std::from_chars(token.data(), end, id), end)) result_.id = id;
            space();
            continue;
          }
        }
        if (!value()) return false;
        space();
      } while (take(','));
      if (!take('}')) return false;
    }
    --depth_;
    return true;
  }

  bool array() {
    if (!enter()) return false;
    ++at_;
    space();
    if (!take(']')) {
      do {
        if (!value()) return false;
        space();
      } while (take(','));
      if (!take(']')) return false;
    }
    --depth_;
    return true;
  }

  // Four hex digits, taken.
  std::optional<std::uint32_t> hex4() {
    if (at_ + 4 > text_.size()) return std::nullopt;
    std::uint32_t unit = 0;
    for (std::size_t n = 0; n < 4; ++n) {
      const char h = text_[at_ + n];
      const bool digit = h >= '0' && h <= '9';
      const bool letter = (h >= 'a' && h <= 'f') || (h >= 'A' && h <= 'F');
      if (!digit && !letter) return std::nullopt;
      unit = unit * 16 + static_cast<std::uint32_t>(digit ? h - '0' : (h | 0x20) - 'a' + 10);
    }
    at_ += 4;
    return unit;
  }

  bool string(std::string* decoded, bool isName) {
    std::string scratch;
    std::string& out = decoded ? *decoded : scratch;
    ++at_;
    for (;;) {
      if (at_ >= text_.size()) return false;
      const auto c = static_cast<unsigned char>(text_[at_++]);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c != '\\') {
        out += static_cast<char>(c);
        continue;
      }
      const char e = peek();
      ++at_;
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out += e;
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          auto unit = hex4();
          if (!unit) return false;
          if (*unit >= 0xD800 && *unit <= 0xDBFF && text_.substr(at_, 2) == "\\u") {
            const auto save = at_;
            at_ += 2;
            const auto low = hex4();
            if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
              appendUtf8(out, 0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00));
              break;
            }
            at_ = save;
          }
          if (*unit >= 0xD800 && *unit <= 0xDFFF) {
            fault(isName ? FaultKind::surrogateInName : FaultKind::surrogate);
            unit = 0xFFFD;
          }
          appendUtf8(out, *unit);
          break;
        }
        default:
          return false;
      }
    }
  }

  bool number(std::string_view* token) {
    const auto start = at_;
    take('-');
    if (!take('0')) {
      if (!(peek() >= '1' && peek() <= '9')) return false;
      while (peek() >= '0' && peek() <= '9') ++at_;
    }
    bool integer = true;
    if (take('.')) {
      integer = false;
      if (!(peek() >= '0' && peek() <= '9')) return false;
      while (peek() >= '0' && peek() <= '9') ++at_;
    }
    if (take('e') || take('E')) {
      integer = false;
      if (!take('+')) take('-');
      if (!(peek() >= '0' && peek() <= '9')) return false;
      while (peek() >= '0' && peek() <= '9') ++at_;
    }
    const auto text = text_.substr(start, at_ - start);
    if (token) *token = text;
    bool inRange = false;
    if (integer) {
      std::int64_t asSigned = 0;
      std::uint64_t asUnsigned = 0;
      const auto end = text.data() + text.size();
      inRange = whole(std::from_chars(text.data(), end, asSigned), end) ||
                whole(std::from_chars(text.data(), end, asUnsigned), end);
    } else {
      // The C locale is in force; glibc rounds correctly, as simdjson does.
      inRange = std::isfinite(std::strtod(std::string(text).c_str(), nullptr));
    }
    if (!inRange) fault(FaultKind::numberOutOfRange);
    return true;
  }

  bool literal(std::string_view word) {
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  void fault(FaultKind kind) {
    if (result_.faultMember || !result_.topIsObject || depth_ == 0 || !member_) return;
    result_.faultMember = *member_;
    result_.faultKind = kind;
  }

  std::string_view text_;
  std::size_t maxDepth_;
  std::size_t at_ = 0;
  std::size_t depth_ = 0;
  bool sawId_ = false;
  std::optional<std::size_t> member_;
  Analysis result_;
};

// ---- The checks ----

// Names the property that failed, for the report beside the crashing input.
#define CHECK(holds)                                                                    \
  do {                                                                                  \
    if (!(holds)) {                                                                     \
      std::fprintf(stderr, "call_line_fuzzer: %s fails (line %d)\n", #holds, __LINE__); \
      std::abort();                                                                     \
    }                                                                                   \
  } while (false)

void checkStringsAreUtf8(simdjson::dom::element element);

void checkStringsAreUtf8(simdjson::dom::object object) {
  for (auto member : object) {
    CHECK(platform::isValidUtf8(member.key));
    checkStringsAreUtf8(member.value);
  }
}

void checkStringsAreUtf8(simdjson::dom::element element) {
  std::string_view text;
  simdjson::dom::array array;
  simdjson::dom::object object;
  if (element.get_string().get(text) == simdjson::SUCCESS) {
    CHECK(platform::isValidUtf8(text));
  } else if (element.get_array().get(array) == simdjson::SUCCESS) {
    for (auto item : array) checkStringsAreUtf8(item);
  } else if (element.get_object().get(object) == simdjson::SUCCESS) {
    checkStringsAreUtf8(object);
  }
}

struct Expected {
  std::optional<std::int64_t> id;
  fp::ChannelFaultCode code;
};

// What the channel must do with `line`, given the ids taken so far (which it updates).
// None: take the line as a call.
std::optional<Expected> expect(std::string_view line, std::size_t maxDepth,
                               std::set<std::int64_t>& taken, Analysis& analysis) {
  const auto spaced = bytesAsSpaces(line);
  const bool utf8 = spaced == line;
  CHECK(platform::isValidUtf8(line) == utf8);  // the two UTF-8 validators agree
  analysis = StrictReader(spaced, maxDepth).read();
  using Code = fp::ChannelFaultCode;
  const auto unlessUtf8 = [&](Code code) { return utf8 ? code : Code::invalidUtf8; };
  if (analysis.tooDeep || !analysis.wellFormed)
    return Expected{std::nullopt, unlessUtf8(Code::notJson)};
  if (!analysis.topIsObject) return Expected{std::nullopt, unlessUtf8(Code::notAnObject)};
  if (!analysis.id) return Expected{std::nullopt, unlessUtf8(Code::badId)};
  const auto id = *analysis.id;
  if (!taken.insert(id).second) return Expected{id, Code::repeatedId};
  if (!utf8) return Expected{id, Code::invalidUtf8};
  if (analysis.faultMember) return Expected{id, Code::badMember};
  return std::nullopt;
}

void checkDescription(const fp::RefusedLine& refused, const Analysis& analysis) {
  const auto& text = refused.fault.description;
  CHECK(!text.empty() && platform::isValidUtf8(text));
  for (char c : text) CHECK(static_cast<unsigned char>(c) >= 0x20);
  if (refused.fault.code != fp::ChannelFaultCode::badMember) return;
  const auto& name = analysis.names.at(*analysis.faultMember);
  const std::string_view what = analysis.faultKind == FaultKind::numberOutOfRange ? "holds a number"
                                : analysis.faultKind == FaultKind::surrogate      ? "holds a string"
                                                                                  : "has a name";
  CHECK(text.rfind("member " + fp::quotedForFault(name) + " " + std::string(what), 0) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  simdjson::dom::parser parser;
  fp::CallIdSet usedIds;
  std::set<std::int64_t> taken;
  std::size_t begin = 0;
  while (begin <= input.size()) {
    auto end = input.find('\n', begin);
    if (end == std::string_view::npos) end = input.size();
    const auto line = input.substr(begin, end - begin);
    // As the line reader hands it over: followed by padding that holds whatever came next.
    std::vector<char> buffer(line.size() + simdjson::SIMDJSON_PADDING, '"');
    std::copy(line.begin(), line.end(), buffer.begin());
    const auto after = input.substr(end, simdjson::SIMDJSON_PADDING);
    std::copy(after.begin(), after.end(),
              buffer.begin() + static_cast<std::ptrdiff_t>(line.size()));

    const auto read =
        fp::readCallLine(parser, usedIds, std::string_view(buffer.data(), line.size()));
    Analysis analysis;
    const auto expected = expect(line, parser.max_depth(), taken, analysis);
    if (const auto* call = std::get_if<fp::CallLine>(&read)) {
      CHECK(!expected);
      CHECK(call->id == analysis.id);
      checkStringsAreUtf8(call->object);
    } else {
      const auto& refused = std::get<fp::RefusedLine>(read);
      CHECK(expected.has_value());
      CHECK(refused.id == expected->id);
      CHECK(refused.fault.code == expected->code);
      checkDescription(refused, analysis);
    }
    begin = end + 1;
  }
  return 0;
}
