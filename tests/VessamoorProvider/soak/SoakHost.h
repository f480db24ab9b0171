#pragma once

// The host app and the download server of the soak run: what each does with a request follows
// from the fault word in the name it is about ("<kind>.<fault>.<slot>"), so that the run can tell,
// for every call, which fault it met and what its answer must be.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/HostAction.h"
#include "tests/support/HttpServer.h"

namespace soak {

// A name the soak gives an item or a container: "<kind letter>.<fault>.<slot>".
struct Name {
  std::string kind;
  std::string fault;
  int slot = -1;
};
// The parts of `text`; none of them when it is no such name.
Name parseName(std::string_view text);
std::string makeName(std::string_view kind, std::string_view fault, int slot);

// What the host and the server have to tell the run at once: a fetch held until released (key:
// the slot), a download that trickles until it is cancelled.
struct Notice {
  enum class Kind { fetchHeld, downloadStarted } kind;
  int slot;
};

// The body the server sends for a successful download of slot `slot`: its size and its bytes.
std::size_t bodySize(int slot);
char bodyByte(std::size_t offset);

// Items of an "ok" listing, and of a "big" one.
inline constexpr std::size_t kListedItems = 10;
inline constexpr std::size_t kBigListedItems = 1000;

struct HostSettings {
  std::string downloadBase;  // "http://127.0.0.1:<port>"
  std::chrono::milliseconds lateBy;
  std::size_t stagedSourceBytes;
  std::function<void(Notice)> notify;
};

// The host app's decisions: thread-safe; what it finds wrong with staged copies is kept.
class SoakHost {
 public:
  explicit SoakHost(HostSettings settings) : settings_(std::move(settings)) {}

  testsupport::HostAction decide(const std::string& request);
  // Problems seen on the host's side (a staged copy missing or of the wrong size, a request that
  // names nothing of the soak), the first few.
  std::vector<std::string> problems() const;

 private:
  std::string listing(const std::string& container, std::size_t count);
  void problem(std::string text);

  const HostSettings settings_;
  mutable std::mutex mutex_;
  std::vector<std::string> problems_;
};

// Serves the downloads: "/ok/<slot>", "/cut", "/idle", "/big", "/missing", "/trickle/<slot>".
void serveDownload(const testsupport::HttpServer::Request& request,
                   testsupport::HttpServer::Exchange& exchange,
                   const std::function<void(Notice)>& notify);

}  // namespace soak
