/*
 * Turns audio latents into a waveform and works out the network's sizes from the weight names and
 * shapes. Detection fills a config, check_weights refuses weights whose shapes do not agree, and
 * the blocks are then built from that config, so the check has to come before construction. In
 * decoding, a causal 2-D convolutional decoder un-normalises the latent and gives a stereo log-mel
 * image, and a vocoder turns that into samples. When the bandwidth extension is present, the
 * waveform is analysed into a mel image again, a second vocoder predicts a correction, and this is
 * added to the resampled waveform. The runner checks the latent's shape, supplies the resampling
 * filter as a graph input and runs the graph.
 */
#include "model/vae/ltx_audio_vae.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <utility>

#include "core/kernels/ggml_transpose_cont.h"
#include "core/platform/util.h"

namespace LTXV {

namespace {

const char* const kConvIn     = "audio_vae.decoder.conv_in.conv.weight";
const char* const kConvOut    = "audio_vae.decoder.conv_out.conv.weight";
const char* const kStdOfMeans = "audio_vae.per_channel_statistics.std-of-means";
const char* const kMeanOfMeans = "audio_vae.per_channel_statistics.mean-of-means";
const char* const kConvPre    = "vocoder.vocoder.conv_pre.weight";
const char* const kConvPost   = "vocoder.vocoder.conv_post.weight";
const char* const kBweConvPre = "vocoder.bwe_generator.conv_pre.weight";
const char* const kMelBasis   = "vocoder.mel_stft.mel_basis";
const char* const kStftBasis  = "vocoder.mel_stft.stft_fn.forward_basis";
const char* const kStftInverse = "vocoder.mel_stft.stft_fn.inverse_basis";
const char* const kUpPrefix   = "audio_vae.decoder.up.";
const char* const kUpSuffix   = ".block.0.conv1.conv.weight";

using TensorMap = OrderedMap<std::string, TensorStorage>;

// An empty prefix must not leave a leading dot, or no name in the map would match.
std::string full_name(const std::string& prefix, const std::string& name) {
    return prefix.empty() ? name : prefix + "." + name;
}

// The result points into the map, so it must not be used after the map is gone; nullptr means the
// name is absent.
const TensorStorage* find(const TensorMap& map, const std::string& prefix, const std::string& name) {
    auto it = map.find(full_name(prefix, name));
    return it == map.end() ? nullptr : &it->second;
}

// The level number of an up-level name: a decimal integer that fits an int,
// -1 for anything else.
int parse_level(const std::string& segment) {
    // Nine digits reach at most 999999999, which fits a 32-bit int, so the accumulation below
    // cannot overflow.
    if (segment.empty() || segment.size() > 9) {
        return -1;
    }
    int v = 0;
    for (char ch : segment) {
        if (ch < '0' || ch > '9') {
            return -1;
        }
        v = v * 10 + (ch - '0');
    }
    return v;
}

// Kernels read from "<base>K<tail>" for K = 0, 1, ... while the name exists.
std::vector<int> read_kernels(const TensorMap& map, const std::string& prefix, const std::string& base,
                              const std::string& tail) {
    std::vector<int> out;
    // Counting stops at the first gap: with K = 0, 1 and 3 present, two kernels come back. Callers
    // compare the count with what they need.
    for (int k = 0;; k++) {
        const TensorStorage* t = find(map, prefix, base + std::to_string(k) + tail);
        if (t == nullptr) {
            break;
        }
        // ggml lists dimensions innermost first, so ne[0] of a 1-D convolution weight is its
        // kernel length.
        out.push_back(static_cast<int>(t->ne[0]));
    }
    return out;
}

// Detection in the order of its steps; `why` receives the reason it stopped
// before the vocoder lists were read (empty when it went through).
LTXAudioVAEConfig detect(const TensorMap& map, const std::string& prefix, std::string* why) {
    LTXAudioVAEConfig c;
    // Stopping returns the config as filled so far, so a caller that passes no `why` cannot tell a
    // partial result from a complete one.
    auto stop = [&](const std::string& reason) {
        if (why != nullptr) {
            *why = reason;
        }
        return c;
    };
    const TensorStorage* conv_in   = find(map, prefix, kConvIn);
    const TensorStorage* conv_out  = find(map, prefix, kConvOut);
    const TensorStorage* stds      = find(map, prefix, kStdOfMeans);
    const TensorStorage* conv_pre  = find(map, prefix, kConvPre);
    const TensorStorage* conv_post = find(map, prefix, kConvPost);
    if (!conv_in || !conv_out || !stds || !conv_pre || !conv_post) {
        return stop("the weights lack the audio decoder's or the vocoder's input and output layers");
    }
    // Rates, hop and dilations leave no trace in the weight shapes, so they are fixed here. The
    // six rates multiply to 160, the hop length, so one mel frame becomes 160 samples at 16000 Hz.
    c.sample_rate             = 16000;
    c.hop_length              = 160;
    c.upsample_rates          = {5, 2, 2, 2, 2, 2};
    c.resblock_dilation_sizes = {{1, 3, 5}, {1, 3, 5}, {1, 3, 5}};

    // A 2-D convolution weight is [kw, kh, in, out], so ne[2] is the input width and ne[3] the
    // output width. conv_pre is 1-D, [k, in, out], so there ne[2] is the output width.
    c.latent_channels          = static_cast<int>(conv_in->ne[2]);
    c.audio_channels           = static_cast<int>(conv_out->ne[3]);
    c.upsample_initial_channel = static_cast<int>(conv_pre->ne[2]);
    // There is one statistic for each pair of channel and frequency bin. For example 128
    // statistics over 8 channels give 16 bins, and four mel bins per latent bin make 64.
    const int64_t K = stds->ne[0];
    // The divisor falls back to 1 so that a weight with no channels cannot cause a division by
    // zero; check_weights refuses that config later.
    const int64_t D = c.latent_channels > 0 ? c.latent_channels : 1;
    c.latent_frequency_bins = static_cast<int>(K / D);
    c.mel_bins              = 4 * c.latent_frequency_bins;
    if (K % D != 0) {
        return stop(std::to_string(K) + " latent statistics do not divide into " + std::to_string(D) +
                    " latent channels");
    }

    std::vector<std::pair<int, int64_t>> levels;
    const std::string up_prefix = full_name(prefix, kUpPrefix);
    const std::string up_suffix = kUpSuffix;
    std::string bad_level;
    for (const auto& kv : map) {
        const std::string& name = kv.first;
        // The length test leaves at least one character for the level and keeps the subtraction in
        // the suffix comparison from wrapping around.
        // "audio_vae.decoder.up.2.block.0.conv1.conv.weight" yields the segment "2".
        if (name.size() <= up_prefix.size() + up_suffix.size() || name.compare(0, up_prefix.size(), up_prefix) != 0 ||
            name.compare(name.size() - up_suffix.size(), up_suffix.size(), up_suffix) != 0) {
            continue;
        }
        const std::string segment =
            name.substr(up_prefix.size(), name.size() - up_prefix.size() - up_suffix.size());
        const int level = parse_level(segment);
        if (level < 0) {
            bad_level = segment;
            continue;
        }
        // The first block of a level sets its width, so ne[3] of that block's conv1 is the level's
        // output width.
        levels.emplace_back(level, kv.second.ne[3]);
    }
    // Unlike the other failures this does not end detection. The reason stays in `why` unless a
    // later step stops and overwrites it.
    if (!bad_level.empty()) {
        // Skipped by detection; refused by check_weights.
        if (why != nullptr) {
            *why = "the audio decoder's up level '" + bad_level + "' is not a level number";
        }
    }
    if (levels.empty()) {
        return stop("the audio decoder has no up level");
    }
    // Pairs sort by level first, so the lowest level comes to the front whatever order the map
    // gives.
    std::sort(levels.begin(), levels.end());
    // The lowest level's width is the unit for the others: widths 128, 256 and 512 become a base
    // of 128 with multipliers 1, 2 and 4.
    c.base_channels = static_cast<int>(levels.front().second);
    c.ch_mult.clear();
    const int64_t base = c.base_channels > 0 ? c.base_channels : 1;
    for (const auto& l : levels) {
        c.ch_mult.push_back(static_cast<int>(l.second / base));
    }
    int blocks = 0;
    while (find(map, prefix, "audio_vae.decoder.up.0.block." + std::to_string(blocks) + ".conv1.conv.weight")) {
        blocks++;
    }
    if (blocks == 0) {
        return stop("the audio decoder's level 0 has no residual block");
    }
    // The decoder's loops run k from 0 to num_res_blocks inclusive, so the config holds one less
    // than the number of blocks: three blocks are stored as 2.
    c.num_res_blocks = blocks - 1;

    c.upsample_kernel_sizes = read_kernels(map, prefix, "vocoder.vocoder.ups.", ".weight");
    // Each kernel is paired by position with one of the fixed rates, so the two lists must have
    // the same length.
    if (c.upsample_kernel_sizes.size() != c.upsample_rates.size()) {
        return stop("the vocoder has " + std::to_string(c.upsample_kernel_sizes.size()) + " up-sampling stages, not " +
                    std::to_string(c.upsample_rates.size()));
    }
    std::vector<int> res = read_kernels(map, prefix, "vocoder.vocoder.resblocks.", ".convs1.0.weight");
    if (res.size() <= 2) {
        return stop("the vocoder has " + std::to_string(res.size()) + " residual blocks");
    }
    // Blocks are numbered stage after stage, so the first three belong to the first stage and give
    // the kernel set. The size test above keeps resize from filling the list with zero kernels.
    res.resize(3);
    c.resblock_kernel_sizes = res;

    c.has_bwe = find(map, prefix, kBweConvPre) != nullptr;
    if (c.has_bwe) {
        // The published generator has the table's sizes; its width and
        // kernels are taken from the weights so that other widths load too.
        const TensorStorage* bwe_pre = find(map, prefix, kBweConvPre);
        c.bwe_upsample_initial_channel = static_cast<int>(bwe_pre->ne[2]);
        std::vector<int> ups = read_kernels(map, prefix, "vocoder.bwe_generator.ups.", ".weight");
        // A list that is missing or too short leaves the config's existing kernels in place
        // instead of stopping detection; check_weights then tests the resulting settings.
        if (!ups.empty()) {
            c.bwe_upsample_kernel_sizes = ups;
        }
        std::vector<int> bres = read_kernels(map, prefix, "vocoder.bwe_generator.resblocks.", ".convs1.0.weight");
        if (bres.size() >= 3) {
            bres.resize(3);
            c.bwe_resblock_kernel_sizes = bres;
        }
        if (const TensorStorage* mel = find(map, prefix, kMelBasis)) {
            // The mel basis is [frequencies, mel bins] and the STFT basis [n_fft, 1, 2 *
            // frequencies], hence the different dimensions read here.
            c.bwe_mel_bins = static_cast<int>(mel->ne[1]);
        }
        if (const TensorStorage* stft = find(map, prefix, kStftBasis)) {
            c.bwe_n_fft = static_cast<int>(stft->ne[0]);
        }
    }
    if (c.audio_channels == 2 && c.latent_channels == 8 && c.mel_bins == 64) {
        LOG_DEBUG("ltx_audio_vae: sample_rate = %d, mel_bins = %d, latent_channels = %d, latent_frequency_bins = %d, "
                  "has_bwe = %s",
                  c.sample_rate, c.mel_bins, c.latent_channels, c.latent_frequency_bins, c.has_bwe ? "true" : "false");
    }
    return c;
}

}  // namespace

// Drops the reason for stopping, so the result describes a complete network only for weights that
// check_weights accepts.
LTXAudioVAEConfig LTXAudioVAEConfig::detect_from_weights(const TensorMap& map, const std::string& prefix) {
    return detect(map, prefix, nullptr);
}

// Returns an empty string when the weights can be built, otherwise the first reason found. It
// repeats detection so that the sizes tested are the ones the constructor will use.
std::string LTXAudioVAEConfig::check_weights(const TensorMap& map, const std::string& prefix) {
    std::string why;
    LTXAudioVAEConfig c = detect(map, prefix, &why);
    if (!why.empty()) {
        return why;
    }
    if (c.latent_channels < 1 || c.latent_frequency_bins < 1) {
        return "the audio latent has no channel or no frequency bin";
    }
    if (c.audio_channels != 2) {
        return "the audio decoder gives " + std::to_string(c.audio_channels) +
               " audio channels; the vocoder serves stereo only";
    }
    // Both pointers are non-null here: detection stops with a reason when either layer is missing,
    // and that reason has already been returned above.
    const TensorStorage* post = find(map, prefix, kConvPost);
    const TensorStorage* pre  = find(map, prefix, kConvPre);
    if (post->ne[2] != 2) {
        return "the vocoder gives " + std::to_string(post->ne[2]) + " audio channels; only stereo is served";
    }
    // The vocoder takes the mel rows of both channels stacked into one axis, so 64 bins in stereo
    // need 128 input rows.
    if (pre->ne[1] != static_cast<int64_t>(c.mel_bins) * c.audio_channels) {
        return "the vocoder reads " + std::to_string(pre->ne[1]) + " mel rows, the decoder gives " +
               std::to_string(c.mel_bins * c.audio_channels);
    }
    // Every stage needs its residual blocks, with the kernels of the first
    // stage's blocks repeating across stages.
    const std::vector<int> res =
        read_kernels(map, prefix, "vocoder.vocoder.resblocks.", ".convs1.0.weight");
    const size_t R = c.resblock_kernel_sizes.size();
    // With six stages and three kernels per stage, 18 blocks must be found in an unbroken
    // sequence.
    if (res.size() != c.upsample_rates.size() * R) {
        return "the vocoder has " + std::to_string(res.size()) + " residual blocks for " +
               std::to_string(c.upsample_rates.size()) + " stages of " + std::to_string(R);
    }
    for (size_t j = 0; j < res.size(); j++) {
        // j % R is the block's place within its stage, so block 7 must have the same kernel as
        // block 1.
        if (res[j] != c.resblock_kernel_sizes[j % R]) {
            return "the vocoder's residual block " + std::to_string(j) + " has kernel " + std::to_string(res[j]) +
                   ", not " + std::to_string(c.resblock_kernel_sizes[j % R]);
        }
    }
    if (c.base_channels < 1) {
        return "the audio decoder has no channel";
    }
    // Multipliers are stored by sorted position while the decoder names its blocks by index, so
    // positions and level numbers must agree. Levels 0, 1 and 3 give three entries, and the lookup
    // of level 2 fails here.
    for (size_t i = 0; i < c.ch_mult.size(); i++) {
        if (c.ch_mult[i] < 1 ||
            !find(map, prefix, "audio_vae.decoder.up." + std::to_string(i) + kUpSuffix)) {
            return "the audio decoder's up levels are not numbered 0 to " + std::to_string(c.ch_mult.size() - 1) +
                   " with whole channel multiples";
        }
    }
    if (c.ch_mult.size() > 8) {
        return "the audio decoder has " + std::to_string(c.ch_mult.size()) + " up levels";
    }
    std::string v = c.vocoder_settings(false, true).check();
    if (!v.empty()) {
        return "vocoder: " + v;
    }
    if (c.has_bwe) {
        v = c.vocoder_settings(true, false).check();
        if (!v.empty()) {
            return "bandwidth extension: " + v;
        }
        const TensorStorage* mel  = find(map, prefix, kMelBasis);
        const TensorStorage* stft = find(map, prefix, kStftBasis);
        if (mel == nullptr || stft == nullptr) {
            return "the bandwidth extension lacks its mel or STFT basis";
        }
        // A real signal's spectrum has n_fft / 2 + 1 distinct frequencies, so a 512-point
        // transform has 257. The basis holds a real and an imaginary filter for each, 514 in
        // total.
        const int64_t n_freqs = c.bwe_n_fft / 2 + 1;
        // A window shorter than the hop would skip samples between frames, and the front padding
        // of n_fft - hop would no longer line up the frame count with the number of hops.
        if (mel->ne[0] != n_freqs || stft->ne[1] != 1 || stft->ne[2] != 2 * n_freqs ||
            c.bwe_n_fft < c.bwe_hop_length) {
            return "the bandwidth extension's mel and STFT bases do not fit together";
        }
        // The ratio is an integer division, the same one decode uses as its up-sampling factor, so
        // it must be at least 1.
        if (c.bwe_output_sample_rate / c.bwe_input_sample_rate < 1) {
            return "the bandwidth extension lowers the sample rate";
        }
    }
    return "";
}

// Describes either vocoder with the same fields: `bwe` picks the size lists, while the audio
// channel count and the bias-free last convolution are common to both. Input channels are mel bins
// times audio channels because the channels enter stacked.
AMPGeneratorSettings LTXAudioVAEConfig::vocoder_settings(bool bwe, bool clamp_output) const {
    AMPGeneratorSettings s;
    s.in_channels      = static_cast<int64_t>(bwe ? bwe_mel_bins : mel_bins) * audio_channels;
    s.initial_channels = bwe ? bwe_upsample_initial_channel : upsample_initial_channel;
    s.rates            = bwe ? bwe_upsample_rates : upsample_rates;
    s.kernels          = bwe ? bwe_upsample_kernel_sizes : upsample_kernel_sizes;
    s.res_kernels      = bwe ? bwe_resblock_kernel_sizes : resblock_kernel_sizes;
    s.res_dilations    = bwe ? bwe_resblock_dilation_sizes : resblock_dilation_sizes;
    s.out_channels     = audio_channels;
    s.clamp_output     = clamp_output;
    s.post_bias        = false;
    return s;
}

int LTXAudioVAEConfig::output_sample_rate() const {
    if (has_bwe) {
        return bwe_output_sample_rate;
    }
    // Without the extension the rate follows from the samples made per mel frame: 160 * 16000 /
    // 160 = 16000. The product is 64-bit so that multiplying by the sample rate does not overflow
    // an int.
    int64_t product = 1;
    for (int r : upsample_rates) {
        product *= r;
    }
    return static_cast<int>(product * sample_rate / (hop_length > 0 ? hop_length : 1));
}

// ------------------------------------------------------------------ decoder blocks

HeightCausalConv2D::HeightCausalConv2D(int64_t in_channels, int64_t out_channels, std::pair<int, int> kernel,
                                       std::pair<int, int> stride, bool bias)
    : kernel(kernel) {
    // The convolution gets no padding of its own because forward pads unevenly, which a symmetric
    // padding argument cannot express.
    blocks["conv"] = std::make_shared<Conv2d>(in_channels, out_channels, kernel, stride, std::pair<int, int>{0, 0},
                                              std::pair<int, int>{1, 1}, bias);
}

// Builds front padding from end padding plus a rotation. A row [a, b] with left = right = 1
// becomes [a, b, 0, 0], and rolling by 1 gives [0, a, b, 0]. It yields the same tensor as the
// direct padding in forward.
ggml_tensor* HeightCausalConv2D::pad_by_roll(ggml_context* ctx, ggml_tensor* x, int left, int right, int top) {
    ggml_tensor* p = ggml_pad_ext(ctx, x, 0, left + right, 0, top, 0, 0, 0, 0);
    return ggml_roll(ctx, p, left, top, 0, 0);
}

// Height is time. All kh - 1 zero rows go in front, so with a kernel of 3 output row t sees rows t
// - 2 to t and no later one. Width is padded on both sides, an even kernel putting the odd column
// on the right (kw = 4 gives 1 and 2). At stride 1 the size is unchanged.
ggml_tensor* HeightCausalConv2D::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    const int kh = kernel.first;
    const int kw = kernel.second;
    const int left  = (kw - 1) / 2;
    const int right = (kw - 1) - left;
    const int top   = kh - 1;
    if (left != 0 || right != 0 || top != 0) {
        ggml_tensor* p = ggml_pad_ext(ctx->ggml_ctx, x, left, right, top, 0, 0, 0, 0, 0);
        // The padding node is built first because the backend is asked about a concrete operation.
        // If it is refused, nothing refers to the node and it stays out of the graph.
        if (ctx->backend != nullptr && !ggml_backend_supports_op(ctx->backend, p)) {
            p = pad_by_roll(ctx->ggml_ctx, x, left, right, top);
        }
        x = p;
    }
    return child<Conv2d>("conv")->forward(ctx, x);
}

AudioResnetBlock2D::AudioResnetBlock2D(int64_t in_channels, int64_t out_channels)
    : in_channels(in_channels), out_channels(out_channels) {
    blocks["norm1"] = std::make_shared<PixelNorm2D>(1e-6f);
    blocks["conv1"] = std::make_shared<HeightCausalConv2D>(in_channels, out_channels, std::pair<int, int>{3, 3});
    blocks["norm2"] = std::make_shared<PixelNorm2D>(1e-6f);
    blocks["conv2"] = std::make_shared<HeightCausalConv2D>(out_channels, out_channels, std::pair<int, int>{3, 3});
    // The shortcut convolution exists only when the width changes; forward tests the same
    // condition, and the two must stay in step or the child lookup has nothing to find.
    if (in_channels != out_channels) {
        blocks["nin_shortcut"] =
            std::make_shared<HeightCausalConv2D>(in_channels, out_channels, std::pair<int, int>{1, 1});
    }
}

ggml_tensor* AudioResnetBlock2D::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* c = ctx->ggml_ctx;
    ggml_tensor* h  = child<PixelNorm2D>("norm1")->forward(ctx, x);
    // The activation overwrites its operand, which relies on the norm returning a tensor separate
    // from x, since the shortcut reads x again below.
    h = ggml_silu_inplace(c, h);
    h = child<HeightCausalConv2D>("conv1")->forward(ctx, h);
    h = child<PixelNorm2D>("norm2")->forward(ctx, h);
    h = ggml_silu_inplace(c, h);
    h = child<HeightCausalConv2D>("conv2")->forward(ctx, h);
    ggml_tensor* s = in_channels != out_channels ? child<HeightCausalConv2D>("nin_shortcut")->forward(ctx, x) : x;
    return ggml_add(c, s, h);
}

AudioUpsample2D::AudioUpsample2D(int64_t channels) {
    blocks["conv"] = std::make_shared<HeightCausalConv2D>(channels, channels, std::pair<int, int>{3, 3});
}

// Doubles the rows by repetition, smooths them with a causal convolution and drops the first row.
// Two such steps take T rows to 2T - 1 and then 4T - 3, the frame count LTXAudioVAE::decode asks
// for.
ggml_tensor* AudioUpsample2D::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* c = ctx->ggml_ctx;
    ggml_tensor* h  = ggml_ext_upscale_nearest2(c, x);
    h = child<HeightCausalConv2D>("conv")->forward(ctx, h);
    // The first row only saw the zero padding in front: t rows become 2t - 1.
    return ggml_cont(c, ggml_view_4d(c, h, h->ne[0], h->ne[1] - 1, h->ne[2], h->ne[3], h->nb[1], h->nb[2], h->nb[3],
                                     h->nb[1]));
}

// Builds the blocks from the highest level down, under the names the weights use. The first block
// of a level changes the width and the others keep it: with base 128 and multipliers 1, 2, 4 the
// levels run 512 to 512, 512 to 256 and 256 to 128. The multiplier list must not be empty.
AudioDecoder::AudioDecoder(const LTXAudioVAEConfig& config_) : config(config_) {
    const int64_t ch = config.base_channels;
    const int L      = static_cast<int>(config.ch_mult.size());
    const int64_t top = ch * config.ch_mult[L - 1];
    blocks["conv_in"] = std::make_shared<HeightCausalConv2D>(config.latent_channels, top, std::pair<int, int>{3, 3});
    blocks["mid.block_1"] = std::make_shared<AudioResnetBlock2D>(top, top);
    blocks["mid.block_2"] = std::make_shared<AudioResnetBlock2D>(top, top);
    int64_t width = top;
    for (int i = L - 1; i >= 0; i--) {
        const int64_t out = ch * config.ch_mult[i];
        for (int k = 0; k <= config.num_res_blocks; k++) {
            blocks["up." + std::to_string(i) + ".block." + std::to_string(k)] =
                std::make_shared<AudioResnetBlock2D>(width, out);
            width = out;
        }
        // Level 0 already has the output resolution, so L levels have L - 1 up-sampling steps.
        // forward repeats this condition.
        if (i != 0) {
            blocks["up." + std::to_string(i) + ".upsample"] = std::make_shared<AudioUpsample2D>(width);
        }
    }
    blocks["norm_out"] = std::make_shared<PixelNorm2D>(1e-6f);
    blocks["conv_out"] = std::make_shared<HeightCausalConv2D>(width, config.audio_channels, std::pair<int, int>{3, 3});
}

ggml_tensor* AudioDecoder::forward(GGMLRunnerContext* ctx, ggml_tensor* z, ggml_tensor* mean, ggml_tensor* std,
                                   int64_t frames, int64_t mel_bins) {
    ggml_context* c = ctx->ggml_ctx;
    const int64_t F = z->ne[0], T = z->ne[1], C = z->ne[2], N = z->ne[3];
    // Statistics index c * F + f: un-normalise with channels and bins side by side.
    ggml_tensor* h = ggml_cont(c, ggml_permute(c, z, 0, 2, 1, 3));  // [F, C, T, N]
    h = ggml_reshape_4d(c, h, F * C, T, 1, N);
    // Scaling comes before shifting, undoing a normalisation by mean and deviation. With 16 bins,
    // channel 2 bin 3 uses statistic 2 * 16 + 3 = 35.
    h = ggml_mul(c, h, ggml_reshape_4d(c, std, F * C, 1, 1, 1));
    h = ggml_add(c, h, ggml_reshape_4d(c, mean, F * C, 1, 1, 1));
    h = ggml_reshape_4d(c, h, F, C, T, N);
    // Swapping axes 1 and 2 is its own inverse, so the same permutation restores the layout the
    // convolutions expect.
    h = ggml_cont(c, ggml_permute(c, h, 0, 2, 1, 3));  // [F, T, C, N]

    h = child<HeightCausalConv2D>("conv_in")->forward(ctx, h);
    h = child<AudioResnetBlock2D>("mid.block_1")->forward(ctx, h);
    h = child<AudioResnetBlock2D>("mid.block_2")->forward(ctx, h);
    const int L = static_cast<int>(config.ch_mult.size());
    for (int i = L - 1; i >= 0; i--) {
        for (int k = 0; k <= config.num_res_blocks; k++) {
            h = child<AudioResnetBlock2D>("up." + std::to_string(i) + ".block." + std::to_string(k))->forward(ctx, h);
        }
        if (i != 0) {
            h = child<AudioUpsample2D>("up." + std::to_string(i) + ".upsample")->forward(ctx, h);
        }
    }
    h = child<PixelNorm2D>("norm_out")->forward(ctx, h);
    h = ggml_silu_inplace(c, h);
    h = child<HeightCausalConv2D>("conv_out")->forward(ctx, h);
    // The limits only cut. If the network gives fewer bins or frames than asked for, the smaller
    // size is kept and nothing is padded.
    const int64_t keep_bins = std::min(h->ne[0], mel_bins);
    h = ggml_cont(c, ggml_view_4d(c, h, keep_bins, h->ne[1], h->ne[2], h->ne[3], h->nb[1], h->nb[2], h->nb[3], 0));
    const int64_t keep_frames = std::min(h->ne[1], frames);
    h = ggml_cont(c, ggml_view_4d(c, h, h->ne[0], keep_frames, h->ne[2], h->ne[3], h->nb[1], h->nb[2], h->nb[3], 0));
    return h;
}

// ------------------------------------------------------------------ vocoder

Vocoder::Vocoder(const LTXAudioVAEConfig& config_, bool bwe, bool clamp_output)
    : AMPGenerator(config_.vocoder_settings(bwe, clamp_output)), config(config_) {}

// Takes a mel image [M, frames, 2, N] and puts time first, as the 1-D convolutions need. The
// channels are stacked along the row axis, left first, so with 64 bins row 64 + k is bin k of the
// right channel.
ggml_tensor* Vocoder::forward(GGMLRunnerContext* ctx, ggml_tensor* mel) {
    ggml_context* c = ctx->ggml_ctx;
    GGML_ASSERT(mel->ne[2] == 2);
    ggml_tensor* h = ggml_cont(c, ggml_permute(c, mel, 1, 0, 2, 3));  // [frames, M, 2, N]
    const int64_t frames = h->ne[0], M = h->ne[1], N = h->ne[3];
    ggml_tensor* left  = ggml_cont(c, ggml_view_4d(c, h, frames, M, 1, N, h->nb[1], h->nb[2], h->nb[3], 0));
    // An offset of one nb[2] step skips the whole left channel.
    ggml_tensor* right = ggml_cont(c, ggml_view_4d(c, h, frames, M, 1, N, h->nb[1], h->nb[2], h->nb[3], h->nb[2]));
    h = ggml_concat(c, left, right, 1);  // [frames, 2M, 1, N]
    h = ggml_reshape_4d(c, h, frames, 2 * M, N, 1);
    return AMPGenerator::forward(ctx, h);
}

// Computes the STFT as a strided convolution with the basis rows as filters, takes magnitudes,
// maps them to mel bins and takes the logarithm. The result is [mel bins, frames, channels, N],
// the layout Vocoder::forward reads.
ggml_tensor* log_mel_spectrogram(GGMLRunnerContext* ctx, ggml_tensor* waveform, ggml_tensor* forward_basis,
                                 ggml_tensor* mel_basis, int hop_length) {
    ggml_context* c = ctx->ggml_ctx;
    GGML_ASSERT(waveform->type == GGML_TYPE_F32 && forward_basis->type == GGML_TYPE_F32 &&
                mel_basis->type == GGML_TYPE_F32);
    GGML_ASSERT(forward_basis->ne[1] == 1);
    const int64_t n_fft         = forward_basis->ne[0];
    const int64_t stft_channels = forward_basis->ne[2];
    GGML_ASSERT(stft_channels % 2 == 0);
    const int64_t n_freqs = stft_channels / 2;
    GGML_ASSERT(mel_basis->ne[0] == n_freqs);
    GGML_ASSERT(waveform->ne[3] == 1);
    const int64_t samples = waveform->ne[0];
    const int64_t rows    = waveform->ne[1] * waveform->ne[2];
    // Padding goes only in front, so frame k ends at sample (k + 1) * hop and never looks further
    // ahead. With n_fft = 512 and hop = 80, left is 432, and 160 samples give (160 + 432 - 512) /
    // 80 + 1 = 2 frames.
    const int left        = static_cast<int>(std::max<int64_t>(n_fft - hop_length, 0));
    const int64_t frame_count = samples + left >= n_fft ? (samples + left - n_fft) / hop_length + 1 : 0;
    GGML_ASSERT(frame_count > 0);
    // The basis has a single input channel, so every audio channel of every clip becomes a
    // separate batch row.
    ggml_tensor* x = ggml_reshape_3d(c, ggml_cont(c, waveform), samples, 1, rows);
    if (left > 0) {
        ggml_tensor* p = ggml_pad_ext(c, x, left, 0, 0, 0, 0, 0, 0, 0);
        if (ctx->backend != nullptr && !ggml_backend_supports_op(ctx->backend, p)) {
            // The same pad-and-rotate substitute as HeightCausalConv2D::pad_by_roll, for the time
            // axis alone.
            p = ggml_roll(c, ggml_pad_ext(c, x, 0, left, 0, 0, 0, 0, 0, 0), left, 0, 0, 0);
        }
        x = p;
    }
    ggml_tensor* frames = conv1d_f32(c, forward_basis, x, hop_length, 0, 1);  // [frames, stft, rows]
    GGML_ASSERT(frames->ne[0] == frame_count && frames->ne[1] == stft_channels && frames->ne[2] == rows);
    // The first n_freqs filters give the real parts and the rest the imaginary parts, so the
    // second view starts n_freqs rows in.
    ggml_tensor* re = ggml_view_3d(c, frames, frame_count, n_freqs, rows, frames->nb[1], frames->nb[2], 0);
    ggml_tensor* im = ggml_view_3d(c, frames, frame_count, n_freqs, rows, frames->nb[1], frames->nb[2],
                                   static_cast<size_t>(n_freqs) * frames->nb[1]);
    ggml_tensor* mag = ggml_sqrt(c, ggml_add(c, ggml_sqr(c, ggml_cont(c, re)), ggml_sqr(c, ggml_cont(c, im))));
    // ggml_mul_mat sums over ne[0] of both operands, so frequencies must come first to meet the
    // mel basis.
    mag = ggml_cont(c, ggml_permute(c, mag, 1, 0, 2, 3));  // [n_freqs, frames, rows]
    ggml_tensor* mel = ggml_mul_mat(c, mel_basis, mag);      // [mel bins, frames, rows]
    // The floor keeps silence finite: log(1e-5) is about -11.5, where log(0) would be minus
    // infinity.
    mel = ggml_log(c, ggml_clamp(c, mel, 1e-5f, FLT_MAX));
    return ggml_reshape_4d(c, mel, mel->ne[0], frame_count, waveform->ne[1], waveform->ne[2]);
}

// Makes the low-pass filter for up-sampling the waveform by `ratio`: a sinc under a squared-cosine
// window, seven input samples to each side of the centre. A ratio of 3 gives 43 taps with the
// centre at index 21, where t = 0 and the value is 0.99 / 3 = 0.33.
std::vector<float> bwe_skip_filter_taps(int ratio) {
    const int d    = ratio > 0 ? ratio : 1;
    const int taps = 14 * d + 1;
    std::vector<float> f(static_cast<size_t>(taps));
    const double pi = 3.14159265358979323846;
    for (int i = 0; i < taps; i++) {
        const double t = (static_cast<double>(i) / d - 7.0) * 0.99;
        // The factor 0.99 stretches the sinc slightly, placing the cutoff just below the input's
        // Nyquist frequency.
        const double w = std::cos(std::min(std::max(t, -6.0), 6.0) * pi / 12.0);
        // The centre tap is set explicitly because sin(0) / 0 is not a number. Clamping t to 6
        // above takes the cosine to zero, so the outermost taps vanish instead of the window
        // rising again.
        const double sinc = t == 0.0 ? 1.0 : std::sin(pi * t) / (pi * t);
        f[static_cast<size_t>(i)] = static_cast<float>(sinc * w * w * 0.99 / d);
    }
    return f;
}

// ------------------------------------------------------------------ whole network

LTXAudioVAE::LTXAudioVAE(const LTXAudioVAEConfig& config_) : config(config_) {
    blocks["audio_vae.decoder"] = std::make_shared<AudioDecoder>(config);
    // The first vocoder's output is a finished waveform and is clamped. The second gives a
    // correction that is added to another signal, so it is left unclamped and decode clamps the
    // sum.
    blocks["vocoder.vocoder"]   = std::make_shared<Vocoder>(config, false, true);
    if (config.has_bwe) {
        blocks["vocoder.bwe_generator"] = std::make_shared<Vocoder>(config, true, false);
    }
}

void LTXAudioVAE::init_params(ggml_context* ctx, const TensorMap&, std::string) {
    // Absolute names: the statistics and the analysis bases sit beside the
    // networks in the file, whatever prefix the tree is given.
    const int64_t stats = static_cast<int64_t>(config.latent_channels) * config.latent_frequency_bins;
    params[kMeanOfMeans] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, stats);
    params[kStdOfMeans]  = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, stats);
    if (config.has_bwe) {
        const int64_t n_freqs = config.bwe_n_fft / 2 + 1;
        // These shapes are the ones log_mel_spectrogram asserts: frequencies first in the mel
        // basis, and a single input channel in the STFT basis.
        params[kMelBasis]    = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n_freqs, config.bwe_mel_bins);
        params[kStftBasis]   = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, config.bwe_n_fft, 1, 2 * n_freqs);
        params[kStftInverse] = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, config.bwe_n_fft, 1, 2 * n_freqs);
    }
}

// skip_filter may be null only when the config has no bandwidth extension. The parameters must
// have been created by init_params before this is called.
ggml_tensor* LTXAudioVAE::decode(GGMLRunnerContext* ctx, ggml_tensor* z, ggml_tensor* skip_filter) {
    ggml_context* c = ctx->ggml_ctx;
    const int64_t T = z->ne[1];
    // Ten latent frames ask for 4 * 10 - 3 = 37 mel frames, which is what two up-sampling levels
    // leave after dropping their first rows.
    ggml_tensor* mel = child<AudioDecoder>("audio_vae.decoder")
                           ->forward(ctx, z, params[kMeanOfMeans], params[kStdOfMeans], 4 * T - 3, config.mel_bins);
    ggml_tensor* wav = child<Vocoder>("vocoder.vocoder")->forward(ctx, mel);  // [L, A, N]
    if (!config.has_bwe) {
        return wav;
    }
    GGML_ASSERT(skip_filter != nullptr);
    const int64_t L = wav->ne[0];
    const int h     = config.bwe_hop_length;
    // Rounding the length up to whole hops makes the analysis give exactly one frame per hop. With
    // a hop of 80, 5925 samples gain 75 zeros and give 75 frames; the excess is cut off at the
    // end.
    if (L % h != 0) {
        wav = ggml_pad(c, wav, static_cast<int>(h - L % h), 0, 0, 0);
    }
    ggml_tensor* mel2     = log_mel_spectrogram(ctx, wav, params[kStftBasis], params[kMelBasis], h);
    ggml_tensor* residual = child<Vocoder>("vocoder.bwe_generator")->forward(ctx, mel2);
    GGML_ASSERT(wav->ne[3] == 1);
    const int r        = config.bwe_output_sample_rate / config.bwe_input_sample_rate;
    ggml_tensor* skip  = wav;
    if (r > 1) {
        GGML_ASSERT(skip_filter->ne[0] == 14 * r + 1);
        const int64_t Lp = wav->ne[0], A = wav->ne[1], N = wav->ne[2];
        ggml_tensor* s = ggml_reshape_4d(c, ggml_cont(c, wav), Lp, A * N, 1, 1);
        // Repeating the edge samples lets the filter's seven-sample reach run past the ends
        // without fading towards zero there.
        s = replicate_pad_1d(ctx, s, 7, 7);
        s = depthwise_conv_transpose1d(ctx, s, skip_filter, r);
        // An unpadded transposed convolution of Lp + 14 samples gives (Lp + 13) * r + 14 * r + 1.
        // Input sample 0 is centred at 7r + 7r = 14r, so the cut starts there, and dropping 13r +
        // 1 at the end leaves Lp * r. For r = 3 and Lp = 160, 562 - 42 - 40 = 480.
        const int64_t begin = 14 * r;
        const int64_t len   = s->ne[0] - (13 * r + 1) - begin;
        s = ggml_cont(c, ggml_view_2d(c, s, len, A * N, s->nb[1], static_cast<size_t>(begin) * s->nb[0]));
        skip = ggml_reshape_3d(c, s, len, A, N);
    }
    ggml_tensor* out = ggml_clamp(c, ggml_add(c, residual, skip), -1.f, 1.f);
    // The target uses the length before padding to whole hops, so the output lasts as long as the
    // first vocoder's waveform.
    const int64_t target = static_cast<int64_t>(r) * L;
    GGML_ASSERT(out->ne[0] >= target);
    if (out->ne[0] > target) {
        out = ggml_cont(c, ggml_view_3d(c, out, target, out->ne[1], out->ne[2], out->nb[1], out->nb[2], 0));
    }
    return out;
}

// ------------------------------------------------------------------ runner

std::shared_ptr<LTXAudioVAERunner> LTXAudioVAERunner::create(ggml_backend_t backend, const TensorMap& map,
                                                             const std::string& prefix,
                                                             std::shared_ptr<RunnerWeightManager> weight_manager) {
    // Weight names are looked up without a prefix here and in the constructor; `prefix` only names
    // the parameter tree. A refusal is logged and returned as nullptr, so the caller must test the
    // result.
    const std::string why = LTXAudioVAEConfig::check_weights(map, "");
    if (!why.empty()) {
        LOG_ERROR("cannot build the LTX audio autoencoder: %s", why.c_str());
        return nullptr;
    }
    return std::make_shared<LTXAudioVAERunner>(backend, map, prefix, std::move(weight_manager));
}

// Detection runs again and assumes that create has accepted the weights. `vae` is built from
// `config`, so `config` has to be declared before it in the class, since members are initialised
// in declaration order.
LTXAudioVAERunner::LTXAudioVAERunner(ggml_backend_t backend, const TensorMap& map, const std::string& prefix_,
                                     std::shared_ptr<RunnerWeightManager> weight_manager)
    : AudioVAERunner(backend, std::move(weight_manager)),
      config(LTXAudioVAEConfig::detect_from_weights(map, "")),
      vae(config),
      prefix(prefix_) {
    vae.init(params_ctx, map, prefix);
    if (config.has_bwe) {
        // This must be the same ratio decode computes, because decode asserts a filter of 14 * r +
        // 1 taps when r is above 1.
        const int r = config.bwe_output_sample_rate / config.bwe_input_sample_rate;
        std::vector<float> taps = bwe_skip_filter_taps(r);
        const int64_t n = static_cast<int64_t>(taps.size());
        // The taps depend only on the ratio, so they are computed once and handed to each graph as
        // an input. Their count is read before the vector is moved from.
        bwe_skip_filter = sd::Tensor<float>({n}, std::move(taps));
    }
}

void LTXAudioVAERunner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    vae.get_param_tensors(tensors, prefix);
}

uint64_t LTXAudioVAERunner::get_params_mem_size() { return vae.get_params_mem_size(); }

sd::Tensor<float> LTXAudioVAERunner::decode(int n_threads, const sd::Tensor<float>& latent) {
    return timed("ltx audio vae decode completed, taking %.2fs", [&]() -> sd::Tensor<float> {
        const auto& s = latent.shape();
        // The dimension count is tested first because the shape entries are read right after it. A
        // fifth dimension is accepted only with size 1, and a latent without frames is refused;
        // failure returns an empty tensor.
        if (latent.dim() < 3 || latent.dim() > 5 || s[0] != config.latent_frequency_bins || s[1] < 1 ||
            s[2] != config.latent_channels || (latent.dim() == 5 && s[4] != 1)) {
            LOG_ERROR("ltx audio vae: the latent is not [%d, frames, %d, N]", config.latent_frequency_bins,
                      config.latent_channels);
            return {};
        }
        return run_graph(n_threads, [&](GGMLRunnerContext* ctx) {
            ggml_tensor* z      = make_input(latent);  // [F, T, C, N]
            // The filter is created under the same condition as in the constructor, so decode gets
            // null exactly when it returns before using it.
            ggml_tensor* filter = config.has_bwe ? make_input(bwe_skip_filter) : nullptr;
            return vae.decode(ctx, z, filter);
        });
    });
}

}  // namespace LTXV
