/*
 * Turns a factor taken from the environment into shorter time-outs. parseTimeoutScale accepts only
 * a plain number above 0 and at most 1. applyTimeoutScaleFromEnvironment puts that number into the
 * shared client's settings and the shared URL session's configuration, and logs the outcome either
 * way.
 */
#include "macos/VessamoorProvider/internal/TimeoutScale.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>

#include "macos/VessamoorProvider/BackendClient.h"
#include "macos/VessamoorProvider/ErrorReporting.h"
#include "platform/urlsession/UrlSession.h"

namespace vessamoor {

std::optional<double> parseTimeoutScale(std::string_view text) {
  // from_chars takes neither a leading "+" nor spaces; a leading "-" is refused below.
  if (text.empty() || text.front() == '-') return std::nullopt;
  double value = 0;
  const auto [end, error] =
      std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // "0" fails here and "1.5" fails on the upper bound; "inf" and "nan", which from_chars reads,
  // fail on isfinite.
  if (!std::isfinite(value) || !(value > 0) || value > 1) return std::nullopt;
  return value;
}

void applyTimeoutScaleFromEnvironment() {
  const char* text = std::getenv(kTimeoutScaleVariable);
  if (text == nullptr) return;
  const auto scale = parseTimeoutScale(text);
  if (!scale) {
    extensionLogger().error(std::string(kTimeoutScaleVariable) + " " + platform::foreignText(text) +
                            " is not a number above 0 and at most 1; it is ignored");
    return;
  }
  BackendTransport::Settings settings;
  settings.replyTimeoutScale = *scale;
  platform::UrlSession::Configuration configuration;
  // Rounds up to whole milliseconds so a tiny factor never gives zero: 60 s times 1e-9 is 60 ns,
  // which becomes 1 ms.
  configuration.idleTimeout = std::chrono::ceil<std::chrono::milliseconds>(
      std::chrono::duration<double>(configuration.idleTimeout) * *scale);
  // Either setter refuses once the shared values are in use, and the factor is then reported as
  // ignored.
  if (!BackendClient::setSharedSettings(std::move(settings)) ||
      !platform::UrlSession::setSharedConfiguration(std::move(configuration))) {
    extensionLogger().error(std::string(kTimeoutScaleVariable) +
                            " came after the time-outs were in use; it is ignored");
    return;
  }
  extensionLogger().info(std::string("time-outs scaled by ") + platform::foreignText(text) +
                         " for tests");
}

}  // namespace vessamoor
