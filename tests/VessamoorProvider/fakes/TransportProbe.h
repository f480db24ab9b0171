#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "macos/VessamoorProvider/BackendTransport.h"
#include "platform/functional/OnceFunction.h"
#include "tests/VessamoorProvider/fakes/ConnectionQueue.h"
#include "tests/support/CallbackProbe.h"

namespace testsupport {

using namespace std::chrono_literals;

// What a test call ended with: what it read in its reply line (described, see below), or the
// transport's failure.
using CallOutcome = std::variant<std::string, vessamoor::BackendError>;
using CallHandler = platform::OnceFunction<void(CallOutcome)>;

// A transport call that reads its reply line as the client's calls do: one strict walk
// (decodeReply) that confirms the line's id and decodes its envelope, here of a deletion, the
// smallest result record. It keeps what it decoded, never the line, and hands its handler a
// description of it: "result" and the deletion's identifier when it has one, "fault <code>",
// "neither", or "undecodable: " and the decoding error's full description.
std::unique_ptr<vessamoor::BackendCall> decodingCall(CallHandler handler);

// A reply line for `id` whose result, a deletion, carries `marker` as its identifier (the JSON
// string's contents as written, escapes included), so that what the call read tells which line
// reached it.
std::string markedReply(std::string_view id, std::string_view marker);
// What a call that read a markedReply describes: `marker` as decoded.
std::string markedResult(std::string_view marker);
// What a call that read an empty result ({}) describes.
inline const std::string kEmptyResult = "result";

// Hands out transport calls, one probe per call name, each of which must end exactly once on
// the connection queue. Thread-safe.
class CompletionProbe {
 public:
  // A decodingCall for the call named `name` (one call per name).
  std::unique_ptr<vessamoor::BackendCall> call(const std::string& name);
  // Its handler alone, for a test that wraps it.
  CallHandler handler(const std::string& name);

  // The first outcome of `name`, waiting up to `timeout`; none when it did not complete.
  std::optional<CallOutcome> waitFor(const std::string& name,
                                     std::chrono::milliseconds timeout = 30s);
  bool completed(const std::string& name) const;
  // Names in the order their handlers first ran.
  std::vector<std::string> completionOrder() const;

  // Failures for every handler that did not run exactly once, or ran off the connection queue.
  std::vector<std::string> faults() const;

 private:
  using Probe = CallbackProbe<CallOutcome>;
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

// What the call read, or "error <code>" for a failure, for comparisons.
std::string describe(const CallOutcome& outcome);

}  // namespace testsupport
