// The calling thread's name, set through one function by every part of this
// process that renames its own thread: the function remembers the name it
// gave the thread and makes no system call to give it the same name again.
// Crash attribution renames a scanning thread several times per file, and
// nested objects rename it to the name it already has.
//
// A thread renamed by other means (pthread_setname_np, prctl) after this
// function named it may keep that other name when this function is asked for
// the name it gave before: rename this process's threads only through it.
#pragma once

namespace oxa {
namespace posix {

// Names the calling thread `name`: 0, or pthread_setname_np's error (ERANGE
// for a name longer than 15 bytes, which leaves the name as it was). Nothing
// to do when this function gave the thread that name last. Thread-safe (each
// thread keeps its own record); not async-signal-safe.
int SetThisThreadName(const char* name) noexcept;

}  // namespace posix
}  // namespace oxa
