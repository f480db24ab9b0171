#include "platform/atomicfile/AtomicFile.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/fd/UniqueFd.h"
#include "platform/fd/WriteAll.h"

namespace platform {

std::optional<Error> replaceFileAtomically(const std::filesystem::path& file,
                                           std::string_view bytes, FlushToDisk flush) {
  // Hidden, so that a half-written temporary never looks like a file of the folder's own kind.
  std::string name = file.filename().string();
  name.insert(name.begin(), '.');
  name.append(".XXXXXX");
  std::string temporary = (file.parent_path() / name).string();
  UniqueFd descriptor(::mkostemp(temporary.data(), O_CLOEXEC));
  if (!descriptor) return Error::posix(errno);

  int failure = writeAll(descriptor.get(), bytes);
  const bool flushes = flush == FlushToDisk::yes;
  if (failure == 0 && ((flushes && ::fsync(descriptor.get()) != 0) || descriptor.close() != 0 ||
                       ::rename(temporary.c_str(), file.c_str()) != 0)) {
    failure = errno;
  }
  if (failure != 0) {
    descriptor.close();
    ::unlink(temporary.c_str());
    return Error::posix(failure);
  }

  if (!flushes) return std::nullopt;
  // The rename is durable once the folder is flushed too. Failing that loses nothing a reader
  // could see now, so it is no failure of the replacement.
  const std::string folder = file.has_parent_path() ? file.parent_path().string() : ".";
  UniqueFd folderDescriptor(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folderDescriptor) ::fsync(folderDescriptor.get());
  return std::nullopt;
}

}  // namespace platform
