/*
 * Turns the domain registry text into DomainRecord values with simdjson's DOM parser, and turns
 * them back into JSON with JsonWriter. parseRegistry parses the whole text, readDomains walks the
 * "domains" array, and readDomain fills each record through small typed readers that keep a
 * member's default when it is absent or null. Any failure of syntax or shape becomes one
 * corrupt-file error. encodeRegistry writes every member of every record in a fixed order.
 */
#include "platform/domains/DomainRecord.h"

#include <simdjson.h>

#include "platform/error/CocoaError.h"
#include "platform/json/JsonWriter.h"

namespace platform::domains {
namespace {

using simdjson::dom::element;
using simdjson::dom::object;

// Each reader leaves `out` unchanged when the member is absent or null and answers false when
// the member has the wrong type.
bool member(object o, const char* key, element& out) {
  auto found = o[key];
  if (found.error() == simdjson::NO_SUCH_FIELD) return false;
  // A null member is stored here too but reported as absent, so the caller keeps its default.
  out = found.value_unsafe();
  return !out.is_null();
}

bool readString(object o, const char* key, std::string& out) {
  element e;
  if (!member(o, key, e)) return true;
  std::string_view text;
  // A nonzero error code means the member is not a string, which fails the whole domain.
  if (e.get_string().get(text)) return false;
  out = text;
  return true;
}

bool readBool(object o, const char* key, bool& out) {
  element e;
  if (!member(o, key, e)) return true;
  // The error code is zero only when the member is a boolean; the value is then written to `out`.
  return !e.get_bool().get(out);
}

bool readStringMap(object o, const char* key, std::map<std::string, std::string>& out) {
  element e;
  if (!member(o, key, e)) return true;
  object entries;
  if (e.get_object().get(entries)) return false;
  for (auto field : entries) {
    std::string_view text;
    if (field.value.get_string().get(text)) return false;
    // If the object repeats a key, emplace keeps the first value and ignores the later ones.
    out.emplace(field.key, text);
  }
  return true;
}

bool readCountMap(object o, const char* key, std::map<std::string, std::int64_t>& out) {
  element e;
  if (!member(o, key, e)) return true;
  object entries;
  if (e.get_object().get(entries)) return false;
  for (auto field : entries) {
    std::int64_t count = 0;
    // Fractions such as 2.5 and integers outside the int64 range both fail here.
    if (field.value.get_int64().get(count)) return false;
    out.emplace(field.key, count);
  }
  return true;
}

bool readDomain(element e, DomainRecord& d) {
  object o;
  if (e.get_object().get(o)) return false;
  element id;
  // This check makes "identifier" required, since readString alone would accept an absent member.
  if (!member(o, "identifier", id)) return false;
  return readString(o, "identifier", d.identifier) && readString(o, "displayName", d.displayName) &&
         readBool(o, "userEnabled", d.userEnabled) && readBool(o, "disconnected", d.disconnected) &&
         readString(o, "disconnectReason", d.disconnectReason) &&
         readString(o, "rootPath", d.rootPath) && readStringMap(o, "items", d.items) &&
         readCountMap(o, "signalCount", d.signalCount) &&
         readCountMap(o, "resolvedErrors", d.resolvedErrors);
}

bool readDomains(element root, std::vector<DomainRecord>& domains) {
  object o;
  if (root.get_object().get(o)) return false;
  element list;
  // A root object without "domains", or with a null one, reads as a registry with no domain.
  if (!member(o, "domains", list)) return true;
  simdjson::dom::array entries;
  if (list.get_array().get(entries)) return false;
  for (auto entry : entries) {
    DomainRecord d;
    // One bad entry fails the whole parse, and parseRegistry then discards the records read so
    // far.
    if (!readDomain(entry, d)) return false;
    domains.push_back(std::move(d));
  }
  return true;
}

template <class Map, class Write>
void writeMap(JsonWriter& w, const char* key, const Map& map, Write write) {
  // Entries come out in std::map order, sorted by key, so equal records always give the same text.
  w.key(key).beginObject();
  for (const auto& [name, value] : map) {
    w.key(name);
    write(value);
  }
  w.endObject();
}

}  // namespace

Result<std::vector<DomainRecord>> parseRegistry(std::string_view json, std::string_view fileName) {
  simdjson::dom::parser parser;
  // padded_string copies the text into a buffer with the extra padding that simdjson requires.
  simdjson::padded_string padded(json);
  std::vector<DomainRecord> domains;
  element root;
  // A syntax error and a wrong shape give the same message; only the file name differs between
  // messages.
  if (parser.parse(padded).get(root) || !readDomains(root, domains)) {
    return cocoaError(
        CocoaErrorCode::fileReadCorruptFile,
        "The domain registry \u201c" + std::string(fileName) +
            "\u201d couldn\u2019t be read because it isn\u2019t in the correct format.");
  }
  return domains;
}

std::optional<std::string> encodeRegistry(const std::vector<DomainRecord>& domains) {
  JsonWriter w;
  w.beginObject().key("domains").beginArray();
  for (const auto& d : domains) {
    w.beginObject()
        .key("identifier")
        .string(d.identifier)
        .key("displayName")
        .string(d.displayName)
        .key("userEnabled")
        .boolean(d.userEnabled)
        .key("disconnected")
        .boolean(d.disconnected)
        .key("disconnectReason")
        .string(d.disconnectReason)
        .key("rootPath")
        .string(d.rootPath);
    writeMap(w, "items", d.items, [&](const std::string& path) { w.string(path); });
    writeMap(w, "signalCount", d.signalCount, [&](std::int64_t n) { w.number(n); });
    writeMap(w, "resolvedErrors", d.resolvedErrors, [&](std::int64_t n) { w.number(n); });
    w.endObject();
  }
  w.endArray().endObject();
  return w.take();
}

}  // namespace platform::domains
