// Creation and modification: not built yet; answer at once that the item cannot be synchronized.
#include "macos/VessamoorProvider/FileProviderExtension.h"
#include "platform/fileprovider/Errors.h"

namespace vessamoor {

namespace fp = platform::fileprovider;

platform::Progress FileProviderExtension::createItem(
    std::shared_ptr<const fp::Item> /*itemTemplate*/, fp::ItemFields /*fields*/,
    const std::optional<std::filesystem::path>& /*contents*/, fp::CreateItemOptions /*options*/,
    const fp::Request& /*request*/, fp::ItemChangeCompletion completionHandler) {
  completionHandler(nullptr, 0, false, fp::makeError(fp::ErrorCode::cannotSynchronize));
  return platform::Progress();
}

platform::Progress FileProviderExtension::modifyItem(
    std::shared_ptr<const fp::Item> /*item*/, const fp::ItemVersion& /*baseVersion*/,
    fp::ItemFields /*changedFields*/, const std::optional<std::filesystem::path>& /*contents*/,
    fp::ModifyItemOptions /*options*/, const fp::Request& /*request*/,
    fp::ItemChangeCompletion completionHandler) {
  completionHandler(nullptr, 0, false, fp::makeError(fp::ErrorCode::cannotSynchronize));
  return platform::Progress();
}

}  // namespace vessamoor
