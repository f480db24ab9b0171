/*
 * Implements the status command. One waited-for platform call lists every registered domain, the
 * product's is picked out by its identifier, and three booleans are encoded as JSON. A listing
 * error ends the run with an error line before any status is computed.
 */
#include "macos/domainctl/DomainStatus.h"

#include <vector>

#include "macos/Vessamoor/Config.h"
#include "macos/domainctl/Output.h"
#include "macos/domainctl/Waiting.h"
#include "platform/domains/FileProviderManager.h"
#include "platform/error/CocoaError.h"
#include "platform/json/JsonWriter.h"

namespace domainctl {
namespace {

using platform::Error;
using platform::domains::FileProviderDomain;
using platform::domains::FileProviderManager;

// Carries both completion values through waitForCompletion as one record.
struct Listing {
  std::vector<FileProviderDomain> domains;
  std::optional<Error> error;
};

// The first domain with the exact identifier wins. With none, the default status reports all three
// flags false; an empty list, for example, gives registered, userEnabled and paused all false.
DomainStatus statusFrom(const std::vector<FileProviderDomain>& domains) {
  for (const auto& d : domains) {
    if (d.identifier == vessamoor::domainIdentifier()) {
      // A disconnected domain is reported as paused, the state that pauseSync's disconnect leaves.
      return DomainStatus{true, d.userEnabled, d.isDisconnected};
    }
  }
  return DomainStatus{};
}

std::optional<std::string> encode(const DomainStatus& status) {
  platform::JsonWriter w;
  w.beginObject()
      .key("registered")
      .boolean(status.registered)
      .key("userEnabled")
      .boolean(status.userEnabled)
      .key("paused")
      .boolean(status.paused)
      .endObject();
  return w.take();
}

}  // namespace

int printStatus() {
  const auto listing = waitForCompletion<Listing>([](std::function<void(Listing)> deliver) {
    FileProviderManager::getDomains(
        [deliver = std::move(deliver)](std::vector<FileProviderDomain> domains,
                                       std::optional<Error> error) {
          deliver(Listing{std::move(domains), std::move(error)});
        });
  });
  if (listing.error) {
    writeErrorLine("listing the domains failed: " + listing.error->localizedDescription());
    return 1;
  }
  const auto text = encode(statusFrom(listing.domains));
  if (!text) {
    // Three booleans always encode; kept so that every path writes its one line.
    writeErrorLine("encoding the status failed: " +
                   platform::invalidUtf8Error().localizedDescription());
    return 1;
  }
  writeOutputLine(*text);
  return 0;
}

}  // namespace domainctl
