/*
 * These tests cover platform::openUrls, which checks URL texts and an app bundle, starts the
 * bundle's executable with the URLs, and reports through a completion. openAndWait fulfils a
 * promise with the error and the completion's thread, waits for it, and then drains any further
 * completions to confirm there was exactly one call. layOutApp writes an Info.plist naming the
 * executable "Host" and installs a script there; readWhenWritten waits for the ".done" marker each
 * script touches after writing its output. The cases cover URL recognition (told apart by error
 * code), a detached launch, bundle and permission failures, and a failure to start a thread.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <thread>

#include "platform/workspace/Workspace.h"
#include "tests/support/FolderWatch.h"
#include "tests/support/TempDir.h"
#include "tests/support/ThreadCreationFailure.h"

namespace {

using namespace std::chrono_literals;
using testsupport::TempDir;

// What one completion received, and the thread it ran on.
struct Outcome {
  std::optional<platform::Error> error;
  std::thread::id thread;
};

Outcome openAndWait(std::vector<std::string> urls, const std::filesystem::path& bundle) {
  std::promise<Outcome> promise;
  auto future = promise.get_future();
  // Counted by reference, so the check after the drain sees any second run.
  int calls = 0;
  platform::openUrls(std::move(urls), bundle, platform::OpenConfiguration{false, false},
                     [&](std::optional<platform::Error> error) {
                       ++calls;
                       promise.set_value({std::move(error), std::this_thread::get_id()});
                     });
  Outcome outcome = future.get();
  platform::waitForOpenUrlsCompletionsForTesting();  // a second call would have come by now
  EXPECT_EQ(calls, 1);
  return outcome;
}

void layOutApp(const std::filesystem::path& bundle, const std::string& script) {
  testsupport::writeInfoPlist(bundle, "<key>CFBundleExecutable</key><string>Host</string>\n");
  auto exe = bundle / "Contents" / "MacOS" / "Host";
  testsupport::writeFile(exe, script);
  // owner_all makes the script runnable by the owner and clears every other permission bit.
  std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
}

std::string readWhenWritten(const std::filesystem::path& file) {
  (void)testsupport::waitUntilExists(file.string() + ".done", 30s);
  return testsupport::readFile(file);
}

// What openUrls takes for a URL. The URLs are looked at before the bundle, so that a missing
// bundle tells a URL ("no such file", 4) from a text that is none (262).
TEST(Workspace, IsUrl) {
  TempDir tmp;
  struct Case {
    const char* text;
    bool url;
  };
  // As these cases show, a scheme starts with a letter and may hold letters, digits, '+', '-' and
  // '.' before the ':'. No "//" is needed after it. An empty scheme, an underscore, a space or a
  // newline anywhere makes the text no URL.
  const Case cases[] = {
      {"vessamoor://file-provider-launch", true},
      {"a+b-c.d:x", true},
      {"mailto:someone", true},
      {"", false},
      {":nothing", false},
      {"1abc://x", false},
      {"no scheme", false},
      {"has space://x y", false},
      {"sch_eme://x", false},
      {"file:///tmp/a\nb", false},
  };
  for (const auto& c : cases) {
    // The bundle never exists, so a URL yields code 4 and a non-URL yields 262.
    const auto outcome = openAndWait({c.text}, tmp / "Missing.app");
    ASSERT_TRUE(outcome.error.has_value()) << c.text;
    EXPECT_TRUE(outcome.error->is(platform::kCocoaErrorDomain, c.url ? 4 : 262))
        << c.text << ": " << outcome.error->code();
  }
}

TEST(Workspace, StartsTheBundleExecutableDetachedWithTheUrls) {
  TempDir tmp;
  auto bundle = tmp / "Host.app";
  auto out = tmp / "out";
  // The script appends the targets of its descriptors 0, 1 and 2 to its arguments. It adds
  // "own-session" when its session id (field 6 of /proc/self stat) equals its pid. It then writes
  // everything joined by '|' and touches the marker.
  layOutApp(bundle,
            "#!/bin/sh\n"
            "set -- \"$@\" \"$(readlink /proc/$$/fd/0)\" \"$(readlink /proc/$$/fd/1)\"\n"
            "set -- \"$@\" \"$(readlink /proc/$$/fd/2)\"\n"
            "sid=$(cut -d' ' -f6 /proc/$$/stat)\n"
            "if [ \"$sid\" = \"$$\" ]; then set -- \"$@\" own-session; fi\n"
            "printf '%s|' \"$@\" > '" +
                out.string() + "'\ntouch '" + out.string() + ".done'\n");

  auto outcome = openAndWait({"vessamoor://file-provider-launch", "x:y"}, bundle);
  EXPECT_FALSE(outcome.error.has_value());
  // The completion must run off the calling thread.
  EXPECT_NE(outcome.thread, std::this_thread::get_id());
  EXPECT_EQ(readWhenWritten(out),
            "vessamoor://file-provider-launch|x:y|/dev/null|/dev/null|/dev/null|own-session|");
}

TEST(Workspace, FailuresReachTheCompletion) {
  TempDir tmp;
  auto noExecutableKey = tmp / "NoKey.app";
  testsupport::writeInfoPlist(noExecutableKey, "<key>CFBundleName</key><string>x</string>\n");
  auto notExecutable = tmp / "NotExecutable.app";
  layOutApp(notExecutable, "#!/bin/sh\n");
  // Read-only for the owner, so starting it fails with EACCES in the POSIX domain.
  std::filesystem::permissions(notExecutable / "Contents" / "MacOS" / "Host",
                               std::filesystem::perms::owner_read);
  auto good = tmp / "Good.app";
  layOutApp(good, "#!/bin/sh\n");

  struct Case {
    std::string name;
    std::filesystem::path bundle;
    std::string url;
    std::string domain;
    std::int64_t code;
  };
  // A missing bundle and a plist without CFBundleExecutable both give Cocoa code 4. A bundle that
  // can start but gets a non-URL gives 262.
  const Case cases[] = {
      {"no bundle", tmp / "Missing.app", "a:b", platform::kCocoaErrorDomain, 4},
      {"no executable key", noExecutableKey, "a:b", platform::kCocoaErrorDomain, 4},
      {"not executable", notExecutable, "a:b", platform::kPosixErrorDomain, EACCES},
      {"not a URL", good, "not a url", platform::kCocoaErrorDomain, 262},
  };
  for (const auto& c : cases) {
    auto outcome = openAndWait({c.url}, c.bundle);
    ASSERT_TRUE(outcome.error.has_value()) << c.name;
    EXPECT_TRUE(outcome.error->is(c.domain, c.code))
        << c.name << ": " << outcome.error->domain() << " " << outcome.error->code();
    EXPECT_NE(outcome.thread, std::this_thread::get_id()) << c.name;
  }
}

// Without a thread to run on, the completion still runs exactly once (here, with EAGAIN) and
// nothing is thrown at the caller.
TEST(Workspace, NoThreadToStartStillCompletesOnce) {
  TempDir tmp;
  auto bundle = tmp / "Host.app";
  layOutApp(bundle, "#!/bin/sh\n");
  int calls = 0;
  std::optional<platform::Error> error;
  {
    // Thread creation fails while this is in scope, so openUrls cannot hand its work to another
    // thread.
    testsupport::ScopedThreadCreationFailure failure;
    EXPECT_NO_THROW(platform::openUrls({"a:b"}, bundle, platform::OpenConfiguration{false, false},
                                       [&](std::optional<platform::Error> e) {
                                         ++calls;
                                         error = std::move(e);
                                       }));
    EXPECT_EQ(calls, 1);  // before openUrls returned, on this thread
  }
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->is(platform::kPosixErrorDomain, EAGAIN));
  // Called after the failure is lifted; a late second completion would show up in the count below.
  platform::waitForOpenUrlsCompletionsForTesting();  // nothing is left in flight
  EXPECT_EQ(calls, 1);
}

}  // namespace
