#pragma once
// Makes the start of loading threads fail the way a per-user process limit
// does (std::system_error from std::thread), so that tests can show the
// loader finishing with the threads it got; production code never includes
// this header.

namespace loader_thread_testing {

// At most `threads` loading threads start per file; negative: no limit.
void set_thread_limit(int threads);
void reset();

}  // namespace loader_thread_testing
