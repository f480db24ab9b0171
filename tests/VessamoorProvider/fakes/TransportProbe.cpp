/*
 * Test-side transport calls and the bookkeeping around them. A DecodingCall decodes each reply
 * line it is given, keeps only the decoded envelope, and on completion hands its handler a short
 * text built from that envelope. CompletionProbe keeps one CallbackProbe per call name in a
 * mutex-guarded map, created on first request, so that call, handler, waitFor, completed and
 * faults all see the same probe for a name. ReportSink is a mutex-guarded list of report texts.
 */
#include "tests/VessamoorProvider/fakes/TransportProbe.h"

#include <algorithm>
#include <utility>

#include "macos/VessamoorProvider/BackendMessages.h"
#include "tests/support/HostProtocol.h"

namespace testsupport {
namespace {

class DecodingCall final : public vessamoor::BackendCall {
 public:
  explicit DecodingCall(CallHandler handler) : handler_(std::move(handler)) {}

  // Each read replaces the envelope kept from the one before, so complete describes only the last
  // line read. The returned id is the one the walk found in the line, or none when the line had no
  // readable id.
  std::optional<std::string> read(vessamoor::PaddedText line) override {
    auto reply = vessamoor::decodeReply<vessamoor::RemoteDeletion>(line);
    envelope_.emplace(std::move(reply.envelope));
    if (!reply.identifier) return std::nullopt;
    return std::move(reply.identifier).value().id;
  }
  // This dereferences envelope_ without a check, so at least one read must come before complete.
  // The rvalue qualifier consumes the handler, so it runs at most once per call object.
  void complete() && override { std::move(handler_)(describeEnvelope(*envelope_)); }
  void fail(vessamoor::BackendError error) && override { std::move(handler_)(std::move(error)); }

 private:
  using Envelope =
      vessamoor::Decoded<vessamoor::BackendResponseEnvelope<vessamoor::RemoteDeletion>>;

  // The checks go in a fixed order: an envelope that did not decode, then a fault, then a missing
  // result. So an envelope with both an error and a result reads as "fault <code>".
  static std::string describeEnvelope(const Envelope& envelope) {
    if (!envelope) return "undecodable: " + envelope.error().debugDescription();
    if (envelope.value().error) return "fault " + std::to_string(envelope.value().error->code);
    if (!envelope.value().result) return "neither";
    const auto& identifier = envelope.value().result->identifier;
    // With a marker "a" this gives "result a", the same text markedResult("a") builds. A result
    // with no identifier gives just "result".
    return identifier ? markedResult(*identifier) : kEmptyResult;
  }

  CallHandler handler_;
  std::optional<Envelope> envelope_;  // what the last read found
};

}  // namespace

std::unique_ptr<vessamoor::BackendCall> decodingCall(CallHandler handler) {
  return std::make_unique<DecodingCall>(std::move(handler));
}

std::string markedReply(std::string_view id, std::string_view marker) {
  return resultReply(id, R"({"identifier":")" + std::string(marker) + R"("})");
}

std::string markedResult(std::string_view marker) {
  return kEmptyResult + " " + std::string(marker);
}

CompletionProbe::Probe& CompletionProbe::probe(const std::string& name) {
  std::lock_guard lock(mutex_);
  auto& probe = probes_[name];
  // The probe is created lazily, so waitFor or handler may come before call for the same name and
  // still share its probe. A later call for a name reuses the probe rather than making a second
  // one.
  if (!probe) probe = std::make_unique<Probe>(name, kOnConnectionQueue);
  return *probe;
}

CallHandler CompletionProbe::handler(const std::string& name) {
  return probe(name).handler();
}

std::unique_ptr<vessamoor::BackendCall> CompletionProbe::call(const std::string& name) {
  return decodingCall(handler(name));
}

std::optional<CallOutcome> CompletionProbe::waitFor(const std::string& name,
                                                    std::chrono::milliseconds timeout) {
  // The reference stays valid after the lock is released, because the map owns each probe through
  // a unique_ptr and no entry is ever erased.
  const Probe& called = probe(name);
  if (!called.wait(timeout)) return std::nullopt;
  return called.argument<0>();
}

bool CompletionProbe::completed(const std::string& name) const {
  std::lock_guard lock(mutex_);
  const auto found = probes_.find(name);
  // Unlike probe, this never creates an entry, so asking about an unknown name leaves the map
  // unchanged.
  return found != probes_.end() && found->second->runs() > 0;
}

std::vector<std::string> CompletionProbe::completionOrder() const {
  std::vector<std::pair<std::uint64_t, std::string>> completed;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [name, probe] : probes_) {
      // A sequence of zero marks a probe whose handler never ran. The pairs are sorted by sequence
      // first, and by name only on a tie.
      if (const auto sequence = probe->sequence()) completed.emplace_back(sequence, name);
    }
  }
  std::sort(completed.begin(), completed.end());
  std::vector<std::string> order;
  for (auto& [sequence, name] : completed) order.push_back(std::move(name));
  return order;
}

std::vector<std::string> CompletionProbe::faults() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> faults;
  for (const auto& [name, probe] : probes_) {
    for (auto& fault : probe->faults()) faults.push_back(std::move(fault));
  }
  return faults;
}

void ReportSink::add(std::string_view message) {
  std::lock_guard lock(mutex_);
  messages_.emplace_back(message);
}

std::vector<std::string> ReportSink::messages() const {
  std::lock_guard lock(mutex_);
  return messages_;
}

std::string describe(const CallOutcome& outcome) {
  // The string branch is returned as read. For a failure, only the numeric code is kept, as in
  // "error 5".
  if (const auto* read = std::get_if<std::string>(&outcome)) return *read;
  return "error " + std::to_string(std::get<vessamoor::BackendError>(outcome).code());
}

}  // namespace testsupport
