#pragma once

#include <optional>

#include "platform/domains/FileProviderManager.h"

namespace domainctl {

// The seven commands that act on the product's domain. Each builds its own domain object, makes
// one platform call, waits for its completion, writes its one line and returns the exit status:
// 0 on success, 1 when there is no manager for the domain or the call failed. Main thread only.
int addDomain();
int removeDomain();
int signalWorkingSet();
int resolveSignIn();
int resolveServerUnreachable();
int pauseSync();
int resumeSync();

// The manager of the product's domain; when the platform gives none, writes the no-manager error
// line and answers none.
std::optional<platform::domains::FileProviderManager> managerOrComplain();

}  // namespace domainctl
