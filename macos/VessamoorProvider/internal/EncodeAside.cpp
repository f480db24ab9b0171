#include "macos/VessamoorProvider/internal/EncodeAside.h"

#include <future>
#include <system_error>

namespace vessamoor {

EncodedEnumerationState encodeAside(std::size_t itemCount,
                                    const std::function<EncodedEnumerationState()>& encode,
                                    const std::function<void()>& meanwhile) {
  std::future<EncodedEnumerationState> aside;
  if (itemCount >= kItemsEncodedAside) {
    try {
      aside = std::async(std::launch::async, encode);
    } catch (const std::system_error&) {
      // No thread to be had: the calling thread does both.
    }
  }
  // Should `meanwhile` throw, the future's destructor waits for `encode` to end.
  meanwhile();
  return aside.valid() ? aside.get() : encode();
}

}  // namespace vessamoor
