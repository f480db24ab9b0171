// The extension program's bundle: self-contained, so that a copy placed in another app runs,
// reads the Info.plist beside it and starts that app's host executable.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>

#include "tests/VessamoorProvider/fakes/ExtensionProgramFixture.h"
#include "tests/support/HttpServer.h"

namespace testsupport {
namespace {

using ExtensionProgramBundle = ExtensionProgramTest;

// The shared libraries a program needs and its library search paths, read with readelf.
struct DynamicSection {
  std::vector<std::string> needed;
  std::vector<std::string> searchPaths;
};

DynamicSection dynamicSectionOf(const std::filesystem::path& program) {
  DynamicSection section;
  const std::string command = "readelf -d '" + program.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return section;
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
    std::string line(buffer);
    auto open = line.find('[');
    auto close = line.rfind(']');
    if (open == std::string::npos || close == std::string::npos) continue;
    auto value = line.substr(open + 1, close - open - 1);
    if (line.find("(NEEDED)") != std::string::npos) section.needed.push_back(value);
    if (line.find("(RPATH)") != std::string::npos || line.find("(RUNPATH)") != std::string::npos) {
      section.searchPaths.push_back(value);
    }
  }
  ::pclose(pipe);
  return section;
}

TEST_F(ExtensionProgramBundle, TheBuildPutsTheProgramBesideItsInfoPlist) {
  const auto built = builtExtensionBundle();
  EXPECT_TRUE(std::filesystem::is_regular_file(built / "Contents" / "MacOS" / "VessamoorProvider"));
  EXPECT_TRUE(std::filesystem::is_regular_file(built / "Contents" / "Info.plist"));
  EXPECT_EQ(built.parent_path().filename(), "PlugIns");
  EXPECT_EQ(built.parent_path().parent_path().parent_path().filename(), "Vessamoor.app");
}

TEST_F(ExtensionProgramBundle, TheProgramNeedsOnlySystemLibraries) {
  const auto section =
      dynamicSectionOf(builtExtensionBundle() / "Contents" / "MacOS" / "VessamoorProvider");
  ASSERT_FALSE(section.needed.empty()) << "readelf gave nothing";
  EXPECT_TRUE(section.searchPaths.empty()) << section.searchPaths[0];
  // Debian's shared libraries of the platform stand-in, the C and C++ runtimes and the
  // sanitizers' runtimes; every library of the project itself is linked in.
  const std::set<std::string> allowed = {
      "libcurl.so.4",      "libglib-2.0.so.0",     "libgio-2.0.so.0", "libgobject-2.0.so.0",
      "libplist-2.0.so.3", "libuuid.so.1",         "libcrypto.so.3",  "libsimdjson.so.14",
      "libutf8proc.so.2",  "libstdc++.so.6",       "libgcc_s.so.1",   "libc.so.6",
      "libm.so.6",         "ld-linux-x86-64.so.2", "libasan.so.8",    "libubsan.so.1",
      "libtsan.so.2"};
  for (const auto& library : section.needed) EXPECT_TRUE(allowed.count(library)) << library;
  // libcurl and GIO, with the forty libraries behind them, load on first use, not at start: a
  // function of theirs that the lazy objects do not define brings them back (LazyLibrary.h).
  for (const char* late : {"libcurl.so.4", "libgio-2.0.so.0", "libglib-2.0.so.0"}) {
    EXPECT_EQ(std::count(section.needed.begin(), section.needed.end(), late), 0) << late;
  }
}

TEST_F(ExtensionProgramBundle, AReportTravelsThroughLibcurlLoadedOnFirstUse) {
  HttpServer tracker([](const HttpServer::Request&) {
    return HttpServer::Response{200, "{}", {}};
  });
  bundle = layOutAppBundle(tmp.path(), kRecordingHostApp);
  writeInfoPlist(bundle->extensionBundle,
                 "<key>ErrorReportingEnvironment</key><string>test</string>\n"
                 "<key>CFBundleShortVersionString</key><string>1.0.0</string>\n");
  // A reply that does not decode is reported.
  host().answerWith([](const std::string& request) {
    return std::vector<std::string>{resultReply(jsonIdOf(request).value_or(""), "5")};
  });
  auto& system =
      start({{"SENTRY_DSN", "http://public@127.0.0.1:" + std::to_string(tracker.port()) + "/42"}});
  ASSERT_TRUE(system.init());
  EXPECT_EQ(JsonLine(system.answer("item", R"("identifier":"x",)" + requestMember(false)))
                .at("/error/code"),
            "-2005");
  ASSERT_TRUE(tracker.waitForRequests(1, system.timeout()));
  const auto request = tracker.requests().front();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/api/42/envelope/");
  EXPECT_EQ(request.headers.at("content-type"), "application/x-sentry-envelope");
  EXPECT_NE(request.body.find("getItem answered with a body that could not be decoded"),
            std::string::npos)
      << request.body;
}

TEST_F(ExtensionProgramBundle, ACopyReadsTheInfoPlistBesideIt) {
  // The copy's Info.plist names no environment: reporting stays off, and says why.
  bundle = layOutAppBundle(tmp.path(), kRecordingHostApp);
  writeInfoPlist(bundle->extensionBundle,
                 "<key>CFBundleShortVersionString</key><string>1.0.0</string>\n");
  auto& system = start();
  ASSERT_TRUE(system.init());
  EXPECT_TRUE(system.waitForStandardError(
      "the Info.plist names no environment or version, so nothing is reported"));
}

TEST_F(ExtensionProgramBundle, TheBuiltInfoPlistNamesEnvironmentAndVersion) {
  auto& system = startInitialized();
  EXPECT_TRUE(system.answer("invalidate"));
  EXPECT_EQ(system.standardError().find("so nothing is reported"), std::string::npos);
}

TEST_F(ExtensionProgramBundle, ACopyInAnotherAppStartsThatAppsHostExecutable) {
  // Another app, with another name for its executable, and nobody listening.
  auto other = tmp / "elsewhere";
  bundle = layOutAppBundle(other, kRecordingHostApp, "OtherHost");
  auto& system = startInitialized();
  ASSERT_TRUE(system.answer(
      "enumerator",
      R"("container":"NSFileProviderRootContainerItemIdentifier",)" + requestMember(false)));
  system.call("enumerateItems", R"("enumerator":1)");
  // The launch is logged once the process has started; by then its script may still be
  // writing, so wait for its record too.
  ASSERT_TRUE(system.waitForStandardError("launching the host app at " + (bundle->app).string()));
  std::optional<std::string> recorded;
  for (auto deadline = std::chrono::steady_clock::now() + system.timeout();
       !(recorded = launchedWith()) && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(recorded, "vessamoor://file-provider-launch");
  // The enumeration waits for the launched app to listen; the end of the input does not.
}

}  // namespace
}  // namespace testsupport
