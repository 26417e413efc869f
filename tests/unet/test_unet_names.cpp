// A diffusers-layout UNet checkpoint, named the way the loader names a
// diffusers folder's unet file, converts onto exactly the parameter names the
// engine's UNet network is built with: nothing left unloaded, nothing stray.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ggml-cpu.h"
#include "model/diffusion/unet/unet.h"
#include "names/name_conversion.h"
#include "../names/name_keys.h"

namespace {

const std::string kPrefix = "model.diffusion_model";

TensorStorage record(const std::string& name, std::vector<int64_t> ne) {
    int64_t e[5] = {1, 1, 1, 1, 1};
    for (size_t i = 0; i < ne.size(); i++) e[i] = ne[i];
    return TensorStorage(name, GGML_TYPE_F16, e, static_cast<int>(ne.size()), 0);
}

std::string join_first(const std::vector<std::string>& names, size_t n) {
    std::string s;
    for (size_t i = 0; i < names.size() && i < n; i++) s += "  " + names[i] + "\n";
    if (names.size() > n) s += "  ...\n";
    return s;
}

struct Case {
    const char* file;
    SDVersion version;
    // Entries declared to the network builder (ggml order of extents): only
    // what configuration detection reads; the rest comes from the version.
    std::vector<std::pair<std::string, std::vector<int64_t>>> declared;
    int64_t model_channels;
    int64_t context_dim;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.file; }

class UNetNames : public ::testing::TestWithParam<Case> {};

TEST_P(UNetNames, ConvertedCheckpointKeysAreExactlyTheNetworkParameters) {
    const Case& c = GetParam();
    const std::vector<std::string> keys = read_keys(c.file);
    ASSERT_GT(keys.size(), 100u) << c.file;

    OrderedMap<std::string, TensorStorage> declared;
    for (const auto& d : c.declared) {
        const std::string name = kPrefix + "." + d.first;
        declared[name] = record(name, d.second);
    }
    ggml_backend_t backend = ggml_backend_cpu_init();
    ASSERT_NE(backend, nullptr);
    std::map<std::string, ggml_tensor*> params;
    {
        UNetModelRunner runner(backend, declared, kPrefix, c.version);
        EXPECT_EQ(runner.unet_config.model_channels, c.model_channels);
        EXPECT_EQ(runner.unet_config.context_dim, c.context_dim);
        runner.get_param_tensors(params, kPrefix);
    }
    ggml_backend_free(backend);

    // The loader reads a diffusers folder's unet file under "unet.", then
    // converts every name under the detected version.
    std::map<std::string, std::string> converted;  // engine name -> source key
    for (const auto& k : keys) {
        const std::string name = convert_tensor_name("unet." + k, c.version);
        auto ins = converted.emplace(name, k);
        EXPECT_TRUE(ins.second) << k << " and " << ins.first->second << " both convert to " << name;
    }

    std::vector<std::string> missing;  // parameters no checkpoint key supplies
    for (const auto& p : params) {
        if (converted.count(p.first) == 0) missing.push_back(p.first);
    }
    std::vector<std::string> extra;  // checkpoint keys the network does not have
    for (const auto& e : converted) {
        if (params.count(e.first) == 0) extra.push_back(e.second + " -> " + e.first);
    }
    EXPECT_TRUE(missing.empty()) << missing.size() << " network parameters not supplied:\n" << join_first(missing, 20);
    EXPECT_TRUE(extra.empty()) << extra.size() << " converted keys without a parameter:\n" << join_first(extra, 20);
    EXPECT_EQ(params.size(), keys.size());
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, UNetNames,
    ::testing::Values(Case{"sd1_unet_keys.txt",
                           VERSION_SD1,
                           {{"input_blocks.0.0.weight", {3, 3, 4, 320}},
                            {"input_blocks.1.1.transformer_blocks.0.attn2.to_k.weight", {768, 320}}},
                           320,
                           768},
                      Case{"sdxl_unet_keys.txt",
                           VERSION_SDXL,
                           {{"input_blocks.0.0.weight", {3, 3, 4, 320}},
                            {"label_emb.0.0.weight", {2816, 1280}},
                            {"input_blocks.4.1.transformer_blocks.0.attn2.to_k.weight", {2048, 640}}},
                           320,
                           2048}));

}  // namespace
