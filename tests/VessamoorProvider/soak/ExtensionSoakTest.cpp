// The extension program under load and faults for a long run: many calls of every kind in
// flight at once, while the host app and the download server pick faults at random (from a seed
// that the run prints). Every call must be answered exactly once, with the answer that the fault
// it met gives; at the end the program holds the descriptors and threads it held after the
// warm-up, its resident memory has not grown by more than a few megabytes, and it has left no
// file that it should not.
//
// VESSAMOOR_SOAK_CALLS sets the number of calls (by default 100,000, fewer under the
// sanitizers), VESSAMOOR_SOAK_SEED the seed.
#include <gtest/gtest.h>
#include <simdjson.h>
#include <sys/resource.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <map>
#include <random>
#include <regex>
#include <unordered_map>
#include <variant>

#include "macos/VessamoorProvider/internal/AppGroup.h"
#include "tests/VessamoorProvider/soak/SoakHost.h"
#include "tests/support/FakeHostApp.h"
#include "tests/support/FolderWatch.h"
#include "tests/support/JsonString.h"
#include "tests/support/StreamedProgram.h"
#include "tests/support/SystemDriver.h"
#include "tests/support/TempDir.h"

namespace soak {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// kSanitized only switches off the resident memory check at the end; the call count and time-out
// scale also differ in the two builds.
constexpr bool kSanitized = true;
constexpr std::size_t kDefaultCalls = 8000;
constexpr const char* kTimeoutScale = "0.05";  // replies 1.5 s, downloads idle 3 s
#else
constexpr bool kSanitized = false;
constexpr std::size_t kDefaultCalls = 100'000;
constexpr const char* kTimeoutScale = "0.01";  // replies 0.3 s, downloads idle 0.6 s
#endif

// Each slot carries at most one call at a time, so at most this many slot calls are in flight;
// progress and cancel calls run beside the slots.
constexpr int kSlots = 64;
// The system channel's bound on its call threads.
constexpr std::ptrdiff_t kCallThreads = 8;
using vessamoor::kAppGroupIdentifier;
// Sent as the item name for the "root" and "trash" faults, and as the parent of created items.
constexpr const char* kRoot = "NSFileProviderRootContainerItemIdentifier";
constexpr const char* kTrash = "NSFileProviderTrashContainerItemIdentifier";
// Set as the program's RLIMIT_FSIZE. The 3000-byte source fits under it and the 160 KiB big source
// does not, so every "big" create or modify fails to stage with EFBIG (27).
constexpr rlim_t kFileSizeLimit = 128 * 1024;
constexpr std::size_t kSourceBytes = 3000;
constexpr std::size_t kBigSourceBytes = 160 * 1024;
// An anchor the program never hands out, sent by enumerateChanges when no currentSyncAnchor gave
// one.
constexpr const char* kBogusAnchor = "Ym9ndXM=";
// The memory a long run may add after the warm-up.
constexpr std::size_t kMemoryGrowthKilobytes = 8 * 1024;
// The longest a run may go without any answer before it counts as stuck.
constexpr auto kStuckAfter = 60s;

// std::stoul throws on text that is not a number, which ends the test with that exception.
std::size_t callsToMake() {
  if (const char* text = std::getenv("VESSAMOOR_SOAK_CALLS")) return std::stoul(text);
  return kDefaultCalls;
}

// Without the variable the seed comes from std::random_device; run prints it so that a failing run
// can be repeated.
std::uint64_t seed() {
  if (const char* text = std::getenv("VESSAMOOR_SOAK_SEED")) return std::stoull(text);
  return std::random_device()();
}

// ---- The calls ----

enum class Kind {
  item,
  fetch,
  create,
  modify,
  remove,
  enumerator,
  enumerateItems,
  currentSyncAnchor,
  enumerateChanges,
  invalidateEnumerator,
  progress,
  cancel,
  // This is a count of the kinds, and it is also used as the kind of the single "init" call. words
  // has no entry for it, so wordOf must never be given it; issue checks for this.
  count
};

const char* wordOf(Kind kind) {
  static const char* const words[] = {"item",
                                      "fetchContents",
                                      "createItem",
                                      "modifyItem",
                                      "deleteItem",
                                      "enumerator",
                                      "enumerateItems",
                                      "currentSyncAnchor",
                                      "enumerateChanges",
                                      "invalidateEnumerator",
                                      "progress",
                                      "cancel"};
  // words is indexed by the enum's value, so its order must follow the enum's order exactly.
  return words[static_cast<int>(kind)];
}

// Faults with their weights, per kind of call. Every kind that asks the host app also meets the
// host-level ones: "die" and "close" end the connection (failing the other calls waiting on it),
// the others reach only their call.
using Menu = std::vector<std::pair<const char*, int>>;
// "die" and "close" are rare: each fails the calls that wait on the connection with it.
const Menu kHostFaults = {{"die", 1}, {"close", 1}, {"extra", 20}, {"twice", 20}, {"garbage", 20}};
// These are mixed into item, fetch and container calls. Deletes get only a few of them, and
// creates and modifies get none.
const Menu kTimedFaults = {{"stall", 8}, {"late", 8}, {"utf8", 8}, {"json", 8}};

// The weights are relative within the joined menu. For kItemFaults the total is 3100 + 62 + 32 =
// 3194, so "ok" is drawn about 94% of the time.
Menu menu(std::initializer_list<Menu> parts) {
  Menu all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

const Menu kItemFaults =
    menu({{{"ok", 3000}, {"root", 30}, {"trash", 30}, {"notfound", 30}, {"undecodable", 10}},
          kHostFaults,
          kTimedFaults});
const Menu kFetchFaults = menu({{{"ok", 3000},
                                 {"cut", 15},
                                 {"idle", 8},
                                 {"big", 10},
                                 {"missing", 15},
                                 {"notUrl", 10},
                                 {"cancelEarly", 15},
                                 {"cancelLate", 15}},
                                kHostFaults,
                                kTimedFaults});
const Menu kCreateFaults = menu(
    {{{"ok", 3000}, {"folder", 50}, {"trash", 30}, {"big", 8}, {"collision", 30}}, kHostFaults});
const Menu kModifyFaults = menu(
    {{{"ok", 2500}, {"contents", 150}, {"none", 30}, {"nofile", 20}, {"big", 8}}, kHostFaults});
const Menu kDeleteFaults = menu({{{"ok", 3000}, {"rejected", 40}, {"rejectedGone", 20}},
                                 kHostFaults,
                                 {{"stall", 2}, {"json", 4}}});
const Menu kContainerFaults =
    menu({{{"ok", 3000}, {"big", 10}, {"empty", 40}, {"fault", 30}, {"trash", 40}},
          kHostFaults,
          kTimedFaults});

// Faults under which a call must still get the same answer it gets under "ok".
bool isOkLike(std::string_view fault) {
  return fault == "ok" || fault == "extra" || fault == "twice" || fault == "garbage" ||
         fault == "close";
}

// Used only for enumerateItems: these faults must end the listing with kUnreachable instead of a
// page.
bool endsInTimeOutOrLoss(std::string_view fault) {
  return fault == "die" || fault == "stall" || fault == "late" || fault == "utf8" ||
         fault == "json";
}

// Each written call is kept here by id until its final answer, with what that answer is to be
// checked against.
struct Call {
  Kind kind;
  std::string fault;
  int slot = -1;  // -1: a call beside the slots (progress, cancel)
  std::string name;
  Clock::time_point issued;
  std::optional<std::string> anchor;  // enumerateChanges: the anchor given (none: a bogus one)
  std::int64_t target = 0;            // progress, cancel
  // Totals taken from event lines before the final answer; deleted counts the events, not the
  // identifiers in them.
  std::size_t enumerated = 0, updated = 0, deleted = 0;
  bool answered = false;
};

// ---- The run ----

struct Inbox {
  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<std::variant<std::string, Notice>> entries;

  void push(std::variant<std::string, Notice> entry) {
    {
      std::lock_guard lock(mutex);
      entries.push_back(std::move(entry));
    }
    // Notifying after the lock is released lets the woken pump take the lock at once.
    arrived.notify_one();
  }
};

// busyWith holds the id of the slot's open call, or 0 when the slot is free; ids start at 1, so 0
// is never a call.
struct Slot {
  std::int64_t busyWith = 0;
  std::map<std::string, std::int64_t> enumerators;  // container -> handle
  // An enumeration waiting for its enumerator, or an enumerateChanges waiting for its turn.
  std::optional<std::pair<Kind, std::string>> next;
  // The anchor of the last currentSyncAnchor, for the enumerateChanges after it.
  std::optional<std::string> anchor;
};

// Drives the whole run on one thread. issueNext writes calls into free slots, pump takes answers
// and notices, finish checks each answer against its fault through mismatch, and quiesce and
// settle bring the program to rest before it is measured.
class SoakRun {
 public:
  // Members are initialised in declaration order, and seed_ is declared before random_, so random_
  // is seeded with the value that run prints.
  SoakRun() : random_(seed_) {}

  void run();

 private:
  // Writing calls.
  std::int64_t issue(Kind kind, int slot, std::string fault, std::string name,
                     const std::string& members);
  void issueNext(int slot);
  void issueEnumeration(int slot, Kind kind, const std::string& container);
  std::string pick(const Menu& faults);
  // Reading answers.
  bool pump(std::chrono::milliseconds wait);
  void handleLine(const std::string& line);
  void handleNotice(const Notice& notice);
  void finish(std::int64_t id, Call& call, simdjson::dom::element line);
  std::optional<std::string> mismatch(Call& call, simdjson::dom::element line);
  bool isLoss(const Call& call, simdjson::dom::element line) const;
  bool overlapsDisruption(const Call& call, Clock::time_point answered) const;
  void quiesce();
  void settle();

  const std::uint64_t seed_ = seed();
  std::mt19937_64 random_;
  testsupport::TempDir tmp;
  fs::path root = tmp / "containers";
  fs::path container = root / kAppGroupIdentifier;
  fs::path programTmp = tmp / "program-tmp";
  fs::path source = tmp / "source.bin";
  fs::path bigSource = tmp / "big-source.bin";

  Inbox inbox_;
  std::unique_ptr<testsupport::HttpServer> server_;
  std::unique_ptr<SoakHost> decisions_;
  std::unique_ptr<testsupport::FakeHostApp> host_;
  std::unique_ptr<testsupport::StreamedProgram> program_;
  simdjson::dom::parser parser_;

  // Ids start at 1, which keeps 0 free to mean an idle slot.
  std::int64_t nextId_ = 1;
  std::unordered_map<std::int64_t, Call> calls_;
  std::vector<Slot> slots_ = std::vector<Slot>(kSlots);
  std::size_t issued_ = 0, answered_ = 0, lossAnswers_ = 0, stagingFailures_ = 0;
  std::size_t slowTimeOuts_ = 0;
  Clock::duration replyTimeout_{};
  // Printed at the end to show which faults the run actually met; the key uses the call's word and
  // its fault, e.g. "item ok".
  std::map<std::string, std::size_t> met_;  // "<word> <fault>" -> calls
  std::vector<std::string> failures_;
  bool issuing_ = true;
  // The number of calls the main loop may issue so far: the warm-up size until the baseline is
  // measured, then the total.
  std::size_t limit_ = 0;
};

// Starts the download server, the fake host app and the program, writes the first calls, and loops
// until every call has been issued and answered. It measures descriptors, threads and memory once
// after the warm-up and once at the end, then checks the counts, logs and leftover files.
void SoakRun::run() {
  const std::size_t total = callsToMake();
  std::cout << "soak: " << total << " calls, seed " << seed_ << " (VESSAMOOR_SOAK_SEED=" << seed_
            << " repeats this run)" << std::endl;
  const auto started = Clock::now();
  fs::create_directories(container);
  fs::create_directories(programTmp);
  testsupport::writeFile(source, std::string(kSourceBytes, 's'));
  testsupport::writeFile(bigSource, std::string(kBigSourceBytes, 'S'));

  const double scale = std::stod(kTimeoutScale);
  // With the scale 0.01 this is 300 ms. The fake host is given twice that.
  const auto replyTimeout = std::chrono::milliseconds(static_cast<long>(30'000 * scale));
  replyTimeout_ = replyTimeout;
  auto notify = [this](Notice notice) { inbox_.push(notice); };
  server_ = std::make_unique<testsupport::HttpServer>(
      [notify](const testsupport::HttpServer::Request& request,
               testsupport::HttpServer::Exchange& exchange) {
        serveDownload(request, exchange, notify);
      });
  decisions_ = std::make_unique<SoakHost>(
      HostSettings{server_->baseUrl(), 2 * replyTimeout, kSourceBytes, notify});
  host_ = std::make_unique<testsupport::FakeHostApp>(testsupport::hostSocketPath(root));
  host_->serve([this](const std::string& request) { return decisions_->decide(request); });

  testsupport::StreamedProgram::Options options;
  options.program =
      testsupport::builtExtensionBundle() / "Contents" / "MacOS" / "VessamoorProvider";
  options.environment = {{"APP_GROUP_CONTAINERS_DIR", root.string()},
                         {"TMPDIR", programTmp.string()},
                         {"VESSAMOOR_TIMEOUT_SCALE", kTimeoutScale},
                         {"SENTRY_DSN", std::nullopt},
                         {"JOURNAL_STREAM", std::nullopt}};
  options.onOutputLine = [this](std::string line) { inbox_.push(std::move(line)); };
  // Lines containing these texts are counted by the program wrapper. Some are printed in the
  // summary, and the first three must never appear.
  options.countedTexts = {"after the call was answered",
                          "without answering",
                          "threw",
                          ", which nothing was waiting for",
                          "the host app sent a reply with no readable id",
                          "the host app did not answer ",
                          "calls still waiting"};
  program_ = std::make_unique<testsupport::StreamedProgram>(std::move(options));
  // Beyond this a staging copy or a download fails as on a full disk, file by file.
  rlimit limit{};
  // The current limits are read first, so that only the soft limit changes and the hard limit
  // stays as it was.
  ASSERT_EQ(::prlimit(program_->pid(), RLIMIT_FSIZE, nullptr, &limit), 0);
  limit.rlim_cur = kFileSizeLimit;
  ASSERT_EQ(::prlimit(program_->pid(), RLIMIT_FSIZE, &limit, nullptr), 0);

  // The first call written, with slot -1 so that it holds no slot; mismatch expects "done" from
  // it.
  issue(Kind::count, -1, "init", "",
        R"("domain":{"identifier":"io.vessamoor.desktop.library","displayName":"Vessamoor"})");

  // For example, a run of 8000 calls warms up with 4000, and a run of 100,000 with 10,000.
  const std::size_t warmup = std::min<std::size_t>(10'000, total / 2);
  std::size_t fdsAtStart = 0, threadsAtStart = 0, memoryAtStart = 0;
  std::vector<std::string> threadNamesAtStart;
  bool measured = false;
  std::size_t nextReport = warmup;
  auto lastProgress = Clock::now();
  for (;;) {
    // The baseline is taken only after every warm-up call has been answered and the program has
    // steadied, so in-flight work does not count as growth.
    if (!measured && issued_ >= warmup) {
      quiesce();
      settle();
      fdsAtStart = program_->openDescriptors();
      threadsAtStart = program_->threads();
      threadNamesAtStart = program_->threadNames();
      memoryAtStart = program_->residentKilobytes();
      measured = true;
    }
    limit_ = measured ? total : warmup;
    // Resident memory along the way, to tell a level from a slope.
    if (measured && issued_ >= nextReport) {
      std::cout << "soak: resident " << program_->residentKilobytes() << " kB after " << issued_
                << " calls" << std::endl;
      // The max keeps the step at one or more, so that a run of fewer than ten calls still
      // advances nextReport.
      nextReport += std::max<std::size_t>(total / 10, 1);
    }
    // Only free slots get a call. A slot with a pending enumeration gets that step instead of a
    // fresh roll.
    for (int slot = 0; slot < kSlots && issued_ < limit_; ++slot) {
      if (slots_[static_cast<std::size_t>(slot)].busyWith == 0) issueNext(slot);
    }
    // The loop ends only when every call has been issued and none is still waiting.
    if (issued_ >= total && calls_.empty()) break;
    if (pump(20ms)) lastProgress = Clock::now();
    // lastProgress moves only when pump took something, so a minute of silence fails the test and
    // lists up to 2000 characters of the waiting calls.
    if (Clock::now() - lastProgress > kStuckAfter) {
      std::string open;
      for (const auto& [id, call] : calls_) {
        open += " " + std::to_string(id) + ":" + wordOf(call.kind) + "/" + call.name;
      }
      FAIL() << "no answer for a minute; waiting:" << open.substr(0, 2000);
    }
    // Stops early, since after this many failures the rest of the run would add little.
    if (failures_.size() > 20) break;
  }
  quiesce();
  settle();
  const auto fdsAtEnd = program_->openDescriptors();
  const auto threadsAtEnd = program_->threads();
  const auto memoryAtEnd = program_->residentKilobytes();
  const auto wall = std::chrono::duration<double>(Clock::now() - started).count();

  std::cout << "soak: " << issued_ << " calls answered in " << wall << " s; "
            << host_->disruptions().size() << " connection faults, " << lossAnswers_
            << " calls failed by them, " << slowTimeOuts_
            << " timed out on a slow machine; descriptors " << fdsAtStart << " -> " << fdsAtEnd
            << ", threads " << threadsAtStart << " -> " << threadsAtEnd << ", resident "
            << memoryAtStart << " kB -> " << memoryAtEnd << " kB" << std::endl;
  std::cout << "soak: log lines: unmatched replies "
            << program_->count(", which nothing was waiting for") << ", unreadable replies "
            << program_->count("the host app sent a reply with no readable id") << ", time-outs "
            << program_->count("the host app did not answer ") << ", drops with calls waiting "
            << program_->count("calls still waiting") << std::endl;
  std::string metText;
  for (const auto& [what, count] : met_) metText += " " + what + "=" + std::to_string(count);
  std::cout << "soak: met" << metText << std::endl;

  for (const auto& failure : failures_) ADD_FAILURE() << failure;
  EXPECT_EQ(answered_, issued_);
  // A run may lose at most one call in a hundred to slow time-outs that no fault explains.
  EXPECT_LE(slowTimeOuts_, issued_ / 100) << "too many calls timed out without a fault";
  for (const auto& problem : decisions_->problems()) ADD_FAILURE() << "host: " << problem;
  // Exactly once: the channel logs any second answer and any call let go unanswered.
  EXPECT_EQ(program_->count("after the call was answered"), 0u);
  EXPECT_EQ(program_->count("without answering"), 0u);
  EXPECT_EQ(program_->count("threw"), 0u);
  EXPECT_EQ(program_->foreignErrorLines(), std::vector<std::string>());

  EXPECT_EQ(fdsAtEnd, fdsAtStart);
  // The pool of call threads grows on demand up to its bound and keeps what it made; every
  // other thread is the one that was there after the warm-up.
  auto others = [](std::vector<std::string> names) {
    // Worker threads may be added after the warm-up, so they are removed before the names are
    // compared and are only bounded by count.
    std::erase(names, "call-worker");
    return names;
  };
  const auto namesAtEnd = program_->threadNames();
  EXPECT_EQ(others(namesAtEnd), others(threadNamesAtStart));
  EXPECT_LE(std::count(namesAtEnd.begin(), namesAtEnd.end(), "call-worker"), kCallThreads);
  if (!kSanitized) {
    EXPECT_LE(memoryAtEnd, memoryAtStart + kMemoryGrowthKilobytes);
  }

  // Left behind: nothing in the temporary directory (the downloads handed over were taken);
  // in the container only the socket, state files and staged copies.
  std::vector<std::string> leftovers;
  // A refused body's file goes just after its answer: give the last ones a moment.
  (void)testsupport::waitUntilEmpty(programTmp, 5s);
  for (const auto& entry : fs::recursive_directory_iterator(programTmp)) {
    leftovers.push_back(entry.path().string());
  }
  // State files are named by 64 lowercase hex digits followed by ".json".
  static const std::regex stateFile("[0-9a-f]{64}\\.json");
  std::size_t partialCopies = 0;
  for (const auto& entry : fs::recursive_directory_iterator(container)) {
    const auto relative = fs::relative(entry.path(), container);
    const auto top = relative.begin()->string();
    // The socket and the two directories themselves are allowed; their contents are judged below.
    if (relative == "backend.sock" || relative == "EnumerationState" ||
        relative == "staged-uploads") {
      continue;
    }
    if (top == "EnumerationState" && std::regex_match(relative.filename().string(), stateFile)) {
      continue;
    }
    if (top == "staged-uploads") {
      // The host app removed every copy it was sent: what stays was never sent, because its
      // staging failed at the limit, or its call failed with the connection.
      if (entry.file_size() == kFileSizeLimit) ++partialCopies;
      continue;
    }
    leftovers.push_back(entry.path().string());
  }
  EXPECT_EQ(leftovers, std::vector<std::string>());
  EXPECT_EQ(partialCopies, stagingFailures_);

  program_->closeInput();
  // Closing the program's input must lead it to exit with status 0 within thirty seconds.
  EXPECT_EQ(program_->waitForExit(30s), 0);
  EXPECT_EQ(program_->foreignErrorLines(), std::vector<std::string>());
  if (::testing::Test::HasFailure()) {
    std::string foreign;
    for (const auto& line : program_->foreignErrorLines()) foreign += line + "\n";
    if (!foreign.empty()) std::cout << "soak: the program's other output:\n" << foreign;
    std::string last;
    for (const auto& line : program_->lastErrorLines()) last += line + "\n";
    // Only the last 20,000 characters are printed, to keep the output readable.
    std::cout << "soak: the program's last log lines:\n"
              << last.substr(last.size() > 20000 ? last.size() - 20000 : 0);
  }
}

// Draws a value in [0, total) and subtracts weights in menu order until it goes negative. With
// {{"ok", 3}, {"die", 1}}, rolls 0 to 2 give "ok" and roll 3 gives "die".
std::string SoakRun::pick(const Menu& faults) {
  int total = 0;
  for (const auto& [fault, weight] : faults) total += weight;
  int roll = std::uniform_int_distribution<int>(0, total - 1)(random_);
  for (const auto& [fault, weight] : faults) {
    if ((roll -= weight) < 0) return fault;
  }
  // Reached only if the weights do not add up as expected, for instance when all of them are zero
  // or negative.
  return faults.front().first;
}

// Writes one JSON line such as {"id":5,"call":"item",...} and records the call before writing it.
// It marks the slot busy and counts the fault in met_. A failed write is recorded as a failure,
// but the call stays waiting.
std::int64_t SoakRun::issue(Kind kind, int slot, std::string fault, std::string name,
                            const std::string& members) {
  const auto id = nextId_++;
  // Kind::count has no word in wordOf's table and stands for the "init" call.
  const char* word = kind == Kind::count ? "init" : wordOf(kind);
  std::string line = R"({"id":)" + std::to_string(id) + R"(,"call":")" + word + "\"";
  if (!members.empty()) line += "," + members;
  line += "}\n";
  Call call;
  call.kind = kind;
  call.fault = std::move(fault);
  call.slot = slot;
  call.name = std::move(name);
  call.issued = Clock::now();
  if (slot >= 0) slots_[static_cast<std::size_t>(slot)].busyWith = id;
  ++met_[std::string(word) + " " + call.fault];
  calls_.emplace(id, std::move(call));
  ++issued_;
  if (!program_->write(line)) failures_.push_back("the program's input is closed");
  return id;
}

const std::string kSystemRequest =
    R"("request":{"isSystemRequest":true,"isFileViewerRequest":false})";

// A pending enumeration step for the slot always comes before a new roll. Otherwise the roll of 0
// to 99 gives 25% item lookups, 20% fetches, 10% each of creates, modifies and deletes, and 25%
// enumerations.
void SoakRun::issueNext(int slot) {
  auto& state = slots_[static_cast<std::size_t>(slot)];
  if (state.next) {
    auto [kind, containerName] = *state.next;
    state.next.reset();
    issueEnumeration(slot, kind, containerName);
    return;
  }
  const int roll = std::uniform_int_distribution<int>(0, 99)(random_);
  if (roll < 25) {
    auto fault = pick(kItemFaults);
    // The root and trash faults ask for those containers by their own identifiers. Every other
    // fault asks for a name built with makeName from the fault and the slot.
    const std::string name = fault == "root"    ? kRoot
                             : fault == "trash" ? kTrash
                                                : makeName("i", fault, slot);
    issue(Kind::item, slot, fault, name,
          R"("identifier":)" + testsupport::jsonString(name) + "," + kSystemRequest);
  } else if (roll < 45) {
    auto fault = pick(kFetchFaults);
    const auto name = makeName("f", fault, slot);
    const auto id =
        issue(Kind::fetch, slot, fault, name,
              R"("identifier":)" + testsupport::jsonString(name) + "," + kSystemRequest);
    // About one fetch in twenty gets a progress call beside it, outside the slots, aimed at that
    // fetch's id.
    if (std::uniform_int_distribution<int>(0, 19)(random_) == 0) {
      const auto progress = issue(Kind::progress, -1, "", "", R"("target":)" + std::to_string(id));
      calls_.at(progress).target = id;
    }
  } else if (roll < 55) {
    auto fault = pick(kCreateFaults);
    const auto name = makeName("c", fault, slot);
    std::string itemTemplate = R"({"itemIdentifier":"new","parentItemIdentifier":)" +
                               testsupport::jsonString(fault == "trash" ? kTrash : kRoot) +
                               R"(,"filename":)" + testsupport::jsonString(name);
    // Folders are created without a contents file, so they never reach the file size limit.
    if (fault == "folder") itemTemplate += R"(,"contentType":"inode/directory")";
    itemTemplate += "}";
    std::string members =
        R"("template":)" + itemTemplate + R"(,"fields":7,"options":0,)" + kSystemRequest;
    if (fault != "folder") {
      members += R"(,"contents":)" +
                 testsupport::jsonString((fault == "big" ? bigSource : source).string());
    }
    issue(Kind::create, slot, fault, name, members);
  } else if (roll < 65) {
    auto fault = pick(kModifyFaults);
    const auto name = makeName("m", fault, slot);
    // Each fault sets its own changedFields value and contents file. "nofile" sends the same value
    // as "contents" but no file, and mismatch then expects -2005.
    int changed = 2;
    std::optional<fs::path> contents;
    if (fault == "contents") {
      changed = 1;
      contents = source;
    } else if (fault == "none") {
      changed = 0;
    } else if (fault == "nofile") {
      changed = 1;
    } else if (fault == "big") {
      changed = 3;
      contents = bigSource;
    }
    std::string members = R"("item":{"itemIdentifier":)" + testsupport::jsonString(name) +
                          R"(,"parentItemIdentifier":")" + kRoot + R"(","filename":)" +
                          testsupport::jsonString(name + ".txt") + R"(},"changedFields":)" +
                          std::to_string(changed) + R"(,"options":0,)" + kSystemRequest;
    if (contents) members += R"(,"contents":)" + testsupport::jsonString(contents->string());
    issue(Kind::modify, slot, fault, name, members);
  } else if (roll < 75) {
    auto fault = pick(kDeleteFaults);
    const auto name = makeName("d", fault, slot);
    // The options value is 0 or 1 at random; mismatch does not check which one was sent.
    issue(Kind::remove, slot, fault, name,
          R"("identifier":)" + testsupport::jsonString(name) + R"(,"options":)" +
              std::to_string(std::uniform_int_distribution<int>(0, 1)(random_)) + "," +
              kSystemRequest);
  } else {
    auto fault = pick(kContainerFaults);
    const std::string containerName = fault == "trash" ? kTrash : makeName("e", fault, slot);
    // The trash is always listed, never asked for an anchor. Other containers are listed or asked
    // for their anchor with equal odds.
    const bool listing = fault == "trash" || std::uniform_int_distribution<int>(0, 1)(random_) == 0;
    issueEnumeration(slot, listing ? Kind::enumerateItems : Kind::currentSyncAnchor, containerName);
  }
}

// The first enumeration of a container in a slot asks for an enumerator and parks the wanted step
// in next. finish stores the handle it gets, and issueNext resumes the step from next on the
// slot's following turn.
void SoakRun::issueEnumeration(int slot, Kind kind, const std::string& containerName) {
  auto& state = slots_[static_cast<std::size_t>(slot)];
  const auto fault =
      containerName == kTrash ? std::string("trash") : parseName(containerName).fault;
  auto handle = state.enumerators.find(containerName);
  if (handle == state.enumerators.end()) {
    state.next = std::make_pair(kind, containerName);
    issue(Kind::enumerator, slot, "", containerName,
          R"("container":)" + testsupport::jsonString(containerName) + "," + kSystemRequest);
    return;
  }
  const std::string enumerator = R"("enumerator":)" + std::to_string(handle->second);
  // Now and then an enumerator is let go, and the next one of its container made anew.
  if (kind == Kind::enumerateItems && std::uniform_int_distribution<int>(0, 19)(random_) == 0) {
    state.enumerators.erase(handle);
    issue(Kind::invalidateEnumerator, slot, "", containerName, enumerator);
    return;
  }
  if (kind == Kind::enumerateItems) {
    issue(kind, slot, fault, containerName, enumerator);
  } else if (kind == Kind::currentSyncAnchor) {
    // For the trash the step goes straight to enumerateChanges. Since no anchor was stored for it,
    // that call sends kBogusAnchor and expects it back.
    if (fault == "trash") {
      // Its anchor would ask the host app about the trash; its changes need none.
      issueEnumeration(slot, Kind::enumerateChanges, containerName);
      return;
    }
    issue(kind, slot, fault, containerName, enumerator);
  } else {
    // From the anchor just handed out, or, when none was, from one never handed out.
    const auto anchor = std::exchange(state.anchor, std::nullopt);
    const auto id = issue(
        kind, slot, fault, containerName,
        enumerator + R"(,"anchor":)" + testsupport::jsonString(anchor.value_or(kBogusAnchor)));
    // Kept for mismatch: an anchor it must come back to, or none, which means the bogus one was
    // sent and -1002 is expected.
    calls_.at(id).anchor = anchor;
  }
}

// Waits up to `wait` for anything in the inbox, swaps the whole queue out under the lock, and
// handles the entries without it. This way producers never wait on the checks. It returns whether
// anything arrived.
bool SoakRun::pump(std::chrono::milliseconds wait) {
  std::deque<std::variant<std::string, Notice>> entries;
  {
    std::unique_lock lock(inbox_.mutex);
    inbox_.arrived.wait_for(lock, wait, [&] { return !inbox_.entries.empty(); });
    entries.swap(inbox_.entries);
  }
  for (auto& entry : entries) {
    if (auto* line = std::get_if<std::string>(&entry)) {
      handleLine(*line);
    } else {
      handleNotice(std::get<Notice>(entry));
    }
  }
  return !entries.empty();
}

void SoakRun::handleNotice(const Notice& notice) {
  const auto& state = slots_[static_cast<std::size_t>(notice.slot)];
  auto found = calls_.find(state.busyWith);
  // A notice is only valid while its slot holds an unanswered fetch; it answers with a cancel
  // aimed at that fetch.
  if (found == calls_.end() || found->second.answered || found->second.kind != Kind::fetch) {
    failures_.push_back("a notice for slot " + std::to_string(notice.slot) + " with no fetch");
    return;
  }
  const auto target = found->first;
  const auto cancel = issue(Kind::cancel, -1, "", "", R"("target":)" + std::to_string(target));
  calls_.at(cancel).target = target;
}

void SoakRun::handleLine(const std::string& line) {
  simdjson::dom::element document;
  std::int64_t id = 0;
  // A line that does not parse, or has no integer id, cannot belong to any call.
  if (parser_.parse(line).get(document) != simdjson::SUCCESS ||
      document["id"].get_int64().get(id) != simdjson::SUCCESS) {
    failures_.push_back("a line that is no answer: " + line.substr(0, 300));
    return;
  }
  auto found = calls_.find(id);
  if (found == calls_.end()) {
    // Answered calls are forgotten: this is a second answer, or an answer to nothing.
    failures_.push_back("a line for no call waiting: " + line.substr(0, 300));
    return;
  }
  Call& call = found->second;
  std::string_view event;
  // didEnumerateItems, didUpdateItems and didDeleteItemsWithIdentifiers lines are progress within
  // the call and only add to its totals. Any other event, such as the end of a page, is the call's
  // final answer.
  if (document["event"].get_string().get(event) == simdjson::SUCCESS) {
    simdjson::dom::array items;
    if (event == "didEnumerateItems" &&
        document["items"].get_array().get(items) == simdjson::SUCCESS) {
      call.enumerated += items.size();
      return;
    }
    if (event == "didUpdateItems" &&
        document["items"].get_array().get(items) == simdjson::SUCCESS) {
      call.updated += items.size();
      return;
    }
    if (event == "didDeleteItemsWithIdentifiers") {
      ++call.deleted;
      return;
    }
  }
  finish(id, call, document);
}

void SoakRun::finish(std::int64_t id, Call& call, simdjson::dom::element line) {
  call.answered = true;
  ++answered_;
  const auto now = Clock::now();
  if (auto wrong = mismatch(call, line)) {
    // A wrong answer may still be a loss. It is accepted as one if a connection fault overlapped
    // the call, and counted as a slow time-out if at least replyTimeout_ passed since the call was
    // issued. Otherwise it is a failure.
    if (isLoss(call, line) && overlapsDisruption(call, now)) {
      ++lossAnswers_;
    } else if (isLoss(call, line) && now - call.issued >= replyTimeout_) {
      // A machine loaded beyond what the scaled time-outs allow: the call timed out before its
      // answer was taken, which is what the program promises then. Counted, and bounded below.
      ++slowTimeOuts_;
    } else {
      failures_.push_back(std::string(wordOf(call.kind)) + " " + call.name + " (" + call.fault +
                          "): " + *wrong + ": " +
                          std::string(simdjson::minify(line)).substr(0, 400));
    }
  }
  if (call.slot >= 0) {
    auto& state = slots_[static_cast<std::size_t>(call.slot)];
    // The slot is freed only if it still holds this call. Calls outside the slots carry slot -1
    // and never reach here.
    if (state.busyWith == id) state.busyWith = 0;
    if (call.kind == Kind::enumerator) {
      std::int64_t handle = 0;
      if (line["enumerator"].get_int64().get(handle) == simdjson::SUCCESS) {
        state.enumerators[call.name] = handle;
      } else {
        // Without an enumerator, the parked enumeration is dropped, and the slot rolls afresh next
        // time.
        state.next.reset();
      }
    }
    if (call.kind == Kind::currentSyncAnchor) {
      std::string_view anchor;
      state.anchor = line["anchor"].get_string().get(anchor) == simdjson::SUCCESS
                         ? std::optional<std::string>(std::string(anchor))
                         : std::nullopt;
      // The anchor, or none, is stored for the enumerateChanges that this parks for the same
      // container.
      state.next = std::make_pair(Kind::enumerateChanges, call.name);
    }
  }
  if (call.kind == Kind::cancel) {
    // A fetch held by the host app goes on once its cancel is done (unless it ended meanwhile).
    auto target = calls_.find(call.target);
    // A cancelEarly fetch stays held by the host until its cancel is answered, so releasing it
    // here lets it end; a fetch already answered is no longer in calls_ and is skipped.
    if (target != calls_.end() && !target->second.answered &&
        target->second.fault == "cancelEarly") {
      host_->release(std::to_string(target->second.slot));
    }
  }
  // Finished calls are forgotten, but for the targets of calls still to come.
  calls_.erase(id);
}

// The error of an answer, or of an enumeration's end: "<domain> <code>", or empty.
std::string errorOf(simdjson::dom::element line) {
  std::string_view domain;
  std::int64_t code = 0;
  if (line["error"]["domain"].get_string().get(domain) != simdjson::SUCCESS ||
      line["error"]["code"].get_int64().get(code) != simdjson::SUCCESS) {
    return {};
  }
  return std::string(domain) + " " + std::to_string(code);
}

std::string textAt(simdjson::dom::element line, std::string_view pointer) {
  std::string_view text;
  if (line.at_pointer(pointer).get_string().get(text) != simdjson::SUCCESS) return {};
  return std::string(text);
}

std::int64_t numberAt(simdjson::dom::element line, std::string_view pointer) {
  // -1 stands for a number that is absent or not an integer; every count checked against this is 0
  // or more.
  std::int64_t number = -1;
  if (line.at_pointer(pointer).get_int64().get(number) != simdjson::SUCCESS) number = -1;
  return number;
}

// The error expected of a call that timed out or lost its connection, and the one isLoss looks
// for.
const std::string kUnreachable = "NSFileProviderErrorDomain -1004";

// What `line` should have been, when it is not what the fault gives.
std::optional<std::string> SoakRun::mismatch(Call& call, simdjson::dom::element line) {
  const std::string error = errorOf(line);
  const std::string_view fault = call.fault;
  // expectError and expectItem return none when the answer fits, and otherwise the text of what
  // was expected.
  auto expectError = [&](const std::string& expected) -> std::optional<std::string> {
    if (error == expected) return std::nullopt;
    return "expected the error " + expected;
  };
  auto expectItem = [&](const std::string& identifier) -> std::optional<std::string> {
    if (error.empty() && textAt(line, "/item/itemIdentifier") == identifier) return std::nullopt;
    return "expected the item " + identifier;
  };
  const std::string end = textAt(line, "/event");
  switch (call.kind) {
    case Kind::item:
      if (isOkLike(fault)) return expectItem(call.name);
      if (fault == "root") return expectItem(kRoot);
      if (fault == "trash" || fault == "notfound")
        return expectError("NSFileProviderErrorDomain -1005");
      if (fault == "undecodable") return expectError("NSFileProviderErrorDomain -2005");
      return expectError(kUnreachable);
    case Kind::fetch: {
      if (fault == "missing" || fault == "notUrl")
        return expectError("NSFileProviderErrorDomain -2005");
      if (fault == "cancelEarly" || fault == "cancelLate")
        return expectError("NSCocoaErrorDomain 3072");
      // Any fault other than those above and the ok-like ones, such as "stall" or "die", must end
      // in kUnreachable.
      if (!isOkLike(fault)) return expectError(kUnreachable);
      if (auto wrong = expectItem(call.name)) return wrong;
      // The file handed over: its bytes are the body's; the system takes it away.
      std::string url = textAt(line, "/url");
      if (!url.starts_with("file://")) return "expected a file URL";
      std::string path;
      for (std::size_t i = 7; i < url.size(); ++i) {
        if (url[i] == '%' && i + 2 < url.size()) {
          path.push_back(static_cast<char>(std::stoi(url.substr(i + 1, 2), nullptr, 16)));
          i += 2;
        } else {
          path.push_back(url[i]);
        }
      }
      const std::string body = testsupport::readFile(path);
      std::error_code ec;
      // The file is removed, as the system would take it, so that it is not reported as left
      // behind in the temporary directory.
      fs::remove(path, ec);
      if (body.size() != bodySize(call.slot))
        return "expected " + std::to_string(bodySize(call.slot)) + " bytes in " + path;
      // Only every 997th byte is compared with bodyByte, to keep the check cheap on big bodies.
      for (std::size_t i = 0; i < body.size(); i += 997) {
        if (body[i] != bodyByte(i)) return "expected the body's bytes in " + path;
      }
      return std::nullopt;
    }
    case Kind::create:
    case Kind::modify: {
      const auto fields = numberAt(line, "/fields");
      if (fault == "big") {
        // Counted for each big answer, whatever it holds, so that it can be matched against the
        // cut-off copies found in the staging folder.
        ++stagingFailures_;
        if (error != "NSPOSIXErrorDomain 27") return "expected EFBIG";
        // The fields sent must come back unapplied: 7 for a create and 3 for a big modify.
        if (fields != (call.kind == Kind::create ? 7 : 3)) return "expected the fields back";
        return std::nullopt;
      }
      if (fields != 0) return "expected no fields";
      if (fault == "trash") return expectError("NSFileProviderErrorDomain -2010");
      if (fault == "collision") return expectError("NSFileProviderErrorDomain -1001");
      if (fault == "nofile") return expectError("NSFileProviderErrorDomain -2005");
      if (fault == "die") return expectError(kUnreachable);
      return expectItem(call.name);
    }
    case Kind::remove:
      if (isOkLike(fault)) {
        // A successful delete must carry neither an error nor an item.
        if (error.empty() && line["item"].error() == simdjson::NO_SUCH_FIELD) return std::nullopt;
        return "expected no error";
      }
      if (fault == "rejected") {
        if (error == "NSFileProviderErrorDomain -1006" &&
            textAt(line, "/error/userInfo/NSFileProviderErrorItem/itemIdentifier") == call.name) {
          return std::nullopt;
        }
        return "expected the rejected deletion with its kept item";
      }
      if (fault == "rejectedGone") return expectError("NSFileProviderErrorDomain -1005");
      return expectError(kUnreachable);
    case Kind::enumerateItems: {
      // A big container lists kBigListedItems, an empty one or the trash lists none, and any other
      // lists kListedItems; the count is checked against the didEnumerateItems events seen before
      // the end.
      const std::size_t expected = fault == "big"                         ? kBigListedItems
                                   : fault == "empty" || fault == "trash" ? 0
                                                                          : kListedItems;
      if (fault == "fault") return expectError("NSFileProviderErrorDomain -2005");
      if (endsInTimeOutOrLoss(fault)) return expectError(kUnreachable);
      if (end == "finishEnumeratingUpToPage" && call.enumerated == expected) return std::nullopt;
      return "expected " + std::to_string(expected) + " items and the end of the page";
    }
    case Kind::currentSyncAnchor:
      if (isOkLike(fault) || fault == "big" || fault == "empty") {
        if (!textAt(line, "/anchor").empty()) return std::nullopt;
        return "expected an anchor";
      }
      // Every other fault, time-outs and losses included, must give a null anchor rather than an
      // error.
      if (line["anchor"].is_null()) return std::nullopt;
      return "expected no anchor";
    case Kind::enumerateChanges: {
      if (fault == "trash") {
        if (end == "finishEnumeratingChangesUpToSyncAnchor" &&
            textAt(line, "/anchor") == kBogusAnchor) {
          return std::nullopt;
        }
        return "expected the trash's changes to end at the anchor given";
      }
      // No stored anchor means kBogusAnchor was sent, which must be refused with -1002.
      if (!call.anchor) return expectError("NSFileProviderErrorDomain -1002");
      const std::size_t expected = fault == "big"     ? kBigListedItems
                                   : fault == "empty" ? 0
                                                      : kListedItems;
      if (end == "finishEnumeratingChangesUpToSyncAnchor" &&
          textAt(line, "/anchor") == *call.anchor && call.updated == expected &&
          call.deleted == 0) {
        return std::nullopt;
      }
      return "expected " + std::to_string(expected) + " items updated at the same anchor";
    }
    case Kind::enumerator:
      if (numberAt(line, "/enumerator") > 0) return std::nullopt;
      return "expected an enumerator";
    case Kind::invalidateEnumerator:
    case Kind::cancel:
    case Kind::count:
      // Init, invalidateEnumerator and cancel only confirm with "done".
      if (line["done"].get_bool().value_unsafe()) return std::nullopt;
      return "expected done";
    case Kind::progress:
      if (numberAt(line, "/total") == 100) return std::nullopt;
      return "expected the fetch's 100 units";
  }
  return "an unknown call";
}

// Whether `line` is how the call ends when its connection is lost under it.
bool SoakRun::isLoss(const Call& call, simdjson::dom::element line) const {
  switch (call.kind) {
    case Kind::item:
    case Kind::fetch:
    case Kind::remove:
    case Kind::enumerateItems:
    case Kind::enumerateChanges:
      return errorOf(line) == kUnreachable;
    case Kind::create:
    case Kind::modify:
      return errorOf(line) == kUnreachable && numberAt(line, "/fields") == 0;
    case Kind::currentSyncAnchor:
      return line["anchor"].is_null();
    default:
      return false;
  }
}

// Whether the call was under way while a connection closed by a fault was down: from the close
// until the host app accepted the next connection.
bool SoakRun::overlapsDisruption(const Call& call, Clock::time_point answered) const {
  for (const auto& disruption : host_->disruptions()) {
    // A fault whose next connection was never accepted covers every call answered after the close.
    const bool startedBeforeItWasOver =
        !disruption.nextAccepted || call.issued <= *disruption.nextAccepted;
    if (startedBeforeItWasOver && answered >= disruption.closed) return true;
  }
  return false;
}

// Waits until every call written so far has been answered.
void SoakRun::quiesce() {
  // Waits at most kStuckAfter and records a failure for the calls still open after that.
  const auto deadline = Clock::now() + kStuckAfter;
  while (!calls_.empty() && Clock::now() < deadline) pump(20ms);
  if (!calls_.empty()) failures_.push_back(std::to_string(calls_.size()) + " calls unanswered");
}

// With nothing in flight: connected to the host app (one lookup answered with its item), and
// the program's descriptors and threads steady.
void SoakRun::settle() {
  // Repeats a plain lookup in slot 0, up to 100 times, until one ends with no new failure and no
  // loss. That shows the connection to the host app is working again.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const auto name = makeName("i", "ok", 0);
    const auto id =
        issue(Kind::item, 0, "ok", name,
              R"("identifier":)" + testsupport::jsonString(name) + "," + kSystemRequest);
    const auto failuresBefore = failures_.size();
    const auto lossesBefore = lossAnswers_;
    quiesce();
    (void)id;
    if (failures_.size() == failuresBefore && lossAnswers_ == lossesBefore) break;
  }
  std::size_t same = 0;
  auto last = std::make_pair(program_->openDescriptors(), program_->threads());
  // Samples every 50 ms, up to 100 times (five seconds), until three samples in a row find the
  // same descriptor and thread counts.
  for (int sample = 0; sample < 100 && same < 3; ++sample) {
    std::this_thread::sleep_for(50ms);  // waits for lingering work to end; no event says when
    auto now = std::make_pair(program_->openDescriptors(), program_->threads());
    same = now == last ? same + 1 : 0;
    last = now;
  }
}

TEST(ExtensionSoak, EveryCallIsAnsweredOnceAsItsFaultSaysAndNothingLeaks) {
  // A fresh SoakRun per test, so its temporary folder, fake host and program exist only for this
  // run.
  SoakRun().run();
}

}  // namespace
}  // namespace soak
