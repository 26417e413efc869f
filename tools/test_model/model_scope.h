#pragma once
// Test models per test program. ctest names each program's scope in
// $QD_TEST_MODEL_SCOPE: test_model_cache_dir() is then that scope's
// directory below the cache root (the build tree's test-models/ unless
// $QD_TEST_MODEL_DIR names another). The scope goes when the program's last
// test is over (each test records itself when it ends; ctest's cleanup test
// of the program removes what is left after a partial run), so a suite run
// keeps on disk only the sets of the programs still running.
// ensure_cached_model hard-links a finished set of the same name from
// another scope instead of writing it again: the name alone decides a set's
// bytes. Without a scope (a test binary run by hand) everything stays in the
// root, as the reference scripts expect.
//
// $QD_KEEP_TEST_MODELS set to anything but 0 keeps every scope, so a run's
// sets and images can be looked at afterwards.
#include <string>
#include <vector>

namespace qd_test {

// Removes a scope's directory with everything written into it, under the
// cache lock (sets still linked from other scopes keep their bytes there).
bool release_test_model_scope(const std::string& scope, std::string* error);

// Forgets which of the scope's tests have finished (a new run begins); the
// sets stay.
bool reset_test_model_scope(const std::string& scope, std::string* error);

// Records the tests of the scope's program that ran in this process (ran);
// once every test of the program (all) has finished, removes the scope and
// sets *released.
bool finish_scope_tests(const std::string& scope, const std::vector<std::string>& ran,
                        const std::vector<std::string>& all, bool* released, std::string* error);

}  // namespace qd_test
