/*
 * Builds the tensor list of a small video autoencoder from nested lambdas: a stage is made of
 * convolutions and, when conditioned, of an embedder and modulation tables. An optional encoder
 * comes first, then the decoder at the widths given in sizes, then the latent statistics. A last
 * loop adds the prefix to the stored names but not to the fixture names.
 */
#include "test_model/ltx_video_vae.h"

#include <cstdint>
#include <utility>

namespace qd_test {

std::vector<TestModelTensor> ltx_video_vae_test_tensors(const std::string& prefix, bool conditioned,
                                                        bool with_encoder, const LtxVideoVaeSizes& sizes) {
    const int64_t latent = 128;
    std::vector<std::pair<std::string, std::vector<int64_t>>> e;
    auto conv = [&](const std::string& n, int64_t in, int64_t out) {
        e.push_back({n + ".conv.weight", {out, in, 3, 3, 3}});
        e.push_back({n + ".conv.bias", {out}});
    };
    auto linear = [&](const std::string& n, int64_t in, int64_t out) {
        e.push_back({n + ".weight", {out, in}});
        e.push_back({n + ".bias", {out}});
    };
    auto embedder = [&](const std::string& n, int64_t width) {
        linear(n + ".timestep_embedder.linear_1", 256, width);
        linear(n + ".timestep_embedder.linear_2", width, width);
    };
    // The embedder is 4 * c wide because its output has to fill the 4 x c table of each residual
    // block in the stage.
    auto stage = [&](const std::string& n, int64_t c, bool cond, int layers) {
        if (cond) embedder(n + ".time_embedder", 4 * c);
        for (int j = 0; j < layers; j++) {
            const std::string r = n + ".res_blocks." + std::to_string(j);
            if (cond) e.push_back({r + ".scale_shift_table", {4, c}});
            conv(r + ".conv1", c, c);
            conv(r + ".conv2", c, c);
        }
    };
    if (with_encoder) {
        conv("encoder.conv_in", 48, latent);
        // (stage width, output width, temporal factor, spatial factor)
        struct Down {
            int64_t c, out;
            int ft, fs;
        };
        // A downsampler folds ft * fs * fs positions into channels, so its convolution emits out
        // divided by that factor. The second entry gives 256 / 2 = 128 channels, the last one 256
        // / 8 = 32.
        const Down downs[] = {{128, 128, 1, 2}, {128, 256, 2, 1}, {256, 256, 2, 2}, {256, 256, 2, 2}};
        int i = 0;
        // One counter runs through both calls, putting stages at even indices and downsamplers at
        // odd ones. After four rounds it is 8, the index of the closing stage.
        for (const Down& d : downs) {
            stage("encoder.down_blocks." + std::to_string(i++), d.c, false, 1);
            conv("encoder.down_blocks." + std::to_string(i++) + ".conv", d.c, d.out / (d.ft * d.fs * d.fs));
        }
        stage("encoder.down_blocks." + std::to_string(i), 256, false, 1);
        conv("encoder.conv_out", 256, latent + 1);
    }
    const std::vector<int64_t>& widths = sizes.decoder_widths;
    const int stages                   = (int)widths.size();
    if (conditioned) {
        // The final table has 2 rows, which is why last_time_embedder below is twice the last
        // width.
        e.push_back({"decoder.timestep_scale_multiplier", {1}});
        e.push_back({"decoder.last_scale_shift_table", {2, widths[stages - 1]}});
    }
    // decoder_widths needs at least one entry, as the first and last are read unconditionally.
    conv("decoder.conv_in", latent, widths[0]);
    stage("decoder.up_blocks.0", widths[0], conditioned, sizes.decoder_layers);
    for (int k = 0; k + 1 < stages; k++) {
        // Each upsampler doubles space and time and halves the width.
        conv("decoder.up_blocks." + std::to_string(2 * k + 1) + ".conv", widths[k], widths[k] * 8 / 2);
        stage("decoder.up_blocks." + std::to_string(2 * k + 2), widths[k + 1], conditioned, sizes.decoder_layers);
    }
    conv("decoder.conv_out", widths[stages - 1], 48);
    if (conditioned) embedder("decoder.last_time_embedder", 2 * widths[stages - 1]);
    e.push_back({"per_channel_statistics.mean-of-means", {latent}});
    e.push_back({"per_channel_statistics.std-of-means", {latent}});

    std::vector<TestModelTensor> out;
    for (auto& t : e) {
        TestModelTensor m;
        m.name        = prefix + t.first;
        m.torch_shape = t.second;
        m.value_name  = t.first;
        m.value_shape = t.second;
        // The same adjustments as tools/ref/ref_ltx_vae.py: a positive spread
        // for the statistics, the usual size for the timestep multiplier.
        if (t.first == "per_channel_statistics.std-of-means") m.value_offset = 1.0f;
        if (t.first == "decoder.timestep_scale_multiplier") m.value_offset = 1000.0f;
        out.push_back(std::move(m));
    }
    return out;
}

}  // namespace qd_test
