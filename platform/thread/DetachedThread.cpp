/*
 * Starts `work` on a detached std::thread, and runs `fallback` on the caller instead when creating
 * the thread throws std::system_error.
 */
#include "platform/thread/DetachedThread.h"

#include <system_error>
#include <thread>
#include <utility>

namespace platform {

void runOnNewThread(std::function<void()> work, const std::function<void()>& fallback) {
  std::thread thread;
  try {
    thread = std::thread(std::move(work));
  } catch (const std::system_error&) {
    fallback();
    return;
  }
  thread.detach();
}

}  // namespace platform
