#include "macos/VessamoorProvider/ErrorReporting.h"

#include <atomic>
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

// Lets the table be searched with a string_view, so that a repeat allocates nothing under the
// lock.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const {
    return std::hash<std::string_view>{}(text);
  }
};

// The one table of the repeat window, keyed by the whole message text. Entries are only added
// or updated, never removed.
struct ReportTable {
  std::mutex lock;
  std::unordered_map<std::string, Clock::time_point, TextHash, std::equal_to<>>
      lastReportTimeByMessage;
};

ReportTable& reportTable() {
  // Lives until the process ends, past static destruction, like the client it feeds.
  static ReportTable* const table = new ReportTable;
  return *table;
}

// The wall clock; tests swap in their own. An atomic, so that reading it takes no lock.
std::atomic<Clock::time_point (*)()> wallClock{&Clock::now};

// Decides and records: true for a repeat within the window (the entry stays as it was).
bool isRepeatOfRecentReport(std::string_view message) {
  const auto now = wallClock.load()();  // before the lock: a waiter may see a negative elapsed time
  auto& table = reportTable();
  std::lock_guard lock(table.lock);
  auto it = table.lastReportTimeByMessage.find(message);
  if (it == table.lastReportTimeByMessage.end()) {
    table.lastReportTimeByMessage.emplace(message, now);
    return false;
  }
  // A negative elapsed time (the clock was set back) counts as inside the window.
  if (now - it->second < kRepeatWindow) return true;
  it->second = now;
  return false;
}

}  // namespace

const platform::Logger& extensionLogger() {
  // Never destroyed: threads that outlive static destruction at exit may still log.
  static const platform::Logger* const logger =
      new platform::Logger("io.vessamoor.desktop", "FileProvider");
  return *logger;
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
  // The client sends no personal data, breadcrumbs or request details: it has no such options.
  tracking::start([&](tracking::Options& options) {
    options.dsn = VESSAMOOR_ERROR_REPORTING_DSN;
    options.environment = *environment;
    options.releaseName = "io.vessamoor.desktop@" + *version;
  });
}

void reportError(std::string_view message) {
  if (isRepeatOfRecentReport(message)) return;
  (void)tracking::captureMessage(
      message, [](tracking::Scope& scope) { scope.setLevel(tracking::Level::error); });
}

Reporter reporterOrDefault(Reporter reporter) {
  if (reporter) return reporter;
  return [](std::string_view message) { reportError(message); };
}

void setReportClockForTesting(std::chrono::system_clock::time_point (*clock)()) {
  wallClock.store(clock != nullptr ? clock : &Clock::now);
}

}  // namespace vessamoor
