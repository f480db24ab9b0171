#pragma once

// Backing big, freshly reserved buffers with large pages.

#include <cstddef>

namespace platform {

// Asks the system to back the whole large pages (2 MiB) that lie inside [data, data + size)
// with large pages as they are first touched, rather than with base pages (4 KiB) one fault
// each: filling a fresh buffer of hundreds of megabytes then takes a few hundred faults instead
// of tens of thousands. Only address space that nothing has touched yet should be advised (a
// buffer just reserved): it changes nothing the buffer holds, and memory is still backed only
// where bytes land, one large page at a time. A hint: where the system has no such pages, or
// refuses, nothing happens. Any thread.
void adviseLargePages(void* data, std::size_t size);

}  // namespace platform
