#include "tests/VessamoorProvider/fakes/TransportProbe.h"

#include <algorithm>

namespace testsupport {

CompletionProbe::Probe& CompletionProbe::probe(const std::string& name) {
  std::lock_guard lock(mutex_);
  auto& probe = probes_[name];
  if (!probe) probe = std::make_unique<Probe>(name, kOnConnectionQueue);
  return *probe;
}

vessamoor::BackendReplyHandler CompletionProbe::handler(const std::string& name) {
  return probe(name).handler();
}

std::optional<vessamoor::BackendReply> CompletionProbe::waitFor(const std::string& name,
                                                                std::chrono::milliseconds timeout) {
  const Probe& called = probe(name);
  if (!called.wait(timeout)) return std::nullopt;
  return called.argument<0>();
}

bool CompletionProbe::completed(const std::string& name) const {
  std::lock_guard lock(mutex_);
  const auto found = probes_.find(name);
  return found != probes_.end() && found->second->runs() > 0;
}

std::vector<std::string> CompletionProbe::completionOrder() const {
  std::vector<std::pair<std::uint64_t, std::string>> completed;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [name, probe] : probes_) {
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

std::string describe(const vessamoor::BackendReply& reply) {
  if (const auto* line = std::get_if<std::string>(&reply)) return *line;
  return "error " + std::to_string(std::get<vessamoor::BackendError>(reply).code());
}

}  // namespace testsupport
