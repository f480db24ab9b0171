#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "macos/VessamoorProvider/BackendTransport.h"
#include "tests/VessamoorProvider/fakes/ConnectionQueue.h"
#include "tests/support/CallbackProbe.h"

namespace testsupport {

using namespace std::chrono_literals;

// Hands out completion handlers for transport calls, one probe per call name, each of which must
// run exactly once on the connection queue. Thread-safe.
class CompletionProbe {
 public:
  // A handler for the call named `name` (one handler per name).
  vessamoor::BackendReplyHandler handler(const std::string& name);

  // The first outcome of `name`, waiting up to `timeout`; none when it did not complete.
  std::optional<vessamoor::BackendReply> waitFor(const std::string& name,
                                                 std::chrono::milliseconds timeout = 30s);
  bool completed(const std::string& name) const;
  // Names in the order their handlers first ran.
  std::vector<std::string> completionOrder() const;

  // Failures for every handler that did not run exactly once, or ran off the connection queue.
  std::vector<std::string> faults() const;

 private:
  using Probe = CallbackProbe<vessamoor::BackendReply>;
  Probe& probe(const std::string& name);

  mutable std::mutex mutex_;
  std::map<std::string, std::unique_ptr<Probe>> probes_;
};

// Collects report texts from any thread; shared so that a late launch completion finds it alive.
class ReportSink {
 public:
  void add(std::string_view message);
  std::vector<std::string> messages() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> messages_;
};

// The reply line, or "error <code>" for a failure, for comparisons.
std::string describe(const vessamoor::BackendReply& reply);

}  // namespace testsupport
