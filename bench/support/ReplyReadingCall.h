#pragma once

// A backend transport call for benchmarks that read replies as the extension does.

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "macos/VessamoorProvider/BackendMessages.h"
#include "macos/VessamoorProvider/BackendTransport.h"
#include "platform/functional/OnceFunction.h"

namespace benchsupport {

// Told, once, whether the call ended with its reply (true) or with the transport's failure.
using AnsweredHandler = platform::OnceFunction<void(bool answered)>;

// Reads its reply line as the client's calls do: one walk, decodeReply<R>, that confirms the
// line's id and decodes its envelope over R, kept until the call ends. Its handler runs exactly
// once, on the connection queue.
template <class R>
class ReplyReadingCall final : public vessamoor::BackendCall {
 public:
  explicit ReplyReadingCall(AnsweredHandler handler) : handler_(std::move(handler)) {}

  std::optional<std::string> read(vessamoor::PaddedText line) override {
    auto reply = vessamoor::decodeReply<R>(line);
    envelope_.emplace(std::move(reply.envelope));
    if (!reply.identifier) return std::nullopt;
    return std::move(reply.identifier).value().id;
  }
  void complete() && override { std::move(handler_)(true); }
  void fail(vessamoor::BackendError) && override { std::move(handler_)(false); }

 private:
  AnsweredHandler handler_;
  std::optional<vessamoor::Decoded<vessamoor::BackendResponseEnvelope<R>>> envelope_;
};

template <class R>
std::unique_ptr<vessamoor::BackendCall> replyReadingCall(AnsweredHandler handler) {
  return std::make_unique<ReplyReadingCall<R>>(std::move(handler));
}

}  // namespace benchsupport
