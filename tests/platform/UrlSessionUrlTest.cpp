// What text is a URL: the parse that stands between text from outside and a download.
#include <gtest/gtest.h>

#include <string>

#include "platform/urlsession/Url.h"

namespace {

using platform::Url;

TEST(Url, RefusesTextThatIsNotAUrl) {
  const std::string refused[] = {
      "",
      " ",
      "http://example.com/a file",
      " http://example.com/",
      "http://example.com/\t",
      "http://exa mple.com/",
      "http://example.com/%",
      "http://example.com/%4",
      "http://example.com/%zz",
      "http://example.com/?q=%G0",
      "http://[::1/",
      "http://::1]/",
      "http://[::1]]/",
      "http://[not-an-address]/",
      "http://example.com/a[1]",
      "http://example.com/?q=[1]",
      "http://example.com/#a[1]",
      "http://example.com/#one#two",
      "http://example.com:80a/",
      "http://user@name@example.com/",
      "http://example.com/\"quoted\"",
      "http://example.com/<tag>",
      "http://example.com/a\\b",
      "http://example.com/{x}",
      "http://example.com/a|b",
      "http://example.com/a^b",
      "http://example.com/`",
      "http://example.com/\xC3\xA9",
      std::string("http://example.com/a\0b", 22),
      "1http://example.com/",
      ":no-scheme",
  };
  for (const auto& text : refused) {
    EXPECT_FALSE(Url::parse(text).has_value()) << '"' << text << '"';
  }
}

TEST(Url, AcceptsUrlsAndTellsTheirParts) {
  const struct {
    std::string text;
    std::string scheme, userInfo, host, port, path;
  } accepted[] = {
      {"https://cdn.example.com/files/a.bin?sig=abc%2Fdef&x=1#part", "https", "", "cdn.example.com",
       "", "/files/a.bin"},
      {"HTTP://Example.COM", "http", "", "Example.COM", "", ""},
      {"http://127.0.0.1:8080/", "http", "", "127.0.0.1", "8080", "/"},
      {"http://[::1]:8080/x", "http", "", "::1", "8080", "/x"},
      {"http://[v7.fe80::1-x]/", "http", "", "v7.fe80::1-x", "", "/"},
      {"http://user:secret@example.com/", "http", "user:secret", "example.com", "", "/"},
      {"http://k%20x:@[::1]:/", "http", "k%20x:", "::1", "", "/"},
      {"http://@h:0099999", "http", "", "h", "0099999", ""},
      {"http://example.com/a%20b/c:d@e!$&'()*+,;=~", "http", "", "example.com", "",
       "/a%20b/c:d@e!$&'()*+,;=~"},
      {"file:///tmp/x%20y", "file", "", "", "", "/tmp/x%20y"},
      {"ftp://example.com/x", "ftp", "", "example.com", "", "/x"},
      {"mailto:someone@example.com", "mailto", "", "", "", "someone@example.com"},
      // Relative references are URLs too; a session refuses them as unsupported.
      {"relative/path", "", "", "", "", "relative/path"},
      {"/absolute/path", "", "", "", "", "/absolute/path"},
      {"//host.example/x", "", "", "host.example", "", "/x"},
      {"//k@host.example:1/x", "", "k", "host.example", "1", "/x"},
      {"http://", "http", "", "", "", ""},
  };
  for (const auto& a : accepted) {
    SCOPED_TRACE(a.text);
    const auto url = Url::parse(a.text);
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->string(), a.text);
    EXPECT_EQ(url->scheme(), a.scheme);
    EXPECT_EQ(url->userInfo(), a.userInfo);
    EXPECT_EQ(url->host(), a.host);
    EXPECT_EQ(url->port(), a.port);
    EXPECT_EQ(url->path(), a.path);
  }
  EXPECT_EQ(Url::parse("http://a/b"), Url::parse("http://a/b"));
  EXPECT_FALSE(Url::parse("http://a/b") == Url::parse("http://a/c"));
}

// Whatever bytes a path holds, its encoding makes a file URL that the parse accepts, whose path is
// the encoding as made, and decoding that gives the path back.
TEST(Url, FilePathsSurviveTheirPercentCoding) {
  const std::string paths[] = {
      "/tmp/plain-name_1.0~",
      "/tmp/A B/two  spaces ",
      "/tmp/100%/a%20b",
      "/tmp/%",
      "/tmp/x%",
      "/tmp/%4",
      "/tmp/#hash/?query&x=1;y",
      "/tmp/[brackets]/{braces}/<angles>/\\/|/^/`/\"",
      "/tmp/\xC3\xBC\xE2\x82\xAC\xF0\x9F\x93\x81",  // UTF-8: u-umlaut, euro sign, a folder
      "/tmp/\xFF\xFE not UTF-8",
      "/tmp/\x01\t\n\r\x1F\x7F",
      "/:colon@at!$&'()*+,=",
      "",
  };
  for (const auto& path : paths) {
    SCOPED_TRACE(testing::PrintToString(path));
    const std::string encoded = platform::percentEncodePath(path);
    EXPECT_EQ(encoded.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                        "0123456789-._~/%"),
              std::string::npos);
    const auto url = Url::parse("file://" + encoded);
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->path(), encoded);
    EXPECT_EQ(platform::percentDecode(url->path()), path);
  }
  EXPECT_EQ(platform::percentEncodePath("/tmp/A B%/\xC3\xBC"), "/tmp/A%20B%25/%C3%BC");
}

// Decoding takes any escape, in either case, and refuses what is not one or what codes a NUL.
TEST(Url, PercentDecodingRefusesBrokenEscapesAndNul) {
  EXPECT_EQ(platform::percentDecode("/a%2fb%2Fc%41%7e"), "/a/b/cA~");
  EXPECT_EQ(platform::percentDecode("/plain, untouched: é"), "/plain, untouched: é");
  for (const char* text :
       {"%", "/a%", "/a%4", "/a%4g", "/a%g4", "/a%+4", "/a%-1", "/a% 4", "/a%00", "/a%00b"}) {
    EXPECT_EQ(platform::percentDecode(text), std::nullopt) << text;
  }
}

}  // namespace
