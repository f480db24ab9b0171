#include "platform/filecopy/FileCopy.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <memory>

#include "platform/fd/RegularFile.h"
#include "platform/fd/UniqueFd.h"
#include "platform/fd/WriteAll.h"

namespace platform {
namespace {

// Large enough that a gigabyte takes one call; within what the kernel moves at once (2 GiB less
// a page).
constexpr std::size_t kKernelChunk = std::size_t{1} << 30;
constexpr std::size_t kBufferSize = 128 * 1024;

// How one method ended: it reached what it took for the end of the source, the file systems do
// not offer it here, or a call failed with `error`.
struct Step {
  enum Kind { reachedEnd, unsupported, failed } kind;
  int error = 0;
};

// Errors that say a method is not offered for this pair of files (other file system, old kernel,
// a sandbox that filters the call), rather than that the copy itself failed.
bool isUnsupported(int error) {
  switch (error) {
    case EXDEV:
    case ENOSYS:
    case EOPNOTSUPP:
    case EINVAL:
    case ENOTTY:
    case EPERM:
    case ETXTBSY:
      return true;
    default:
      return false;
  }
}

Step fail(int error) {
  return isUnsupported(error) ? Step{Step::unsupported} : Step{Step::failed, error};
}

// Moves bytes with `transfer` until it reports 0; each call continues at both files' offsets.
template <class Transfer>
Step transferUntilZero(Transfer transfer) {
  for (;;) {
    const ssize_t moved = transfer();
    if (moved > 0) continue;
    if (moved == 0) return {Step::reachedEnd};
    if (errno == EINTR) continue;
    return fail(errno);
  }
}

// Copies the rest of the source through a bounded buffer; read(2) returning 0 is the end that
// every other method relies on.
int readWriteToEnd(int from, int to) {
  const auto buffer = std::make_unique_for_overwrite<char[]>(kBufferSize);
  for (;;) {
    const ssize_t got = ::read(from, buffer.get(), kBufferSize);
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (got == 0) return 0;
    if (int error = writeAll(to, std::string_view(buffer.get(), static_cast<std::size_t>(got)));
        error != 0) {
      return error;
    }
  }
}

// Runs the methods from `first` on; 0 or the errno of the copy.
int copyContents(int from, int to, CopyMethod first) {
  if (first == CopyMethod::clone) {
    // A clone is all or nothing and leaves both offsets at 0, so nothing follows a success.
    if (::ioctl(to, FICLONE, from) == 0) return 0;
    first = CopyMethod::copyFileRange;
  }
  if (first == CopyMethod::copyFileRange) {
    const Step step = transferUntilZero(
        [&] { return ::copy_file_range(from, nullptr, to, nullptr, kKernelChunk, 0); });
    if (step.kind == Step::failed) return step.error;
    // A 0 is not trusted as the end (files of /proc report it at once): read(2) confirms below.
    first = step.kind == Step::reachedEnd ? CopyMethod::readWrite : CopyMethod::sendfile;
  }
  if (first == CopyMethod::sendfile) {
    const Step step =
        transferUntilZero([&] { return ::sendfile(to, from, nullptr, kKernelChunk); });
    if (step.kind == Step::failed) return step.error;
  }
  return readWriteToEnd(from, to);
}

}  // namespace

std::optional<Error> copyFileContents(const std::filesystem::path& source,
                                      const std::filesystem::path& destination,
                                      CopyMethod firstMethod) {
  UniqueFd from = openRegularFile(source);
  if (!from) return Error::posix(errno);

  UniqueFd to(::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY,
                     S_IRUSR | S_IWUSR));
  if (!to) return Error::posix(errno);
  if (int error = copyContents(from.get(), to.get(), firstMethod); error != 0) {
    return Error::posix(error);
  }
  // Some file systems (NFS, quotas) tell of a failed write only here. Linux releases the
  // descriptor even when close is interrupted, and an interruption is no failed write.
  if (to.close() != 0 && errno != EINTR) return Error::posix(errno);
  return std::nullopt;
}

}  // namespace platform
