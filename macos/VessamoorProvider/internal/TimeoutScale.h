#pragma once

// The one knob of the program for tests: shorter time-outs, so that faults that end in a time-out
// can be tried in seconds rather than minutes.

#include <optional>
#include <string_view>

namespace vessamoor {

// The environment variable: a decimal number above 0 and at most 1 ("0.01").
inline constexpr const char* kTimeoutScaleVariable = "VESSAMOOR_TIMEOUT_SCALE";

// The factor that `text` names: a plain decimal number (digits, an optional point and fraction,
// an optional exponent; no sign, spaces or anything after it) above 0 and at most 1; none for
// any other text. Pure.
[[nodiscard]] std::optional<double> parseTimeoutScale(std::string_view text);

// Reads kTimeoutScaleVariable once, at the program's start, before any thread uses the shared
// client or URL session. A valid factor multiplies the reply time-outs of the shared client
// (30 s and 150 s, and with them the I/O limit of those calls) and the shared URL session's idle
// time-out (60 s), and is logged; any other value is logged and ignored, so the production values
// hold. Unset, nothing changes and nothing is logged.
void applyTimeoutScaleFromEnvironment();

}  // namespace vessamoor
