// The client's reading of a big reply when memory runs short. Each case runs in a child process
// under an address-space limit (RLIMIT_AS) set above what the child has mapped once its client,
// its connection and the reply to come exist, so that only the reading of the reply competes
// for the room the limit leaves.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "macos/VessamoorProvider/BackendClient.h"
#include "macos/VessamoorProvider/internal/AppGroup.h"
#include "macos/VessamoorProvider/internal/ReplyLineBuffer.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FakeHostApp.h"
#include "tests/support/HostProtocol.h"
#include "tests/support/ScopedLogCapture.h"
#include "tests/support/TempDir.h"

namespace vessamoor {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMiB = std::size_t{1} << 20;
// The reply's text. Big enough that the parser's index of it (four bytes per byte of text) can
// only come from a mapping of its own, never from room that a thread's heap already holds.
constexpr std::size_t kReplyBytes = 20 * kMiB;
// The longest line taken, and the room the read loop reserves for a big line.
constexpr std::size_t kLineLimit = 256 * kMiB;
constexpr std::size_t kReservation = kLineLimit + kReplyReadBytes + kJsonReadPadding;
// What the line takes while it gathers (doubling as it grows, when the reservation is refused)
// and while it is handed over, with room to spare, but well short of what its parser then needs.
constexpr std::size_t kGatheringRoom = 72 * kMiB;

// What the process has mapped (VmSize), in bytes; 0 when it cannot be read.
std::size_t mappedBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmSize:", 0) == 0) {
      return static_cast<std::size_t>(std::atoll(line.c_str() + 7)) * 1024;
    }
  }
  return 0;
}

// What the child's calls and reports came to, for the wait and the outcome.
struct Events {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> reports;
  std::optional<std::string> first;     // the call that makes the connection
  std::optional<std::string> created;   // the createItem's outcome
  std::optional<std::string> modified;  // the waiting modifyItem's outcome
  int runs = 0;

  BackendCompletion<RemoteItem> handler(std::optional<std::string> Events::*outcome) {
    return [this, outcome](std::optional<RemoteItem> item, std::optional<BackendError> error) {
      std::lock_guard lock(mutex);
      ++runs;
      this->*outcome = item ? "item " + item->filename : "error " + std::to_string(error->code());
      changed.notify_all();
    };
  }
  void report(std::string_view message) {
    std::lock_guard lock(mutex);
    reports.emplace_back(message);
    changed.notify_all();
  }
};

// In the child: a client connected to a fake host app that answers a createItem, while a
// modifyItem waits on the same connection, with a reply of kReplyBytes under a limit of
// `headroom` above what is mapped then. What came of both calls and what was reported.
std::string createItemUnderLimit(std::size_t headroom, const std::filesystem::path& socketPath) {
  testsupport::ScopedLogCapture logs;
  Events events;
  BackendTransport::Settings settings;
  settings.maximumReplyLineBytes = kLineLimit;
  settings.report = [&events](std::string_view message) { events.report(message); };
  testsupport::FakeHostApp host(socketPath);
  std::optional<BackendClient> client(std::in_place, settings);

  // A first call, answered, makes the connection and whatever the threads keep for good.
  client->getItem("first", events.handler(&Events::first));
  auto connection = host.accept();
  if (!connection) return "no connection";
  const auto firstId = testsupport::jsonIdOf(connection->readLine().value_or(""));
  if (!firstId) return "no first request";
  connection->writeLine(
      testsupport::resultReply(*firstId, R"({"identifier":"first","filename":"first"})"));
  {
    std::unique_lock lock(events.mutex);
    if (!events.changed.wait_for(lock, 20s, [&] { return events.first.has_value(); })) {
      return "the first call was not answered";
    }
  }
  client->modifyItem("waiting", "w", std::nullopt, std::nullopt, std::nullopt,
                     events.handler(&Events::modified));
  if (!connection->readLine()) return "no modifyItem request";

  // The reply, made before the limit; the request's id takes the place of the zeros.
  const std::string placeholder(36, '0');
  std::string reply =
      testsupport::resultReply(placeholder, R"({"identifier":"big","filename":"big","junk":")" +
                                                std::string(kReplyBytes, 'x') + R"("})");
  reply.push_back('\n');
  const std::size_t idAt = reply.find(placeholder);

  rlimit limit{};
  ::getrlimit(RLIMIT_AS, &limit);
  limit.rlim_cur = static_cast<rlim_t>(mappedBytes() + headroom);
  if (::setrlimit(RLIMIT_AS, &limit) != 0) return "setrlimit failed";

  client->createItem("root", "big", false, std::nullopt, std::nullopt,
                     events.handler(&Events::created));
  const auto request = connection->readLine();
  const auto id = request ? testsupport::jsonIdOf(*request) : std::nullopt;
  if (!id || id->size() != placeholder.size()) return "no createItem request";
  reply.replace(idAt, placeholder.size(), *id);
  (void)connection->write(reply);  // the transport may drop the connection meanwhile

  std::string outcome;
  {
    // Until the createItem has ended and, unless it was answered, the waiting call with it; or
    // until the reply was taken for one without a readable id, after which nothing ends them.
    std::unique_lock lock(events.mutex);
    const bool settled = events.changed.wait_for(lock, 20s, [&] {
      const bool answered = events.created && events.created->starts_with("item");
      return (events.created && (answered || events.modified)) ||
             std::find(events.reports.begin(), events.reports.end(),
                       "the host app sent a reply with no readable id") != events.reports.end();
    });
    outcome = "createItem: " + events.created.value_or("waiting") +
              "; modifyItem: " + events.modified.value_or("waiting") + "; reports:";
    for (const auto& report : events.reports) outcome += " " + report;
    if (!settled) outcome += "; timed out";
  }
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_AS, &limit);
  client.reset();  // ends the call still waiting
  if (events.runs != 3) outcome += "; " + std::to_string(events.runs) + " completions";
  return outcome;
}

TEST(BackendClientMemoryTest, BigReplyUnderAnAddressSpaceLimit) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers map terabytes of shadow memory, so no address-space limit can "
                  "be set around a reply";
#endif
  testsupport::TempDir tmp;
  const auto root = tmp / "containers";
  testsupport::ScopedEnv containersDir("APP_GROUP_CONTAINERS_DIR", root.string());
  std::filesystem::create_directories(root / kAppGroupIdentifier);
  const auto socketPath = testsupport::hostSocketPath(root);

  const std::string answered = "createItem: item big; modifyItem: waiting; reports:";
  struct Case {
    std::string name;
    std::size_t headroom;
    std::string outcome;
  };
  const Case cases[] = {
      // Every call on the connection ends, once, as when any other reading runs out of memory.
      {"the parser cannot get its memory", kGatheringRoom,
       "createItem: error 1; modifyItem: error 1; reports: reading a reply of the host app ran "
       "out of memory"},
      // The line goes on growing by doubling, and is read.
      {"the line's reservation is refused", 192 * kMiB, answered},
      // The line gathers in its reservation, which goes before the parser needs the room.
      {"the reservation is granted and the reply fits beside it", kReservation + kGatheringRoom,
       answered},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(testsupport::inChildProcess(
                  [&] { return createItemUnderLimit(c.headroom, socketPath); }, 60s),
              c.outcome)
        << c.name;
  }
}

}  // namespace
}  // namespace vessamoor
