#pragma once

#include "tests/support/CallbackProbe.h"

namespace testsupport {

// The transport's connection queue: every completion of the transport, of the client and of the
// extension's calls to the host app runs on it.
inline constexpr const char* kConnectionQueueLabel = "io.vessamoor.desktop.backend-connection";
inline const RunsOn kOnConnectionQueue = RunsOn::queue(kConnectionQueueLabel);

}  // namespace testsupport
