// The framework's reference counter orders the last Release with a
// standalone acquire fence, which ThreadSanitizer does not follow: when the
// journal's last reference goes on a pool thread, the destruction is
// reported as racing with earlier Releases on other threads.
extern "C" const char* __tsan_default_suppressions() {
  return "race:oxa::Object<zemsdk::journal::JournalImpl, oxa::LocatorObjectFactory>::Release\n";
}
