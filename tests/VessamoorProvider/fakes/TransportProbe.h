#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "macos/VessamoorProvider/BackendTransport.h"

namespace testsupport {

using namespace std::chrono_literals;

// Hands out completion handlers for transport calls and records what each one received, how
// often it ran and whether it ran on the transport's connection queue. Thread-safe.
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
  struct Record {
    int runs = 0;
    bool offQueue = false;
    std::optional<vessamoor::BackendReply> outcome;
  };
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, Record> records_;
  std::vector<std::string> order_;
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
