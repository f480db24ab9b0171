#include "platform/lazyload/LazyLibrary.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>

namespace platform::lazyload {

void* resolve(const char* soname, const char* symbol) {
  // dlopen keeps a count of its own and is thread-safe; a library opened twice is one library.
  // Its locks are the loader's own, which the thread sanitizer cannot see: two first uses on two
  // threads (a download's libcurl, a content type's GIO) looked to it like a race in the
  // loader's bookkeeping. Ours orders them where it can see; a first use is rare, so it costs
  // nothing.
  static std::mutex loading;
  std::lock_guard lock(loading);
  void* library = ::dlopen(soname, RTLD_NOW | RTLD_GLOBAL);
  void* address = library != nullptr ? ::dlsym(library, symbol) : nullptr;
  if (address == nullptr) {
    const char* reason = ::dlerror();
    std::string message = std::string("cannot load ") + symbol + " from " + soname + ": " +
                          (reason != nullptr ? reason : "unknown") + "\n";
    [[maybe_unused]] auto written = ::write(STDERR_FILENO, message.data(), message.size());
    std::abort();
  }
  return address;
}

}  // namespace platform::lazyload
