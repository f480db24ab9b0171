/*
 * Sends each client operation as one JSON-RPC request and turns its reply into a typed completion.
 * Each public operation fills a BackendRequestParameters, picks a reply time-out and whether the
 * host app may be launched, then calls send. send encodes the body under a fresh UUID id and hands
 * it to the transport with a ReplyCall that owns the completion. A ReplyCall's read decodes a
 * reply line and gives its id; complete needs an earlier read, and both complete and fail end in
 * finish, which runs the completion before marking the one-unit progress done. The shared client's
 * settings sit in a locked record that stops accepting changes once shared() has built the client.
 */
#include "macos/VessamoorProvider/BackendClient.h"

#include <cassert>
#include <memory>
#include <mutex>

#include "macos/VessamoorProvider/ErrorReporting.h"
#include "platform/uuid/Uuid.h"

namespace vessamoor {
namespace {

// Reply time-out for listing, getItem and fetchContents; deletes get 150 s, while createItem and
// modifyItem pass none and wait with no limit.
constexpr double kReplyTimeoutSeconds = 30.0;
constexpr double kDeleteReplyTimeoutSeconds = 150.0;

// The list operations hand on the list's items alone.
BackendCompletion<RemoteItemList> passItems(
    BackendCompletion<std::vector<RemoteItem>> completionHandler) {
  // On success the caller gets the items vector moved out of the list; with no list it gets no
  // items, and the error passes through unchanged.
  return [completionHandler = std::move(completionHandler)](
             std::optional<RemoteItemList> list, std::optional<BackendError> error) mutable {
    std::optional<std::vector<RemoteItem>> items;
    if (list) items = std::move(list->items);
    std::move(completionHandler)(std::move(items), std::move(error));
  };
}

// The reply handling of one request, on the connection queue: the reply line, read in one walk
// that also confirms its id, or the transport's failure, becomes the caller's completion; the
// progress reads 1 of 1 once that has returned.
template <class T>
class ReplyCall final : public BackendCall {
 public:
  ReplyCall(std::string method, platform::Progress progress, BackendCompletion<T> completionHandler,
            const Reporter& report)
      : method_(std::move(method)),
        progress_(std::move(progress)),
        completionHandler_(std::move(completionHandler)),
        report_(report) {}

  // Decodes the line once for both its id and its envelope. The envelope is kept, replacing any
  // earlier one, and the returned id lets the caller match the line to this call; it is nullopt
  // when no string id decodes.
  std::optional<std::string> read(PaddedText line) override {
    DecodedReply<T> reply = decodeReply<T>(line);
    envelope_.emplace(std::move(reply.envelope));
    if (!reply.identifier) return std::nullopt;
    return std::move(reply.identifier).value().id;
  }

  // Picks the outcome from the last line read, so read must have run first. The order of the
  // checks matters: a reply holding both "result" and an "error" with code -32001 yields
  // itemNotFound and never the result.
  void complete() && override {
    assert(envelope_);
    Decoded<BackendResponseEnvelope<T>>& envelope = *envelope_;
    if (!envelope) {
      // The report gets the decoder's debug description, while the caller's badResponse carries
      // only the localized one.
      const std::string prefix = method_ + " answered with a body that could not be decoded: ";
      report_(prefix + envelope.error().debugDescription());
      finish(std::nullopt,
             BackendError::badResponse(prefix + envelope.error().localizedDescription()));
    } else if (envelope.value().error) {
      finish(std::nullopt, backendError(*envelope.value().error));
    } else if (envelope.value().result) {
      finish(std::move(envelope.value().result), std::nullopt);
    } else {
      // Reached when both members are absent, or null, since a null optional member decodes as
      // absent.
      const std::string text = method_ + " answered with neither a result nor an error";
      report_(text);
      finish(std::nullopt, BackendError::badResponse(text));
    }
  }

  // A transport failure is always logged and reported only when it is a time-out; the caller then
  // gets the error unchanged.
  void fail(BackendError error) && override {
    extensionLogger().error(method_ + " did not reach the host app");
    if (error.kind() == BackendError::Case::timedOut) {
      report_("the host app did not answer " + method_ + " in time");
    }
    finish(std::nullopt, std::move(error));
  }

 private:
  // The completion runs before the progress is marked done, so anyone who sees 1 of 1 knows the
  // completion has already returned; the OnceFunction is moved from and used only this once.
  void finish(std::optional<T> result, std::optional<BackendError> error) {
    std::move(completionHandler_)(std::move(result), std::move(error));
    progress_.setCompletedUnitCount(1);
  }

  std::string method_;
  platform::Progress progress_;
  BackendCompletion<T> completionHandler_;
  const Reporter& report_;  // the client's, which outlives its transport and so every call
  std::optional<Decoded<BackendResponseEnvelope<T>>> envelope_;  // what the last read found
};

// What `shared()` is made with, and whether it has been made.
struct SharedClientSettings {
  // Guards both settings and made, so setSharedSettings cannot change the settings while shared()
  // is copying them.
  std::mutex mutex;
  BackendTransport::Settings settings;
  // Set once shared() builds the client; from then on setSharedSettings refuses every call.
  bool made = false;
};

SharedClientSettings& sharedClientSettings() {
  // Heap-allocated and never deleted, so static destruction at exit never tears it down while
  // either function can still reach it.
  static SharedClientSettings* const shared = new SharedClientSettings;
  return *shared;
}

}  // namespace

BackendClient& BackendClient::shared() {
  // The lambda runs once, as the language guarantees for static locals. It marks made under the
  // same mutex that setSharedSettings takes, so the client is built with the last settings that
  // call accepted.
  static BackendClient* const instance = [] {
    auto& shared = sharedClientSettings();
    std::lock_guard lock(shared.mutex);
    shared.made = true;
    return new BackendClient(shared.settings);
  }();
  return *instance;
}

bool BackendClient::setSharedSettings(BackendTransport::Settings settings) {
  auto& shared = sharedClientSettings();
  std::lock_guard lock(shared.mutex);
  // For example, setSharedSettings called before any shared() returns true; after the first
  // shared() it returns false and the settings stay as they were.
  if (shared.made) return false;
  shared.settings = std::move(settings);
  return true;
}

// report_ is declared before transport, so it is initialised from settings.report before transport
// takes settings by move; reversing the declarations would read a moved-from value.
BackendClient::BackendClient(BackendTransport::Settings settings)
    : report_(reporterOrDefault(settings.report)), transport(std::move(settings)) {}

template <class T>
platform::Progress BackendClient::send(std::string method, BackendRequestParameters parameters,
                                       std::optional<double> replyTimeoutSeconds,
                                       bool mayLaunchHostApp,
                                       BackendCompletion<T> completionHandler) {
  // One unit, completed either in finish or on the encoding-failure path below.
  platform::Progress progress(1);
  BackendRequestBody body;
  body.method = method;
  body.params = std::move(parameters);
  // A new id per request; the transport receives it alongside the text so that the reply can be
  // paired with this call.
  body.id = platform::newUuidString();

  auto encoded = encode(body);
  // When encoding fails nothing is sent: the completion runs here, on the caller's thread, with
  // badResponse, and the progress is finished before returning.
  if (auto* failure = std::get_if<platform::Error>(&encoded)) {
    report_(method + " could not be encoded: " + errorCode(*failure));
    std::move(completionHandler)(
        std::nullopt, BackendError::badResponse(
                          method + " could not be encoded: " + failure->localizedDescription()));
    progress.setCompletedUnitCount(1);
    return progress;
  }

  extensionLogger().info("--> " + method);
  // The transport takes ownership of the ReplyCall, which holds the completion, the progress
  // returned here and a reference to report_. The text is moved out of the variant, which is known
  // here to hold a string.
  transport.send(
      method, body.id, std::move(std::get<std::string>(encoded)), replyTimeoutSeconds,
      mayLaunchHostApp,
      std::make_unique<ReplyCall<T>>(method, progress, std::move(completionHandler), report_));
  return progress;
}

platform::Progress BackendClient::listWorkingSetItems(
    BackendCompletion<std::vector<RemoteItem>> completionHandler) {
  BackendRequestParameters parameters;
  // Only workingSet is set, and launching the host app is never allowed.
  parameters.workingSet = true;
  return send<RemoteItemList>("listItems", std::move(parameters), kReplyTimeoutSeconds, false,
                              passItems(std::move(completionHandler)));
}

platform::Progress BackendClient::listItems(
    std::optional<std::string> parentIdentifier, bool mayLaunchHostApp,
    BackendCompletion<std::vector<RemoteItem>> completionHandler) {
  BackendRequestParameters parameters;
  // A missing parent leaves parentIdentifier unset, so params encodes as an empty object.
  parameters.parentIdentifier = std::move(parentIdentifier);
  return send<RemoteItemList>("listItems", std::move(parameters), kReplyTimeoutSeconds,
                              mayLaunchHostApp, passItems(std::move(completionHandler)));
}

platform::Progress BackendClient::getItem(std::string identifier,
                                          BackendCompletion<RemoteItem> completionHandler) {
  BackendRequestParameters parameters;
  parameters.identifier = std::move(identifier);
  // getItem never lets the host app be launched.
  return send<RemoteItem>("getItem", std::move(parameters), kReplyTimeoutSeconds, false,
                          std::move(completionHandler));
}

platform::Progress BackendClient::fetchContents(
    std::string identifier, bool mayLaunchHostApp,
    BackendCompletion<RemoteItemContents> completionHandler) {
  BackendRequestParameters parameters;
  parameters.identifier = std::move(identifier);
  return send<RemoteItemContents>("fetchContents", std::move(parameters), kReplyTimeoutSeconds,
                                  mayLaunchHostApp, std::move(completionHandler));
}

platform::Progress BackendClient::createItem(std::string parentIdentifier, std::string filename,
                                             bool isFolder, std::optional<std::string> contentsPath,
                                             std::optional<std::string> contentsMimeType,
                                             BackendCompletion<RemoteItem> completionHandler) {
  BackendRequestParameters parameters;
  parameters.parentIdentifier = std::move(parentIdentifier);
  parameters.filename = std::move(filename);
  parameters.isFolder = isFolder;
  parameters.contentsPath = std::move(contentsPath);
  parameters.contentsMimeType = std::move(contentsMimeType);
  // No reply time-out, so the request stays open until it is answered or the transport fails it.
  return send<RemoteItem>("createItem", std::move(parameters), std::nullopt, false,
                          std::move(completionHandler));
}

platform::Progress BackendClient::modifyItem(std::string identifier,
                                             std::optional<std::string> filename,
                                             std::optional<std::string> parentIdentifier,
                                             std::optional<std::string> contentsPath,
                                             std::optional<std::string> contentsMimeType,
                                             BackendCompletion<RemoteItem> completionHandler) {
  BackendRequestParameters parameters;
  parameters.identifier = std::move(identifier);
  parameters.filename = std::move(filename);
  parameters.parentIdentifier = std::move(parentIdentifier);
  parameters.contentsPath = std::move(contentsPath);
  parameters.contentsMimeType = std::move(contentsMimeType);
  return send<RemoteItem>("modifyItem", std::move(parameters), std::nullopt, false,
                          std::move(completionHandler));
}

platform::Progress BackendClient::deleteItem(std::string identifier, bool recursive,
                                             BackendCompletion<RemoteDeletion> completionHandler) {
  BackendRequestParameters parameters;
  parameters.identifier = std::move(identifier);
  // recursive is set even when false, so the JSON always carries it.
  parameters.recursive = recursive;
  return send<RemoteDeletion>("deleteItem", std::move(parameters), kDeleteReplyTimeoutSeconds,
                              false, std::move(completionHandler));
}

}  // namespace vessamoor
