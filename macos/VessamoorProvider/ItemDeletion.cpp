// Deletion: not built yet; answers at once that the item cannot be synchronized.
#include "macos/VessamoorProvider/FileProviderExtension.h"
#include "platform/fileprovider/Errors.h"

namespace vessamoor {

namespace fp = platform::fileprovider;

platform::Progress FileProviderExtension::deleteItem(const fp::ItemIdentifier& /*identifier*/,
                                                     const fp::ItemVersion& /*baseVersion*/,
                                                     fp::DeleteItemOptions /*options*/,
                                                     const fp::Request& /*request*/,
                                                     fp::DeletionCompletion completionHandler) {
  completionHandler(fp::makeError(fp::ErrorCode::cannotSynchronize));
  return platform::Progress();
}

}  // namespace vessamoor
