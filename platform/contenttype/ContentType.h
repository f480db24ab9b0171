#pragma once

// Uniform types of content, named by the MIME types of the freedesktop shared-mime-info
// database and looked up with GIO.

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// A type of content, such as a folder, plain text or a PDF document: a plain value that holds
// the type's name in the shared-mime-info database ("inode/directory", "text/plain").
//
// Look-ups read the database, which GIO loads on first use, once per process; every operation is
// safe on any thread.
class ContentType {
 public:
  explicit ContentType(std::string identifier) : identifier_(std::move(identifier)) {}

  // The folder type, "inode/directory".
  static ContentType folder();
  // The generic type of a file's data, "application/octet-stream".
  static ContentType data();

  // The type the database gives the file-name extension `extension` (without its dot), when it
  // conforms to `conformingTo`. Only the extension is looked up, never a whole name; none when
  // the extension is empty or the database does not know it. Letter case does not matter. The
  // answers are remembered for the process (the first few thousand extensions), so a change to
  // the database shows in processes started after it. Any thread.
  static std::optional<ContentType> forFilenameExtension(std::string_view extension,
                                                         const ContentType& conformingTo);

  const std::string& identifier() const { return identifier_; }

  // Whether this type is `other` or a subtype of it (a plain text is a kind of data; a folder is
  // not).
  bool conforms(const ContentType& other) const;

  // The MIME type that names this type's data: the type's own name.
  std::optional<std::string> preferredMimeType() const { return identifier_; }

  bool operator==(const ContentType&) const = default;

 private:
  std::string identifier_;
};

// The extension of a file name as a file path gives it: the text after the last dot of its last
// path component, or empty when there is none; a dot that starts the name does not count
// (".profile" has no extension).
std::string pathExtension(std::string_view filename);

}  // namespace platform
