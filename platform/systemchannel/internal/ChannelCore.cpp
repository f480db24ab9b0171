/*
 * Builds the lines the channel writes for faults, and turns a fault into an error in the channel's
 * own domain. It also ties each in-flight place to a ticket and sets up and tears down the shared
 * core. writeFault logs its line and queues it at once, while lineOrFault runs later on a writer
 * thread, when an answer's JSON is finally made.
 */
#include "platform/systemchannel/internal/ChannelCore.h"

#include <string>

#include "platform/systemchannel/ErrorJson.h"

namespace platform::fileprovider {

Error faultError(const ChannelFault& fault) {
  return Error(kSystemChannelErrorDomain, static_cast<std::int64_t>(fault.code), fault.description);
}

CallTicket makeTicket(const std::shared_ptr<ChannelCore>& core) {
  // The ticket points at nothing; its deleter is what matters, keeping `core` alive and giving the
  // place back to `inFlight` when the ticket goes.
  return CallTicket(nullptr, [core](void*) { core->inFlight.release(); });
}

ChannelCore::ChannelCore(UniqueFd output, ChannelWriter::Bounds queuedOutput,
                         std::size_t lineMakerThreads, std::size_t keptFinishedProgress,
                         std::size_t maxCallsInFlight)
    : writer(std::move(output), queuedOutput, lineMakerThreads),
      progress(keptFinishedProgress),
      inFlight(maxCallsInFlight) {}

ChannelCore::~ChannelCore() {
  // The lines still to be made use the members below the writer.
  writer.flush();
}

namespace {

std::string faultLine(std::optional<std::int64_t> id, const ChannelFault& fault) {
  JsonWriter json;
  json.beginObject().key("id");
  if (id) {
    json.number(*id);
  } else {
    // A line whose id could not be read is still answered, with "id":null.
    json.null();
  }
  json.key("error");
  writeErrorJson(json, faultError(fault));
  json.endObject();
  // Descriptions are made of our own words and quotedForFault texts, so they always encode.
  return json.take().value_or(std::string());
}

}  // namespace

void ChannelCore::writeFault(std::optional<std::int64_t> id, const ChannelFault& fault) {
  logger.error((id ? "call " + std::to_string(*id) : std::string("a line without an id")) + ": " +
               fault.description);
  writer.writeLine(faultLine(id, fault));
}

std::string ChannelCore::lineOrFault(std::int64_t id, JsonWriter& json) const {
  // take() has no text when some string was not valid UTF-8; the same id then gets the unencodable
  // fault as its answer instead.
  if (auto line = json.take()) return std::move(*line);
  const ChannelFault fault{ChannelFaultCode::unencodable,
                           "the extension's answer holds a text that is not valid UTF-8"};
  logger.error("call " + std::to_string(id) + ": " + fault.description);
  return faultLine(id, fault);
}

}  // namespace platform::fileprovider
