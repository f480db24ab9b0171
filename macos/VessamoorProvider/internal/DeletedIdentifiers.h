#pragma once

// What a change set reports deleted: the identifiers of a container's stored listing that its
// new listing no longer holds.

#include <string>
#include <vector>

#include "macos/VessamoorProvider/BackendMessages.h"
#include "platform/fileprovider/ItemIdentifier.h"

namespace vessamoor {

// The identifiers of `stored` that no item of `listed` has, compared byte for byte (no mapping
// or normalization of any kind), each distinct one once, in the order of its first place in
// `stored`. Hash sets keep it linear in the number of identifiers. Pure; any thread.
[[nodiscard]] std::vector<platform::fileprovider::ItemIdentifier> deletedIdentifiers(
    const std::vector<std::string>& stored, const std::vector<RemoteItem>& listed);

}  // namespace vessamoor
