#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "platform/error/Error.h"
#include "platform/log/Logger.h"

namespace vessamoor {

// The extension's logger: subsystem "io.vessamoor.desktop", category "FileProvider".
const platform::Logger& extensionLogger();

// "<domain> <code>" of any error, for report texts (never its localized description).
// Pure; callable from any thread.
std::string errorCode(const platform::Error& error);

// Starts the error-tracking client from the extension's Info.plist, unless it already runs.
// Reporting stays off when ErrorReportingEnvironment or CFBundleShortVersionString is missing or
// not a string (logged), or when the environment is "development". Call on the thread that
// creates the extension object; takes no lock.
void startErrorReporting();

// Sends `message` at level error, unless the same text was sent less than 600 seconds before.
// Callable from any thread; writes no log line. Returns once the decision is made and, for a text
// that is sent, once the client has taken it (the client never blocks on the network).
void reportError(std::string_view message);

// Where a unit sends its fault reports; tests put their own in place of reportError.
using Reporter = std::function<void(std::string_view message)>;

// `reporter`, or reportError when it is empty.
[[nodiscard]] Reporter reporterOrDefault(Reporter reporter);

// For tests: the wall clock that the repeat window reads; null restores the real one.
void setReportClockForTesting(std::chrono::system_clock::time_point (*clock)());

}  // namespace vessamoor
