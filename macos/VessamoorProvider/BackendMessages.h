#pragma once

// The records of the host app's JSON-RPC protocol and their JSON form. Requests are only
// encoded; replies and results are only decoded. The error type of the link to the host app,
// BackendError, comes with them (BackendError.h).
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

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "macos/VessamoorProvider/BackendError.h"
#include "macos/VessamoorProvider/internal/DecodingError.h"
#include "macos/VessamoorProvider/internal/HostIdentifier.h"
#include "macos/VessamoorProvider/internal/InternetDateFormatter.h"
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
  std::string parentIdentifier = kHostRootIdentifier;
  std::string filename;
  bool isFolder = false;
  std::int64_t size = 0;
  std::string contentVersion = "unversioned";
  // None when absent, null, or a text that modifiedAtDateFormatter does not read.
  std::optional<platform::Date> modifiedAt;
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

// How far past the end of a text the JSON reader may read.
inline constexpr std::size_t kJsonReadPadding = 64;

// A text followed by at least kJsonReadPadding bytes that may be read (whatever they hold), so
// that the JSON reader reads it in place. A view: the bytes must outlive it.
struct PaddedText {
  std::string_view text;
};

// Which form reads what. In the extension, each call reads its reply line in place and in one
// walk with decodeReply(PaddedText), and the transport decodes a line's BackendResponseIdentifier
// alone, in place, only for a line that its quick look (ReplyIdentifierGuess.h) cannot place.
// decode of a std::string, each part alone, is the oracle that the tests and the fuzzer hold the
// one walk to, and the benchmarks' peer for decoding a reply alone; decodeReply of a std::string
// is the one walk as they call it.

// Decodes one reply line (without its line feed), or a result record alone, as T: one of
// BackendResponseIdentifier, BackendResponseEnvelope<R>, R, BackendFault or
// RemoteItemPermissions, where R is RemoteItemList, RemoteItem, RemoteItemContents or
// RemoteDeletion. Thread-safe; each thread keeps one parser for texts up to 64 MiB. A string
// whose capacity leaves kJsonReadPadding spare bytes is read in place; any other is copied once
// first (reserve `size() + kJsonReadPadding` to avoid that for big replies). Throws
// std::bad_alloc when memory runs out, the parser's own failed allocations included: a text is
// never taken for malformed because there was no room to read it.
template <class T>
[[nodiscard]] Decoded<T> decode(const std::string& text);
// The same for a text that is read in place; made for BackendResponseIdentifier alone, the one
// record the extension decodes that way by itself.
template <class T>
[[nodiscard]] Decoded<T> decode(PaddedText text);

// A reply line decoded in one walk both ways the extension reads it: each part equals what
// decode gives for the same text as BackendResponseIdentifier and as BackendResponseEnvelope<R>
// (R as for decode). How a call reads its reply line: the id confirms that the line is the
// call's reply, and the envelope is what the call hands on. Thread-safe, with the same parsers
// as decode; throws std::bad_alloc as decode does.
template <class R>
struct DecodedReply {
  Decoded<BackendResponseIdentifier> identifier;
  Decoded<BackendResponseEnvelope<R>> envelope;
};
template <class R>
[[nodiscard]] DecodedReply<R> decodeReply(const std::string& text);
template <class R>
[[nodiscard]] DecodedReply<R> decodeReply(PaddedText text);

}  // namespace vessamoor
