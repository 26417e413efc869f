// Linked into every test program: when a test process ends under ctest, it
// records the tests it ran in its program's test-model scope, and the last
// one of the program removes the scope, so the disk holds a program's sets
// only while its tests run.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "test_model/model_scope.h"

namespace {

bool disabled_name(const char* name) {
    return std::string(name).rfind("DISABLED_", 0) == 0;
}

class FinishScopeTests : public ::testing::Environment {
public:
    void TearDown() override {
        const char* scope = std::getenv("QD_TEST_MODEL_SCOPE");
        if (scope == nullptr || *scope == '\0') {
            return;
        }
        // ctest runs every test that is not disabled, each in its own process.
        std::vector<std::string> ran, all;
        const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
        for (int i = 0; i < unit.total_test_suite_count(); i++) {
            const ::testing::TestSuite& suite = *unit.GetTestSuite(i);
            for (int j = 0; j < suite.total_test_count(); j++) {
                const ::testing::TestInfo& info = *suite.GetTestInfo(j);
                const std::string name = std::string(suite.name()) + "." + info.name();
                if (!disabled_name(suite.name()) && !disabled_name(info.name())) {
                    all.push_back(name);
                }
                if (info.should_run()) {
                    ran.push_back(name);
                }
            }
        }
        std::string error;
        if (!qd_test::finish_scope_tests(scope, ran, all, nullptr, &error)) {
            std::fprintf(stderr, "test models: %s\n", error.c_str());
        }
    }
};

[[maybe_unused]] ::testing::Environment* const registered =
    ::testing::AddGlobalTestEnvironment(new FinishScopeTests);

}  // namespace
