#pragma once

// Every file system as one that refuses unnamed files (O_TMPFILE), as FUSE and some network file
// systems do, for the code of a test: an open that asks for O_TMPFILE fails with EOPNOTSUPP,
// what those file systems answer; every other call goes through.

#include <filesystem>

namespace testsupport {

// Whether the file system of `folder` makes unnamed files (for the calling thread: not where it
// refuses them); tests of unnamed files need one that does.
bool makesUnnamedFiles(const std::filesystem::path& folder);

// Sets that refusal, by a seccomp filter that needs no privilege, for the calling thread and
// every thread and program it starts from now on (not for threads that run already). For good:
// a filter cannot be taken back, so a test sets it on a thread of its own that makes what should
// run that way. 0, or the errno when no filter can be set.
[[nodiscard]] int refuseUnnamedFilesFromThisThreadOn();

}  // namespace testsupport
