#pragma once

// Writing a whole buffer to a descriptor: the one loop that goes on after short writes and
// after EINTR. Both functions answer 0 once every byte went out, else the errno of the failure
// (a write that took no byte counts as EIO).

#include <chrono>
#include <functional>
#include <string_view>

namespace platform {

// Blocking: for files, pipes and standard streams. Any thread.
[[nodiscard]] int writeAll(int fd, std::string_view bytes);

// As writeAll, for a descriptor that another process may have made non-blocking (an inherited
// standard stream, whose mode is shared and not ours to change): when it is full, it is waited
// for with poll, for as long as it takes. Any thread.
[[nodiscard]] int writeAllWaiting(int fd, std::string_view bytes);

// For a connected stream socket that the caller may also read from on another thread. Never
// blocks for good and never raises SIGPIPE: each send is non-blocking, a full socket is waited
// for with poll, and when it takes no byte for `stallLimit` the answer is ETIMEDOUT. A peer
// that has gone gives EPIPE or ECONNRESET. Bytes already sent stay sent. `beforeWaiting`, when
// given, runs on the calling thread each time the socket is full and the send is about to wait
// for room (so that a caller can make sure the peer is not waiting for it meanwhile). Any
// thread.
[[nodiscard]] int sendAll(int socket, std::string_view bytes, std::chrono::milliseconds stallLimit,
                          const std::function<void()>& beforeWaiting = {});

}  // namespace platform
