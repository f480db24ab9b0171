#pragma once

// The system channel's table of calls: one row per call word, each with a small handler that
// reads the call's members, makes the call on a worker thread and writes its answer.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/systemchannel/ChannelFault.h"
#include "platform/systemchannel/SystemChannel.h"
#include "platform/systemchannel/internal/CallAnswer.h"
#include "platform/systemchannel/internal/CallWorkers.h"
#include "platform/systemchannel/internal/ChannelCore.h"
#include "platform/systemchannel/internal/JsonMemberReader.h"

namespace platform::fileprovider {

// What a handler gets for one call line. It runs on the reading thread, in the order of the
// lines: what it decides there (reading members, looking up handles and targets, registering a
// progress object) is ordered with the lines around it; the call itself is posted to `workers`.
struct CallContext {
  std::int64_t id;
  JsonMemberReader& members;
  const std::shared_ptr<ChannelCore>& core;
  // The extension of the last `init`; null before it and after `invalidate`. Only those two
  // handlers change it; every other handler sees it set.
  std::shared_ptr<ReplicatedExtension>& extension;
  const ExtensionFactory& factory;
  CallWorkers& workers;
  // The call's place among the calls in flight: whatever answers the call keeps a copy.
  CallTicket ticket;
};

// Reads, checks and starts one call; a fault refuses the line (nothing has been started then).
using CallHandler = std::optional<ChannelFault> (*)(CallContext& call);

struct CallRow {
  std::string_view word;
  CallHandler handler;
  bool needsExtension;  // refused before `init`
};

// Every call of the channel.
std::span<const CallRow> channelCalls();

// ---- The handlers, by group (ItemCalls.cpp, EnumerationCalls.cpp, SessionCalls.cpp) ----

std::optional<ChannelFault> handleInit(CallContext& call);
std::optional<ChannelFault> handleInvalidate(CallContext& call);
std::optional<ChannelFault> handleProgress(CallContext& call);
std::optional<ChannelFault> handleCancel(CallContext& call);

std::optional<ChannelFault> handleItem(CallContext& call);
std::optional<ChannelFault> handleFetchContents(CallContext& call);
std::optional<ChannelFault> handleCreateItem(CallContext& call);
std::optional<ChannelFault> handleModifyItem(CallContext& call);
std::optional<ChannelFault> handleDeleteItem(CallContext& call);

std::optional<ChannelFault> handleEnumerator(CallContext& call);
std::optional<ChannelFault> handleEnumerateItems(CallContext& call);
std::optional<ChannelFault> handleEnumerateChanges(CallContext& call);
std::optional<ChannelFault> handleCurrentSyncAnchor(CallContext& call);
std::optional<ChannelFault> handleInvalidateEnumerator(CallContext& call);

// ---- Members and answer parts shared by the handlers ----

// The badMember fault of the reader's first failure.
ChannelFault memberFault(const JsonMemberReader& members);

// {"isSystemRequest":bool,"isFileViewerRequest":bool}, both required.
Request readRequest(JsonMemberReader& members, std::string_view name = "request");
// An item form (ItemJson.h), required.
std::shared_ptr<ItemRecord> readItem(JsonMemberReader& members, std::string_view name);
// A path given as a string, optional.
std::optional<std::filesystem::path> readOptionalPath(JsonMemberReader& members,
                                                      std::string_view name);
// {"contentVersion","metadataVersion"} in base64, optional.
std::optional<ItemVersion> readOptionalVersion(JsonMemberReader& members, std::string_view name);

// The answer {"id":<id>,"done":true} of a call that answers nothing else.
void writeDone(ChannelCore& core, std::int64_t id);

// "item":{...} when there is an item, "error":{...} when there is an error.
void writeItemMember(JsonWriter& json, const std::shared_ptr<const Item>& item);
void writeErrorMember(JsonWriter& json, const std::optional<Error>& error);
// [item, ...], leaving out null entries.
void writeItemArray(JsonWriter& json, const Items& items);

// The weight of an answer that holds these, for ChannelCore::writeAnswer: kAnswerBytes plus the
// estimated JSON of each part (ItemJson.h, ErrorJson.h; an identifier: its length and 40 for
// the string that holds it). Reads no more of an item than its identifiers and filename.
std::size_t answerWeight(const std::shared_ptr<const Item>& item,
                         const std::optional<Error>& error = std::nullopt);
std::size_t answerWeight(const Items& items);
std::size_t answerWeight(const std::vector<ItemIdentifier>& identifiers);

// A file URL of `path` made absolute, with every byte but unreserved characters and "/"
// percent-encoded: "/tmp/A B" gives "file:///tmp/A%20B".
std::string fileUrl(const std::filesystem::path& path);

}  // namespace platform::fileprovider
