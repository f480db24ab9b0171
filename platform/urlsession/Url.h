#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// A URL reference as RFC 3986 writes it: absolute ("https://host/path?query") or relative
// ("path/file"), kept as the text it was parsed from. A plain value: copyable, no shared state.
//
// `parse` accepts only well-formed text, so that text from outside is refused before anything
// acts on it: no empty text, only the characters RFC 3986 allows (no spaces, controls, non-ASCII
// bytes or any of `"<>\^`{|}`), every "%" followed by two hexadecimal digits, square brackets
// only around an IP literal host, at most one "#", and a port of digits alone. Whether a URL can
// be loaded is not its business: "ftp://host/x" and "x/y" are URLs that a session refuses.
class Url {
 public:
  [[nodiscard]] static std::optional<Url> parse(std::string_view text);

  // The text as parsed.
  const std::string& string() const { return text_; }
  // The scheme in lower case ("https"); empty for a relative reference.
  const std::string& scheme() const { return scheme_; }
  // The user information before the host's "@", as written; empty when there is none.
  const std::string& userInfo() const { return userInfo_; }
  // The host as written, without the brackets of an IP literal; empty when there is none.
  const std::string& host() const { return host_; }
  // The port's digits as written; empty when there are none.
  const std::string& port() const { return port_; }
  // The path as written, percent-escapes left as they are.
  const std::string& path() const { return path_; }

  bool operator==(const Url& other) const { return text_ == other.text_; }

 private:
  Url() = default;

  std::string text_;
  std::string scheme_;
  std::string userInfo_;
  std::string host_;
  std::string port_;
  std::string path_;
};

// The percent coding of a file URL's path, one byte at a time. Encoding keeps letters, digits,
// "-", ".", "_", "~" and "/" and writes every other byte as "%" and two upper-case hexadecimal
// digits, so that any path ("/tmp/A B" gives "/tmp/A%20B") makes a URL that `Url::parse`
// accepts. Decoding gives the bytes back, from any escaping; it gives none for a "%" not followed
// by two hexadecimal digits, and for an escaped NUL byte, which no file-system path holds.
[[nodiscard]] std::string percentEncodePath(std::string_view path);
[[nodiscard]] std::optional<std::string> percentDecode(std::string_view text);

}  // namespace platform
