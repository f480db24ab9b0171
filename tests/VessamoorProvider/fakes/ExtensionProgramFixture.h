#pragma once

// The extension program run as the system runs it: a bundle laid out in a temporary folder with
// a copy of this build's extension bundle, a temporary app group root, and the program started
// there with the system driver. At the end every line of its standard output must have been a
// channel line and every line of its standard error a log line, so that a sanitizer report, a
// stray print or a log entry split over two lines fails the test that caused it.

#include <gtest/gtest.h>
#include <simdjson.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>

#include "macos/VessamoorProvider/internal/AppGroup.h"
#include "tests/support/FakeHostApp.h"
#include "tests/support/HostProtocol.h"
#include "tests/support/JsonString.h"
#include "tests/support/SystemDriver.h"
#include "tests/support/TempDir.h"

namespace testsupport {

using vessamoor::kAppGroupIdentifier;

// A host app executable that only records that it was started, and with what, in
// <app group root>/launched-with.
inline constexpr const char* kRecordingHostApp = R"(#!/bin/sh
printf '%s' "$*" > "$APP_GROUP_CONTAINERS_DIR/launched-with"
)";

class ExtensionProgramTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (!program) return;
    program->closeInput();
    EXPECT_EQ(program->waitForExit(), 0);
    EXPECT_EQ(program->strayOutput(), std::vector<std::string>());
    // The start of a log line (a regular expression over a whole long line would take ages).
    static const std::regex logLineStart(
        R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z (debug|info|default|error) \[[^\] ]+\] )");
    for (const auto& line : program->standardErrorLines()) {
      const auto start = line.substr(0, 160);
      EXPECT_TRUE(std::regex_search(start, logLineStart)) << "not a log line: " << start;
    }
  }

  // Starts the program of `bundle` (by default one laid out with the recording host app).
  SystemDriver& start(std::vector<std::pair<std::string, std::optional<std::string>>> extra = {},
                      StandardInput standardInput = StandardInput::blocking) {
    if (!bundle) bundle = layOutAppBundle(tmp.path(), kRecordingHostApp);
    SystemDriver::Options options;
    options.program = bundle->program;
    options.standardInput = standardInput;
    options.environment = {{"APP_GROUP_CONTAINERS_DIR", root.string()},
                           {"TMPDIR", tmp.path().string()},
                           {"SENTRY_DSN", std::nullopt},
                           {"JOURNAL_STREAM", std::nullopt}};
    for (auto& change : extra) options.environment.push_back(std::move(change));
    program = std::make_unique<SystemDriver>(std::move(options));
    return *program;
  }

  // Starts the program and gives it its domain.
  SystemDriver& startInitialized() {
    auto& started = start();
    EXPECT_TRUE(started.init());
    return started;
  }

  std::filesystem::path socketPath() const { return hostSocketPath(root); }
  // A host app listening on the socket, made on first use.
  FakeHostApp& host() {
    if (!host_) {
      std::filesystem::create_directories(socketPath().parent_path());
      host_ = std::make_unique<FakeHostApp>(socketPath());
    }
    return *host_;
  }

  // What the recording host app was started with, or none when it was not started.
  std::optional<std::string> launchedWith() const {
    if (!std::filesystem::exists(root / "launched-with")) return std::nullopt;
    return readFile(root / "launched-with");
  }

  TempDir tmp;
  std::filesystem::path root = tmp / "containers";
  std::optional<AppBundle> bundle;
  std::unique_ptr<SystemDriver> program;

 private:
  std::unique_ptr<FakeHostApp> host_;
};

// A request member: "request":{...}.
inline std::string requestMember(bool system, bool fileViewer = false) {
  return R"("request":)" + requestJson(system, fileViewer);
}

// The host app's record of one file.
inline std::string remoteFile(const std::string& identifier, const std::string& filename,
                              const std::string& parent = "root") {
  return R"({"identifier":)" + jsonString(identifier) + R"(,"parentIdentifier":)" +
         jsonString(parent) + R"(,"filename":)" + jsonString(filename) +
         R"(,"isFolder":false,"size":5,"contentVersion":"v7",)"
         R"("modifiedAt":"2026-12-16T10:00:00.123Z","permissions":{"canAddChildren":false,)"
         R"("canRename":true,"canMove":false,"canDelete":true,"canWriteContents":true}})";
}

// Members of one JSON line, for checks.
class JsonLine {
 public:
  explicit JsonLine(const std::optional<std::string>& line) : text_(line.value_or("")) {
    if (!line) ADD_FAILURE() << "no line came";
    if (parser_.parse(text_).get_object().get(object_) != simdjson::SUCCESS) {
      ADD_FAILURE() << "not a JSON object: " << text_;
    }
  }
  // The value at a JSON pointer ("/error/code"), as compact JSON text; empty when absent.
  std::string at(std::string_view pointer) const {
    simdjson::dom::element value;
    if (object_.at_pointer(pointer).get(value) != simdjson::SUCCESS) return {};
    return simdjson::minify(value);
  }
  // A string at a JSON pointer, without quotes; empty when absent or not a string.
  std::string text(std::string_view pointer) const {
    std::string_view value;
    if (object_.at_pointer(pointer).get_string().get(value) != simdjson::SUCCESS) return {};
    return std::string(value);
  }
  const std::string& raw() const { return text_; }

  JsonLine(const JsonLine&) = delete;
  JsonLine& operator=(const JsonLine&) = delete;

 private:
  std::string text_;
  simdjson::dom::parser parser_;
  simdjson::dom::object object_;
};

}  // namespace testsupport
