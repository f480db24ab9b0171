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
//
// For speed: bench_extension_program's start, from exec to the answer of `init`, against the
// same program linked with the libraries themselves (a second build without these objects),
// taking turns start by start in one run: 21 ms against 41 ms, 2.0x faster (medians of 25 runs
// of 20 starts each on a busy machine; 1.9x to 2.3x between the quartiles of the runs). Cost in
// memory: some 12 KB of forwarding code. Until a library is first used it saves its mappings:
// 6.2 MB resident after the init answer against 12.4 MB, 10 shared objects mapped against 47.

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
