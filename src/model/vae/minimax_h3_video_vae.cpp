/*
 * Encodes clips with a causal 3D convolution network and decodes them with a transformer, at 16
 * pixels and 4 frames per latent step. The runner checks the input, splits time into chunks,
 * passes each to the base class with forced tiling and joins the results; _compute builds and runs
 * one graph. Encoding uses separate chunks of 17 frames, decoding uses overlapping windows of 7
 * latent frames that step by 5, so the chunk numbers on both sides must change together. Bad input
 * or a failed chunk yields an empty tensor.
 */
#include "model/vae/minimax_h3_video_vae.h"

#include <algorithm>
#include <cmath>

#include "core/graph/ggml_graph_cut.h"
#include "core/platform/util.h"
#include "model/common/rope.h"
#include "model/diffusion/dit.h"
#include "model/diffusion/minimax_h3/minimax_h3.h"

namespace minimax_h3_vae_sizes_testing {

namespace {
Sizes& current() {
    static Sizes s;
    return s;
}
}  // namespace

void set_sizes(const Sizes& sizes) { current() = sizes; }
void reset() { current() = Sizes(); }
const Sizes& sizes() { return current(); }

}  // namespace minimax_h3_vae_sizes_testing

namespace MiniMaxH3VAE {

namespace {

constexpr int64_t kLatentChannels = 24;
// Pixels and frames per latent step. They must equal the products of the encoder's stride tables,
// 2^4 and 2 x 2, for decode to restore the encoded size.
constexpr int kPatch = 16, kPatchT = 4;

const float kImageMean[3] = {0.485f, 0.456f, 0.406f};
const float kImageStd[3]  = {0.229f, 0.224f, 0.225f};
// Used only by the two latent conversion methods at the end. _compute does not apply them, so
// encode returns and decode expects latents on the network's own scale.
const float kLatentMean[24] = {0.85809034f,  -0.96065915f, 1.066164f,   -0.50903255f, -0.2727582f,  -1.3675414f,
                               -0.2553255f,  -0.26907554f, -0.5376841f, -0.04640973f, 0.66573703f,  0.19690128f,
                               -0.5460608f,  -0.4035342f,  -0.23683025f, 0.25928453f, -0.30133945f, 0.21134199f,
                               -1.1206849f,  0.35819334f,  -0.042251438f, 0.260483f,  0.22864093f,  0.7056032f};
const float kLatentStd[24] = {1.2223774f, 1.2767264f, 1.6831775f, 1.7549455f, 1.5636216f, 2.1941435f,
                              0.9653138f, 1.0569886f, 0.8419489f, 0.7729953f, 1.8955938f, 0.94684184f,
                              0.79968095f, 0.449889f, 0.71974f,   0.6936293f, 2.961095f,  2.76942f,
                              3.0496185f, 2.1088054f, 3.2762263f, 3.1627357f, 2.2816813f, 2.6127844f};

// One reflected line on each side of axis `dim` (0 width, 1 height): line 1
// before, line n - 2 after. `before` / `after` select the sides.
ggml_tensor* reflect_pad(ggml_context* g, ggml_tensor* x, int dim, bool before, bool after) {
    const int64_t n = x->ne[dim];
    GGML_ASSERT(n > 1);
    // Lines a b c d become b a b c d here and b a b c d c after the back pad; the edge line itself
    // is not repeated.
    if (before) x = ggml_concat(g, ggml_ext_slice(g, x, dim, 1, 2), x, dim);
    // After the front pad the original line n - 2 sits at n - 1.
    const int64_t last = before ? n - 1 : n - 2;
    if (after) x = ggml_concat(g, x, ggml_ext_slice(g, x, dim, last, last + 1), dim);
    return x;
}

// Five-dimensional clip [W, H, F, C, 1] from an image [W, H, C, N] or a clip.
sd::Tensor<float> as_clip(const sd::Tensor<float>& t) {
    // A tensor that is not 5D has to be 4D, as four extents are read; it gains a frame axis of
    // length 1.
    if (t.dim() == 5) return t;
    const std::vector<int64_t> s = t.shape();
    return t.reshape({s[0], s[1], 1, s[2], s[3]});
}

sd_tiling_params_t forced_tiling(const sd_tiling_params_t& request) {
    // Tiling is on, with these sizes and this overlap, whatever the caller asked for; only the
    // other fields of the request survive.
    sd_tiling_params_t t = request;
    t.enabled            = true;
    t.tile_size_x        = 16;
    t.tile_size_y        = 16;
    t.target_overlap     = 0.25f;
    return t;
}

}  // namespace

// ---------------------------------------------------------------- encoder

CausalConv3d::CausalConv3d(int64_t in, int64_t out, int kernel, int stride_t, int stride_s, int reflect, int causal_t)
    : WAN::CausalConv3d(in, out, {kernel, kernel, kernel}, {stride_t, stride_s, stride_s}, {causal_t, 0, 0}),
      reflect(reflect) {}

// The base class gets no spatial padding. One reflected line per side replaces it, so kernel 3
// with reflect = 1 keeps width and height. Height is padded after width, so the corners are
// reflected in both directions.
ggml_tensor* CausalConv3d::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    for (int i = 0; i < reflect; i++) {
        x = reflect_pad(ctx->ggml_ctx, x, 0, true, true);
        x = reflect_pad(ctx->ggml_ctx, x, 1, true, true);
    }
    return WAN::CausalConv3d::forward(ctx, x);
}

// Each frame is normalized by its own statistics. Pooling over time would let later frames
// influence earlier ones and break the causality of the convolutions.
ggml_tensor* TemporalGroupNorm::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    // Frames become the batch of one group norm: [W, H, T, C] -> [W, H, C, T].
    ggml_context* g = ctx->ggml_ctx;
    // Group norm reads channels from the third axis, where the clip has time. The swap is its own
    // inverse, so the same permutation restores the layout.
    ggml_tensor* y  = ggml_cont(g, ggml_permute(g, x, 0, 1, 3, 2));
    y               = GroupNorm::forward(ctx, y);
    return ggml_cont(g, ggml_permute(g, y, 0, 1, 3, 2));
}

ResnetBlock3D::ResnetBlock3D(int64_t in, int64_t out, int64_t groups) : in_channels(in), out_channels(out) {
    blocks["norm1"] = std::make_shared<TemporalGroupNorm>(groups, in, 1e-6f);
    blocks["conv1"] = std::make_shared<CausalConv3d>(in, out, 3, 1, 1, 1, 1);
    blocks["norm2"] = std::make_shared<TemporalGroupNorm>(groups, out, 1e-6f);
    blocks["conv2"] = std::make_shared<CausalConv3d>(out, out, 3, 1, 1, 1, 1);
    // Needed only when the widths differ. forward tests the same condition, so it does not look up
    // a block that was not created.
    if (in != out) blocks["nin_shortcut"] = std::make_shared<CausalConv3d>(in, out, 1, 1, 1, 0, 0);
}

ggml_tensor* ResnetBlock3D::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* g = ctx->ggml_ctx;
    ggml_tensor* h  = ggml_silu(g, child<TemporalGroupNorm>("norm1")->forward(ctx, x));
    h               = child<CausalConv3d>("conv1")->forward(ctx, h);
    h               = ggml_silu(g, child<TemporalGroupNorm>("norm2")->forward(ctx, h));
    h               = child<CausalConv3d>("conv2")->forward(ctx, h);
    ggml_tensor* s  = in_channels != out_channels ? child<CausalConv3d>("nin_shortcut")->forward(ctx, x) : x;
    return ggml_add(g, s, h);
}

Downsample3D::Downsample3D(int64_t channels, int spatial_factor, int temporal_factor) : spatial_factor(spatial_factor) {
    blocks["conv"] = std::make_shared<CausalConv3d>(channels, channels, 3, temporal_factor, spatial_factor, 0, 1);
}

ggml_tensor* Downsample3D::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    // The convolution has reflect = 0 because the padding is one-sided and done here. One extra
    // line on the right and bottom lets kernel 3 with stride 2 halve an even size exactly: 32
    // becomes 33, and (33 - 3) / 2 + 1 = 16.
    if (spatial_factor == 2) {
        x = reflect_pad(ctx->ggml_ctx, x, 0, false, true);
        x = reflect_pad(ctx->ggml_ctx, x, 1, false, true);
    }
    return child<CausalConv3d>("conv")->forward(ctx, x);
}

Encoder::Encoder(const minimax_h3_vae_sizes_testing::Sizes& s) {
    static const int mult[6] = {1, 2, 2, 4, 4, 8};
    // Space shrinks at the first four levels and time at levels 1 and 2. The last two levels keep
    // the size and get no downsample block, which forward detects by looking for the name.
    static const int fs[6]   = {2, 2, 2, 2, 1, 1};
    static const int ft[6]   = {1, 2, 2, 1, 1, 1};
    const int64_t base       = s.encoder_base;
    blocks["conv_in"]        = std::make_shared<CausalConv3d>(3, base, 3, 1, 1, 1, 1);
    int64_t in               = base;
    for (int L = 0; L < 6; L++) {
        const int64_t out                     = base * mult[L];
        const std::string p                   = "down." + std::to_string(L) + ".";
        blocks[p + "block.0"]                 = std::make_shared<ResnetBlock3D>(in, out, s.encoder_groups);
        blocks[p + "block.1"]                 = std::make_shared<ResnetBlock3D>(out, out, s.encoder_groups);
        if (fs[L] * ft[L] > 1) blocks[p + "downsample"] = std::make_shared<Downsample3D>(out, fs[L], ft[L]);
        in = out;
    }
    blocks["norm_out"] = std::make_shared<TemporalGroupNorm>(s.encoder_groups, in, 1e-6f);
    // Twice the latent channels: _compute keeps the first 24 of the 48 as the mean.
    blocks["conv_out"] = std::make_shared<CausalConv3d>(in, 2 * kLatentChannels, 3, 1, 1, 1, 1);
}

ggml_tensor* Encoder::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_tensor* h = child<CausalConv3d>("conv_in")->forward(ctx, x);
    for (int L = 0; L < 6; L++) {
        const std::string p = "down." + std::to_string(L) + ".";
        h                   = child<ResnetBlock3D>(p + "block.0")->forward(ctx, h);
        h                   = child<ResnetBlock3D>(p + "block.1")->forward(ctx, h);
        if (blocks.count(p + "downsample")) h = child<Downsample3D>(p + "downsample")->forward(ctx, h);
    }
    h = ggml_silu(ctx->ggml_ctx, child<TemporalGroupNorm>("norm_out")->forward(ctx, h));
    return child<CausalConv3d>("conv_out")->forward(ctx, h);
}

// ---------------------------------------------------------------- decoder

DecoderBlock::DecoderBlock(int64_t hidden, int64_t heads) : hidden(hidden), heads(heads) {
    blocks["norm1"]       = std::make_shared<RMSNorm>(hidden, 1e-5f);
    blocks["attn.to_qkv"] = std::make_shared<Linear>(hidden, 3 * hidden, true);
    blocks["attn.to_out"] = std::make_shared<Linear>(hidden, hidden, true);
    blocks["norm2"]       = std::make_shared<RMSNorm>(hidden, 1e-5f);
    // Sized for a gated unit: 8 x hidden is split into two halves of 4 x hidden, and their product
    // feeds ff.w2.
    blocks["ff.w1"]       = std::make_shared<Linear>(hidden, 8 * hidden, true);
    blocks["ff.w2"]       = std::make_shared<Linear>(4 * hidden, hidden, true);
}

void DecoderBlock::init_params(ggml_context* ctx, const OrderedMap<std::string, TensorStorage>&, std::string) {
    params["scale1"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, hidden);
    params["scale2"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, hidden);
}

ggml_tensor* DecoderBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe) {
    ggml_context* g    = ctx->ggml_ctx;
    const int64_t S    = x->ne[1];
    const int64_t d    = hidden / heads;
    ggml_tensor* h     = child<RMSNorm>("norm1")->forward(ctx, x);
    ggml_tensor* qkv   = child<Linear>("attn.to_qkv")->forward(ctx, h);
    // Per head: q, k, v of d values each.
    qkv                = ggml_reshape_4d(g, qkv, 3 * d, heads, S, 1);
    auto part          = [&](int i) {
        return ggml_cont(g, ggml_view_4d(g, qkv, d, heads, S, 1, qkv->nb[1], qkv->nb[2], qkv->nb[3],
                                         (size_t)i * d * ggml_element_size(qkv)));
    };
    // Queries and keys are scaled to unit RMS per head before the rotation, which bounds their dot
    // products; values get neither step.
    ggml_tensor* q     = MiniMaxH3::apply_partial_rope(g, ggml_rms_norm(g, part(0), 1e-5f), pe);
    ggml_tensor* k     = MiniMaxH3::apply_partial_rope(g, ggml_rms_norm(g, part(1), 1e-5f), pe);
    ggml_tensor* v     = part(2);
    // Queries and keys of a BF16 fused projection: the attention takes the
    // BF16 dot too.
    const bool bf16    = bf16_projections({"attn.to_qkv"});
    // No mask: tokens attend to one another across space and time, so the decoder, unlike the
    // encoder, is not causal within a window.
    ggml_tensor* a     = ggml_ext_attention_ext(g, ctx->backend, q, k, v, heads, nullptr, true,
                                                ctx->flash_attn_enabled, 1.0f, bf16);
    a                  = child<Linear>("attn.to_out")->forward(ctx, a);
    x                  = ggml_add(g, x, ggml_mul(g, a, params["scale1"]));
    ggml_tensor* f     = child<Linear>("ff.w1")->forward(ctx, child<RMSNorm>("norm2")->forward(ctx, x));
    auto halves        = ggml_ext_chunk(g, f, 2, 0, true);
    f                  = child<Linear>("ff.w2")->forward(ctx, ggml_mul(g, ggml_silu(g, halves[0]), halves[1]));
    return ggml_add(g, x, ggml_mul(g, f, params["scale2"]));
}

Decoder::Decoder(const minimax_h3_vae_sizes_testing::Sizes& s) : hidden(s.decoder_hidden), blocks_count(s.decoder_blocks) {
    blocks["x_embedder"] = std::make_shared<Linear>(kLatentChannels, hidden, true);
    for (int64_t i = 0; i < blocks_count; i++) {
        blocks["transformer_blocks." + std::to_string(i)] = std::make_shared<DecoderBlock>(hidden, s.decoder_heads);
    }
    blocks["norm_out"] = std::make_shared<LayerNorm>(hidden, 1e-5f, true, true);
    // One token carries a whole pixel patch: 3 colors x 4 frames x 16 x 16 = 3072 values.
    blocks["proj_out"] = std::make_shared<Linear>(hidden, 3 * kPatchT * kPatch * kPatch, true, true);
}

void Decoder::init_params(ggml_context* ctx, const OrderedMap<std::string, TensorStorage>&, std::string) {
    params["register_tokens"] = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hidden, 4);
    // Loaded with the other weights; the forward pass does not read it.
    params["mask_token"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, hidden);
}

ggml_tensor* Decoder::forward(GGMLRunnerContext* ctx, ggml_tensor* z, ggml_tensor* pe) {
    ggml_context* g = ctx->ggml_ctx;
    const int64_t W = z->ne[0], H = z->ne[1], T = z->ne[2], L = W * H * T;
    // Flattening makes width run fastest, then height, then time. decoder_rope must list its
    // positions in this order, or tokens get the wrong coordinates.
    ggml_tensor* x  = ggml_cont(g, ggml_permute(g, z, 1, 2, 3, 0));  // [24, W, H, T]
    x               = child<Linear>("x_embedder")->forward(ctx, ggml_reshape_2d(g, x, kLatentChannels, L));
    // Four register tokens and one zero token follow the L patch tokens. decoder_rope and the pe
    // tensor in _compute must count the same 5 extras.
    x               = ggml_concat(g, x, params["register_tokens"], 1);
    x               = ggml_concat(g, x, ggml_scale(g, ggml_ext_slice(g, x, 1, 0, 1), 0.f), 1);
    for (int64_t i = 0; i < blocks_count; i++) {
        x = child<DecoderBlock>("transformer_blocks." + std::to_string(i))->forward(ctx, x, pe);
        sd::ggml_graph_cut::mark_graph_cut(x, "minimax_h3_vae.decoder.blocks." + std::to_string(i), "hidden_states");
    }
    x = child<LayerNorm>("norm_out")->forward(ctx, x);
    x = child<Linear>("proj_out")->forward(ctx, x);
    // The extra tokens only served as context for attention; the first L tokens are the ones that
    // map to pixels.
    x = ggml_ext_slice(g, x, 1, 0, L);
    x = DiT::unpatchify_3d(g, x, T, H, W, kPatchT, kPatch, kPatch, true);
    return ggml_reshape_4d(g, x, W * kPatch, H * kPatch, T * kPatchT, 3);
}

MiniMaxH3VideoVAE::MiniMaxH3VideoVAE(const minimax_h3_vae_sizes_testing::Sizes& s) {
    blocks["encoder"]         = std::make_shared<Encoder>(s);
    blocks["quant_conv"]      = std::make_shared<WAN::CausalConv3d>(48, 48, std::make_tuple(1, 1, 1));
    blocks["post_quant_conv"] = std::make_shared<WAN::CausalConv3d>(24, 24, std::make_tuple(1, 1, 1));
    blocks["decoder"]         = std::make_shared<Decoder>(s);
}

std::vector<float> decoder_rope(int64_t T, int64_t H, int64_t W, int head_dim) {
    const float two_pi = 6.2831855f;
    // Maps the center of cell i to -1..1 and then to -2 pi..2 pi, so the range does not grow with
    // the grid. With n = 2 the positions are -pi and pi; with n = 1 the single one is 0.
    auto p             = [&](int64_t i, int64_t n) { return (((float)i + 0.5f) / (float)n * 2.f - 1.f) * two_pi; };
    std::vector<std::vector<float>> ids;
    ids.reserve((size_t)(T * H * W + 5));
    for (int64_t t = 0; t < T; t++) {
        for (int64_t h = 0; h < H; h++) {
            for (int64_t w = 0; w < W; w++) ids.push_back({p(t, T), p(h, H), p(w, W)});
        }
    }
    for (int i = 0; i < 5; i++) ids.push_back({0.f, 0.f, 0.f});
    // A head of 64 values gives 16 per axis, so 48 rotate and 16 do not.
    const int axis = head_dim * 3 / 4 / 3;  // three quarters of a head rotate, one third per axis
    return Rope::embed_nd(ids, 1, 100.f, {axis, axis, axis});
}

// ---------------------------------------------------------------- runner

MiniMaxH3VideoVAERunner::MiniMaxH3VideoVAERunner(ggml_backend_t backend,
                                                 const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                                                 const std::string& prefix,
                                                 std::shared_ptr<RunnerWeightManager> weight_manager)
    : VAE(VERSION_MINIMAX_H3, backend, prefix, std::move(weight_manager)) {
    map_pixel_range = false;
    sizes           = minimax_h3_vae_sizes_testing::sizes();
    const int64_t head_dim = sizes.decoder_heads > 0 ? sizes.decoder_hidden / sizes.decoder_heads : 0;
    // Widths must split evenly into groups and heads, and the rotated part of a head into three
    // axes of even size, as rotation works on pairs. The defaults pass: 128 / 32 = 4, 2048 / 32 =
    // 64, and 48 is a multiple of 6.
    if (sizes.encoder_base <= 0 || sizes.encoder_groups <= 0 || sizes.encoder_base % sizes.encoder_groups != 0 ||
        head_dim <= 0 || head_dim * sizes.decoder_heads != sizes.decoder_hidden || (head_dim * 3 / 4) % 6 != 0) {
        LOG_ERROR("minimax_h3_video_vae: widths the network cannot be built with");
        // net stays null after this, and get_param_tensors allows for that.
        return;
    }
    image_mean  = sd::Tensor<float>({1, 1, 1, 3}, std::vector<float>(kImageMean, kImageMean + 3));
    image_std   = sd::Tensor<float>({1, 1, 1, 3}, std::vector<float>(kImageStd, kImageStd + 3));
    latent_mean = sd::Tensor<float>({1, 1, 1, 24}, std::vector<float>(kLatentMean, kLatentMean + 24));
    latent_std  = sd::Tensor<float>({1, 1, 1, 24}, std::vector<float>(kLatentStd, kLatentStd + 24));
    net         = std::make_shared<MiniMaxH3VideoVAE>(sizes);
    net->init(params_ctx, tensor_storage_map, prefix);
}

void MiniMaxH3VideoVAERunner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    if (net) net->get_param_tensors(tensors, prefix);
}

std::string MiniMaxH3VideoVAERunner::check_input(const sd::Tensor<float>& input, bool decode_graph) {
    const std::vector<int64_t> s = input.shape();
    if (s.size() != 4 && s.size() != 5) return "expected an image [W, H, C, N] or a clip [W, H, T, C, N]";
    const bool image = s.size() == 4;
    const int64_t W = s[0], H = s[1], T = image ? 1 : s[2], C = image ? s[2] : s[3], N = image ? s[3] : s[4];
    if (N != 1) return "one image or clip per call (batch " + std::to_string(N) + ")";
    if (W <= 0 || H <= 0 || T <= 0) return "empty input";
    if (decode_graph) {
        if (C != kLatentChannels) return "a latent has 24 channels, not " + std::to_string(C);
        return "";
    }
    if (C != 3) return "frames have 3 channels, not " + std::to_string(C);
    // The deepest levels need two columns and rows left to reflect.
    if (W < 32 || H < 32) {
        return "frames of " + std::to_string(W) + "x" + std::to_string(H) + " are smaller than 32x32";
    }
    // Four halvings must come out even. 40 passes the minimum above, but 40 % 16 = 8, so it is
    // refused.
    if (W % 16 != 0 || H % 16 != 0) {
        return "frames of " + std::to_string(W) + "x" + std::to_string(H) + " are not multiples of 16";
    }
    return "";
}

sd::Tensor<float> MiniMaxH3VideoVAERunner::_compute(int n_threads, const sd::Tensor<float>& input, bool decode_graph) {
    if (!ok()) return {};
    const std::string problem = check_input(input, decode_graph);
    if (!problem.empty()) {
        LOG_ERROR("minimax_h3_video_vae %s: %s", decode_graph ? "decode" : "encode", problem.c_str());
        return {};
    }
    const sd::Tensor<float> clip = as_clip(input);
    const int64_t W = clip.shape()[0], H = clip.shape()[1], T = clip.shape()[2];
    // The graph reads its inputs at execution time: the host data must outlive the build.
    const sd::Tensor<float> flat = clip.reshape({W, H, T, clip.shape()[3] * clip.shape()[4]});
    // Kept in a member, since the graph reads it only when it runs. Positions span the extents of
    // this input, whatever larger frame it was cut from.
    if (decode_graph) decoder_pe = decoder_rope(T, H, W, (int)(sizes.decoder_hidden / sizes.decoder_heads));
    auto build = [&]() -> ggml_cgraph* {
        ggml_cgraph* gf        = new_graph_custom(262144);
        ggml_context* g        = compute_ctx;
        ggml_tensor* x         = make_input(flat);
        ggml_tensor* mean      = make_input(image_mean);
        ggml_tensor* std_      = make_input(image_std);
        GGMLRunnerContext rctx = get_context();
        ggml_tensor* out;
        if (decode_graph) {
            // Rotated pairs per head, three eighths of its width: 24 for 64, matching the three
            // axes of 16 in decoder_rope.
            const int64_t half = (int64_t)(sizes.decoder_hidden / sizes.decoder_heads) * 3 / 8;
            ggml_tensor* pe    = ggml_new_tensor_4d(g, GGML_TYPE_F32, 2, 2, half, W * H * T + 5);
            set_input_data(pe, decoder_pe.data());
            ggml_tensor* h = net->child<WAN::CausalConv3d>("post_quant_conv")->forward(&rctx, x);
            h              = net->child<Decoder>("decoder")->forward(&rctx, h, pe);
            h              = ggml_add(g, ggml_mul(g, h, std_), mean);
            out            = ggml_clamp(g, h, 0.f, 1.f);
        } else {
            ggml_tensor* h = ggml_div(g, ggml_sub(g, x, mean), std_);
            h              = net->child<Encoder>("encoder")->forward(&rctx, h);
            h              = net->child<WAN::CausalConv3d>("quant_conv")->forward(&rctx, h);
            out            = ggml_ext_slice(g, h, 3, 0, kLatentChannels);
        }
        ggml_build_forward_expand(gf, out);
        return gf;
    };
    auto result = compute<float>(build, n_threads);
    // ggml shapes stop at four axes, so the batch extent of 1 is put back for callers that expect
    // a 5D clip.
    return restore_trailing_singleton_dims<float>(std::move(result), 5);
}

// Memory holds all frames of one channel before the next, so a frame range is one block per
// channel. With F = 4 and start = 2, channel 1 begins at (4 + 2) x plane. Needs 0 <= start <= end
// <= F and a batch of one.
sd::Tensor<float> clip_frames(const sd::Tensor<float>& clip, int64_t start, int64_t end) {
    const std::vector<int64_t> s = clip.shape();
    const int64_t plane = s[0] * s[1], F = s[2], C = s[3];
    std::vector<float> out;
    out.reserve((size_t)(plane * (end - start) * C));
    for (int64_t c = 0; c < C; c++) {
        const float* src = clip.data() + (c * F + start) * plane;
        out.insert(out.end(), src, src + (end - start) * plane);
    }
    return sd::Tensor<float>({s[0], s[1], end - start, C, 1}, out);
}

sd::Tensor<float> join_frames(const sd::Tensor<float>& a, const sd::Tensor<float>& b) {
    // An empty first clip lets callers accumulate from a default tensor.
    if (a.empty()) return b;
    const std::vector<int64_t> sa = a.shape(), sb = b.shape();
    const int64_t plane = sa[0] * sa[1], C = sa[3];
    std::vector<float> out;
    out.reserve((size_t)(a.numel() + b.numel()));
    for (int64_t c = 0; c < C; c++) {
        // Time is not the outermost axis, so the buffers cannot simply be appended: the join is
        // made channel by channel. Width, height and channels must agree.
        out.insert(out.end(), a.data() + c * sa[2] * plane, a.data() + (c + 1) * sa[2] * plane);
        out.insert(out.end(), b.data() + c * sb[2] * plane, b.data() + (c + 1) * sb[2] * plane);
    }
    return sd::Tensor<float>({sa[0], sa[1], sa[2] + sb[2], C, 1}, out);
}

// Undoes the chunking of encode, where 17 frames became 5 latent frames, the first standing for 1
// frame and the other four for 4 each. The decoder makes 4 frames of each latent frame, so the
// first of a group brings 3 surplus ones, which are cut away below.
sd::Tensor<float> MiniMaxH3VideoVAERunner::decode(int n_threads, const sd::Tensor<float>& latent,
                                                  const sd_tiling_params_t& tiling, bool decode_video,
                                                  bool circular_x, bool circular_y, bool silent) {
    if (!ok()) return {};
    if (latent.dim() != 4 && latent.dim() != 5) {
        LOG_ERROR("minimax_h3_video_vae decode: expected a latent [W, H, C, N] or [W, H, T, C, N]");
        return {};
    }
    const std::string problem = check_input(latent, true);
    if (!problem.empty()) {
        LOG_ERROR("minimax_h3_video_vae decode: %s", problem.c_str());
        return {};
    }
    sd::Tensor<float> z           = as_clip(latent);
    const sd_tiling_params_t tile = forced_tiling(tiling);
    const int64_t T               = z.shape()[2];
    if (T == 1) {
        sd::Tensor<float> r = VAE::decode(n_threads, z, tile, decode_video, circular_x, circular_y, silent);
        // One latent frame decodes to four frames; the last of them is the image.
        if (!r.empty() && r.dim() == 5 && r.shape()[2] > 1) r = clip_frames(r, r.shape()[2] - 1, r.shape()[2]);
        return r;
    }
    // Pads so that T + pad = 5 x chunks + 2, which makes each window a full 7 latent frames. T = 8
    // gives pad = 4, n = 3 and 2 chunks. T = 2 gives n = 1, so 5 more are added for a single
    // window.
    int64_t pad    = (5 - (T + 3) % 5) % 5;
    const int64_t n = (T + 3 + pad) / 5;
    int64_t chunks = n - 1;
    if (n < 2) {
        chunks = n;
        pad += 5;
    }
    for (int64_t i = 0; i < pad; i++) z = join_frames(z, clip_frames(z, z.shape()[2] - 1, z.shape()[2]));
    const int64_t Tp = z.shape()[2];
    sd::Tensor<float> output, tail;
    for (int64_t i = 0; i < chunks; i++) {
        const sd::Tensor<float> window = clip_frames(z, 5 * i, std::min(5 * i + 7, Tp));
        sd::Tensor<float> r = VAE::decode(n_threads, window, tile, true, circular_x, circular_y, silent);
        if (r.empty()) return {};
        const int64_t F = r.shape()[2];
        // Of a window's 28 frames, 0 to 2 are surplus and 3 to 19 are its own 17. Frames 20 to 22
        // are the surplus of the next group's first latent frame, and 23 to 27 foreshadow that
        // group's first 5 frames; they are kept as tail.
        sd::Tensor<float> mid = clip_frames(r, std::min<int64_t>(3, F), std::min<int64_t>(20, F));
        if (!tail.empty()) {
            const int64_t tf = tail.shape()[2];
            const int64_t k  = std::min<int64_t>({5, mid.shape()[2], tf});
            const int64_t plane = mid.shape()[0] * mid.shape()[1], C = mid.shape()[3], mf = mid.shape()[2];
            for (int64_t l = 0; l < k; l++) {
                // For k = 5 the weights are 0, 0.2, 0.4, 0.6 and 0.8: the first frame is the
                // previous window's alone, then the new window gradually takes over.
                const float w = (float)l / (float)k;
                for (int64_t c = 0; c < C; c++) {
                    float* m       = mid.data() + (c * mf + l) * plane;
                    const float* t = tail.data() + (c * tf + tf - k + l) * plane;
                    for (int64_t p = 0; p < plane; p++) m[p] = t[p] * (1.f - w) + m[p] * w;
                }
            }
            tail = sd::Tensor<float>();
        }
        output = join_frames(output, mid);
        if (F > 23) {
            tail = clip_frames(r, 23, F);
            // No later window will blend this tail, so it is appended as it is and the total
            // becomes 17 x chunks + 5.
            if (i == chunks - 1) {
                output = join_frames(output, tail);
                tail   = sd::Tensor<float>();
            }
        }
    }
    // Removes what came from padding. T = 7 gives 17 + 5 = 22 frames. T = 8 was decoded to 39 and
    // is also cut to 22, because only complete groups of 5 after the first 2 count.
    const int64_t Y = std::max<int64_t>(1, ((T - 2) / 5) * 17 + 5);
    if (output.shape()[2] > Y) output = clip_frames(output, 0, Y);
    return output;
}

sd::Tensor<float> MiniMaxH3VideoVAERunner::encode(int n_threads, const sd::Tensor<float>& image,
                                                  const sd_tiling_params_t& tiling, bool circular_x, bool circular_y) {
    if (!ok()) return {};
    const std::string problem = check_input(image, false);
    if (!problem.empty()) {
        LOG_ERROR("minimax_h3_video_vae encode: %s", problem.c_str());
        return {};
    }
    sd::Tensor<float> x           = as_clip(image);
    const sd_tiling_params_t tile = forced_tiling(tiling);
    const int64_t F               = x.shape()[2];
    // A single image skips both the padding and the trim of three latent frames below.
    if (F == 1) {
        sd::Tensor<float> r = VAE::encode(n_threads, x, tile, circular_x, circular_y);
        if (!r.empty() && r.dim() == 5 && r.shape()[2] > 1) r = clip_frames(r, r.shape()[2] - 1, r.shape()[2]);
        return r;
    }
    // Rounds up to whole chunks by repeating the last frame: 22 frames need 12 more, 34 need none.
    const int64_t pad = (17 - F % 17) % 17;
    for (int64_t i = 0; i < pad; i++) x = join_frames(x, clip_frames(x, x.shape()[2] - 1, x.shape()[2]));
    sd::Tensor<float> output;
    for (int64_t j = 0; j < x.shape()[2] / 17; j++) {
        // No state is carried between chunks, so the causal start repeats in each one. decode
        // relies on this layout.
        sd::Tensor<float> r = VAE::encode(n_threads, clip_frames(x, 17 * j, 17 * j + 17), tile, circular_x, circular_y);
        if (r.empty()) return {};
        output = join_frames(output, as_clip(r));
    }
    // For 22 frames the two chunks give 10 latent frames and 7 remain: 5 for the first 17 frames
    // and 2 for the next 1 + 4. decode turns these 7 back into 22.
    if (output.shape()[2] > 3) output = clip_frames(output, 0, output.shape()[2] - 3);
    return output;
}

sd::Tensor<float> MiniMaxH3VideoVAERunner::vae_output_to_latents(const sd::Tensor<float>& vae_output, RNG& /*rng*/) {
    // The encoder gives the distribution's mean: nothing is sampled.
    return vae_output;
}

namespace {

// Applies f(value, channel) to the 24 latent channels of a latent [W, H, C, N]
// or [W, H, T, C, N].
template <typename F>
sd::Tensor<float> per_latent_channel(const sd::Tensor<float>& latent, F f) {
    sd::Tensor<float> t          = latent;
    const std::vector<int64_t> s = t.shape();
    const size_t ax              = s.size() == 4 ? 2 : 3;
    int64_t plane                = 1;
    // Elements per channel. For [2, 2, 3, 24, 1] plane is 12, so i = 30 falls in channel 2; the
    // modulo below restarts the count at each batch item.
    for (size_t i = 0; i < ax && i < s.size(); i++) plane *= s[i];
    const int64_t C = ax < s.size() ? s[ax] : 1;
    for (int64_t i = 0; i < t.numel(); i++) {
        const int64_t c = (i / plane) % C;
        // Channels past the 24 table entries are left as they are instead of indexing beyond the
        // arrays.
        if (c < kLatentChannels) t.data()[i] = f(t.data()[i], c);
    }
    return t;
}

}  // namespace

sd::Tensor<float> MiniMaxH3VideoVAERunner::diffusion_to_vae_latents(const sd::Tensor<float>& latent) {
    // Brings a diffusion latent to the scale decode expects: a 0 in channel 0 becomes that
    // channel's mean, about 0.858. vae_to_diffusion_latents is the exact reverse, so a change here
    // must be mirrored there.
    return per_latent_channel(latent, [](float v, int64_t c) { return v * kLatentStd[c] + kLatentMean[c]; });
}

sd::Tensor<float> MiniMaxH3VideoVAERunner::vae_to_diffusion_latents(const sd::Tensor<float>& latent) {
    return per_latent_channel(latent, [](float v, int64_t c) { return (v - kLatentMean[c]) / kLatentStd[c]; });
}

}  // namespace MiniMaxH3VAE
