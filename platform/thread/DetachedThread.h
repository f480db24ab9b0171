#pragma once

#include <functional>

namespace platform {

// Runs `work` on a new detached thread, as the platform answers on threads of its own. When no
// thread can be started (the system is out of threads or memory), runs `fallback` on the
// calling thread instead, before returning; so exactly one of the two runs, and a completion
// handed on through them is called once either way. Callable from any thread.
void runOnNewThread(std::function<void()> work, const std::function<void()>& fallback);

}  // namespace platform
