// One answer to "is this a URL?": whatever checks a text takes what the URL parse takes, and
// refuses what it refuses.
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <string>

#include "platform/errortracking/ErrorTrackingClient.h"
#include "platform/urlsession/Url.h"
#include "platform/workspace/Workspace.h"
#include "tests/support/TempDir.h"

namespace {

// Whether openUrls takes `url` for a URL. The bundle is missing, so nothing starts: a URL gets
// "no such file" (4), since the URLs are looked at first, and anything else "not a URL" (262).
bool workspaceTakes(const std::string& url) {
  const testsupport::TempDir tmp;
  std::promise<std::optional<platform::Error>> outcome;
  platform::openUrls({url}, tmp / "Missing.app", platform::OpenConfiguration{false, false},
                     [&](std::optional<platform::Error> error) { outcome.set_value(error); });
  const auto error = outcome.get_future().get();
  platform::waitForOpenUrlsCompletionsForTesting();
  EXPECT_TRUE(error && error->domain() == platform::kCocoaErrorDomain &&
              (error->code() == 4 || error->code() == 262));
  return error && error->code() == 4;
}

bool dsnTakes(const std::string& dsn) {
  return !platform::errortracking::endpointForDsn(dsn).url.empty();
}

// Each kind of text on which the checks disagreed, written as a DSN would be but for that one
// thing, and a text that all take. A DSN needs more than a URL (see endpointForDsn), never less.
TEST(UrlChecks, WhatTheParseTakesIsAUrlToAll) {
  const struct {
    const char* kind;
    std::string text;
    bool url;  // what the parse says
    bool dsn;
  } cases[] = {
      {"an escape that is none", "https://k@host/%zz/42", false, false},
      {"a byte beyond ASCII", "https://k@host/caf\xC3\xA9/42", false, false},
      {"a character no URL holds", "https://k@host/a|b/42", false, false},
      {"a bracket outside an IP literal", "https://k@host/42?a=[1]", false, false},
      {"a second fragment", "https://k@host/42#a#b", false, false},
      {"a zone in an IPv6 host", "https://k@[fe80::1%25eth0]/42", false, false},
      {"a reference without a scheme", "//k@host/42", true, false},  // a DSN names its scheme
      {"a DSN", "https://k@host/42", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + ": " + c.text);
    EXPECT_EQ(platform::Url::parse(c.text).has_value(), c.url);
    EXPECT_EQ(workspaceTakes(c.text), c.url);
    EXPECT_EQ(dsnTakes(c.text), c.dsn);
  }
}

}  // namespace
