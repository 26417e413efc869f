/*
 * Works out the names and shapes of a video autoencoder's tensors from a few widths and returns
 * them as test tensors. The encoder part walks six levels and carries the current width from one
 * to the next; the decoder part repeats one transformer block. The pairs are collected first and
 * converted at the end, where the prefix is added to the stored name and kept out of the value
 * name.
 */
#include "test_model/minimax_h3_video_vae.h"

namespace qd_test {

minimax_h3_vae_sizes_testing::Sizes minimax_h3_vae_test_sizes() {
    minimax_h3_vae_sizes_testing::Sizes s;
    s.encoder_base   = 16;
    // The group count has to divide every encoder width; these are all multiples of 16.
    s.encoder_groups = 4;
    s.decoder_hidden = 32;
    s.decoder_blocks = 2;
    s.decoder_heads  = 2;
    return s;
}

std::vector<TestModelTensor> minimax_h3_video_vae_test_tensors(const minimax_h3_vae_sizes_testing::Sizes& s,
                                                               const std::string& prefix) {
    std::vector<std::pair<std::string, std::vector<int64_t>>> e;
    auto conv = [&](const std::string& n, int64_t in, int64_t out, int64_t k) {
        e.push_back({n + ".weight", {out, in, k, k, k}});
        e.push_back({n + ".bias", {out}});
    };
    auto norm = [&](const std::string& n, int64_t c) {
        e.push_back({n + ".weight", {c}});
        e.push_back({n + ".bias", {c}});
    };
    auto linear = [&](const std::string& n, int64_t in, int64_t out) {
        e.push_back({n + ".weight", {out, in}});
        e.push_back({n + ".bias", {out}});
    };
    static const int mult[6] = {1, 2, 2, 4, 4, 8};
    const int64_t base       = s.encoder_base;
    conv("encoder.conv_in", 3, base, 3);
    int64_t in = base;
    for (int L = 0; L < 6; L++) {
        const int64_t out = base * mult[L];
        for (int i = 0; i < 2; i++) {
            const std::string b = "encoder.down." + std::to_string(L) + ".block." + std::to_string(i) + ".";
            // The first block of a level takes the previous level's width, the second the level's
            // own. With base 16, level 1 has blocks 16 to 32 and 32 to 32.
            const int64_t bin   = i == 0 ? in : out;
            norm(b + "norm1", bin);
            conv(b + "conv1", bin, out, 3);
            norm(b + "norm2", out);
            conv(b + "conv2", out, out, 3);
            // A shortcut is needed just where the width changes, which is in the first block of
            // levels 1, 3 and 5.
            if (bin != out) conv(b + "nin_shortcut", bin, out, 1);
        }
        // Levels 4 and 5 keep their resolution and have no downsampling weights.
        if (L < 4) conv("encoder.down." + std::to_string(L) + ".downsample.conv", out, out, 3);
        in = out;
    }
    norm("encoder.norm_out", in);
    conv("encoder.conv_out", in, 48, 3);
    conv("quant_conv", 48, 48, 1);
    conv("post_quant_conv", 24, 24, 1);
    const int64_t h = s.decoder_hidden;
    e.push_back({"decoder.register_tokens", {4, h}});
    e.push_back({"decoder.mask_token", {h}});
    linear("decoder.x_embedder", 24, h);
    for (int64_t i = 0; i < s.decoder_blocks; i++) {
        const std::string b = "decoder.transformer_blocks." + std::to_string(i) + ".";
        e.push_back({b + "norm1.weight", {h}});
        linear(b + "attn.to_qkv", h, 3 * h);
        linear(b + "attn.to_out", h, h);
        e.push_back({b + "norm2.weight", {h}});
        // w1 gives two halves of 4 * h and w2 takes 4 * h in: for h = 32, 256 rows against 128
        // columns.
        linear(b + "ff.w1", h, 8 * h);
        linear(b + "ff.w2", 4 * h, h);
        e.push_back({b + "scale1", {h}});
        e.push_back({b + "scale2", {h}});
    }
    norm("decoder.norm_out", h);
    // One token becomes a whole patch of 3 channels by 4 x 16 x 16, which is 3072 outputs.
    linear("decoder.proj_out", h, 3 * 4 * 16 * 16);

    std::vector<TestModelTensor> out;
    for (auto& t : e) {
        TestModelTensor m;
        m.name        = prefix + t.first;
        m.torch_shape = t.second;
        m.value_name  = t.first;
        m.value_shape = t.second;
        out.push_back(std::move(m));
    }
    return out;
}

}  // namespace qd_test
