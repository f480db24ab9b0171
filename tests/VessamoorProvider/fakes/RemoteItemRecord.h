#pragma once

#include <string>
#include <utility>

#include "macos/VessamoorProvider/BackendMessages.h"

namespace testsupport {

// A host app record with this identifier, name and parent; every other member at its default.
inline vessamoor::RemoteItem record(std::string identifier, std::string filename,
                                    std::string parent = "root") {
  vessamoor::RemoteItem item;
  item.identifier = std::move(identifier);
  item.filename = std::move(filename);
  item.parentIdentifier = std::move(parent);
  return item;
}

}  // namespace testsupport
