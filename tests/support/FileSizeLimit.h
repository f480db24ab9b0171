#pragma once

#include <signal.h>
#include <sys/resource.h>

namespace testsupport {

// While it lives, the process may write files of at most `bytes` bytes, as root too. What a write
// beyond meets depends on `sigxfsz`:
// - `ignored` (the default): SIGXFSZ is ignored meanwhile, so the write fails with EFBIG;
// - `leftAsItIs`: the signal's handling is not touched, so the write raises SIGXFSZ, which ends the
//   process unless the writing thread blocks it: for a test that shows that the code under test
//   blocks it on its own threads.
// Process-wide: for a test whose other threads write no files meanwhile. Restores the limit, and
// the signal's handling where it changed it, on destruction.
class FileSizeLimit {
 public:
  enum class Sigxfsz { ignored, leftAsItIs };

  explicit FileSizeLimit(rlim_t bytes, Sigxfsz sigxfsz = Sigxfsz::ignored)
      : ignoresSignal_(sigxfsz == Sigxfsz::ignored) {
    if (ignoresSignal_) previousHandler_ = ::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &previous_);
    rlimit limit = previous_;
    limit.rlim_cur = bytes;
    ok_ = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &previous_);
    if (ignoresSignal_) ::signal(SIGXFSZ, previousHandler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  // Whether the limit was set.
  bool ok() const { return ok_; }

 private:
  const bool ignoresSignal_;
  rlimit previous_{};
  sighandler_t previousHandler_ = SIG_DFL;
  bool ok_ = false;
};

}  // namespace testsupport
