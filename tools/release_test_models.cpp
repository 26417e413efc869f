// The test models of one test program's scope, around its run under ctest:
//   release_test_models <scope>          removes the scope (after its tests)
//   release_test_models --reset <scope>  forgets its finished tests (before)
#include <cstdio>
#include <cstring>
#include <string>

#include "test_model/model_scope.h"

int main(int argc, char** argv) {
    const bool reset = argc == 3 && std::strcmp(argv[1], "--reset") == 0;
    if (argc != 2 && !reset) {
        std::fprintf(stderr, "usage: %s [--reset] <scope>\n", argv[0]);
        return 2;
    }
    std::string error;
    const bool ok = reset ? qd_test::reset_test_model_scope(argv[2], &error)
                          : qd_test::release_test_model_scope(argv[1], &error);
    if (!ok) {
        std::fprintf(stderr, "release_test_models: %s\n", error.c_str());
        return 1;
    }
    return 0;
}
