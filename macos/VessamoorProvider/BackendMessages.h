#pragma once

// The records of the host app's JSON-RPC protocol, their JSON form, and the one error type of
// the link to the host app. Requests are only encoded; replies and results are only decoded.
//
// JSON rules shared by every record: member names equal the field names; encoded text is
// compact UTF-8 on one line and leaves unset optional members out (never null). Decoding takes
// a JSON object per record, ignores members it does not name, treats a null optional member as
// absent and gives it its default, fails on a present member of the wrong JSON type, and stops
// at the first failing member in the record's decoding order; one failure anywhere fails the
// whole text. The text must be one well-formed JSON text with nothing after it, even where no
// record looks. Of two members with the same name the first is taken. Integers are JSON numbers
// written without fraction or exponent (5.0 and 1e3 are refused) in the 64-bit signed range.
//
// All records are plain values: they may pass between threads freely once built.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "macos/VessamoorProvider/DecodingError.h"
#include "platform/error/Error.h"

namespace vessamoor {

// ---- Requests ----

// The one parameter record of every method; unset members are left out of the JSON.
struct BackendRequestParameters {
  std::optional<std::string> identifier;
  std::optional<std::string> parentIdentifier;
  std::optional<std::string> filename;
  std::optional<bool> isFolder;
  std::optional<std::string> contentsPath;
  std::optional<std::string> contentsMimeType;
  std::optional<bool> recursive;
  std::optional<bool> workingSet;

  bool operator==(const BackendRequestParameters&) const = default;
};

// One request; all four members are always written.
struct BackendRequestBody {
  std::string jsonrpc = "2.0";
  std::string method;
  BackendRequestParameters params;
  // A new upper-case UUID text per request, made by the client.
  std::string id;
};

// The request's JSON text, without a line end, or why it could not be written (a text that is
// not valid UTF-8). The error is a platform error of domain "NSCocoaErrorDomain", code 4866.
[[nodiscard]] std::variant<std::string, platform::Error> encode(const BackendRequestBody& body);

// ---- Replies ----

// Points in time as replies carry them: microseconds keep the whole range of four-digit years.
using Date = std::chrono::sys_time<std::chrono::microseconds>;

// The five permission flags of an item; all required when the object is present.
struct RemoteItemPermissions {
  bool canAddChildren = false;
  bool canRename = false;
  bool canMove = false;
  bool canDelete = false;
  bool canWriteContents = false;

  bool operator==(const RemoteItemPermissions&) const = default;
};

// One file or folder as the host app describes it. Only identifier and filename are required.
struct RemoteItem {
  std::string identifier;
  std::string parentIdentifier = "root";
  std::string filename;
  bool isFolder = false;
  std::int64_t size = 0;
  std::string contentVersion = "unversioned";
  // None when absent, null, or a text that modifiedAtDateFormatter does not read.
  std::optional<Date> modifiedAt;
  RemoteItemPermissions permissions;

  bool operator==(const RemoteItem&) const = default;
};

// The result of "listItems"; items keep the host's order.
struct RemoteItemList {
  std::vector<RemoteItem> items;

  bool operator==(const RemoteItemList&) const = default;
};

// The result of "fetchContents". downloadUrl is not examined here.
struct RemoteItemContents {
  RemoteItem item;
  std::string downloadUrl;

  bool operator==(const RemoteItemContents&) const = default;
};

// The result of "deleteItem"; an empty object is valid.
struct RemoteDeletion {
  std::optional<std::string> identifier;

  bool operator==(const RemoteDeletion&) const = default;
};

// The JSON-RPC error object of a reply; other members (such as "data") are ignored.
struct BackendFault {
  std::int64_t code = 0;
  std::string message;

  bool operator==(const BackendFault&) const = default;
};

// A reply as the client reads it, over the method's result record T. "result" is decoded
// before "error"; either may be present, both or neither. "jsonrpc" and "id" are not read.
template <class T>
struct BackendResponseEnvelope {
  std::optional<T> result;
  std::optional<BackendFault> error;

  bool operator==(const BackendResponseEnvelope&) const = default;
};

// A reply's "id" alone (a JSON string; a number or null does not decode), which the transport
// reads to find the waiting call.
struct BackendResponseIdentifier {
  std::string id;

  bool operator==(const BackendResponseIdentifier&) const = default;
};

// Decodes one reply line (without its line feed), or a result record alone, as T: one of
// BackendResponseIdentifier, BackendResponseEnvelope<R>, R, BackendFault or
// RemoteItemPermissions, where R is RemoteItemList, RemoteItem, RemoteItemContents or
// RemoteDeletion. Thread-safe. The parser reads up to 64 bytes past the end of the text: a
// string whose capacity leaves that room is read in place, any other is copied once first.
template <class T>
[[nodiscard]] Decoded<T> decode(const std::string& text);

// ---- Dates ----

// Reads the internet date-time profile with a fraction of a second:
// "YYYY-MM-DDTHH:MM:SS.fff" followed by "Z" or "+HH:MM" / "-HH:MM". Any number of fraction
// digits is read (kept to the microsecond); no date for anything else (no fraction, no zone,
// a date alone, lower-case "t" or "z", a blank for "T", impossible calendar values).
class InternetDateFormatter {
 public:
  std::optional<Date> date(std::string_view text) const;
};

// The process's one date parser for "modifiedAt", made on first use. Thread-safe, never fails,
// never logs.
const InternetDateFormatter& modifiedAtDateFormatter();

// ---- Errors ----

inline constexpr const char* kBackendErrorDomain = "VessamoorProvider.BackendError";

// The error value of the link to the host app, handed on by the transport, the client and the
// extension's callbacks. Its platform form (toError) has domain kBackendErrorDomain, the case's
// code and a generic description; the badResponse message stays out of that form, and the
// typed value is recognised again with `error.as<BackendError>()`. Plain value.
class BackendError {
 public:
  // The cases, numbered by their error codes.
  enum class Case : std::int64_t {
    badResponse = 0,
    hostNotConnected = 1,
    timedOut = 2,
    itemNotFound = 3,
    nameCollision = 4,
    notAuthenticated = 5,
    permissionDenied = 6,
    excludedFromSync = 7,
    deletionRejected = 8,
  };

  // Any case; `message` is kept only for badResponse.
  explicit BackendError(Case kind, std::string message = {});

  static BackendError badResponse(std::string message) {
    return BackendError(Case::badResponse, std::move(message));
  }
  static BackendError hostNotConnected() { return BackendError(Case::hostNotConnected); }
  static BackendError timedOut() { return BackendError(Case::timedOut); }
  static BackendError itemNotFound() { return BackendError(Case::itemNotFound); }
  static BackendError nameCollision() { return BackendError(Case::nameCollision); }
  static BackendError notAuthenticated() { return BackendError(Case::notAuthenticated); }
  static BackendError permissionDenied() { return BackendError(Case::permissionDenied); }
  static BackendError excludedFromSync() { return BackendError(Case::excludedFromSync); }
  static BackendError deletionRejected() { return BackendError(Case::deletionRejected); }

  Case kind() const { return kind_; }
  std::int64_t code() const { return static_cast<std::int64_t>(kind_); }
  // The badResponse text; empty for every other case.
  const std::string& message() const { return message_; }

  // The platform form: domain "VessamoorProvider.BackendError", code 0 to 8.
  platform::Error toError() const;

  bool operator==(const BackendError&) const = default;

 private:
  Case kind_;
  std::string message_;
};

// The platform form of `error` (same as error.toError()).
platform::Error toError(const BackendError& error);

// The BackendError for a reply's fault: -32001 to -32006 give itemNotFound, nameCollision,
// notAuthenticated, permissionDenied, excludedFromSync and deletionRejected (the message is
// dropped); any other code gives badResponse "the backend answered with code <code>: <message>".
// No side effects.
BackendError backendError(const BackendFault& fault);

}  // namespace vessamoor
