#pragma once

// What the system channel's calls share while they are answered: the writer, the progress
// objects, the enumerators handed out and the places of the calls in flight. Private to the
// channel.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "platform/fileprovider/Enumerator.h"
#include "platform/json/JsonWriter.h"
#include "platform/log/Logger.h"
#include "platform/systemchannel/ChannelFault.h"
#include "platform/systemchannel/internal/ChannelWriter.h"
#include "platform/systemchannel/internal/ProgressTable.h"

namespace platform::fileprovider {

// The enumerators handed out by `enumerator`, by handle. Thread-safe.
class EnumeratorTable {
 public:
  // Keeps `enumerator` and answers its new handle (1, 2, ...).
  std::uint64_t add(std::shared_ptr<Enumerator> enumerator);
  // The enumerator of `handle`, or null.
  std::shared_ptr<Enumerator> find(std::uint64_t handle) const;
  // Forgets `handle` and answers its enumerator, or null when there was none.
  std::shared_ptr<Enumerator> remove(std::uint64_t handle);

 private:
  mutable std::mutex mutex_;
  std::uint64_t lastHandle_ = 0;
  std::unordered_map<std::uint64_t, std::shared_ptr<Enumerator>> enumerators_;
};

// The calls accepted and not yet answered, with a bound: reading waits at the bound, so that
// calls that the system sends faster than they are answered wait in its pipe, not in memory.
// Thread-safe.
class InFlightCalls {
 public:
  explicit InFlightCalls(std::size_t limit) : limit_(limit) {}
  // Takes a place; when none is free, waits until a quarter of them are (so that the reader
  // wakes once for many answers). False, without a place, when `input` has been hung up
  // meanwhile (looked at every 100 ms while waiting).
  [[nodiscard]] bool acquire(int input);
  // Takes a place if one is free.
  [[nodiscard]] bool tryAcquire();
  void release();
  std::size_t count() const;

 private:
  std::size_t resumeAt() const { return limit_ - (limit_ + 3) / 4; }

  const std::size_t limit_;
  mutable std::mutex mutex_;
  std::condition_variable freed_;
  std::size_t count_ = 0;
  bool waiting_ = false;  // the reader waits for resumeAt()
};

// One call's place among the calls in flight. Copies share it; it is given back when the last
// copy goes, so whatever holds the call (a task, a completion handler, an observer) holds it.
using CallTicket = std::shared_ptr<void>;

// Shared by the channel and by every answer still to come, so that an answer that arrives late
// (after the channel object is gone, in tests) still has somewhere to go. Thread-safe.
class ChannelCore {
 public:
  ChannelCore(UniqueFd output, std::size_t maxBufferedOutputBytes, std::size_t keptFinishedProgress,
              std::size_t maxCallsInFlight, std::size_t lineMakerThreads = 0);
  ~ChannelCore();
  ChannelCore(const ChannelCore&) = delete;
  ChannelCore& operator=(const ChannelCore&) = delete;

  // Writes {"id":<id>, <members>} as one line: `members(json)` adds the rest, later, on the
  // writer's thread (ChannelWriter.h), so it must own what it writes (capture by value). When a
  // text was not valid UTF-8, the call's answer is the unencodable fault instead.
  template <class Members>
  void writeAnswer(std::int64_t id, Members members,
                   ChannelWriter::MadeBy madeBy = ChannelWriter::MadeBy::writer) {
    writer.writeLineLater(
        [this, id, members = std::move(members)]() {
          JsonWriter json;
          json.beginObject().key("id").number(id);
          members(json);
          json.endObject();
          return lineOrFault(id, json);
        },
        madeBy);
  }

  // Writes {"id":<id or null>,"error":{"domain":"SystemChannel",...}} and logs the fault.
  void writeFault(std::optional<std::int64_t> id, const ChannelFault& fault);

  // First, so that it outlives the writer's last lines.
  const Logger logger{"platform", "SystemChannel"};
  ChannelWriter writer;
  ProgressTable progress;
  EnumeratorTable enumerators;
  InFlightCalls inFlight;

 private:
  // The text of `json`, or the unencodable fault's line (logged) when it has none.
  std::string lineOrFault(std::int64_t id, JsonWriter& json) const;
};

// A ticket for a place that `inFlight` has given: it gives it back.
CallTicket makeTicket(const std::shared_ptr<ChannelCore>& core);

// The one answer of a call, shared by the completion handlers (or the observer) that the
// extension gets. The first `claim` wins, and gives up the call's ticket; a later one is the
// extension's fault and is logged.
// When the last holder lets go of a call that was never answered, the call is answered with the
// unanswered fault: as an error answer, or, for an enumeration, as its end event
// finishEnumeratingWithError. For a call with a progress object, answering it tells the
// progress table that it finished. Thread-safe.
class CallAnswer {
 public:
  enum class Kind { answer, enumeration };

  CallAnswer(std::shared_ptr<ChannelCore> core, std::int64_t id, Kind kind, bool hasProgress,
             CallTicket ticket);
  ~CallAnswer();
  CallAnswer(const CallAnswer&) = delete;
  CallAnswer& operator=(const CallAnswer&) = delete;

  // True for the first call only; `what` names the extension's call in the log line of a
  // repeat.
  [[nodiscard]] bool claim(std::string_view what);
  bool claimed() const { return claimed_.load(); }
  // Logs a call of the extension that came after the answer (such as an event after the end).
  void logLate(std::string_view what) const;

  std::int64_t id() const { return id_; }
  ChannelCore& core() const { return *core_; }

 private:
  const std::shared_ptr<ChannelCore> core_;
  const std::int64_t id_;
  const Kind kind_;
  const bool hasProgress_;
  std::atomic<bool> claimed_{false};
  CallTicket ticket_;  // given up by the claim that wins
};

}  // namespace platform::fileprovider
