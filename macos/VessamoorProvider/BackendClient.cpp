#include "macos/VessamoorProvider/BackendClient.h"

#include <memory>
#include <mutex>

#include "macos/VessamoorProvider/ErrorReporting.h"
#include "platform/uuid/Uuid.h"

namespace vessamoor {
namespace {

constexpr double kReplyTimeoutSeconds = 30.0;
constexpr double kDeleteReplyTimeoutSeconds = 150.0;

// The list operations hand on the list's items alone.
BackendCompletion<RemoteItemList> passItems(
    BackendCompletion<std::vector<RemoteItem>> completionHandler) {
  return [completionHandler = std::move(completionHandler)](std::optional<RemoteItemList> list,
                                                            std::optional<BackendError> error) {
    std::optional<std::vector<RemoteItem>> items;
    if (list) items = std::move(list->items);
    completionHandler(std::move(items), std::move(error));
  };
}

// What `shared()` is made with, and whether it has been made.
struct SharedClientSettings {
  std::mutex mutex;
  BackendTransport::Settings settings;
  bool made = false;
};

SharedClientSettings& sharedClientSettings() {
  static SharedClientSettings* const shared = new SharedClientSettings;
  return *shared;
}

}  // namespace

BackendClient& BackendClient::shared() {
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
  if (shared.made) return false;
  shared.settings = std::move(settings);
  return true;
}

BackendClient::BackendClient(BackendTransport::Settings settings)
    : report_(reporterOrDefault(settings.report)), transport(std::move(settings)) {}

template <class T>
platform::Progress BackendClient::send(std::string method, BackendRequestParameters parameters,
                                       std::optional<double> replyTimeoutSeconds,
                                       bool mayLaunchHostApp,
                                       BackendCompletion<T> completionHandler) {
  platform::Progress progress(1);
  BackendRequestBody body;
  body.method = method;
  body.params = std::move(parameters);
  body.id = platform::newUuidString();

  auto encoded = encode(body);
  if (auto* failure = std::get_if<platform::Error>(&encoded)) {
    report_(method + " could not be encoded: " + errorCode(*failure));
    completionHandler(std::nullopt, BackendError::badResponse(method + " could not be encoded: " +
                                                              failure->localizedDescription()));
    progress.setCompletedUnitCount(1);
    return progress;
  }

  extensionLogger().info("--> " + method);
  // Shared by the reply handler and the reply reader: the transport runs exactly one of them.
  struct Pending {
    std::string method;
    platform::Progress progress;
    BackendCompletion<T> completionHandler;
  };
  auto pending = std::make_shared<Pending>(Pending{method, progress, std::move(completionHandler)});
  auto finish = [this](Pending& call, Decoded<BackendResponseEnvelope<T>> envelope) {
    if (!envelope) {
      const std::string prefix = call.method + " answered with a body that could not be decoded: ";
      report_(prefix + envelope.error().debugDescription());
      call.completionHandler(std::nullopt, BackendError::badResponse(
                                               prefix + envelope.error().localizedDescription()));
    } else if (envelope.value().error) {
      call.completionHandler(std::nullopt, backendError(*envelope.value().error));
    } else if (envelope.value().result) {
      call.completionHandler(std::move(envelope.value().result), std::nullopt);
    } else {
      const std::string text = call.method + " answered with neither a result nor an error";
      report_(text);
      call.completionHandler(std::nullopt, BackendError::badResponse(text));
    }
    call.progress.setCompletedUnitCount(1);
  };
  auto replyHandler = [this, pending, finish](BackendReply reply) {
    Pending& call = *pending;
    if (auto* failure = std::get_if<BackendError>(&reply)) {
      extensionLogger().error(call.method + " did not reach the host app");
      if (failure->kind() == BackendError::Case::timedOut) {
        report_("the host app did not answer " + call.method + " in time");
      }
      call.completionHandler(std::nullopt, std::move(*failure));
      call.progress.setCompletedUnitCount(1);
      return;
    }
    // The line goes as soon as it is decoded: a big reply's text is not kept while the
    // completion handler works on what it held.
    auto envelope = [line = std::get<std::string>(std::move(reply))] {
      return decode<BackendResponseEnvelope<T>>(line);
    }();
    finish(call, std::move(envelope));
  };
  // Reads the reply's id and its envelope in one walk of the line.
  auto replyReader = [pending, finish](const std::string& line) {
    DecodedReply<T> reply = decodeReply<T>(line);
    BackendReadReply read;
    if (reply.identifier) read.identifier = std::move(reply.identifier.value().id);
    read.complete = [pending, finish,
                     envelope = std::make_shared<decltype(reply.envelope)>(std::move(
                         reply.envelope))]() mutable { finish(*pending, std::move(*envelope)); };
    return read;
  };
  transport.send(method, body.id, std::move(std::get<std::string>(encoded)), replyTimeoutSeconds,
                 mayLaunchHostApp, std::move(replyHandler), std::move(replyReader));
  return progress;
}

platform::Progress BackendClient::listWorkingSetItems(
    BackendCompletion<std::vector<RemoteItem>> completionHandler) {
  BackendRequestParameters parameters;
  parameters.workingSet = true;
  return send<RemoteItemList>("listItems", std::move(parameters), kReplyTimeoutSeconds, false,
                              passItems(std::move(completionHandler)));
}

platform::Progress BackendClient::listItems(
    std::optional<std::string> parentIdentifier, bool mayLaunchHostApp,
    BackendCompletion<std::vector<RemoteItem>> completionHandler) {
  BackendRequestParameters parameters;
  parameters.parentIdentifier = std::move(parentIdentifier);
  return send<RemoteItemList>("listItems", std::move(parameters), kReplyTimeoutSeconds,
                              mayLaunchHostApp, passItems(std::move(completionHandler)));
}

platform::Progress BackendClient::getItem(std::string identifier,
                                          BackendCompletion<RemoteItem> completionHandler) {
  BackendRequestParameters parameters;
  parameters.identifier = std::move(identifier);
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
  parameters.recursive = recursive;
  return send<RemoteDeletion>("deleteItem", std::move(parameters), kDeleteReplyTimeoutSeconds,
                              false, std::move(completionHandler));
}

}  // namespace vessamoor
