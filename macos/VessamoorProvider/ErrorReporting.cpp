#include "macos/VessamoorProvider/ErrorReporting.h"

#include <mutex>
#include <unordered_map>

#include "platform/bundle/Bundle.h"
#include "platform/errortracking/ErrorTrackingClient.h"

#ifndef VESSAMOOR_ERROR_REPORTING_DSN
#define VESSAMOOR_ERROR_REPORTING_DSN ""
#endif

namespace vessamoor {
namespace {

namespace tracking = platform::errortracking;
using Clock = std::chrono::system_clock;

constexpr std::chrono::duration<double> kRepeatWindow{600.0};

// The one table of the repeat window, keyed by the whole message text. Entries are only added
// or updated, never removed.
struct ReportTable {
  std::mutex lock;
  std::unordered_map<std::string, Clock::time_point> lastReportTimeByMessage;
};

ReportTable& reportTable() {
  static ReportTable table;
  return table;
}

std::mutex clockLock;
std::function<Clock::time_point()> testClock;

Clock::time_point wallClockNow() {
  std::lock_guard lock(clockLock);
  return testClock ? testClock() : Clock::now();
}

// Decides and records: true for a repeat within the window (the entry stays as it was).
bool isRepeatOfRecentReport(std::string_view message) {
  const auto now = wallClockNow();  // before the lock: a waiter may see a negative elapsed time
  auto& table = reportTable();
  std::lock_guard lock(table.lock);
  auto [it, inserted] = table.lastReportTimeByMessage.try_emplace(std::string(message), now);
  if (inserted) return false;
  // A negative elapsed time (the clock was set back) counts as inside the window.
  if (now - it->second < kRepeatWindow) return true;
  it->second = now;
  return false;
}

}  // namespace

const platform::Logger& extensionLogger() {
  static const platform::Logger logger("io.vessamoor.desktop", "FileProvider");
  return logger;
}

std::string errorCode(const platform::Error& error) {
  return error.domain() + " " + std::to_string(error.code());
}

void startErrorReporting() {
  if (tracking::isEnabled()) return;
  const auto bundle = platform::Bundle::main();
  const auto environment = bundle.stringForInfoKey("ErrorReportingEnvironment");
  const auto version =
      environment ? bundle.stringForInfoKey("CFBundleShortVersionString") : std::nullopt;
  if (!environment || !version) {
    extensionLogger().error(
        "the Info.plist names no environment or version, so nothing is reported");
    return;
  }
  if (*environment == "development") return;
  tracking::start([&](tracking::Options& options) {
    options.dsn = VESSAMOOR_ERROR_REPORTING_DSN;
    options.environment = *environment;
    options.releaseName = "io.vessamoor.desktop@" + *version;
    options.sendDefaultPii = false;
    options.enableNetworkBreadcrumbs = false;
    options.enableCaptureFailedRequests = false;
    options.enableNetworkTracking = false;
  });
}

void reportError(std::string_view message) {
  if (isRepeatOfRecentReport(message)) return;
  (void)tracking::captureMessage(
      message, [](tracking::Scope& scope) { scope.setLevel(tracking::Level::error); });
}

void setReportClockForTesting(std::function<Clock::time_point()> clock) {
  std::lock_guard lock(clockLock);
  testClock = std::move(clock);
}

}  // namespace vessamoor
