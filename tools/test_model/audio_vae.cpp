/*
 * Lists the tensors of two audio autoencoder layouts and writes either list to a file. Both
 * builders fill a local vector through the same helper, which turns layer descriptions into named
 * shapes, and both end in its generator for the waveform stage. Channel widths are carried along
 * as running values while the layers are added, so the order of the calls decides the shapes as
 * well as the file order. The write functions build the list and pass it straight to
 * write_tensor_file, whose result they return.
 */
#include "test_model/audio_vae.h"

namespace qd_test {

namespace {

// Appends to a vector it only refers to, so that vector must outlive it. Stored and value names
// are the same here, as these sets take no prefix.
struct Out {
    std::vector<TestModelTensor>& t;
    void add(const std::string& name, std::vector<int64_t> shape, float scale = 1.0f, float offset = 0.0f) {
        TestModelTensor x;
        x.name         = name;
        x.torch_shape  = shape;
        x.value_name   = name;
        x.value_shape  = shape;
        x.value_scale  = scale;
        x.value_offset = offset;
        t.push_back(std::move(x));
    }
    void conv2d(const std::string& p, int64_t in, int64_t out, int k) {
        add(p + ".conv.weight", {out, in, k, k});
        add(p + ".conv.bias", {out});
    }
    // The 1x1 shortcut exists only where the channel count changes; a block of equal widths has no
    // such tensor.
    void resnet(const std::string& p, int64_t in, int64_t out) {
        conv2d(p + ".conv1", in, out, 3);
        conv2d(p + ".conv2", out, out, 3);
        if (in != out) {
            conv2d(p + ".nin_shortcut", in, out, 1);
        }
    }
    // Two learned values per channel, plus the 12-tap resampling filters, whose shape doesn't
    // depend on ch.
    void activation(const std::string& p, int64_t ch) {
        add(p + ".act.alpha", {ch});
        add(p + ".act.beta", {ch});
        add(p + ".upsample.filter", {1, 1, 12});
        add(p + ".downsample.lowpass.filter", {1, 1, 12});
    }
    void conv1d(const std::string& p, int64_t in, int64_t out, int k, bool bias = true) {
        add(p + ".weight", {out, in, k});
        if (bias) add(p + ".bias", {out});
    }
    void linear(const std::string& p, int64_t in, int64_t out, bool bias = true) {
        add(p + ".weight", {out, in});
        if (bias) add(p + ".bias", {out});
    }
    void norm(const std::string& p, int64_t n) {
        add(p + ".weight", {n});
        add(p + ".bias", {n});
    }
    // Each entry of ups halves the channels, so width needs at least a factor of two per stage: 64
    // over six stages runs 32, 16, 8, 4, 2, 1. The three trailing parameters cover the naming
    // differences between the two checkpoint layouts.
    void generator(const std::string& p, int64_t in, int64_t width, int64_t out_ch, const std::vector<int>& ups,
                   const std::vector<int>& res, bool one_list = false, const std::string& ups_suffix = "",
                   const std::string& act_post = "act_post") {
        add(p + ".conv_pre.weight", {width, in, 7});
        add(p + ".conv_pre.bias", {width});
        int64_t ch = width;
        int j      = 0;
        for (size_t s = 0; s < ups.size(); s++) {
            const std::string u = p + ".ups." + std::to_string(s) + ups_suffix;
            // Transposed convolutions store [in, out, kernel], the reverse of the plain
            // convolutions around them.
            add(u + ".weight", {ch, ch / 2, ups[s]});
            add(u + ".bias", {ch / 2});
            ch /= 2;
            for (int k : res) {
                // Residual blocks are numbered through all stages without restarting: with three
                // kernels, the second block of stage 1 is resblocks.4.
                const std::string r = p + ".resblocks." + std::to_string(j++);
                for (int i = 0; i < 3; i++) {
                    const std::string n = std::to_string(i);
                    // In the single list the two activations of round i sit at 2i and 2i + 1, so
                    // the three rounds fill indices 0 to 5. Otherwise they are split into acts1
                    // and acts2 under the index i.
                    if (one_list) {
                        activation(r + ".activations." + std::to_string(2 * i), ch);
                        activation(r + ".activations." + std::to_string(2 * i + 1), ch);
                    } else {
                        activation(r + ".acts1." + n, ch);
                        activation(r + ".acts2." + n, ch);
                    }
                    add(r + ".convs1." + n + ".weight", {ch, ch, k});
                    add(r + ".convs1." + n + ".bias", {ch});
                    add(r + ".convs2." + n + ".weight", {ch, ch, k});
                    add(r + ".convs2." + n + ".bias", {ch});
                }
            }
        }
        activation(p + "." + act_post, ch);
        // The closing convolution has no bias, unlike conv_pre.
        add(p + ".conv_post.weight", {out_ch, ch, 7});
    }
};

}  // namespace

std::vector<TestModelTensor> ltx_audio_vae_test_tensors(const LtxAudioVaeSizes& s) {
    std::vector<TestModelTensor> tensors;
    Out o{tensors};
    const std::string d = "audio_vae.decoder";
    const int L         = static_cast<int>(s.ch_mult.size());
    // The decoder starts at the width of the last multiplier, 8 * 4 = 32 by default, so ch_mult
    // must hold at least one entry.
    const int64_t top   = static_cast<int64_t>(s.base_channels) * s.ch_mult[L - 1];
    o.conv2d(d + ".conv_in", s.latent_channels, top, 3);
    o.resnet(d + ".mid.block_1", top, top);
    o.resnet(d + ".mid.block_2", top, top);
    int64_t width = top;
    // Levels are added from the deepest to 0, while their names keep the level's own index. With
    // the default sizes the widths go 32, 16, 8.
    for (int i = L - 1; i >= 0; i--) {
        const int64_t out = static_cast<int64_t>(s.base_channels) * s.ch_mult[i];
        // The bound is inclusive: num_res_blocks = 2 gives three blocks per level.
        for (int k = 0; k <= s.num_res_blocks; k++) {
            o.resnet(d + ".up." + std::to_string(i) + ".block." + std::to_string(k), width, out);
            // Only the first block of a level can change the width; the later ones see equal
            // widths and get no shortcut.
            width = out;
        }
        if (i != 0) {
            o.conv2d(d + ".up." + std::to_string(i) + ".upsample.conv", width, width, 3);
        }
    }
    o.conv2d(d + ".conv_out", width, s.audio_channels, 3);
    // Any value from 0 up is taken as given; a negative one selects channels times bins, 8 * 16 =
    // 128 by default.
    const int64_t stats =
        s.statistics >= 0 ? s.statistics : static_cast<int64_t>(s.latent_channels) * s.latent_frequency_bins;
    o.add("audio_vae.per_channel_statistics.mean-of-means", {stats});
    // Standard deviations of one sign, near 1.
    o.add("audio_vae.per_channel_statistics.std-of-means", {stats}, 1.0f, 1.0f);
    // The factor 4 is fixed and doesn't follow the length of ch_mult. With 16 latent bins it gives
    // 64 mel bins, and the vocoder takes twice that, 128 input channels.
    const int64_t mel_bins = 4 * s.latent_frequency_bins;
    o.generator("vocoder.vocoder", mel_bins * 2, s.vocoder_width, s.vocoder_channels, s.ups_kernels, s.res_kernels);
    if (s.bwe) {
        o.generator("vocoder.bwe_generator", static_cast<int64_t>(s.bwe_mel_bins) * 2, s.bwe_width,
                    s.vocoder_channels, s.bwe_ups_kernels, s.res_kernels);
        // A real transform of n_fft samples has n_fft / 2 + 1 distinct frequencies, 257 for 512.
        // The bases below hold two rows for each, 514 in all.
        const int64_t n_freqs = s.n_fft / 2 + 1;
        // A mel basis of positive weights, as filter banks are.
        o.add("vocoder.mel_stft.mel_basis", {s.bwe_mel_bins, n_freqs}, 1.0f, 0.07f);
        o.add("vocoder.mel_stft.stft_fn.forward_basis", {2 * n_freqs, 1, s.n_fft});
        o.add("vocoder.mel_stft.stft_fn.inverse_basis", {2 * n_freqs, 1, s.n_fft});
    }
    return tensors;
}

bool write_ltx_audio_vae(const std::string& path, TestModelFormat format, const LtxAudioVaeSizes& sizes,
                         std::string* error) {
    return write_tensor_file(path, format, ltx_audio_vae_test_tensors(sizes), error);
}

std::vector<TestModelTensor> minimax_h3_audio_vae_test_tensors(const MiniMaxH3AudioSizes& s) {
    std::vector<TestModelTensor> tensors;
    Out o{tensors};
    const int64_t z = 32;
    const int64_t D = s.latent_dim;
    o.add("latents_mean", {z});
    o.add("latents_std", {z}, 1.0f, 1.0f);
    o.conv1d("encoder.block.0", 1, s.encoder_dim, 7);
    int64_t width = s.encoder_dim;
    const int strides[5] = {2, 4, 4, 5, 5};
    // Every block doubles the width, so five of them multiply encoder_dim by 32: 64 ends at 2048
    // and the narrow 2 at 64. The three residual units and the activation after them still run at
    // the incoming width.
    for (int b = 1; b <= 5; b++) {
        const int64_t half = width;
        width *= 2;
        const std::string p = "encoder.block." + std::to_string(b);
        for (int u = 0; u < 3; u++) {
            const std::string r = p + ".block." + std::to_string(u);
            o.add(r + ".block.0.alpha", {1, half, 1});
            o.conv1d(r + ".block.1", half, half, 7);
            o.add(r + ".block.2.alpha", {1, half, 1});
            o.conv1d(r + ".block.3", half, half, 1);
        }
        o.add(p + ".block.3.alpha", {1, half, 1});
        // The downsampling kernel is twice the stride, so the five blocks use 4, 8, 8, 10 and 10.
        o.conv1d(p + ".block.4", half, width, 2 * strides[b - 1]);
    }
    o.add("encoder.block.6.alpha", {1, width, 1});
    o.conv1d("encoder.block.7", width, D, 3);
    o.norm("pre_block.norm1", D);
    // The fused qkv matrix has no bias of its own; the query and value biases are separate
    // vectors, and none is listed for the keys.
    o.add("pre_block.attn.q_bias", {D});
    o.add("pre_block.attn.v_bias", {D});
    o.linear("pre_block.attn.qkv", D, 3 * D, false);
    o.linear("pre_block.attn.proj", z, z);
    // The trunk narrows from D to the 32 latent channels here, which is why norm1 and norm3 have D
    // entries but norm2 and the MLP have 32. dec_in_proj widens back to D for the decoder.
    o.linear("pre_block.proj", D, z);
    o.norm("pre_block.norm3", D);
    o.norm("pre_block.norm2", z);
    o.norm("pre_block.mlp.norm", z);
    o.linear("pre_block.mlp.w0", z, 2 * z);
    o.linear("pre_block.mlp.w1", z, 2 * z);
    o.linear("pre_block.mlp.w2", 2 * z, z);
    o.conv1d("mean_proj", z, z, 1);
    o.conv1d("logs_proj", z, z, 1);
    o.conv1d("dec_in_proj", z, D, 1);
    o.generator("decoder", D, s.decoder_dim, 1, {9, 9, 4, 4, 4, 4, 4}, {3, 7, 11}, true, ".0", "activation_post");
    return tensors;
}

// Seven upsampling stages divide the decoder width by 128, so 128 is the smallest value that still
// leaves one channel at the end.
MiniMaxH3AudioSizes minimax_h3_narrow_audio_sizes() {
    MiniMaxH3AudioSizes s;
    s.encoder_dim = 2;
    s.latent_dim  = 512;
    s.decoder_dim = 128;
    return s;
}

bool write_minimax_h3_audio_vae(const std::string& path, TestModelFormat format, const MiniMaxH3AudioSizes& sizes,
                                std::string* error) {
    return write_tensor_file(path, format, minimax_h3_audio_vae_test_tensors(sizes), error);
}

}  // namespace qd_test
