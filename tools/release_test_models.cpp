// The test models of one test program's scope, around its run under ctest:
//   release_test_models <scope>          removes the scope (after its tests)
//   release_test_models --reset <scope>  forgets its finished tests (before)
#include <cstdio>
#include <cstring>
#include <string>

#include "test_model/model_scope.h"

namespace {

void usage(std::FILE* to, const char* argv0) {
    std::fprintf(to,
                 "usage: %s [--reset] <scope>\n"
                 "The test models of one test program's scope, around its run under ctest:\n"
                 "  <scope>          removes the scope's models (after its tests)\n"
                 "  --reset <scope>  forgets which of its tests finished (before them)\n",
                 argv0);
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            usage(stdout, argv[0]);
            return 0;
        }
    }
    const bool reset = argc == 3 && std::strcmp(argv[1], "--reset") == 0;
    const char* scope = reset ? argv[2] : argc == 2 ? argv[1] : "";
    if (scope[0] == '\0' || scope[0] == '-') {
        usage(stderr, argv[0]);
        return 2;
    }
    std::string error;
    const bool ok = reset ? qd_test::reset_test_model_scope(scope, &error)
                          : qd_test::release_test_model_scope(scope, &error);
    if (!ok) {
        std::fprintf(stderr, "release_test_models: %s\n", error.c_str());
        return 1;
    }
    return 0;
}
