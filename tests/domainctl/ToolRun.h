#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace domainctltest {

// What one run of the tool left: its exit status and everything it wrote to each stream.
struct ToolRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the real vessamoor-domainctl as a process with `arguments` (the command word and what
// follows), FILE_PROVIDER_STATE_DIR set to `stateFolder`, and waits for it to end. Safe to call
// from several threads at once. With `asUnprivilegedUser`, the tool runs as user and group 65534
// (through setpriv), for tests that need permissions to hold when the tests run as root.
ToolRun runTool(const std::vector<std::string>& arguments, const std::filesystem::path& stateFolder,
                bool asUnprivilegedUser = false);

// The members of a flat JSON object line, each value as its JSON text ("true", "12", "{...}").
// Fails the current test (and answers what it has) when the line is not such an object.
std::map<std::string, std::string> jsonMembers(const std::string& line);

// The lstat allocated bytes of a file (blocks × 512), as the tool should count them.
std::int64_t allocatedBytes(const std::filesystem::path& file);

}  // namespace domainctltest
