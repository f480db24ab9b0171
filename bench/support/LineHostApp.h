#pragma once

// A host app for the benchmarks that run the extension: it answers at once, in this process, so
// that a figure measures the extension and not a peer.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace benchsupport {

// Makes the answer to one request line (without its line feed): the reply line with its line
// feed, or nothing. Called on the thread of the request's connection.
using HostAnswer = std::function<std::string(std::string_view request)>;

// Listens on backend.sock in the app group folder under `root` and serves every connection on a
// thread of its own, answering the request lines of each read in one write. The listener and
// its threads live until the process ends. Ends the process when it cannot listen.
void startLineHostApp(const std::filesystem::path& root, HostAnswer answer);

}  // namespace benchsupport
