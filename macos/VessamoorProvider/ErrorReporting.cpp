#include "macos/VessamoorProvider/ErrorReporting.h"

namespace vessamoor {

const platform::Logger& extensionLogger() {
  static const platform::Logger logger("io.vessamoor.desktop", "FileProvider");
  return logger;
}

std::string errorCode(const platform::Error& error) {
  return error.domain() + " " + std::to_string(error.code());
}

void startErrorReporting() {}
void reportError(std::string_view) {}
void setReportClockForTesting(std::function<std::chrono::system_clock::time_point()>) {}

}  // namespace vessamoor
