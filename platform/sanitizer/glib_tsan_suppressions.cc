// ThreadSanitizer's default suppressions for programs on GLib and libdbus.
// Debian's GLib, GIO and libdbus are not instrumented: their locks and atomics
// are invisible, so their allocations and string calls look like races. The
// interceptors called from inside them are ignored; our own code stays
// checked. GObject type registration (`*_get_type_once`, also in generated
// bindings) unlocks GLib's once-mutex through a tail call that seems to come
// from our code, whose lock was inside GLib; libdbus unrefs do the same
// (wrapped in `VylReleaseDbus*` frames). Boost.Regex's matcher keeps its
// backtracking state in blocks from a lock-free cache inside the
// uninstrumented libboost_regex, so two walks matching exclusions at once
// (a scan beside its file count) look like they share those blocks. Debian's
// Qt is not instrumented either: a signal emitted on another thread copies
// its arguments for the queued call (QMetaType's construct helper) and hands
// the copy to the receiving thread through Qt's own locks. Linked
// into each executable that uses them (the runtime looks the function up in
// the executable).
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libglib-2.0.so.0\n"
         "called_from_lib:libgobject-2.0.so.0\n"
         "called_from_lib:libgio-2.0.so.0\n"
         "called_from_lib:libdbus-1.so.3\n"
         "called_from_lib:libdbus-glib-1.so.2\n"
         "called_from_lib:libQt5Core.so.5\n"
         "called_from_lib:libQt5Gui.so.5\n"
         "called_from_lib:libQt5Qml.so.5\n"
         "called_from_lib:libQt5Quick.so.5\n"
         "race:QtMetaTypePrivate::QMetaTypeFunctionHelper\n"
         "mutex:_get_type_once\n"
         "mutex:VylReleaseDbus\n"
         "race:boost/regex/v4/perl_matcher_non_recursive.hpp\n";
}
