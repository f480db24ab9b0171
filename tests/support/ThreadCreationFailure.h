#pragma once

#include <pthread.h>

#include <cstddef>

namespace testsupport {

// While it lives, no new thread of the process can start (as when the system has no threads or
// memory left): the default stack asked for is larger than the address space. Restores the
// default on destruction. Only for a test that starts no other thread meanwhile.
class ScopedThreadCreationFailure {
 public:
  ScopedThreadCreationFailure() {
    ::pthread_getattr_default_np(&previous_);
    pthread_attr_t failing;
    ::pthread_attr_init(&failing);
    ::pthread_attr_setstacksize(&failing, std::size_t{1} << 50);
    ::pthread_setattr_default_np(&failing);
    ::pthread_attr_destroy(&failing);
  }
  ~ScopedThreadCreationFailure() {
    ::pthread_setattr_default_np(&previous_);
    ::pthread_attr_destroy(&previous_);
  }
  ScopedThreadCreationFailure(const ScopedThreadCreationFailure&) = delete;
  ScopedThreadCreationFailure& operator=(const ScopedThreadCreationFailure&) = delete;

 private:
  pthread_attr_t previous_;
};

}  // namespace testsupport
