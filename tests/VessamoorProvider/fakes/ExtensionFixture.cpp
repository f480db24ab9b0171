#include "tests/VessamoorProvider/fakes/ExtensionFixture.h"

#include <simdjson.h>

#include <algorithm>
#include <atomic>
#include <fstream>

#include "macos/VessamoorProvider/ErrorReporting.h"
#include "macos/VessamoorProvider/internal/AppGroup.h"
#include "platform/errortracking/ErrorTrackingClient.h"
#include "tests/support/HttpServer.h"

namespace testsupport {
namespace {

namespace tracking = platform::errortracking;
using Clock = std::chrono::system_clock;

using vessamoor::kAppGroupIdentifier;

// Where the extension's reports go: one server for the whole process, as the client is one. It
// stops at exit, joining its threads; a report posted after that finds nobody, which is no
// failure.
HttpServer& reportServer() {
  static HttpServer server;
  return server;
}

// Jumps past the repeat window on every reading, so that no report is held back as a repeat.
Clock::time_point jumpingClock() {
  static std::atomic<std::int64_t> readings{0};
  return Clock::time_point(std::chrono::hours(24) * (readings.fetch_add(1) + 1));
}

}  // namespace

void ExtensionTest::SetUpTestSuite() {
  if (!tracking::isEnabled()) {
    tracking::start([](tracking::Options& options) {
      options.dsn = "http://0123456789abcdef0123456789abcdef@127.0.0.1:" +
                    std::to_string(reportServer().port()) + "/7";
    });
    // The client's worker sets up libcurl (and OpenSSL) on its first event; done before any test
    // ends, so that a short test process cannot exit in the middle of it.
    (void)tracking::captureMessage("reporting for the tests", [](tracking::Scope&) {});
    tracking::flush(10s);
  }
  vessamoor::setReportClockForTesting(&jumpingClock);
}

ExtensionTest::ExtensionTest() {
  settings.launchDeadline = std::chrono::milliseconds(500);
  settings.pollInterval = std::chrono::milliseconds(50);
  auto sink = clientReports;
  settings.report = [sink](std::string_view message) { sink->add(message); };
  std::filesystem::create_directories(root / kAppGroupIdentifier);
  // Listening before any call, so that no request can find nobody there by chance.
  host_ = std::make_unique<FakeHostApp>(hostSocketPath(root));
  // Reports of earlier tests are delivered before this one counts its own.
  tracking::flush(10s);
  reportBaseline_ = reportServer().requests().size();
}

void ExtensionTest::TearDown() {
  extension_.reset();
  client_.reset();
  connection_.reset();
  host_.reset();
  for (const auto& probe : changeProbes_) {
    for (const auto& fault : probe->faults()) ADD_FAILURE() << fault;
  }
  for (const auto& probe : deletionProbes_) {
    for (const auto& fault : probe->faults()) ADD_FAILURE() << fault;
  }
}

std::filesystem::path ExtensionTest::container() const {
  return root / kAppGroupIdentifier;
}

std::vector<std::filesystem::path> ExtensionTest::stagedFiles() const {
  std::vector<std::filesystem::path> files;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(stagingFolder(), error)) {
    files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::filesystem::path ExtensionTest::sourceFile(const std::string& name,
                                                const std::string& text) const {
  const auto path = tmp / "sources" / name;
  writeFile(path, text);
  return path;
}

vessamoor::BackendClient& ExtensionTest::client() {
  if (!client_) client_ = std::make_unique<vessamoor::BackendClient>(settings);
  return *client_;
}

vessamoor::FileProviderExtension& ExtensionTest::extension() {
  if (!extension_) {
    extension_ = std::make_unique<vessamoor::FileProviderExtension>(
        platform::fileprovider::Domain{"io.vessamoor.desktop.library", "Vessamoor"}, client());
  }
  return *extension_;
}

FakeHostApp& ExtensionTest::host() {
  return *host_;
}

FakeHostConnection& ExtensionTest::connection() {
  if (!connection_) {
    auto accepted = host().accept(10s);
    if (!accepted) throw std::runtime_error("the extension did not connect");
    connection_.emplace(std::move(*accepted));
  }
  return *connection_;
}

std::optional<RequestLine> ExtensionTest::nextRequest() {
  auto line = connection().readLine(10s);
  if (!line) return std::nullopt;
  return parseRequest(*line);
}

bool ExtensionTest::hostHearsNothing(std::chrono::milliseconds quiet) {
  if (!connection_) return !host().accept(quiet).has_value();
  return !connection_->readLine(quiet).has_value();
}

std::vector<std::string> ExtensionTest::reports() const {
  tracking::flush(10s);
  const auto requests = reportServer().requests();
  std::vector<std::string> texts;
  simdjson::dom::parser parser;
  for (std::size_t n = reportBaseline_; n < requests.size(); ++n) {
    // An envelope's last line is the event.
    const auto& body = requests[n].body;
    auto end = body.find_last_not_of('\n');
    auto start = body.rfind('\n', end);
    const auto event = body.substr(start + 1, end - start);
    std::string_view formatted;
    if (parser.parse(event)["message"]["formatted"].get(formatted) == simdjson::SUCCESS) {
      texts.emplace_back(formatted);
    }
  }
  return texts;
}

}  // namespace testsupport
