// Boost.Regex hands the blocks its matchers work in from thread to thread
// through a cache whose atomics live in the compiled libboost_regex, where
// ThreadSanitizer cannot see them; matches on different threads then look
// like races on the same block.
extern "C" const char* __tsan_default_suppressions() { return "race:boost::re_detail_\n"; }
