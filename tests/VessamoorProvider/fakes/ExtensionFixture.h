#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "macos/VessamoorProvider/BackendClient.h"
#include "macos/VessamoorProvider/FileProviderExtension.h"
#include "platform/log/Logger.h"
#include "tests/VessamoorProvider/fakes/TransportProbe.h"
#include "tests/support/CallbackProbe.h"
#include "tests/support/FakeHostApp.h"
#include "tests/support/HostProtocol.h"
#include "tests/support/ScopedLogCapture.h"
#include "tests/support/TempDir.h"

namespace testsupport {

// The extension object with a client of its own, over a real socket to a fake host app, in a
// temporary app group root. Reports of the extension go to a real error-tracking client posting
// to a local HTTP server (every text is sent: the repeat window's clock jumps on each report);
// the client's own reports go to `clientReports`. At the end the client is destroyed, which fails
// every call still waiting, and every probe must have run exactly once, where it must.
class ExtensionTest : public ::testing::Test {
 protected:
  using ChangeProbe =
      CallbackProbe<std::shared_ptr<const platform::fileprovider::Item>,
                    platform::fileprovider::ItemFields, bool, std::optional<platform::Error>>;
  using DeletionProbe = CallbackProbe<std::optional<platform::Error>>;

  static void SetUpTestSuite();
  ExtensionTest();
  void TearDown() override;

  std::filesystem::path container() const;
  std::filesystem::path stagingFolder() const { return container() / "staged-uploads"; }
  // The files in the staging folder, sorted.
  std::vector<std::filesystem::path> stagedFiles() const;
  // A file under the temporary folder with `text` in it.
  std::filesystem::path sourceFile(const std::string& name, const std::string& text) const;

  // Made on first use with `settings`.
  vessamoor::BackendClient& client();
  vessamoor::FileProviderExtension& extension();
  // Listening at the socket from the start; stopListening() makes nobody listen.
  FakeHostApp& host();
  // The extension's one connection, accepted on first use.
  FakeHostConnection& connection();
  // The next request line on `connection()`; none after a few seconds.
  std::optional<RequestLine> nextRequest();
  // Whether a connection or a line arrives within `quiet` (a short wait that shows nothing did).
  bool hostHearsNothing(std::chrono::milliseconds quiet = 200ms);

  template <class Probe>
  Probe& probe(RunsOn where, const std::string& name) {
    auto owned = std::make_unique<Probe>(name, std::move(where));
    Probe& made = *owned;
    if constexpr (std::is_same_v<Probe, ChangeProbe>) {
      changeProbes_.push_back(std::move(owned));
    } else {
      deletionProbes_.push_back(std::move(owned));
    }
    return made;
  }

  // The texts the extension reported since the test began (the client's own not included).
  std::vector<std::string> reports() const;

  std::vector<std::string> logged(platform::LogLevel level) const { return logs.messages(level); }

  TempDir tmp;
  std::filesystem::path root = tmp / "containers";
  std::optional<ScopedEnv> containersDir{std::in_place, "APP_GROUP_CONTAINERS_DIR", root.string()};
  testsupport::ScopedLogCapture logs;
  std::shared_ptr<ReportSink> clientReports = std::make_shared<ReportSink>();
  vessamoor::BackendTransport::Settings settings;

 private:
  std::size_t reportBaseline_ = 0;
  std::unique_ptr<FakeHostApp> host_;
  std::optional<FakeHostConnection> connection_;
  std::unique_ptr<vessamoor::BackendClient> client_;
  std::unique_ptr<vessamoor::FileProviderExtension> extension_;
  std::deque<std::unique_ptr<ChangeProbe>> changeProbes_;
  std::deque<std::unique_ptr<DeletionProbe>> deletionProbes_;
};

}  // namespace testsupport
