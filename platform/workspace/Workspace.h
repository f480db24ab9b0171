#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/error/Error.h"

namespace platform {

// How an application is opened. Here an application never comes to the front and is never added
// to recent items, whatever these say: the settings exist so that callers state their intent.
struct OpenConfiguration {
  bool activates = true;
  bool addsToRecentItems = true;
};

// Opens `urls` with the application at `applicationBundle`: reads the bundle's
// CFBundleExecutable and starts <bundle>/Contents/MacOS/<executable> with the URLs as its
// arguments, detached (a session of its own, standard streams on /dev/null, no shell). Returns
// at once; `completion` runs once, on a background thread, with no error once the process has
// started, or with an error when a URL is none (NSCocoaErrorDomain 262: a text that `Url::parse`
// of platform/urlsession/Url.h refuses; looked at before the bundle), the bundle names no
// executable (NSCocoaErrorDomain 4) or the start fails (NSPOSIXErrorDomain, errno). When no
// thread can be started, the completion runs on the calling thread instead, before openUrls
// returns, with NSPOSIXErrorDomain EAGAIN. Never throws. The started process lives on its own; it
// is reaped when it ends.
void openUrls(std::vector<std::string> urls, std::filesystem::path applicationBundle,
              OpenConfiguration configuration,
              std::function<void(std::optional<Error>)> completion);

// For tests: waits until the completion of every openUrls call made so far has returned. From
// then on those calls read nothing more of the process (its environment included).
void waitForOpenUrlsCompletionsForTesting();

}  // namespace platform
