#pragma once

// The extension's JSON-RPC client of the host app: one request per question, one typed answer.

#include <optional>
#include <string>
#include <vector>

#include "macos/VessamoorProvider/BackendMessages.h"
#include "macos/VessamoorProvider/BackendTransport.h"
#include "platform/functional/OnceFunction.h"
#include "platform/progress/Progress.h"

namespace vessamoor {

// Receives exactly one of a result and an error; called once.
template <class T>
using BackendCompletion =
    platform::OnceFunction<void(std::optional<T> result, std::optional<BackendError> error)>;

// Turns each operation into one JSON-RPC 2.0 request through its transport, and the reply (or
// the transport's failure) into a result record or a BackendError. Keeps no state between
// requests, never retries and never resends.
//
// Threading: operations may be called from any thread at once. Each returns a progress of one
// unit at once; the completion runs exactly once, on the transport's connection queue, and the
// progress reads 1 of 1 only after it has returned. The exception is a request that cannot be
// encoded: its completion runs on the calling thread before the operation returns.
// "createItem" and "modifyItem" have no reply time-out: while a connected host app leaves them
// unanswered, they stay open.
class BackendClient {
 public:
  // The process's one client, made with its transport on first use (thread-safe); never
  // destroyed.
  static BackendClient& shared();
  // The transport settings that `shared()` is made with, for the program to set at its start
  // (before any thread may use the client). False, with no effect, once it has been made.
  static bool setSharedSettings(BackendTransport::Settings settings);

  // A client of its own; tests choose the transport's settings. Its reports go where the
  // transport's do. Destroying it destroys its transport first, which completes every call
  // still waiting with hostNotConnected, through this client's reply handling.
  explicit BackendClient(BackendTransport::Settings settings = {});
  BackendClient(const BackendClient&) = delete;
  BackendClient& operator=(const BackendClient&) = delete;

  // "listItems" of the working set; 30 s; never launches the host app.
  platform::Progress listWorkingSetItems(
      BackendCompletion<std::vector<RemoteItem>> completionHandler);
  // "listItems" of a folder (no parent: empty params); 30 s.
  platform::Progress listItems(std::optional<std::string> parentIdentifier, bool mayLaunchHostApp,
                               BackendCompletion<std::vector<RemoteItem>> completionHandler);
  // "getItem"; 30 s.
  platform::Progress getItem(std::string identifier,
                             BackendCompletion<RemoteItem> completionHandler);
  // "fetchContents"; 30 s.
  platform::Progress fetchContents(std::string identifier, bool mayLaunchHostApp,
                                   BackendCompletion<RemoteItemContents> completionHandler);
  // "createItem"; no reply time-out.
  platform::Progress createItem(std::string parentIdentifier, std::string filename, bool isFolder,
                                std::optional<std::string> contentsPath,
                                std::optional<std::string> contentsMimeType,
                                BackendCompletion<RemoteItem> completionHandler);
  // "modifyItem"; no reply time-out.
  platform::Progress modifyItem(std::string identifier, std::optional<std::string> filename,
                                std::optional<std::string> parentIdentifier,
                                std::optional<std::string> contentsPath,
                                std::optional<std::string> contentsMimeType,
                                BackendCompletion<RemoteItem> completionHandler);
  // "deleteItem" ("recursive" always sent); 150 s.
  platform::Progress deleteItem(std::string identifier, bool recursive,
                                BackendCompletion<RemoteDeletion> completionHandler);

 private:
  template <class T>
  platform::Progress send(std::string method, BackendRequestParameters parameters,
                          std::optional<double> replyTimeoutSeconds, bool mayLaunchHostApp,
                          BackendCompletion<T> completionHandler);
  // Declared in this order on purpose: members are destroyed last to first, so the transport
  // goes first, and the reply handlers that its destructor completes still find `report_`.
  const Reporter report_;
  BackendTransport transport;
};

}  // namespace vessamoor
