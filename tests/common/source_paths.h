// The checkout's folder and its test fixtures, for tests that read the
// checkout's files. One object file of every test program holds the paths
// (tests/common/source_paths.cpp); the tests' own objects hold none, so a
// build of the same sources in another folder finds them in the compiler
// cache. A program that defines the macros itself keeps its own.
#pragma once

namespace qd_test {

const char* checkout_folder();
const char* fixtures_folder();  // tests/fixtures of the checkout

}  // namespace qd_test

#ifndef QD_SOURCE_DIR
#define QD_SOURCE_DIR (::qd_test::checkout_folder())
#endif
#ifndef QD_FIXTURES
#define QD_FIXTURES (::qd_test::fixtures_folder())
#endif
