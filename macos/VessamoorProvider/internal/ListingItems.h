#pragma once

// A listing's records as the items the system receives.

#include <vector>

#include "macos/VessamoorProvider/BackendMessages.h"
#include "platform/fileprovider/Enumerator.h"

namespace vessamoor {

// Every record of a listing as a FileProviderItem, in the listing's order, without copying a
// record: the records stay in one block and the items sit in another, which goes with the last
// of them (so one item kept on keeps the whole listing). Any thread.
[[nodiscard]] platform::fileprovider::Items makeFileProviderItems(std::vector<RemoteItem> records);

}  // namespace vessamoor
