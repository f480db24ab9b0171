#pragma once

// What the system channel's calls share while they are answered: the writer, the progress
// objects, the enumerators handed out and the places of the calls in flight.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/error/Error.h"
#include "platform/json/JsonWriter.h"
#include "platform/log/Logger.h"
#include "platform/systemchannel/ChannelFault.h"
#include "platform/systemchannel/internal/ChannelWriter.h"
#include "platform/systemchannel/internal/EnumeratorTable.h"
#include "platform/systemchannel/internal/InFlightCalls.h"
#include "platform/systemchannel/internal/ProgressTable.h"

namespace platform::fileprovider {

// What an answer of a few small members weighs in the writer's bound (ChannelWriter.h) while it
// waits: its line ({"id":…,"done":true}, a handle, an anchor, a progress: under 100 bytes) and
// what holds it, a queue entry and the line's maker with its closure (about 250 bytes).
inline constexpr std::size_t kAnswerBytes = 256;

// Shared by the channel and by every answer still to come, so that an answer that arrives late
// (after the channel object is gone, in tests) still has somewhere to go. Thread-safe.
class ChannelCore {
 public:
  ChannelCore(UniqueFd output, ChannelWriter::Bounds queuedOutput, std::size_t lineMakerThreads,
              std::size_t keptFinishedProgress, std::size_t maxCallsInFlight);
  ~ChannelCore();
  ChannelCore(const ChannelCore&) = delete;
  ChannelCore& operator=(const ChannelCore&) = delete;

  // Writes {"id":<id>, <members>} as one line: `members(json)` adds the rest, later, on one of
  // the writer's threads (ChannelWriter.h), so it must own what it writes (capture by value).
  // When a text was not valid UTF-8, the call's answer is the unencodable fault instead.
  // `weight`: the answer's weight in the writer's bound, kAnswerBytes plus the estimated JSON of
  // the items, identifiers or error that `members` holds (ChannelCalls.h's answerWeight).
  template <class Members>
  void writeAnswer(std::int64_t id, Members members, std::size_t weight = kAnswerBytes) {
    writer.writeLineLater(
        [this, id, members = std::move(members)]() {
          JsonWriter json;
          json.beginObject().key("id").number(id);
          members(json);
          json.endObject();
          return lineOrFault(id, json);
        },
        weight);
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

// The error form of `fault`, in the channel's own error domain.
Error faultError(const ChannelFault& fault);

// A ticket for a place that `inFlight` has given: it gives it back.
CallTicket makeTicket(const std::shared_ptr<ChannelCore>& core);

}  // namespace platform::fileprovider
