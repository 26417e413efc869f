/*
 * Lists the weight and bias shapes of a small latent upsampler, then turns that list into test
 * tensors. Small lambdas append the entries for a convolution, a norm or a residual block, and the
 * kind string changes just the upsampling layer in the middle.
 */
#include "test_model/ltx_upsampler.h"

#include <cstdint>
#include <utility>

namespace qd_test {

std::vector<TestModelTensor> ltx_upsampler_test_tensors(const std::string& kind) {
    const int64_t in = 128, mid = 64;
    std::vector<std::pair<std::string, std::vector<int64_t>>> e;
    auto conv3 = [&](const std::string& n, int64_t i, int64_t o) {
        e.push_back({n + ".weight", {o, i, 3, 3, 3}});
        e.push_back({n + ".bias", {o}});
    };
    auto conv2 = [&](const std::string& n, int64_t i, int64_t o) {
        e.push_back({n + ".weight", {o, i, 3, 3}});
        e.push_back({n + ".bias", {o}});
    };
    auto norm = [&](const std::string& n) {
        e.push_back({n + ".weight", {mid}});
        e.push_back({n + ".bias", {mid}});
    };
    auto res = [&](const std::string& n) {
        conv3(n + ".conv1", mid, mid);
        norm(n + ".norm1");
        conv3(n + ".conv2", mid, mid);
        norm(n + ".norm2");
    };
    conv3("initial_conv", in, mid);
    norm("initial_norm");
    res("res_blocks.0");
    // The output width is the working width times the values one position unfolds into: 2 x 2 = 4
    // for doubling, 3 x 3 = 9 for the 3/2 resampler, and 2 for frames. Any other kind string takes
    // the last branch.
    if (kind == "x2") {
        conv2("upsampler.0", mid, 4 * mid);
    } else if (kind == "x2_rational") {
        conv2("upsampler.conv", mid, 4 * mid);
    } else if (kind == "x1.5") {
        conv2("upsampler.conv", mid, 9 * mid);
    } else {
        conv3("upsampler.0", mid, 2 * mid);
    }
    res("post_upsample_res_blocks.0");
    conv3("final_conv", mid, in);

    std::vector<TestModelTensor> out;
    for (auto& t : e) {
        TestModelTensor m;
        m.name        = t.first;
        m.torch_shape = t.second;
        // The fixture name gets a scope of its own, while the stored name stays bare.
        m.value_name  = "ltx_upsampler." + t.first;
        m.value_shape = t.second;
        out.push_back(std::move(m));
    }
    return out;
}

}  // namespace qd_test
