#pragma once

// Shared libraries loaded on first use instead of at the start of a program.
//
// A program that the system starts while a user waits spends most of its start in the dynamic
// loader, and libcurl (with some thirty libraries behind it) and GIO (with ten) are needed only
// once a download, a report or a content type comes up. The files of this folder define, with
// hidden visibility, the few functions of those libraries that the platform stand-in calls;
// each loads its library with dlopen on its first call and forwards to the real function. A
// program links them as objects, and with --as-needed, so that the libraries drop out of its
// start (see the extension program's CMakeLists.txt). A function not defined here is simply
// taken from the library as before, which then loads at start again.

namespace platform::lazyload {

// The address of `symbol` in the shared library `soname`, loaded on first use (thread-safe, one
// load at a time; the library stays loaded). Ends the process with a message on standard error when
// the library or the symbol cannot be found, as the dynamic loader would have at start.
void* resolve(const char* soname, const char* symbol);

// `resolve` as a function pointer of type F.
template <class F>
F resolveFunction(const char* soname, const char* symbol) {
  return reinterpret_cast<F>(resolve(soname, symbol));
}

}  // namespace platform::lazyload
