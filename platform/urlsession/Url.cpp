/*
 * Checks URL reference text and splits it into scheme, user information, host, port and path,
 * refusing anything malformed, and converts file paths to and from percent escapes. `Url::parse`
 * first checks every character and escape of the whole text. It then cuts the fragment and query
 * off the end, takes a scheme when a colon comes before the first slash, and hands the text after
 * "//" up to the next slash to `parseAuthority`. That in turn checks a bracketed host with
 * `isIpLiteral`. Square brackets are refused everywhere except around that host.
 */
#include "platform/urlsession/Url.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

#include "platform/text/HexDigit.h"

namespace platform {
namespace {

bool isAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
bool isHexDigit(char c) {
  return hexValue(c) >= 0;
}
bool isUnreserved(char c) {
  return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool isSubDelim(char c) {
  return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos;
}

// Every character is one RFC 3986 allows somewhere, and every "%" starts an escape.
bool hasOnlyUrlCharacters(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // An escape needs both digits inside the text: "a%41" (size 4, i = 1, i + 2 = 3) passes,
      // while "a%4" ends too soon and is refused.
      if (i + 2 >= text.size() || !isHexDigit(text[i + 1]) || !isHexDigit(text[i + 2])) {
        return false;
      }
      // Skips the two digits so they are not checked again as plain characters; the loop's own
      // increment moves past the last.
      i += 2;
    } else if (!isUnreserved(c) && !isSubDelim(c) &&
               std::string_view(":/?#[]@").find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

bool isScheme(std::string_view text) {
  if (text.empty() || !isAlpha(text.front())) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.';
  });
}

bool hasBracket(std::string_view text) {
  return text.find_first_of("[]") != std::string_view::npos;
}

// "[" IPv6address / IPvFuture "]", brackets removed.
bool isIpLiteral(std::string_view inside) {
  if (!inside.empty() && (inside.front() == 'v' || inside.front() == 'V')) {
    const auto dot = inside.find('.');
    // IPvFuture needs "v", at least one hex digit, a dot and at least one more character: "v1.x"
    // (dot = 2) passes, while "v.x" (dot = 1) and "v1." are refused.
    if (dot == std::string_view::npos || dot < 2 || dot + 1 == inside.size()) return false;
    if (!std::all_of(inside.begin() + 1, inside.begin() + static_cast<std::ptrdiff_t>(dot),
                     isHexDigit)) {
      return false;
    }
    return std::all_of(inside.begin() + static_cast<std::ptrdiff_t>(dot) + 1, inside.end(),
                       [](char c) { return isUnreserved(c) || isSubDelim(c) || c == ':'; });
  }
  in6_addr address{};
  // Anything not starting with "v" must be an IPv6 address that inet_pton accepts; the std::string
  // copy supplies the terminating NUL that a string_view lacks.
  return ::inet_pton(AF_INET6, std::string(inside).c_str(), &address) == 1;
}

struct Authority {
  std::string_view userInfo;
  std::string_view host;
  std::string_view port;
};

// authority = [ userinfo "@" ] host [ ":" port ]
std::optional<Authority> parseAuthority(std::string_view authority) {
  Authority parts;
  if (const auto at = authority.find('@'); at != std::string_view::npos) {
    parts.userInfo = authority.substr(0, at);
    // A bracket before the "@" is refused, so no IP literal can hide in the user information.
    if (hasBracket(parts.userInfo)) return std::nullopt;
    authority.remove_prefix(at + 1);
    // A second "@" after the first, as in "a@b@host", leaves it unclear where the host starts, so
    // it is refused.
    if (authority.find('@') != std::string_view::npos) return std::nullopt;
  }
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos || !isIpLiteral(authority.substr(1, close - 1))) {
      return std::nullopt;
    }
    parts.host = authority.substr(1, close - 1);
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      // After the closing bracket only ":" and a port may follow: "[::1]:80" gives host "::1" and
      // port "80".
      if (rest.front() != ':') return std::nullopt;
      parts.port = rest.substr(1);
    }
  } else {
    // Without brackets the first colon splits host and port; a second colon stays in the port and
    // fails the digit check below.
    const auto colon = authority.find(':');
    const std::string_view name = authority.substr(0, colon);
    if (hasBracket(name)) return std::nullopt;
    parts.host = name;
    if (colon != std::string_view::npos) parts.port = authority.substr(colon + 1);
  }
  // An empty port, as in "host:", passes the check and leaves `port()` empty.
  if (!std::all_of(parts.port.begin(), parts.port.end(), isDigit)) return std::nullopt;
  return parts;
}

}  // namespace

std::optional<Url> Url::parse(std::string_view text) {
  if (text.empty() || !hasOnlyUrlCharacters(text)) return std::nullopt;

  std::string_view rest = text;
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    const std::string_view fragment = rest.substr(hash + 1);
    // The fragment runs from the first "#", so any later "#" is a second one and refused.
    if (fragment.find('#') != std::string_view::npos || hasBracket(fragment)) return std::nullopt;
    rest = rest.substr(0, hash);
  }
  // The query is looked for only before the fragment, so a "?" inside the fragment stays part of
  // it.
  if (const auto question = rest.find('?'); question != std::string_view::npos) {
    if (hasBracket(rest.substr(question + 1))) return std::nullopt;
    rest = rest.substr(0, question);
  }

  Url url;
  // A colon before the first slash ends the scheme; a relative reference may not have one there.
  const auto colon = rest.find(':');
  // With no slash, find returns npos, so any colon counts ("mailto:x" has scheme "mailto"). In
  // "a/b:c" the colon comes after the slash, so the whole text stays a path.
  if (colon != std::string_view::npos && colon < rest.find('/')) {
    const std::string_view scheme = rest.substr(0, colon);
    if (!isScheme(scheme)) return std::nullopt;
    url.scheme_.reserve(scheme.size());
    for (char c : scheme) {
      url.scheme_ += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    rest.remove_prefix(colon + 1);
  }
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    const auto end = rest.find('/');
    const auto authority = parseAuthority(rest.substr(0, end));
    if (!authority) return std::nullopt;
    url.userInfo_ = authority->userInfo;
    url.host_ = authority->host;
    url.port_ = authority->port;
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  if (hasBracket(rest)) return std::nullopt;
  url.path_ = rest;
  url.text_ = text;
  return url;
}

std::string percentEncodePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(path.size());
  for (const char ch : path) {
    // Only unreserved bytes and "/" are kept. Every other byte, "%" and bytes above 0x7F included,
    // is escaped: a space (0x20) gives "%20".
    if (isUnreserved(ch) || ch == '/') {
      encoded += ch;
    } else {
      const auto c = static_cast<unsigned char>(ch);
      encoded += '%';
      encoded += kHex[c >> 4];
      encoded += kHex[c & 0xF];
    }
  }
  return encoded;
}

std::optional<std::string> percentDecode(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      decoded += text[i];
      continue;
    }
    const int high = i + 2 < text.size() ? hexValue(text[i + 1]) : -1;
    const int low = i + 2 < text.size() ? hexValue(text[i + 2]) : -1;
    if (high < 0 || low < 0) return std::nullopt;
    // "%2F" gives 2 × 16 + 15 = 47, the byte "/".
    const int value = high * 16 + low;
    if (value == 0) return std::nullopt;  // no file-system path holds a NUL byte
    decoded += static_cast<char>(value);
    i += 2;
  }
  return decoded;
}

}  // namespace platform
