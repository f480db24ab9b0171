// Libraries loaded on first use, from several threads at once. The test program does not link
// the libraries it loads, so each first use really loads one.
#include <gtest/gtest.h>

#include <barrier>
#include <thread>
#include <vector>

#include "platform/lazyload/LazyLibrary.h"

namespace platform::lazyload {
namespace {

// Two libraries with their dependencies loaded at the same moment: the loader's own locks keep
// them apart, and ours make that visible to the thread sanitizer, which otherwise reports the
// loader's bookkeeping as a race.
TEST(LazyLibrary, LibrariesLoadedAtOnceFromSeveralThreadsResolve) {
  const std::pair<const char*, const char*> symbols[] = {
      {"libcurl.so.4", "curl_version"},
      {"libgio-2.0.so.0", "g_content_type_guess"},
      {"libcurl.so.4", "curl_multi_init"},
      {"libgio-2.0.so.0", "g_content_type_is_a"},
  };
  std::barrier start(static_cast<std::ptrdiff_t>(std::size(symbols)));
  std::vector<void*> addresses(std::size(symbols));
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < std::size(symbols); ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      addresses[i] = resolve(symbols[i].first, symbols[i].second);
    });
  }
  for (auto& thread : threads) thread.join();
  for (void* address : addresses) EXPECT_NE(address, nullptr);
}

}  // namespace
}  // namespace platform::lazyload
