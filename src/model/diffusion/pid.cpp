#include "model/diffusion/pid.h"

#include <cstdlib>

#include "core/util.h"
#include "model/common/rope.h"
#include "model/common/two_stream_attention.h"
#include "model/common/grid_tables.h"
#include "model/diffusion/dit.h"

namespace Pid {

namespace {

bool starts_with(const std::string& s, const std::string& p) { return s.compare(0, p.size(), p) == 0; }

// The block number after `key` in name, or -1 when there is none.
int64_t number_after(const std::string& name, const std::string& key) {
    const size_t at = name.find(key);
    if (at == std::string::npos) return -1;
    const char* p = name.c_str() + at + key.size();
    if (*p < '0' || *p > '9') return -1;
    char* end      = nullptr;
    const long long v = std::strtoll(p, &end, 10);
    // a block number beyond any network is a damaged name, not a size
    if (v < 0 || v > 4096 || (*end != '.' && *end != 0)) return -2;
    return v;
}

}  // namespace

PixelDiTConfig PixelDiTConfig::detect_from_weights(const OrderedMap<std::string, TensorStorage>& tensors,
                                                   const std::string& prefix) {
    PixelDiTConfig c;
    const std::string P = prefix + ".lq_proj.";
    c.lq_pit_head       = tensors.find(P + "pit_head.weight") != tensors.end();
    int64_t lq_in       = 16;
    int64_t gates       = 0;
    for (const auto& [name, ts] : tensors) {
        if (!starts_with(name, prefix)) continue;
        for (const auto& [key, depth] : {std::make_pair("patch_blocks.", &c.patch_depth),
                                         std::make_pair("pixel_blocks.", &c.pixel_depth)}) {
            const int64_t i = number_after(name, key);
            if (i == -2) {
                c.error = "pid: the block number of '" + name + "' is out of range";
                return c;
            }
            if (i >= 0 && i + 1 > *depth) *depth = i + 1;
        }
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
        if (name.find("patch_blocks.0.mlp_x.w1.weight") != std::string::npos) c.patch_mlp_hidden_dim = ts.ne[1];
    }
    if (gates >= 1) c.lq_interval = (c.patch_depth + gates - 1) / gates;
    if (!c.lq_pit_head) {
        c.lq_latent_channels    = lq_in;
        c.lq_latent_down_factor = lq_in < 64 ? 8 : 16;
    } else {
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
    GGML_ASSERT(dim % 4 == 0 && "dim % 4 == 0");
    return GridTables::sincos_2d(rows, cols, GridTables::sincos_frequencies(dim / 4));
}

std::vector<float> patch_rope_table(const PixelDiTConfig& config, int64_t head_dim, int64_t Hp, int64_t Wp) {
    GGML_ASSERT(head_dim % 4 == 0 && "dim % 4 == 0");
    return GridTables::patch_grid_rope(head_dim, Hp, Wp, config.rope_ref_rows, config.rope_ref_cols, 10000.0f);
}

std::vector<float> text_rope_table(const PixelDiTConfig& config, int64_t head_dim, int64_t K) {
    GGML_ASSERT(head_dim % 2 == 0 && "dim % 2 == 0");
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
    ggml_tensor* a  = ggml_silu_inplace(g, child<Linear>("w1")->forward(ctx, x));
    a               = ggml_mul_inplace(g, a, child<Linear>("w3")->forward(ctx, x));
    return child<Linear>("w2")->forward(ctx, a);
}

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
    ggml_tensor* pe            = ggml_concat(ctx->ggml_ctx, pe_txt, pe_img, 3);
    TwoStream::Options opt;
    opt.heads            = heads;
    opt.interleaved_rope = true;
    const auto [t, i]    = TwoStream::attend(ctx, txt, img, {child<RMSNorm>("q_norm_y"), child<RMSNorm>("k_norm_y")},
                                             {child<RMSNorm>("q_norm_x"), child<RMSNorm>("k_norm_x")}, pe, opt);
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
    return ggml_add(g, x, ggml_mul(g, f, ggml_reshape_3d(g, gate, gate->ne[0], 1, gate->ne[1])));
}

}  // namespace

std::pair<ggml_tensor*, ggml_tensor*> MMDiTBlockT2I::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* y,
                                                             ggml_tensor* c, ggml_tensor* pe_img,
                                                             ggml_tensor* pe_txt) {
    ggml_context* g = ctx->ggml_ctx;
    const auto ci   = modulation(ctx, child<Linear>("adaLN_modulation_img.0"), c);
    const auto ct   = modulation(ctx, child<Linear>("adaLN_modulation_txt.0"), c);
    ggml_tensor* xa = ::modulate(g, child<RMSNorm>("norm_x1")->forward(ctx, x), ci[0], ci[1]);
    ggml_tensor* ya = ::modulate(g, child<RMSNorm>("norm_y1")->forward(ctx, y), ct[0], ct[1]);
    const auto [ax, ay] = child<MMDiTJointAttention>("attn")->forward(ctx, xa, ya, pe_img, pe_txt);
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
    ggml_tensor* q           = child<RMSNorm>("q_norm")->forward(ctx, ggml_cont(g, h.q));
    ggml_tensor* k           = child<RMSNorm>("k_norm")->forward(ctx, ggml_cont(g, h.k));
    q                        = Rope::apply_rope(g, q, pe, true);
    k                        = Rope::apply_rope(g, k, pe, true);
    ggml_tensor* o = ggml_ext_attention_ext(g, ctx->backend, q, k, ggml_cont(g, h.v), heads, nullptr, true,
                                            ctx->flash_attn_enabled, 1.0f / 128.0f);
    return child<Linear>("proj")->forward(ctx, o);
}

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
    const int64_t G = (Hpad / patch) * (Wpad / patch), N = T / G;
    ggml_tensor* mod  = child<Linear>("adaLN_modulation.0")->forward(ctx, s);  // [6 P c, T]
    const auto m      = ggml_ext_chunk(g, ggml_reshape_3d(g, mod, 6 * c, P, T), 6, 0);  // each [c, P, T]
    auto modulated    = [&](ggml_tensor* n, ggml_tensor* shift, ggml_tensor* scale) {
        return ggml_add(g, ggml_add(g, ggml_mul(g, n, scale), n), shift);
    };
    ggml_tensor* a = modulated(child<RMSNorm>("norm1")->forward(ctx, x), m[0], m[1]);
    a              = child<Linear>("compress_to_attn")->forward(ctx, ggml_reshape_2d(g, a, P * c, T));  // [g, T]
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
    ggml_tensor* left  = W != 1 ? ggml_ext_slice(ctx, x, 0, 0, 1) : x;
    ggml_tensor* right = W != 1 ? ggml_ext_slice(ctx, x, 0, W - 1, W) : x;
    ggml_tensor* t     = ggml_concat(ctx, ggml_concat(ctx, left, x, 0), right, 0);
    ggml_tensor* top    = H != 1 ? ggml_ext_slice(ctx, t, 1, 0, 1) : t;
    ggml_tensor* bottom = H != 1 ? ggml_ext_slice(ctx, t, 1, H - 1, H) : t;
    return ggml_concat(ctx, ggml_concat(ctx, top, t, 1), bottom, 1);
}

PiDResBlock::PiDResBlock(int64_t c, bool replicate) : replicate(replicate) {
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
    ggml_tensor* u  = ggml_silu_inplace(g, child<GroupNorm>("block.0")->forward(ctx, x));
    if (replicate) u = replicate_pad_2d(g, u);
    u = child<Conv2d>("block.2")->forward(ctx, u);
    u = ggml_silu_inplace(g, child<GroupNorm>("block.3")->forward(ctx, u));
    if (replicate) u = replicate_pad_2d(g, u);
    u = child<Conv2d>("block.5")->forward(ctx, u);
    return ggml_add(g, x, u);
}

SigmaAwareGate::SigmaAwareGate(int64_t dim, bool scalar) : dim(dim), scalar(scalar) {
    blocks["content_proj"] = std::make_shared<Linear>(2 * dim, scalar ? 1 : dim, true);
}

void SigmaAwareGate::init_params(ggml_context* ctx, const OrderedMap<std::string, TensorStorage>&,
                                 std::string) {
    params["log_alpha"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 1);
}

ggml_tensor* SigmaAwareGate::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* lq, ggml_tensor* sigma) {
    ggml_context* g      = ctx->ggml_ctx;
    ggml_tensor* logits  = child<Linear>("content_proj")->forward(ctx, ggml_concat(g, x, lq, 0));
    ggml_tensor* s       = ggml_reshape_3d(g, sigma, 1, 1, ggml_nelements(sigma));
    ggml_tensor* offset  = ggml_mul(g, s, ggml_exp(g, params["log_alpha"]));
    ggml_tensor* gate    = ggml_sigmoid(g, ggml_sub(g, logits, offset));
    return ggml_add(g, x, ggml_mul(g, lq, gate));
}

LQProjection2D::LQProjection2D(const PixelDiTConfig& c) : config(c) {
    const int64_t f = c.lq_latent_unpatchify_factor, area = f * f;
    if (f < 1 || c.lq_latent_channels % area != 0) {
        error = "pid: a low-quality latent of " + std::to_string(c.lq_latent_channels) +
                " channels does not fold into " + std::to_string(f) + "x" + std::to_string(f) + " cells";
        return;
    }
    const int pad   = c.lq_replicate_pad ? 0 : 1;
    const int64_t L = c.lq_hidden_dim;
    blocks["latent_proj.0"] = std::make_shared<Conv2d>(c.lq_latent_channels / area, L, std::make_pair(3, 3),
                                                       std::make_pair(1, 1), std::make_pair(pad, pad));
    blocks["latent_proj.2"] = std::make_shared<Conv2d>(L, L, std::make_pair(3, 3), std::make_pair(1, 1),
                                                       std::make_pair(pad, pad));
    for (int64_t k = 0; k < c.lq_res_blocks; k++) {
        blocks["latent_proj." + std::to_string(3 + k)] = std::make_shared<PiDResBlock>(L, c.lq_replicate_pad);
    }
    for (int64_t k = 0; k < c.lq_injections(); k++) {
        blocks["output_heads." + std::to_string(k)] = std::make_shared<Linear>(L, c.hidden_size, true);
        blocks["gate_modules." + std::to_string(k)] = std::make_shared<SigmaAwareGate>(c.hidden_size, c.lq_scalar_gate);
    }
    if (c.lq_pit_head) blocks["pit_head"] = std::make_shared<Linear>(L, c.hidden_size, true);
}

bool LQProjection2D::check_latent(const std::vector<int64_t>& shape, std::string* why) const {
    std::string e;
    if (!error.empty()) {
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
    if (!error.empty() || f < 1 || Hp < 1 || Wp < 1) return {};
    const int64_t N = z->ne[3];
    if (f > 1) {
        // channel c f^2 + py f + px becomes channel c at (px, py)
        const int64_t w = z->ne[0], h = z->ne[1];
        z = ggml_cont(g, ggml_permute(g, z, 1, 2, 0, 3));  // [C, w, h, N]
        z = ggml_reshape_3d(g, z, z->ne[0], w * h, N);
        z = DiT::unpatchify(g, z, h, w, (int)f, (int)f, true);  // [w f, h f, C / f^2, N]
    }
    const float ratio = (float)(config.lq_latent_down_factor / f * config.lq_image_scale) / (float)config.patch_size;
    if (ratio < 1.0f) return {};  // a latent cell smaller than a patch: nothing this stack was made for
    if (z->ne[0] != Wp || z->ne[1] != Hp) z = ggml_interpolate(g, z, Wp, Hp, z->ne[2], z->ne[3], GGML_SCALE_MODE_NEAREST);
    if (config.lq_replicate_pad) z = replicate_pad_2d(g, z);
    z = ggml_silu_inplace(g, child<Conv2d>("latent_proj.0")->forward(ctx, z));
    if (config.lq_replicate_pad) z = replicate_pad_2d(g, z);
    z = child<Conv2d>("latent_proj.2")->forward(ctx, z);
    for (int64_t k = 0; k < config.lq_res_blocks; k++) {
        z = child<PiDResBlock>("latent_proj." + std::to_string(3 + k))->forward(ctx, z);
    }
    ggml_tensor* tokens = ggml_cont(g, ggml_permute(g, z, 1, 2, 0, 3));  // [L, Wp, Hp, N]
    tokens              = ggml_reshape_3d(g, tokens, tokens->ne[0], Wp * Hp, N);
    std::vector<ggml_tensor*> out;
    for (int64_t k = 0; k < config.lq_injections(); k++) {
        out.push_back(child<Linear>("output_heads." + std::to_string(k))->forward(ctx, tokens));
    }
    if (config.lq_pit_head) out.push_back(child<Linear>("pit_head")->forward(ctx, tokens));
    return out;
}

}  // namespace Pid
