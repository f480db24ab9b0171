#include "platform/systemchannel/ChannelFault.h"

#include "platform/log/Logger.h"

namespace platform::fileprovider {

std::string quotedForFault(std::string_view text) {
  // Appended piece by piece: GCC 12 warns wrongly (-Wrestrict) about "\"" + text + "\"".
  std::string quoted(1, '"');
  quoted += foreignText(text);
  quoted += '"';
  return quoted;
}

}  // namespace platform::fileprovider
