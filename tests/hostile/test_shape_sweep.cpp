// A fixed sample of the shape-mutation sweep (tests/hostile/shape_sweep.h)
// on the families whose test sets are small enough to write once per case
// (the SD 1.x and Z-Image sets take the whole sweep only):
// every changed set must end in a refused load or a failed request with a
// message (never a signal, a hang or a silent failure), and none may give
// an image. The whole sweep is tools/shape_sweep.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "hostile/shape_sweep.h"

namespace fs = std::filesystem;

namespace {

// Per family a tensor whose width another component of the set gives (the
// text projection; Chroma's approximator input), with all its changes.
struct SampleCase {
    const char* family;
    std::vector<std::string> tensors;
};

TEST(ShapeSweep, SampleCasesFailWithAMessage) {
    const SampleCase samples[] = {
        {"flux", {"diffusion_model.txt_in.weight"}},
        {"chroma", {"distilled_guidance_layer.in_proj.weight"}},
        {"minit2i", {"txt_embedder.weight"}},
    };
    const fs::path dir = fs::temp_directory_path() / ("qd_shape_sweep_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    for (const SampleCase& s : samples) {
        SCOPED_TRACE(s.family);
        const qd_sweep::Family* family = qd_sweep::find_family(s.family);
        ASSERT_NE(family, nullptr);
        std::vector<qd_test::TestModelTensor> set;
        std::string error;
        ASSERT_TRUE(family->tensors(set, &error)) << error;
        const std::vector<qd_sweep::Case> cases = qd_sweep::cases(set, 1, s.tensors);
        ASSERT_GE(cases.size(), 3 * s.tensors.size());
        const std::vector<qd_sweep::Result> results = qd_sweep::run(*family, set, cases, dir.string(), 3, 120, {});
        for (size_t i = 0; i < cases.size(); i++) {
            const qd_sweep::Result& r = results[i];
            const bool refused = r.outcome == qd_sweep::Outcome::RefusedLoad ||
                                 r.outcome == qd_sweep::Outcome::FailedRequest;
            EXPECT_TRUE(refused) << qd_sweep::describe(set, cases[i]) << ": " << qd_sweep::outcome_name(r.outcome)
                                 << (r.signal ? " " + std::to_string(r.signal) : "") << ": " << r.message;
            if (refused) {
                EXPECT_FALSE(r.message.empty()) << qd_sweep::describe(set, cases[i]);
            }
        }
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
}

}  // namespace
