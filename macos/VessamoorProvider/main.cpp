// The extension program that the system starts: it serves the system channel on its standard
// streams and makes one FileProviderExtension for the domain of `init`. At the end of its input
// and on SIGTERM it removes the named files of downloads still under way before it ends.
//
// For tests only, one setting is read at the start: VESSAMOOR_TIMEOUT_SCALE, a decimal number
// above 0 and at most 1, multiplies the reply time-outs of the calls to the host app (30 s and
// 150 s) and the download idle time-out (60 s), so that faults that end in a time-out take
// seconds to try. Any other value is logged and ignored; unset, the production values hold.
#include <memory>

#include "macos/VessamoorProvider/FileProviderExtension.h"
#include "macos/VessamoorProvider/internal/TimeoutScale.h"
#include "platform/systemchannel/SystemChannel.h"
#include "platform/urlsession/UrlSession.h"

int main() {
  vessamoor::applyTimeoutScaleFromEnvironment();
  platform::fileprovider::runSystemChannel(
      [](const platform::fileprovider::Domain& domain) {
        return std::make_shared<vessamoor::FileProviderExtension>(domain);
      },
      // Downloads still under way end with the process; where their files have names (a file
      // system without unnamed files) those would stay behind.
      [] { platform::UrlSession::removeSharedTaskFilesForExit(); });
}
