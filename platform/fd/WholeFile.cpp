#include "platform/fd/WholeFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/fd/RegularFile.h"
#include "platform/fd/UniqueFd.h"

namespace platform {
namespace {

WholeFile failure(int error) {
  return WholeFile{{}, error};
}

}  // namespace

WholeFile readWholeFile(const std::filesystem::path& path, std::size_t maxBytes,
                        std::size_t spareCapacity) {
  const UniqueFd descriptor = openRegularFile(path);
  if (!descriptor) return failure(errno);
  struct stat status {};
  if (::fstat(descriptor.get(), &status) != 0) return failure(errno);
  // Refused before anything is reserved for it.
  if (status.st_size < 0 || static_cast<std::uintmax_t>(status.st_size) > maxBytes) {
    return failure(EFBIG);
  }
  const auto size = static_cast<std::size_t>(status.st_size);
  WholeFile file;
  std::string& text = file.bytes;
  text.reserve(size + spareCapacity);
  text.resize(size);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t count = ::read(descriptor.get(), text.data() + done, size - done);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return failure(errno);
    if (count == 0) break;
    done += static_cast<std::size_t>(count);
  }
  text.resize(done);
  // Whatever was appended since the open is read too, as are the files whose size says nothing
  // of what they hold (those of /proc).
  char more[4096];
  for (;;) {
    const ssize_t count = ::read(descriptor.get(), more, sizeof more);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return failure(errno);
    if (count == 0) break;
    if (static_cast<std::size_t>(count) > maxBytes - text.size()) return failure(EFBIG);
    text.append(more, static_cast<std::size_t>(count));
  }
  return file;
}

}  // namespace platform
