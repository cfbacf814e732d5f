// ThreadSanitizer suppressions of this test binary, in addition to the shared file's.
//
// GLib (under GMime) synchronises its slice allocator, its time-zone cache and its hash tables
// with GMutex and atomic reference counts that work on futexes inside the uninstrumented
// library, so ThreadSanitizer sees memory that GLib hands from one thread to another as raced.
// Mails parsed on several threads at once meet those structures; GMime's own objects are never
// shared between threads here.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libglib-2.0.so\n";
}
