#include "tests/VessamoorProvider/fakes/TransportProbe.h"

#include "platform/dispatch/SerialQueue.h"

namespace testsupport {

namespace {
constexpr std::string_view kConnectionQueueLabel = "io.vessamoor.desktop.backend-connection";
}  // namespace

vessamoor::BackendReplyHandler CompletionProbe::handler(const std::string& name) {
  {
    std::lock_guard lock(mutex_);
    records_[name];
  }
  return [this, name](vessamoor::BackendReply reply) {
    bool onQueue = platform::SerialQueue::currentLabel() == kConnectionQueueLabel;
    {
      std::lock_guard lock(mutex_);
      Record& record = records_[name];
      record.runs += 1;
      record.offQueue = record.offQueue || !onQueue;
      if (!record.outcome) {
        record.outcome = std::move(reply);
        order_.push_back(name);
      }
    }
    changed_.notify_all();
  };
}

std::optional<vessamoor::BackendReply> CompletionProbe::waitFor(const std::string& name,
                                                                std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, timeout, [&] { return records_[name].outcome.has_value(); });
  return records_[name].outcome;
}

bool CompletionProbe::completed(const std::string& name) const {
  std::lock_guard lock(mutex_);
  auto found = records_.find(name);
  return found != records_.end() && found->second.runs > 0;
}

std::vector<std::string> CompletionProbe::completionOrder() const {
  std::lock_guard lock(mutex_);
  return order_;
}

std::vector<std::string> CompletionProbe::faults() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> faults;
  for (const auto& [name, record] : records_) {
    if (record.runs != 1) {
      faults.push_back(name + " completed " + std::to_string(record.runs) + " times");
    }
    if (record.offQueue) faults.push_back(name + " completed off the connection queue");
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
