#pragma once

#include <string>

namespace vessamoor {

// The identifier of the product's one File Provider domain, "io.vessamoor.desktop.library".
// Made on first use and never changed; safe to call from any thread.
const std::string& domainIdentifier();

}  // namespace vessamoor
