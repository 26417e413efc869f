/*
 * Builds and runs, on ggml, a pixel-space image transformer guided by text states and a
 * low-quality latent. Sizes come first, from the checkpoint's tensor names and shapes;
 * constructors then build a layer tree whose keys must match those names. In a call the runner
 * checks its inputs, fills four host position tables and builds the graph: patch tokens and text
 * run through joint blocks, with latent features gated in at intervals, and the result conditions
 * blocks that work on single pixels. Runner and graph both derive the padded size and text length,
 * and the two results must agree.
 */
#include "model/diffusion/pid.h"

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "core/graph/ggml_graph_cut.h"
#include "core/platform/util.h"
#include "model/common/rope.h"
#include "model/common/two_stream_attention.h"
#include "model/common/grid_tables.h"
#include "model/diffusion/dit.h"

namespace Pid {

namespace {

// Null means detection starts from the defaults in PixelDiTConfig. Detection reads it once, at its
// start, so it has to be set before a runner is constructed.
std::unique_ptr<PixelDiTConfig> g_testing_sizes;

bool starts_with(const std::string& s, const std::string& p) { return s.compare(0, p.size(), p) == 0; }

// The block number after `key` in name, or -1 when there is none.
int64_t number_after(const std::string& name, const std::string& key) {
    // The first occurrence of the key counts, wherever it stands in the name. For
    // "patch_blocks.13.attn" and key "patch_blocks." the pointer lands on "13.attn" and the result
    // is 13. If the key ends the name, the pointer rests on the terminating zero and the digit
    // test below gives -1.
    const size_t at = name.find(key);
    if (at == std::string::npos) return -1;
    const char* p = name.c_str() + at + key.size();
    // strtoll would also take leading blanks and a sign, so the first character has to be a digit
    // before it is called.
    if (*p < '0' || *p > '9') return -1;
    char* end      = nullptr;
    // On overflow strtoll returns the largest long long, which the range test below turns into -2.
    // Callers treat -2 as an error and -1 as "not a numbered name". The number has to end at a dot
    // or at the end of the name, so "12x" gives -2 as well.
    const long long v = std::strtoll(p, &end, 10);
    // a block number beyond any network is a damaged name, not a size
    if (v < 0 || v > 4096 || (*end != '.' && *end != 0)) return -2;
    return v;
}

}  // namespace

void set_sizes_for_testing(const PixelDiTConfig* sizes) {
    // Takes a copy, so the caller's object may go away after the call.
    g_testing_sizes = sizes ? std::make_unique<PixelDiTConfig>(*sizes) : nullptr;
}

// Walks all tensors once to collect depths, widths and the number of gates, then derives the
// values that need the finished counts. On a contradiction it returns early with error set, and
// the other fields are then only partly filled, so callers test error before using any size.
PixelDiTConfig PixelDiTConfig::detect_from_weights(const OrderedMap<std::string, TensorStorage>& tensors,
                                                   const std::string& prefix) {
    PixelDiTConfig c = g_testing_sizes ? *g_testing_sizes : PixelDiTConfig{};
    const std::string P = prefix + ".lq_proj.";
    c.lq_pit_head       = tensors.find(P + "pit_head.weight") != tensors.end();
    // Stays 16 when the file has no latent_proj.0.weight under the prefix.
    int64_t lq_in       = 16;
    int64_t gates       = 0;
    for (const auto& [name, ts] : tensors) {
        if (!starts_with(name, prefix)) continue;
        // Both depths are raised through pointers into c, from the starting value upwards: with a
        // start of 14, block number 15 makes the depth 16, while numbers 0 to 13 change nothing.
        // Tiny networks therefore need small starting depths, which is what the testing sizes
        // provide.
        for (const auto& [key, depth] : {std::make_pair("patch_blocks.", &c.patch_depth),
                                         std::make_pair("pixel_blocks.", &c.pixel_depth)}) {
            const int64_t i = number_after(name, key);
            if (i == -2) {
                c.error = "pid: the block number of '" + name + "' is out of range";
                return c;
            }
            if (i >= 0 && i + 1 > *depth) *depth = i + 1;
        }
        // A ggml convolution weight is laid out [kernel width, kernel height, inputs, outputs], so
        // ne[2] is the channel count the first convolution reads and ne[3] the width of the stack.
        if (name == P + "latent_proj.0.weight") {
            lq_in           = ts.ne[2];
            c.lq_hidden_dim = ts.ne[3];
        }
        if (starts_with(name, P + "gate_modules.")) {
            const int64_t k = number_after(name, P + "gate_modules.");
            if (k == -2) {
                c.error = "pid: the gate number of '" + name + "' is out of range";
                return c;
            }
            if (k >= 0 && k + 1 > gates) gates = k + 1;
        }
        // A ggml linear weight is laid out [inputs, outputs], so ne[1] is the hidden width. Block
        // 0 stands for all, since every patch block is built with the same width.
        if (name.find("patch_blocks.0.mlp_x.w1.weight") != std::string::npos) c.patch_mlp_hidden_dim = ts.ne[1];
    }
    // The interval is depth over gates, rounded up, and needs the final patch_depth, hence its
    // place after the loop. With 14 blocks and 7 gates it is (14 + 6) / 7 = 2, and lq_injections()
    // then gives (14 + 1) / 2 = 7 again. Without gates the starting interval stays and there is no
    // division by zero.
    if (gates >= 1) c.lq_interval = (c.patch_depth + gates - 1) / gates;
    if (!c.lq_pit_head) {
        c.lq_latent_channels    = lq_in;
        c.lq_latent_down_factor = lq_in < 64 ? 8 : 16;
    } else {
        // The convolution weight shows the channels after unfolding, whereas lq_latent_channels
        // counts those of the latent handed in. With an unpatchify factor of 2 the two differ by 2
        // * 2, hence 128 against 32. A 16-channel file keeps the starting latent sizes.
        if (lq_in == 32) {
            // a 32-channel latent at 1/8 handed in as 128 channels at 1/16
            c.lq_latent_channels          = 128;
            c.lq_latent_down_factor       = 16;
            c.lq_latent_unpatchify_factor = 2;
        } else if (lq_in != 16) {
            c.error = "pid: a version 1.5 file takes a low-quality latent of 16 or 32 channels, this one " +
                      std::to_string(lq_in);
            return c;
        }
        // An output width of 1 in the first gate means one gate value per token, and the choice is
        // applied to all gates. A missing tensor selects the per-feature form.
        auto gate = tensors.find(P + "gate_modules.0.content_proj.weight");
        c.lq_scalar_gate   = gate != tensors.end() && gate->second.ne[1] == 1;
        c.lq_replicate_pad = true;
        c.rope_ref_rows = c.rope_ref_cols = 128;
    }
    if (c.lq_hidden_dim <= 0 || c.patch_mlp_hidden_dim <= 0) {
        c.error = "pid: the low-quality stack or the patch feed-forward has no width";
        return c;
    }
    LOG_DEBUG(
        "pid: version = %s, patch_depth = %lld, pixel_depth = %lld, patch_mlp_hidden_dim = %lld, "
        "lq_latent_channels = %lld, lq_hidden_dim = %lld, lq_latent_down_factor = %lld, "
        "lq_latent_unpatchify_factor = %lld, lq_interval = %lld",
        c.version(), (long long)c.patch_depth, (long long)c.pixel_depth, (long long)c.patch_mlp_hidden_dim,
        (long long)c.lq_latent_channels, (long long)c.lq_hidden_dim, (long long)c.lq_latent_down_factor,
        (long long)c.lq_latent_unpatchify_factor, (long long)c.lq_interval);
    return c;
}

std::vector<float> make_pixel_abs_pos(int64_t rows, int64_t cols, int64_t dim) {
    // The embedding holds a sine and a cosine for each of two axes, so dim / 4 frequencies fill it
    // exactly: a width of 16 uses 4.
    GGML_ASSERT(dim % 4 == 0 && "dim % 4 == 0");
    return GridTables::sincos_2d(rows, cols, GridTables::sincos_frequencies(dim / 4));
}

std::vector<float> patch_rope_table(const PixelDiTConfig& config, int64_t head_dim, int64_t Hp, int64_t Wp) {
    GGML_ASSERT(head_dim % 4 == 0 && "dim % 4 == 0");
    // The literal 10000 is used here, so config.rope_theta acts on the text table only. The two
    // reference extents come from detection, which sets 128 for files with the pit_head and
    // otherwise keeps the starting values.
    return GridTables::patch_grid_rope(head_dim, Hp, Wp, config.rope_ref_rows, config.rope_ref_cols, 10000.0f);
}

std::vector<float> text_rope_table(const PixelDiTConfig& config, int64_t head_dim, int64_t K) {
    GGML_ASSERT(head_dim % 2 == 0 && "dim % 2 == 0");
    // K points from 0 to K - 1 lie exactly 1 apart, which makes them the token indices: K = 300
    // gives 0, 1, ..., 299.
    return Rope::flatten(Rope::rope(Rope::linspace<float>(0.f, (float)(K - 1), (int)K), (int)head_dim,
                                    config.rope_theta));
}

// ---------------------------------------------------------------- patch level

FeedForward::FeedForward(int64_t dim, int64_t hidden) {
    blocks["w1"] = std::make_shared<Linear>(dim, hidden, false);
    blocks["w2"] = std::make_shared<Linear>(hidden, dim, false);
    blocks["w3"] = std::make_shared<Linear>(dim, hidden, false);
}

ggml_tensor* FeedForward::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* g = ctx->ggml_ctx;
    // Writing in place is fine for this tensor because it is the fresh output of w1 and nothing
    // else reads it. x must stay untouched, since w3 reads it too.
    ggml_tensor* a  = ggml_silu_inplace(g, child<Linear>("w1")->forward(ctx, x));
    a               = ggml_mul_inplace(g, a, child<Linear>("w3")->forward(ctx, x));
    return child<Linear>("w2")->forward(ctx, a);
}

// dim has to be a multiple of heads, because the norms work on a single head's width: 1536 over 24
// heads gives 64. The suffix x stands for the image stream and y for the text stream.
MMDiTJointAttention::MMDiTJointAttention(int64_t dim, int64_t heads) : dim(dim), heads(heads) {
    const int64_t hd = dim / heads;
    for (const char* s : {"x", "y"}) {
        const std::string k = s;
        blocks["qkv_" + k]    = std::make_shared<Linear>(dim, 3 * dim, false);
        blocks["q_norm_" + k] = std::make_shared<RMSNorm>(hd, 1e-6f);
        blocks["k_norm_" + k] = std::make_shared<RMSNorm>(hd, 1e-6f);
        blocks["proj_" + k]   = std::make_shared<Linear>(dim, dim, true);
    }
}

std::pair<ggml_tensor*, ggml_tensor*> MMDiTJointAttention::forward(GGMLRunnerContext* ctx, ggml_tensor* x,
                                                                   ggml_tensor* y, ggml_tensor* pe_img,
                                                                   ggml_tensor* pe_txt) {
    const int64_t hd = dim / heads;
    const TwoStream::Heads img = TwoStream::project_fused(ctx, x, child<Linear>("qkv_x"), hd, heads);
    const TwoStream::Heads txt = TwoStream::project_fused(ctx, y, child<Linear>("qkv_y"), hd, heads);
    // Axis 3 counts positions. Text comes first here because attend() also gets the text stream
    // first; in the other order tokens would be rotated by the positions of the other stream.
    ggml_tensor* pe            = ggml_concat(ctx->ggml_ctx, pe_txt, pe_img, 3);
    TwoStream::Options opt;
    opt.heads            = heads;
    opt.interleaved_rope = true;
    opt.bf16_weights     = bf16_projections({"qkv_x", "qkv_y"});
    const auto [t, i]    = TwoStream::attend(ctx, txt, img, {child<RMSNorm>("q_norm_y"), child<RMSNorm>("k_norm_y")},
                                             {child<RMSNorm>("q_norm_x"), child<RMSNorm>("k_norm_x")}, pe, opt);
    // The streams come out of attend() as text, image and are returned as image, text, the order
    // the callers unpack.
    return {child<Linear>("proj_x")->forward(ctx, i), child<Linear>("proj_y")->forward(ctx, t)};
}

MMDiTBlockT2I::MMDiTBlockT2I(int64_t dim, int64_t heads, int64_t mlp_hidden) : dim(dim) {
    for (const char* n : {"norm_x1", "norm_y1", "norm_x2", "norm_y2"}) blocks[n] = std::make_shared<RMSNorm>(dim, 1e-6f);
    blocks["attn"]                   = std::make_shared<MMDiTJointAttention>(dim, heads);
    blocks["mlp_x"]                  = std::make_shared<FeedForward>(dim, mlp_hidden);
    blocks["mlp_y"]                  = std::make_shared<FeedForward>(dim, mlp_hidden);
    blocks["adaLN_modulation_img.0"] = std::make_shared<Linear>(dim, 6 * dim, true);
    blocks["adaLN_modulation_txt.0"] = std::make_shared<Linear>(dim, 6 * dim, true);
}

namespace {

// Six [d, N] modulation vectors of one stream (shift, scale, gate twice).
std::vector<ggml_tensor*> modulation(GGMLRunnerContext* ctx, Linear* lin, ggml_tensor* c) {
    return ggml_ext_chunk(ctx->ggml_ctx, lin->forward(ctx, c), 6, 0);
}

// x + f * gate, the gate [d, N] broadcast over the tokens.
ggml_tensor* gated_add(ggml_context* g, ggml_tensor* x, ggml_tensor* f, ggml_tensor* gate) {
    // The gate becomes [d, 1, N]. Left as [d, N], its second axis would be matched against the
    // tokens instead of the batch.
    return ggml_add(g, x, ggml_mul(g, f, ggml_reshape_3d(g, gate, gate->ne[0], 1, gate->ne[1])));
}

}  // namespace

std::pair<ggml_tensor*, ggml_tensor*> MMDiTBlockT2I::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* y,
                                                             ggml_tensor* c, ggml_tensor* pe_img,
                                                             ggml_tensor* pe_txt) {
    ggml_context* g = ctx->ggml_ctx;
    // The six vectors are used in fixed order: 0 to 2 are shift, scale and gate of the attention
    // step, 3 to 5 those of the feed-forward step. Both streams derive theirs from the same c
    // through separate layers.
    const auto ci   = modulation(ctx, child<Linear>("adaLN_modulation_img.0"), c);
    const auto ct   = modulation(ctx, child<Linear>("adaLN_modulation_txt.0"), c);
    ggml_tensor* xa = ::modulate(g, child<RMSNorm>("norm_x1")->forward(ctx, x), ci[0], ci[1]);
    ggml_tensor* ya = ::modulate(g, child<RMSNorm>("norm_y1")->forward(ctx, y), ct[0], ct[1]);
    const auto [ax, ay] = child<MMDiTJointAttention>("attn")->forward(ctx, xa, ya, pe_img, pe_txt);
    // Both streams are updated before their second norm, so each feed-forward step sees the result
    // of the attention. The gate scales only the added branch; where it is zero the token passes
    // through unchanged.
    x = gated_add(g, x, ax, ci[2]);
    y = gated_add(g, y, ay, ct[2]);
    ggml_tensor* fx = child<FeedForward>("mlp_x")->forward(ctx, ::modulate(g, child<RMSNorm>("norm_x2")->forward(ctx, x), ci[3], ci[4]));
    ggml_tensor* fy = child<FeedForward>("mlp_y")->forward(ctx, ::modulate(g, child<RMSNorm>("norm_y2")->forward(ctx, y), ct[3], ct[4]));
    return {gated_add(g, x, fx, ci[5]), gated_add(g, y, fy, ct[5])};
}

// ---------------------------------------------------------------- pixel level

RotaryAttention::RotaryAttention(int64_t dim, int64_t heads) : dim(dim), heads(heads) {
    blocks["qkv"]    = std::make_shared<Linear>(dim, 3 * dim, false);
    blocks["q_norm"] = std::make_shared<RMSNorm>(dim / heads, 1e-6f);
    blocks["k_norm"] = std::make_shared<RMSNorm>(dim / heads, 1e-6f);
    blocks["proj"]   = std::make_shared<Linear>(dim, dim, true);
}

ggml_tensor* RotaryAttention::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe) {
    ggml_context* g          = ctx->ggml_ctx;
    const TwoStream::Heads h = TwoStream::project_fused(ctx, x, child<Linear>("qkv"), dim / heads, heads);
    // The norms act on single heads, and come before the rotation, as a rotation keeps the length
    // the norm has set. ggml_cont makes a contiguous copy of each part split from the fused
    // projection. Values are neither normed nor rotated.
    ggml_tensor* q           = child<RMSNorm>("q_norm")->forward(ctx, ggml_cont(g, h.q));
    ggml_tensor* k           = child<RMSNorm>("k_norm")->forward(ctx, ggml_cont(g, h.k));
    q                        = Rope::apply_rope(g, q, pe, true);
    k                        = Rope::apply_rope(g, k, pe, true);
    ggml_tensor* o = ggml_ext_attention_ext(g, ctx->backend, q, k, ggml_cont(g, h.v), heads, nullptr, true,
                                            ctx->flash_attn_enabled, 1.0f / 128.0f, bf16_projections({"qkv"}));
    return child<Linear>("proj")->forward(ctx, o);
}

// A whole patch, p * p pixels of c features, is squeezed into one attention token of width g and
// widened again afterwards. With p = 16 and c = 16 that is 4096 values into 1152. The modulation
// layer yields six vectors for every pixel of the patch, 6 * 4096 = 24576 values from one
// condition vector.
PiTBlock::PiTBlock(int64_t c, int64_t e, int64_t p, int64_t g, int64_t h) : pixel_dim(c), patch(p) {
    blocks["compress_to_attn"]   = std::make_shared<Linear>(p * p * c, g, true);
    blocks["expand_from_attn"]   = std::make_shared<Linear>(g, p * p * c, true);
    blocks["norm1"]              = std::make_shared<RMSNorm>(c, 1e-6f);
    blocks["norm2"]              = std::make_shared<RMSNorm>(c, 1e-6f);
    blocks["attn"]               = std::make_shared<RotaryAttention>(g, h);
    blocks["mlp"]                = std::make_shared<Mlp>(c, 4 * c, c, true);
    blocks["adaLN_modulation.0"] = std::make_shared<Linear>(e, 6 * p * p * c, true);
}

ggml_tensor* PiTBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* s, int64_t Hpad, int64_t Wpad,
                               ggml_tensor* pe) {
    ggml_context* g   = ctx->ggml_ctx;
    const int64_t c = pixel_dim, P = patch * patch, T = x->ne[2];
    // T counts the patches of the whole batch and G those of one image, so N is the batch size. A
    // padded 1024 x 1024 image with patch 16 has G = 64 * 64 = 4096; T = 8192 would mean two
    // images. Hpad and Wpad must be the padded sizes, or the division no longer fits.
    const int64_t G = (Hpad / patch) * (Wpad / patch), N = T / G;
    ggml_tensor* mod  = child<Linear>("adaLN_modulation.0")->forward(ctx, s);  // [6 P c, T]
    // The six vectors lie next to each other within each pixel, so the split runs along the first
    // axis after the pixels have been given an axis of their own.
    const auto m      = ggml_ext_chunk(g, ggml_reshape_3d(g, mod, 6 * c, P, T), 6, 0);  // each [c, P, T]
    auto modulated    = [&](ggml_tensor* n, ggml_tensor* shift, ggml_tensor* scale) {
        // Computes n * (1 + scale) + shift, so zero shift and scale leave the normed value as it
        // is. The factors already have the shape [c, P, T] of the pixels and need no broadcast.
        return ggml_add(g, ggml_add(g, ggml_mul(g, n, scale), n), shift);
    };
    ggml_tensor* a = modulated(child<RMSNorm>("norm1")->forward(ctx, x), m[0], m[1]);
    a              = child<Linear>("compress_to_attn")->forward(ctx, ggml_reshape_2d(g, a, P * c, T));  // [g, T]
    // The batch gets its own axis back so that patches attend only within their image, and so that
    // the position table of G entries fits each image. Afterwards both axes are merged again for
    // the per-patch expansion.
    a              = ggml_reshape_3d(g, a, a->ne[0], G, N);
    a              = child<RotaryAttention>("attn")->forward(ctx, a, pe);
    a              = ggml_reshape_2d(g, a, a->ne[0], T);
    a              = ggml_reshape_3d(g, child<Linear>("expand_from_attn")->forward(ctx, a), c, P, T);
    x              = ggml_add(g, x, ggml_mul(g, a, m[2]));
    ggml_tensor* w = modulated(child<RMSNorm>("norm2")->forward(ctx, x), m[3], m[4]);
    return ggml_add(g, x, ggml_mul(g, child<Mlp>("mlp")->forward(ctx, w), m[5]));
}

// ---------------------------------------------------------------- low-quality latent

ggml_tensor* replicate_pad_2d(ggml_context* ctx, ggml_tensor* x) {
    const int64_t W = x->ne[0], H = x->ne[1];
    // With a single column, x is its own edge and serves as both borders without a slice.
    ggml_tensor* left  = W != 1 ? ggml_ext_slice(ctx, x, 0, 0, 1) : x;
    ggml_tensor* right = W != 1 ? ggml_ext_slice(ctx, x, 0, W - 1, W) : x;
    ggml_tensor* t     = ggml_concat(ctx, ggml_concat(ctx, left, x, 0), right, 0);
    // Rows are taken from the already widened t, not from x, which is what fills the corners. A
    // row 1 2 3 has become 1 1 2 3 3 by then, and the first and last such rows are repeated above
    // and below.
    ggml_tensor* top    = H != 1 ? ggml_ext_slice(ctx, t, 1, 0, 1) : t;
    ggml_tensor* bottom = H != 1 ? ggml_ext_slice(ctx, t, 1, H - 1, H) : t;
    return ggml_concat(ctx, ggml_concat(ctx, top, t, 1), bottom, 1);
}

PiDResBlock::PiDResBlock(int64_t c, bool replicate) : replicate(replicate) {
    // A 3x3 convolution without padding takes one element off each side. With replicate set,
    // forward() adds that border itself first; padding here as well would enlarge the result and
    // the sum with x would no longer fit.
    const int pad = replicate ? 0 : 1;
    // the norm works with eps 1e-6 whatever the checkpoint's 1e-5 says
    blocks["block.0"] = std::make_shared<GroupNorm>(4, c, 1e-6f, true);
    blocks["block.2"] = std::make_shared<Conv2d>(c, c, std::make_pair(3, 3), std::make_pair(1, 1),
                                                 std::make_pair(pad, pad));
    blocks["block.3"] = std::make_shared<GroupNorm>(4, c, 1e-6f, true);
    blocks["block.5"] = std::make_shared<Conv2d>(c, c, std::make_pair(3, 3), std::make_pair(1, 1),
                                                 std::make_pair(pad, pad));
}

ggml_tensor* PiDResBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* g = ctx->ggml_ctx;
    // The activation overwrites the output of the norm, not x, which is still needed for the sum
    // at the end.
    ggml_tensor* u  = ggml_silu_inplace(g, child<GroupNorm>("block.0")->forward(ctx, x));
    if (replicate) u = replicate_pad_2d(g, u);
    u = child<Conv2d>("block.2")->forward(ctx, u);
    u = ggml_silu_inplace(g, child<GroupNorm>("block.3")->forward(ctx, u));
    if (replicate) u = replicate_pad_2d(g, u);
    u = child<Conv2d>("block.5")->forward(ctx, u);
    return ggml_add(g, x, u);
}

SigmaAwareGate::SigmaAwareGate(int64_t dim, bool scalar) : dim(dim), scalar(scalar) {
    // The input width is doubled because the token and its low-quality feature are joined along
    // the feature axis.
    blocks["content_proj"] = std::make_shared<Linear>(2 * dim, scalar ? 1 : dim, true);
}

void SigmaAwareGate::init_params(ggml_context* ctx, const OrderedMap<std::string, TensorStorage>&,
                                 std::string) {
    // The parameter belongs to no child layer, so it is declared here. It is kept as a logarithm:
    // its exponential is positive, so a larger sigma can only lower the gate.
    params["log_alpha"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 1);
}

ggml_tensor* SigmaAwareGate::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* lq, ggml_tensor* sigma) {
    ggml_context* g      = ctx->ggml_ctx;
    ggml_tensor* logits  = child<Linear>("content_proj")->forward(ctx, ggml_concat(g, x, lq, 0));
    // Shaped [1, 1, count], sigma spreads over features and tokens. For a logit of 0 and log_alpha
    // of 0, sigma 0 gives a gate of 0.5 and sigma 2 gives sigmoid(-2), about 0.12, so less of lq
    // is added. A scalar gate has a first axis of 1 and is spread over the features of lq by the
    // multiplication.
    ggml_tensor* s       = ggml_reshape_3d(g, sigma, 1, 1, ggml_nelements(sigma));
    ggml_tensor* offset  = ggml_mul(g, s, ggml_exp(g, params["log_alpha"]));
    ggml_tensor* gate    = ggml_sigmoid(g, ggml_sub(g, logits, offset));
    return ggml_add(g, x, ggml_mul(g, lq, gate));
}

LQProjection2D::LQProjection2D(const PixelDiTConfig& c) : config(c) {
    const int64_t f = c.lq_latent_unpatchify_factor, area = f * f;
    // f is tested first because a factor of 0 would make area 0 and the remainder a division by
    // zero. On failure no layer is created, and the owner has to look at error before using the
    // object.
    if (f < 1 || c.lq_latent_channels % area != 0) {
        error = "pid: a low-quality latent of " + std::to_string(c.lq_latent_channels) +
                " channels does not fold into " + std::to_string(f) + "x" + std::to_string(f) + " cells";
        return;
    }
    const int pad   = c.lq_replicate_pad ? 0 : 1;
    const int64_t L = c.lq_hidden_dim;
    // The first convolution reads the unfolded latent: 128 channels with a factor of 2 arrive as
    // 128 / 4 = 32.
    blocks["latent_proj.0"] = std::make_shared<Conv2d>(c.lq_latent_channels / area, L, std::make_pair(3, 3),
                                                       std::make_pair(1, 1), std::make_pair(pad, pad));
    blocks["latent_proj.2"] = std::make_shared<Conv2d>(L, L, std::make_pair(3, 3), std::make_pair(1, 1),
                                                       std::make_pair(pad, pad));
    for (int64_t k = 0; k < c.lq_res_blocks; k++) {
        blocks["latent_proj." + std::to_string(3 + k)] = std::make_shared<PiDResBlock>(L, c.lq_replicate_pad);
    }
    // The gates are only owned here, so that their names fall under lq_proj. PixelDiT::forward
    // applies them between its patch blocks; forward() below produces just the projected features.
    for (int64_t k = 0; k < c.lq_injections(); k++) {
        blocks["output_heads." + std::to_string(k)] = std::make_shared<Linear>(L, c.hidden_size, true);
        blocks["gate_modules." + std::to_string(k)] = std::make_shared<SigmaAwareGate>(c.hidden_size, c.lq_scalar_gate);
    }
    if (c.lq_pit_head) blocks["pit_head"] = std::make_shared<Linear>(L, c.hidden_size, true);
}

bool LQProjection2D::check_latent(const std::vector<int64_t>& shape, std::string* why) const {
    std::string e;
    if (!error.empty()) {
        // The rank is tested before shape[3] is read, so a three-dimensional latent is accepted
        // and a fourth axis has to be 1. The channel count compared next is that of the latent
        // before unfolding. why may be null.
        e = error;
    } else if (shape.size() < 3 || shape.size() > 4 || (shape.size() == 4 && shape[3] != 1) || shape[0] <= 0 ||
               shape[1] <= 0) {
        e = "pid: the low-quality latent must be one [width, height, channels] image";
    } else if (shape[2] != config.lq_latent_channels) {
        e = "pid: the low-quality latent has " + std::to_string(shape[2]) + " channels, this network takes " +
            std::to_string(config.lq_latent_channels);
    }
    if (!e.empty() && why) *why = e;
    return e.empty();
}

std::vector<ggml_tensor*> LQProjection2D::forward(GGMLRunnerContext* ctx, ggml_tensor* z, int64_t Hp, int64_t Wp) {
    ggml_context* g = ctx->ggml_ctx;
    const int64_t f = config.lq_latent_unpatchify_factor;
    // The empty list tells the caller that there is nothing to inject; it is returned before any
    // layer is used.
    if (!error.empty() || f < 1 || Hp < 1 || Wp < 1) return {};
    const int64_t N = z->ne[3];
    if (f > 1) {
        // channel c f^2 + py f + px becomes channel c at (px, py)
        const int64_t w = z->ne[0], h = z->ne[1];
        // Features move to the front and the cells are flattened row by row, so that each cell
        // reads as one token that unpatchify spreads over f x f cells. A 64 x 64 latent of 128
        // channels becomes 128 x 128 with 32 channels for f = 2.
        z = ggml_cont(g, ggml_permute(g, z, 1, 2, 0, 3));  // [C, w, h, N]
        z = ggml_reshape_3d(g, z, z->ne[0], w * h, N);
        z = DiT::unpatchify(g, z, h, w, (int)f, (int)f, true);  // [w f, h f, C / f^2, N]
    }
    // The ratio is the number of patches one unfolded latent cell spans per side. The default
    // sizes give 8 / 1 * 4 / 16 = 2, and the 128-channel case gives 16 / 2 * 4 / 16 = 2 as well.
    // It serves only as a check; the resize below aims at the patch grid directly.
    const float ratio = (float)(config.lq_latent_down_factor / f * config.lq_image_scale) / (float)config.patch_size;
    if (ratio < 1.0f) return {};  // a latent cell smaller than a patch: nothing this stack was made for
    // Sets the latent to exactly one cell per patch, which the token counts in the gates rely on.
    // For a 1024 x 1024 image the grid is 64 x 64, and a 32 x 32 latent has each cell repeated 2 x
    // 2.
    if (z->ne[0] != Wp || z->ne[1] != Hp) z = ggml_interpolate(g, z, Wp, Hp, z->ne[2], z->ne[3], GGML_SCALE_MODE_NEAREST);
    if (config.lq_replicate_pad) z = replicate_pad_2d(g, z);
    z = ggml_silu_inplace(g, child<Conv2d>("latent_proj.0")->forward(ctx, z));
    if (config.lq_replicate_pad) z = replicate_pad_2d(g, z);
    z = child<Conv2d>("latent_proj.2")->forward(ctx, z);
    for (int64_t k = 0; k < config.lq_res_blocks; k++) {
        z = child<PiDResBlock>("latent_proj." + std::to_string(3 + k))->forward(ctx, z);
    }
    // With features in front and width running fastest, the cells are in the same row-by-row order
    // as the patch tokens, so token i of both belongs to the same place.
    ggml_tensor* tokens = ggml_cont(g, ggml_permute(g, z, 1, 2, 0, 3));  // [L, Wp, Hp, N]
    tokens              = ggml_reshape_3d(g, tokens, tokens->ne[0], Wp * Hp, N);
    std::vector<ggml_tensor*> out;
    for (int64_t k = 0; k < config.lq_injections(); k++) {
        out.push_back(child<Linear>("output_heads." + std::to_string(k))->forward(ctx, tokens));
    }
    // The pixel-level projection goes last; PixelDiT::forward takes it off the end of the list and
    // treats the rest as injection points 0, 1, 2 and so on.
    if (config.lq_pit_head) out.push_back(child<Linear>("pit_head")->forward(ctx, tokens));
    return out;
}

// ---------------------------------------------------------------- network

PixelDiT::PixelDiT(const PixelDiTConfig& c) : config(c) {
    const int64_t d = c.hidden_size, p = c.patch_size;
    blocks["pixel_embedder.proj"] = std::make_shared<Linear>(c.in_channels, c.pixel_hidden_size, true);
    blocks["s_embedder.proj"]     = std::make_shared<Linear>(p * p * c.in_channels, d, true);
    blocks["t_embedder.mlp.0"]    = std::make_shared<Linear>(256, d, true, true);
    blocks["t_embedder.mlp.2"]    = std::make_shared<Linear>(d, d, true, true);
    blocks["y_embedder.proj"]     = std::make_shared<Linear>(c.context_dim, d, true);
    blocks["y_embedder.norm"]     = std::make_shared<RMSNorm>(d, 1e-6f);
    for (int64_t i = 0; i < c.patch_depth; i++) {
        blocks["patch_blocks." + std::to_string(i)] =
            std::make_shared<MMDiTBlockT2I>(d, c.num_heads, c.patch_mlp_hidden_dim);
    }
    for (int64_t j = 0; j < c.pixel_depth; j++) {
        blocks["pixel_blocks." + std::to_string(j)] = std::make_shared<PiTBlock>(
            c.pixel_hidden_size, d, p, c.pixel_attn_dim, c.pixel_num_heads);
    }
    blocks["final_layer.norm"]   = std::make_shared<RMSNorm>(c.pixel_hidden_size, 1e-6f);
    blocks["final_layer.linear"] = std::make_shared<Linear>(c.pixel_hidden_size, c.in_channels, true);
    blocks["lq_proj"]            = std::make_shared<LQProjection2D>(c);
    if (c.lq_pit_head) blocks["pit_lq_gate"] = std::make_shared<SigmaAwareGate>(d, c.lq_scalar_gate);
}

void PixelDiT::init_params(ggml_context* ctx, const OrderedMap<std::string, TensorStorage>&, std::string) {
    // A position table for the longest text that is accepted; forward() reads only its first K
    // entries.
    params["y_pos_embedding"] = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, config.hidden_size, config.max_text_tokens, 1);
}

ggml_tensor* PixelDiT::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* t, ggml_tensor* context,
                               ggml_tensor* lq, ggml_tensor* sigma, ggml_tensor* pe_img, ggml_tensor* pe_txt,
                               ggml_tensor* pixel_pos, ggml_tensor* pixel_pe) {
    ggml_context* g = ctx->ggml_ctx;
    const int p     = (int)config.patch_size;
    // The original size is kept before padding, since the output is cropped back to it at the very
    // end.
    const int64_t W0 = x->ne[0], H0 = x->ne[1], C = config.in_channels, c = config.pixel_hidden_size;
    x                = DiT::pad_to_patch_size(ctx, x, p, p);
    const int64_t Wpad = x->ne[0], Hpad = x->ne[1], N = x->ne[3], Wp = Wpad / p, Hp = Hpad / p;
    ggml_tensor* patches = DiT::patchify(g, x, p, p, true);  // [p p C, Hp Wp, N]

    // The width of 256 has to equal the input width of t_embedder.mlp.0. The last argument is the
    // maximum period, 10 here instead of the widely used 10000.
    ggml_tensor* temb = ggml_timestep_embedding(g, t, 256, 10);
    temb              = ggml_silu_inplace(g, child<Linear>("t_embedder.mlp.0")->forward(ctx, temb));
    temb              = child<Linear>("t_embedder.mlp.2")->forward(ctx, temb);  // [d, N]
    // Not done in place, because the plain temb is needed once more when the pixel condition is
    // formed.
    ggml_tensor* cvec = ggml_silu(g, temb);

    // Longer text is cut and shorter text is not padded: 500 tokens become 300, 77 stay 77. The
    // runner sizes the text rotary table by the same minimum, so a change has to be made in both
    // places.
    const int64_t K = std::min<int64_t>(context->ne[1], config.max_text_tokens);
    ggml_tensor* y  = ggml_ext_slice(g, context, 1, 0, K);
    y               = child<RMSNorm>("y_embedder.norm")->forward(ctx, child<Linear>("y_embedder.proj")->forward(ctx, y));
    y               = ggml_add(g, y, ggml_ext_slice(g, params["y_pos_embedding"], 1, 0, K));

    auto* lq_proj                  = child<LQProjection2D>("lq_proj");
    std::vector<ggml_tensor*> list = lq_proj->forward(ctx, lq, Hp, Wp);
    ggml_tensor* pit               = nullptr;
    // Has to come before the loop: left in the list, the pixel-level feature could be taken for
    // one more injection point.
    if (config.lq_pit_head && !list.empty()) {
        pit = list.back();
        list.pop_back();
    }
    ggml_tensor* s = child<Linear>("s_embedder.proj")->forward(ctx, patches);
    for (int64_t i = 0; i < config.patch_depth; i++) {
        // With an interval of 2 and 14 blocks, features 0 to 6 enter ahead of blocks 0, 2, ...,
        // 12. The size test leaves s as it is when the projection returned fewer features, or
        // none.
        const int64_t k = i / config.lq_interval;
        if (i % config.lq_interval == 0 && k < (int64_t)list.size()) {
            s = lq_proj->child<SigmaAwareGate>("gate_modules." + std::to_string(k))->forward(ctx, s, list[(size_t)k],
                                                                                           sigma);
        }
        const std::string n = std::to_string(i);
        auto [ns, ny]       = child<MMDiTBlockT2I>("patch_blocks." + n)->forward(ctx, s, y, cvec, pe_img, pe_txt);
        s = ns;
        y = ny;
        sd::ggml_graph_cut::mark_graph_cut(s, "pid.patch_blocks." + n, "s");
        sd::ggml_graph_cut::mark_graph_cut(y, "pid.patch_blocks." + n, "y");
    }
    // One vector per patch: the final token plus the time embedding, which [d, 1, N] spreads over
    // the tokens. The activation happens here because the modulation layer of the pixel blocks is
    // a plain linear layer.
    ggml_tensor* cond = ggml_silu(g, ggml_add(g, s, ggml_reshape_3d(g, temb, temb->ne[0], 1, temb->ne[1])));
    if (pit != nullptr) cond = child<SigmaAwareGate>("pit_lq_gate")->forward(ctx, cond, pit, sigma);
    // Patches of all images are lined up on one axis, matching the last axis of px, as each pixel
    // block pairs condition i with patch i.
    cond = ggml_reshape_2d(g, cond, cond->ne[0], Hp * Wp * N);

    // The pixel path starts again from the padded image, not from the patch tokens. Positions are
    // added while the pixels still lie row by row, the order of the table; after the regrouping
    // into patches below they would land on the wrong pixels.
    ggml_tensor* px = ggml_cont(g, ggml_permute(g, x, 1, 2, 0, 3));  // [C, Wpad, Hpad, N]
    px              = ggml_reshape_3d(g, px, C, Wpad * Hpad, N);
    px              = ggml_add(g, child<Linear>("pixel_embedder.proj")->forward(ctx, px), pixel_pos);
    px              = ggml_reshape_4d(g, px, c, Wpad, Hpad, N);
    px              = ggml_cont(g, ggml_permute(g, px, 2, 0, 1, 3));  // [Wpad, Hpad, c, N]
    // The channel-fastest order keeps the c features of one pixel together, which the reshape to
    // [c, p * p, patches] depends on. The final unpatchify passes the same flag to undo it.
    px              = DiT::patchify(g, px, p, p, false);               // [c p p, Hp Wp, N], channel fastest
    px              = ggml_reshape_3d(g, px, c, (int64_t)p * p, N * Hp * Wp);
    for (int64_t j = 0; j < config.pixel_depth; j++) {
        const std::string n = std::to_string(j);
        px = child<PiTBlock>("pixel_blocks." + n)->forward(ctx, px, cond, Hpad, Wpad, pixel_pe);
        sd::ggml_graph_cut::mark_graph_cut(px, "pid.pixel_blocks." + n, "pixels");
    }
    ggml_tensor* o = child<Linear>("final_layer.linear")->forward(ctx, child<RMSNorm>("final_layer.norm")->forward(ctx, px));
    o              = ggml_reshape_3d(g, o, C * p * p, Hp * Wp, N);
    o              = DiT::unpatchify(g, o, Hp, Wp, p, p, false);  // [Wpad, Hpad, C, N]
    // Cuts off what the padding added: a width of 1000 was processed as 1008, 63 patches of 16,
    // and returns as 1000.
    o              = ggml_ext_slice(g, o, 1, 0, H0);
    return ggml_ext_slice(g, o, 0, 0, W0);
}

// ---------------------------------------------------------------- runner

PiDRunner::PiDRunner(ggml_backend_t backend, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                     const std::string& prefix, std::shared_ptr<RunnerWeightManager> weight_manager)
    : DiffusionModelRunner(backend, prefix, std::move(weight_manager)) {
    config = PixelDiTConfig::detect_from_weights(tensor_storage_map, prefix);
    if (!config.error.empty()) {
        LOG_ERROR("%s", config.error.c_str());
        return;
    }
    net = std::make_shared<PixelDiT>(config);
    const std::string& lq_error = net->child<LQProjection2D>("lq_proj")->error;
    if (!lq_error.empty()) {
        config.error = lq_error;
        LOG_ERROR("%s", lq_error.c_str());
        // The half-built tree is dropped, since its projection returned before making any layers.
        net.reset();
        return;
    }
    net->init(params_ctx, tensor_storage_map, prefix);
}

void PiDRunner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& prefix) {
    if (net) net->get_param_tensors(tensors, prefix);
}

sd::Tensor<float> PiDRunner::compute(int n_threads, const DiffusionParams& params) {
    if (!check_single_image_call("PiD", params, ok(), config.error, config.in_channels)) return {};
    if (params.context == nullptr ||
        !check_text_sequence("PiD", *params.context, config.context_dim, "text-encoder states")) {
        if (params.context == nullptr) LOG_ERROR("PiD: a call needs the text-encoder states");
        return {};
    }
    if (params.ref_latents == nullptr || params.ref_latents->empty()) {
        LOG_ERROR("PiD requires a reference image");
        return {};
    }
    // Only the first reference is the low-quality latent; it is read
    // whatever the reference settings say about handing references on.
    const sd::Tensor<float>& lq = params.ref_latents->front();
    std::string why;
    // Checked before the graph is built, because LQProjection2D::forward does not compare channel
    // counts itself.
    if (!net->child<LQProjection2D>("lq_proj")->check_latent(lq.shape(), &why)) {
        LOG_ERROR("%s", why.c_str());
        return {};
    }
    const sd::Tensor<float>& x = *params.x;
    const int64_t p = config.patch_size, hd = config.hidden_size / config.num_heads,
                  hd2 = config.pixel_attn_dim / config.pixel_num_heads;
    // The table functions below assert the same condition; testing it first turns bad sizes into a
    // logged error and an empty result. The default widths are 1536 / 24 = 64, 1152 / 16 = 72 and
    // 16.
    if (hd % 4 != 0 || hd2 % 4 != 0 || config.pixel_hidden_size % 4 != 0) {
        LOG_ERROR("PiD: head widths must be multiples of 4");
        return {};
    }
    // Rounds up to a multiple of p. For 1000 and 16 the remainder is 8 and 8 are added, giving
    // 1008; the outer % p keeps 1024 at 1024 instead of adding a full patch. The result must equal
    // the size the network pads to, as the tables are laid out for it.
    const int64_t Wpad = x.shape()[0] + (p - x.shape()[0] % p) % p, Hpad = x.shape()[1] + (p - x.shape()[1] % p) % p;
    const int64_t Wp = Wpad / p, Hp = Hpad / p;
    const int64_t K  = std::min<int64_t>(params.context->shape()[1], config.max_text_tokens);
    // The tables are members, so their buffers outlive the graph-building lambda that takes
    // pointers to them; the next call replaces them. They have to be filled before
    // GGMLRunner::compute is entered.
    patch_pe_vec  = patch_rope_table(config, hd, Hp, Wp);
    text_pe_vec   = text_rope_table(config, hd, K);
    pixel_pos_vec = make_pixel_abs_pos(Hpad, Wpad, config.pixel_hidden_size);
    pixel_pe_vec  = patch_rope_table(config, hd2, Hp, Wp);
    // With sigma 0 the offset in every gate is 0 whatever log_alpha holds, so the gates depend on
    // their content projection alone.
    const sd::Tensor<float> sigma({1}, {0.0f});
    auto result = GGMLRunner::compute<float>(
        [&]() {
            ggml_cgraph* gf = new_graph_custom(196608);
            ggml_tensor* xt = make_input(x);
            ggml_tensor* tt = make_input(*params.timesteps);
            ggml_tensor* ct = make_input(*params.context);
            ggml_tensor* lt = make_input(lq);
            ggml_tensor* st = make_input(sigma);
            // The four extents must multiply to the number of floats in v; nothing here compares
            // them. The patch table for a head width of 64 and 4096 patches holds 2 * 2 * 32 *
            // 4096 values.
            auto table      = [&](std::vector<float>& v, int64_t a, int64_t b, int64_t c2, int64_t d) {
                ggml_tensor* t = ggml_new_tensor_4d(compute_ctx, GGML_TYPE_F32, a, b, c2, d);
                ggml_set_input(t);
                set_input_data(t, v.data());
                return t;
            };
            ggml_tensor* pi  = table(patch_pe_vec, 2, 2, hd / 2, Hp * Wp);
            ggml_tensor* pt  = table(text_pe_vec, 2, 2, hd / 2, K);
            ggml_tensor* pp  = table(pixel_pos_vec, config.pixel_hidden_size, Wpad * Hpad, 1, 1);
            ggml_tensor* ppe = table(pixel_pe_vec, 2, 2, hd2 / 2, Hp * Wp);
            GGMLRunnerContext rctx = get_context();
            ggml_build_forward_expand(gf, net->forward(&rctx, xt, tt, ct, lt, st, pi, pt, pp, ppe));
            return gf;
        },
        n_threads);
    return restore_trailing_singleton_dims<float>(std::move(result), x.dim());
}

}  // namespace Pid
