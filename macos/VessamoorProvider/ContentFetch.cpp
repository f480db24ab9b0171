// Content fetch: not built yet; answers at once that the item cannot be synchronized.
#include "macos/VessamoorProvider/FileProviderExtension.h"
#include "platform/fileprovider/Errors.h"

namespace vessamoor {

namespace fp = platform::fileprovider;

platform::Progress FileProviderExtension::fetchContents(
    const fp::ItemIdentifier& /*identifier*/, const std::optional<fp::ItemVersion>& /*version*/,
    const fp::Request& /*request*/, fp::FetchContentsCompletion completionHandler) {
  completionHandler(std::nullopt, nullptr, fp::makeError(fp::ErrorCode::cannotSynchronize));
  return platform::Progress();
}

}  // namespace vessamoor
