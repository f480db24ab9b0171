/*
 * The soak run's simulated host app and download server. decide parses each JSON request and finds
 * the run name it concerns: the parentIdentifier for listItems, the filename for createItem, and
 * the identifier otherwise. It then checks and deletes any staged copy, builds the method's normal
 * reply, and lets the name's fault word replace or wrap it. Problems are kept under mutex_.
 * serveDownload answers the URLs that fetchContents hands out, building bodies from bodySize and
 * bodyByte so the run can check every byte.
 */
#include "tests/VessamoorProvider/soak/SoakHost.h"

#include <simdjson.h>

#include <charconv>
#include <filesystem>
#include <thread>

#include "tests/support/HostProtocol.h"
#include "tests/support/JsonString.h"

namespace soak {

using testsupport::faultReply;
using testsupport::HostAction;
using testsupport::jsonString;

namespace {

// At most this many problems are kept; problem drops any that come later.
constexpr std::size_t kKeptProblems = 20;
// How long dieMidLine is told to stay down for the "die" fault.
constexpr std::chrono::milliseconds kDownTime{20};
// A "big" body: beyond the program's file size limit in the run.
constexpr std::size_t kBigBodyBytes = 512 * 1024;

// Every item has size 5, version "v1" and the same timestamp, and its filename is the identifier
// plus ".txt", so "a.ok.3" gets "a.ok.3.txt".
std::string remoteItem(std::string_view identifier, std::string_view parent = "root") {
  return R"({"identifier":)" + jsonString(identifier) + R"(,"parentIdentifier":)" +
         jsonString(parent) + R"(,"filename":)" + jsonString(std::string(identifier) + ".txt") +
         R"(,"isFolder":false,"size":5,"contentVersion":"v1",)"
         R"("modifiedAt":"2026-12-16T10:00:00.123Z"})";
}

// Whether `action` carries the normal answer `reply` through the host-level fault `fault`; none
// for a fault word that is not a host-level one.
std::optional<HostAction> hostLevel(std::string_view fault, const std::string& reply,
                                    std::chrono::milliseconds lateBy) {
  if (fault == "die") return HostAction::dieMidLine(reply, kDownTime);
  if (fault == "close") return HostAction::closeAfter({reply}, std::nullopt);
  // "stall" answers with no lines at all, whatever the normal reply was.
  if (fault == "stall") return HostAction::answer({});
  if (fault == "late") return HostAction::answerLate({reply}, lateBy);
  // The id string holds bytes that are not valid UTF-8.
  if (fault == "utf8") return HostAction::answer({"{\"id\":\"\xff\xfe\",\"result\":{}}"});
  if (fault == "json") return HostAction::answer({"this is no JSON"});
  // An extra result reply goes out ahead of the real one.
  if (fault == "extra") {
    return HostAction::answer(
        {testsupport::resultReply("00000000-0000-4000-8000-000000000000"), reply});
  }
  if (fault == "twice") return HostAction::answer({reply, reply});
  if (fault == "garbage") return HostAction::answer({"[1,2", reply});
  // Any other fault word leaves the normal reply untouched in decide.
  return std::nullopt;
}

}  // namespace

// Kind is the text before the first dot, fault is the text between the first and last dots, and
// slot comes after the last dot. So "a.ok.7" gives "a", "ok", 7, and "a.x.y.2" gives fault "x.y".
Name parseName(std::string_view text) {
  Name name;
  const auto first = text.find('.');
  const auto last = text.rfind('.');
  if (first == std::string_view::npos || last == first) return name;
  int slot = -1;
  const auto digits = text.substr(last + 1);
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), slot);
  // The whole tail must parse as a number: "a.ok.7x" or "a.ok." yields the default Name with slot
  // -1.
  if (error != std::errc() || end != digits.data() + digits.size()) return name;
  name.kind = std::string(text.substr(0, first));
  name.fault = std::string(text.substr(first + 1, last - first - 1));
  name.slot = slot;
  return name;
}

// The inverse of parseName for fault words without dots: ("a", "ok", 7) gives "a.ok.7".
std::string makeName(std::string_view kind, std::string_view fault, int slot) {
  return std::string(kind) + "." + std::string(fault) + "." + std::to_string(slot);
}

// The size cycles from 1 KiB to 32 KiB with the slot, so slot 33 gets 1024 * (1 + 1) = 2048 bytes.
std::size_t bodySize(int slot) {
  return 1024 * (1 + static_cast<std::size_t>(slot % 32));
}

// Bytes run a to z by position, so offset 27 is 'b' and a receiver can check each byte from its
// offset alone.
char bodyByte(std::size_t offset) {
  return static_cast<char>('a' + offset % 26);
}

std::vector<std::string> SoakHost::problems() const {
  std::lock_guard lock(mutex_);
  return problems_;
}

void SoakHost::problem(std::string text) {
  std::lock_guard lock(mutex_);
  if (problems_.size() < kKeptProblems) problems_.push_back(std::move(text));
}

// Children are named "<container>-<i>", for example "c.ok.1-0". Their tails are not plain digits,
// so parseName does not take them as run names.
std::string SoakHost::listing(const std::string& container, std::size_t count) {
  std::string items;
  for (std::size_t i = 0; i < count; ++i) {
    if (!items.empty()) items += ',';
    items += remoteItem(container + "-" + std::to_string(i), container);
  }
  return R"({"items":[)" + items + "]}";
}

// Each call builds its own parser, so concurrent calls share only problems_, and that is guarded.
HostAction SoakHost::decide(const std::string& request) {
  simdjson::dom::parser parser;
  simdjson::dom::element document;
  if (parser.parse(request).get(document) != simdjson::SUCCESS) {
    problem("a request that is not JSON: " + request.substr(0, 200));
    return HostAction::answer({});
  }
  std::string_view id, method;
  // A missing id or method becomes empty, and an empty method ends at the unknown-method branch.
  if (document["id"].get_string().get(id) != simdjson::SUCCESS) id = {};
  if (document["method"].get_string().get(method) != simdjson::SUCCESS) method = {};
  auto parameter = [&](const char* key) {
    std::string_view value;
    if (document["params"][key].get_string().get(value) != simdjson::SUCCESS) value = {};
    return std::string(value);
  };
  auto reply = [&](const std::string& result) { return testsupport::resultReply(id, result); };

  std::string subject;
  if (method == "listItems") {
    subject = parameter("parentIdentifier");
  } else if (method == "createItem") {
    subject = parameter("filename");
  } else {
    subject = parameter("identifier");
  }
  const Name name = parseName(subject);
  // A slot of -1 means the subject is not a name made by the run.
  if (name.slot < 0) {
    problem("a request about no name of the run: " + request.substr(0, 200));
    return HostAction::answer({});
  }

  // The host app reads each staged copy and then removes it.
  if (const auto contents = parameter("contentsPath"); !contents.empty()) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(contents, ec);
    // A wrong size is recorded, but the copy is still removed below.
    if (ec || size != settings_.stagedSourceBytes) {
      problem("the staged copy " + contents + " is missing or of the wrong size");
    }
    std::filesystem::remove(contents, ec);
  }

  std::string normal;
  if (method == "getItem") {
    // "rejectedGone" also makes deleteItem fail, so the item both refuses deletion and looks gone.
    if (name.fault == "notfound" || name.fault == "rejectedGone") {
      return HostAction::answer({faultReply(id, -32001)});
    }
    // The item carries only its identifier and bypasses hostLevel.
    if (name.fault == "undecodable") {
      normal = reply(R"({"identifier":)" + jsonString(subject) + "}");
      return HostAction::answer({normal});
    }
    normal = reply(remoteItem(subject));
  } else if (method == "listItems") {
    if (name.fault == "fault") return HostAction::answer({faultReply(id, -32603)});
    const std::size_t count = name.fault == "big"     ? kBigListedItems
                              : name.fault == "empty" ? 0
                                                      : kListedItems;
    normal = reply(listing(subject, count));
  } else if (method == "fetchContents") {
    // The path picks a branch of serveDownload: slot 4 with fault "ok" gives downloadBase +
    // "/ok/4".
    std::string url = settings_.downloadBase;
    if (name.fault == "cut" || name.fault == "idle" || name.fault == "big" ||
        name.fault == "missing") {
      url += "/" + name.fault;
    } else if (name.fault == "notUrl") {
      url.clear();
    } else if (name.fault == "cancelLate") {
      url += "/trickle/" + std::to_string(name.slot);
    } else {
      url += "/ok/" + std::to_string(name.slot);
    }
    normal =
        reply(R"({"item":)" + remoteItem(subject) + R"(,"downloadUrl":)" + jsonString(url) + "}");
    // The run is told first, then the reply is held until the key (the slot as text) is released.
    if (name.fault == "cancelEarly") {
      settings_.notify(Notice{Notice::Kind::fetchHeld, name.slot});
      return HostAction::answerWhenReleased({normal}, std::to_string(name.slot));
    }
  } else if (method == "createItem") {
    if (name.fault == "collision") return HostAction::answer({faultReply(id, -32002)});
    normal = reply(remoteItem(subject));
  } else if (method == "modifyItem") {
    normal = reply(remoteItem(subject));
  } else if (method == "deleteItem") {
    if (name.fault == "rejected" || name.fault == "rejectedGone") {
      return HostAction::answer({faultReply(id, -32006)});
    }
    normal = reply("{}");
  } else {
    problem("an unknown method: " + request.substr(0, 200));
    return HostAction::answer({});
  }
  // Host-level faults apply only to replies that reach here; the fault replies returned early
  // above never get them.
  if (auto action = hostLevel(name.fault, normal, settings_.lateBy)) return std::move(*action);
  return HostAction::answer({normal});
}

void serveDownload(const testsupport::HttpServer::Request& request,
                   testsupport::HttpServer::Exchange& exchange,
                   const std::function<void(Notice)>& notify) {
  const std::string_view target = request.target;
  auto body = [](std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = bodyByte(i);
    return bytes;
  };
  // If parsing fails, slot stays 0.
  auto slotAfter = [&](std::string_view prefix) {
    int slot = 0;
    const auto digits = target.substr(prefix.size());
    std::from_chars(digits.data(), digits.data() + digits.size(), slot);
    return slot;
  };
  if (target.starts_with("/ok/")) {
    const auto bytes = body(bodySize(slotAfter("/ok/")));
    // The body is sent only when the head went out.
    if (exchange.sendHead(200, {}, bytes.size())) exchange.send(bytes);
  } else if (target == "/cut") {
    const auto bytes = body(8192);
    // The head promises 8192 bytes, but only half are sent.
    if (exchange.sendHead(200, {}, bytes.size())) exchange.send(bytes.substr(0, 4096));
  } else if (target == "/idle") {
    // The head promises 8192 bytes and 100 are sent; the server then waits until the client hangs
    // up.
    if (exchange.sendHead(200, {}, 8192)) exchange.send(body(100));
    exchange.waitForClientClose();
  } else if (target == "/big") {
    // Until the client gives up: it cannot write past its file size limit.
    const auto chunk = body(64 * 1024);
    if (exchange.sendHead(200, {}, kBigBodyBytes)) {
      // This stops after 8 chunks of 64 KiB, or as soon as a send fails.
      for (std::size_t sent = 0; sent < kBigBodyBytes && exchange.send(chunk);) {
        sent += chunk.size();
      }
    }
  } else if (target == "/missing") {
    // A 404 with an empty body.
    exchange.sendHead(404, {}, 0);
  } else if (target.starts_with("/trickle/")) {
    // A byte now and then, so that the idle time-out never ends it: only a cancel does.
    if (!exchange.sendHead(200, {}, 1 << 20)) return;
    notify(Notice{Notice::Kind::downloadStarted, slotAfter("/trickle/")});
    // Nothing sets never, so waitFor acts as a 20 ms pause. The loop ends only when a send fails.
    testsupport::Event never;
    while (exchange.send("t")) {
      if (never.waitFor(std::chrono::milliseconds(20))) break;
    }
  }
}

}  // namespace soak
