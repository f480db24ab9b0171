#include "platform/tmpdir/TemporaryDirectory.h"

#include <cstdlib>
#include <system_error>

namespace platform {

std::filesystem::path temporaryDirectory() {
  const char* value = std::getenv("TMPDIR");
  std::filesystem::path directory = value != nullptr && *value != '\0' ? value : "/tmp";
  // A relative TMPDIR would change meaning with the current directory; fix it now. Should the
  // current directory be unreadable, the relative form is the best there is.
  std::error_code ignored;
  std::filesystem::path absolute = std::filesystem::absolute(directory, ignored);
  std::filesystem::path normal = (absolute.empty() ? directory : absolute).lexically_normal();
  // "/tmp/" and "/tmp" name one directory; hand out the form without the trailing separator.
  if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
  return normal;
}

}  // namespace platform
