#pragma once

// Why the system channel refused a line or could not answer a call.

#include <cstdint>
#include <string>
#include <string_view>

namespace platform::fileprovider {

// The error domain of the channel's own faults.
inline constexpr const char* kSystemChannelErrorDomain = "SystemChannel";

// The codes of the channel's faults, as they appear on the channel.
enum class ChannelFaultCode : std::int64_t {
  invalidUtf8 = 1,         // the line is not valid UTF-8
  notJson = 2,             // not one JSON text
  notAnObject = 3,         // JSON, but not an object
  badId = 4,               // no "id", or not an integer
  repeatedId = 5,          // an id used by an earlier call
  unknownCall = 6,         // no "call" word, or one the channel does not know
  badMember = 7,           // a member is missing, of the wrong type, out of range or not Unicode
  notInitialized = 8,      // a call before `init` (or after `invalidate`)
  alreadyInitialized = 9,  // a second `init` while the extension runs
  unknownTarget = 10,      // `progress`/`cancel` of no known call with a progress object
  unknownEnumerator = 11,  // an enumerator handle never handed out, or invalidated
  lineTooLong = 12,        // longer than the channel keeps
  unanswered = 13,         // the extension let go of the call without answering it
  unencodable = 14,        // the answer held a text that is not valid UTF-8
};

struct ChannelFault {
  ChannelFaultCode code;
  std::string description;
};

// `text` in double quotes, for a fault's description: escaped and cut as platform::foreignText
// does, so that a description stays short and on one line whatever the system sent.
std::string quotedForFault(std::string_view text);

}  // namespace platform::fileprovider
