#pragma once

// What the extension remembers of a container between enumerations: the identifiers of its last
// listing and the sync anchor handed to the system for that listing, in one JSON file per
// container. Change sets are worked out against it; nothing else is kept.
//
// The file: <app group container>/EnumerationState/<hexadecimalDigest(container)>.json, holding
// the compact object {"anchor":"<base64>","identifiers":["<id>",...]}. Only the extension writes
// and reads these files, and it never deletes them.
//
// Threading: every function may be called on any thread. Writes are meant to run one at a time
// (the extension makes them all on the connection queue); a read may meet a write of the same
// file and then sees the whole old file or the whole new one, never a mix.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "macos/VessamoorProvider/BackendMessages.h"
#include "macos/VessamoorProvider/ErrorReporting.h"
#include "platform/error/Error.h"
#include "platform/fileprovider/Enumerator.h"
#include "platform/fileprovider/ItemIdentifier.h"

namespace vessamoor {

// One container's state. Plain value.
struct EnumerationState {
  // The anchor handed to the system for the listing; 32 bytes when this extension wrote it.
  platform::fileprovider::SyncAnchor anchor;
  // The identifier of every item of the listing, in the host app's order, duplicates kept.
  std::vector<std::string> identifiers;

  bool operator==(const EnumerationState&) const = default;
};

// The SHA-256 digest of `text`'s bytes as 64 lower-case hexadecimal digits. Pure.
[[nodiscard]] std::string hexadecimalDigest(std::string_view text);

// The sync anchor of a listing: the SHA-256 digest of one text made of its identifiers, sorted
// in identifier order (IdentifierOrder.h: normalized, code point by code point, stable), each in
// its own bytes, not normalized. So the anchor depends only on which identifiers the listing
// holds and how often. The text:
// - when no identifier holds a line feed: the identifiers joined with one line feed between
//   neighbours (none after the last);
// - when one does (joined, {"a\nb"} would read as {a, b}): the byte 0xFF, then each identifier
//   as its length in bytes in eight bytes, most significant first, followed by its bytes.
// A text of the second form reads back as its sorted list, so no two lists share it; and for
// identifiers that are valid UTF-8 (all that a reply or a state file holds) no text of the first
// form starts with 0xFF. The first form is the one that every anchor had before, kept so that
// anchors already handed out and stored stay valid; it leaves one ambiguity, which mending would
// expire such anchors: the list of no identifiers and the list of one empty identifier share
// the digest of zero bytes. Never fails; pure.
[[nodiscard]] platform::fileprovider::SyncAnchor syncAnchorData(
    const std::vector<std::string>& identifiers);

// The state file of `container` (the identifier as the system names it, so the root container is
// named by its platform text, never by "root"), or none when the app group container cannot be
// resolved. Looks at nothing in the folder and creates nothing beyond what the platform's
// container lookup creates.
[[nodiscard]] std::optional<std::filesystem::path> enumerationStateURL(
    const platform::fileprovider::ItemIdentifier& container);

// The file's text for `state` (compact JSON written by the project's JSON writer, no line feed at
// the end), or none when an identifier is not valid UTF-8.
[[nodiscard]] std::optional<std::string> encodeEnumerationState(const EnumerationState& state);

// The state that `text` holds, or none unless it is one JSON object with an "anchor" string that
// is valid base64 and an "identifiers" array of strings. Other members are checked as JSON and
// otherwise ignored; of two members with the same name the first counts. A `text` whose spare
// capacity holds kJsonReadPadding bytes is read in place, any other is copied once.
[[nodiscard]] std::optional<EnumerationState> decodeEnumerationState(const std::string& text);

// The longest state file read: 1 GiB. A file's identifiers came in one reply line, which is at
// most kMaximumReplyLineBytes (BackendTransport.h), and are written at most twice as long, so no
// file that the extension writes comes near it.
inline constexpr std::uintmax_t kMaximumEnumerationStateBytes = std::uintmax_t{1} << 30;

// The state in `file`, read in one whole-file read; none when the file is missing, unreadable
// or no regular file (a FIFO there is not waited on), holds more than
// kMaximumEnumerationStateBytes (refused before anything is reserved for it, also when a writer
// lengthens it past that while it is read), is too large for the memory left (reading or
// decoding it runs out of memory), or its text does not decode as above.
[[nodiscard]] std::optional<EnumerationState> readEnumerationState(
    const std::filesystem::path& file);

// A listing's state worked out but not yet stored: its anchor and the file's text, or why the
// text cannot be written (an identifier that is not valid UTF-8: "NSCocoaErrorDomain" 4866).
// Made while the listing's items are at hand, so that they can be handed on (moved) before the
// state is stored.
struct EncodedEnumerationState {
  platform::fileprovider::SyncAnchor anchor;
  std::variant<std::string, platform::Error> text;
};

// The state of a successful listing, encoded. Pure.
[[nodiscard]] EncodedEnumerationState encodeEnumeration(const std::vector<RemoteItem>& items);

// Stores an encoded listing as the state of `container` and returns its anchor. Never fails:
// when the app group container is missing, or creating the folder, encoding or the atomic write
// fails, it logs at error level and reports (texts below), leaves any earlier file of the
// container as it was, and returns the same anchor all the same. Reports go to `report`,
// reportError unless a test hands its own.
//   no container: "the App Group container is not available, the enumeration state was not kept"
//     (logged and reported as it stands);
//   any other:    "writing the enumeration state failed: <localized description>" (logged) and
//                 "writing the enumeration state failed: <domain> <code>" (reported).
// Writes of one container must not overlap each other (the caller serialises them).
platform::fileprovider::SyncAnchor storeEnumeration(
    EncodedEnumerationState state, const platform::fileprovider::ItemIdentifier& container,
    const Reporter& report = reportError);

}  // namespace vessamoor
