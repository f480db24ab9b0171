#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "macos/VessamoorProvider/BackendTransport.h"
#include "macos/VessamoorProvider/internal/AppGroup.h"
#include "platform/bundle/Bundle.h"
#include "platform/workspace/Workspace.h"
#include "tests/VessamoorProvider/fakes/TransportProbe.h"
#include "tests/support/FakeHostApp.h"
#include "tests/support/HostProtocol.h"
#include "tests/support/ScopedLogCapture.h"
#include "tests/support/TempDir.h"

namespace testsupport {

using vessamoor::kAppGroupIdentifier;

// A temporary app group root, captured logs and reports, and a transport made on demand. At
// the end the transport is destroyed (which fails every call still waiting), every launch of the
// host app has completed (so that nothing of this test reads the environment that the next one
// sets), and every handler must have run exactly once, on the connection queue.
class TransportTest : public ::testing::Test {
 protected:
  void TearDown() override {
    destroyTransport();
    platform::waitForOpenUrlsCompletionsForTesting();
    for (const auto& fault : calls.faults()) ADD_FAILURE() << fault;
    platform::Bundle::setMainBundlePathForTesting({});
  }

  // Destroys the transport now; the next use makes a new one.
  void destroyTransport() { transport_.reset(); }

  // The transport, made on first use with `settings` (launch times shortened for tests).
  vessamoor::BackendTransport& transport() {
    if (!transport_) {
      auto sink = reports;
      settings.report = [sink](std::string_view message) { sink->add(message); };
      transport_ = std::make_unique<vessamoor::BackendTransport>(settings);
    }
    return *transport_;
  }

  std::filesystem::path container() const { return root / kAppGroupIdentifier; }
  std::filesystem::path socketPath() const { return hostSocketPath(root); }

  // A compact request line for `id`.
  static std::string request(const std::string& id) {
    return R"({"jsonrpc":"2.0","method":"getItem","params":{"identifier":"x"},"id":")" + id +
           R"("})";
  }

  // Sends a request with identifier `id`; its call is `calls.call(id)`.
  void send(const std::string& id, std::optional<double> timeout = std::nullopt,
            bool mayLaunch = false) {
    transport().send("getItem", id, request(id), timeout, mayLaunch, calls.call(id));
  }

  // Log messages at `level` that start with `prefix`.
  std::vector<std::string> logged(platform::LogLevel level, const std::string& prefix) const {
    std::vector<std::string> found;
    for (auto& message : logs.messages(level)) {
      if (message.rfind(prefix, 0) == 0) found.push_back(message);
    }
    return found;
  }

  // Waits up to `timeout` for a message at `level` that starts with `prefix`, such as the
  // outcome of a launch, which arrives on a thread of its own; whether one came.
  bool waitForLogged(platform::LogLevel level, const std::string& prefix,
                     std::chrono::milliseconds timeout = 30s) const {
    return logs.waitForMessages(level, prefix, 1, timeout);
  }

  TempDir tmp;
  std::filesystem::path root = tmp / "containers";
  ScopedEnv containersDir{"APP_GROUP_CONTAINERS_DIR", root.string()};
  ScopedLogCapture logs;
  std::shared_ptr<ReportSink> reports = std::make_shared<ReportSink>();
  CompletionProbe calls;
  // Launch times shortened for tests; the rest as in production.
  vessamoor::BackendTransport::Settings settings = [] {
    vessamoor::BackendTransport::Settings shortened;
    shortened.launchDeadline = 2s;
    shortened.pollInterval = 50ms;
    return shortened;
  }();

 private:
  std::unique_ptr<vessamoor::BackendTransport> transport_;
};

}  // namespace testsupport
