#pragma once

namespace domainctl {

// Whether the product's domain is registered, enabled by the user and paused.
struct DomainStatus {
  bool registered = false;
  bool userEnabled = false;
  bool paused = false;
};

// The "status" command: asks the platform for the registered domains, finds the product's by its
// exact identifier and writes the status as one compact JSON line. Returns 0 after the line, 1
// after an error line. Needs no manager, so it answers for an unregistered domain too. Main
// thread only.
int printStatus();

}  // namespace domainctl
