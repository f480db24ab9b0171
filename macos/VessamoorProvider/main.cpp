// The extension program that the system starts: it serves the system channel on its standard
// streams and makes one FileProviderExtension for the domain of `init`.
#include <memory>

#include "macos/VessamoorProvider/FileProviderExtension.h"
#include "platform/fileprovider/SystemChannel.h"

int main() {
  platform::fileprovider::runSystemChannel([](const platform::fileprovider::Domain& domain) {
    return std::make_shared<vessamoor::FileProviderExtension>(domain);
  });
}
