/*
 * Gives the File Provider domain identifier, built once on first call, then reused.
 */
#include "macos/Vessamoor/Config.h"

namespace vessamoor {

const std::string& domainIdentifier() {
  static const std::string identifier = "io.vessamoor.desktop.library";
  return identifier;
}

}  // namespace vessamoor
