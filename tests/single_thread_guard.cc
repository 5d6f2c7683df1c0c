// Linked into every test executable that is not marked THREADS (see
// vyl_add_gtest): only executables marked THREADS run in the ThreadSanitizer
// stage, so one that starts a thread without the mark would have its races go
// unchecked. This pthread_create stops it at the first thread and says why.
#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

extern "C" int pthread_create(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) {
  static const char kMessage[] =
      "This test executable started a thread but is not marked THREADS: add THREADS to its "
      "vyl_add_gtest() so the ThreadSanitizer stage runs it.\n";
  static_cast<void>(write(STDERR_FILENO, kMessage, sizeof kMessage - 1));
  std::abort();
}
