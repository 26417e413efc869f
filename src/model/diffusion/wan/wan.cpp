/*
 * Works out from tensor names which WAN variant a weight file holds, builds the matching video
 * transformer as a ggml graph, and runs one prediction per call. The runner's constructor goes
 * through detect_wan() to fill a config, and the network takes its block counts and widths from
 * it. Each compute() checks the inputs, then build_graph() adds positions and padding, calls
 * forward_orig() and crops the result back to the latent's size. Inside the network, the time
 * embedding modulates the blocks, text and image tokens enter through cross attention, and an
 * optional second stream adds hints to the main one. The size overrides are process-wide state
 * read during detection, so they must be set before a runner is constructed.
 */
#include "model/diffusion/wan/wan.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "core/graph/ggml_graph_cut.h"
#include "core/platform/util.h"
#include "model/common/rope.h"
#include "model/diffusion/dit.h"
#include "model/diffusion/wan/wan_sizes_testing.h"

namespace wan_sizes_testing {
namespace {
// One instance for the whole process, with no lock. current() hands out a reference to it, so a
// caller that keeps the reference also sees later set_sizes() and reset() calls.
Sizes g_sizes;
}
void set_sizes(const Sizes& sizes) {
    g_sizes = sizes;
}
void reset() {
    g_sizes = Sizes();
}
const Sizes& current() {
    return g_sizes;
}
}  // namespace wan_sizes_testing

namespace WAN {

namespace {

// The block index after marker in name: -1 when there is no such piece, the
// decimal value of its leading digits otherwise (0 without digits). Values
// are capped so that a crafted name cannot overflow the count.
int index_after(const std::string& name, const std::string& marker) {
    // The substring starts at the marker itself, so pieces[0] is the marker's word and pieces[1]
    // the index. For "blocks.12.norm1.weight" and marker "blocks." the pieces begin "blocks", "12"
    // and the result is 12.
    const size_t at = name.find(marker);
    if (at == std::string::npos) {
        return -1;
    }
    const std::vector<std::string> pieces = split_string(name.substr(at), '.');
    if (pieces.size() < 2) {
        return -1;
    }
    long v = 0;
    for (char c : pieces[1]) {
        if (c < '0' || c > '9') {
            break;
        }
        // Capping at every digit keeps the next product at 10000009 or less, which fits even where
        // long has 32 bits. The later n + 1 cannot overflow an int either.
        v = std::min<long>(v * 10 + (c - '0'), 1000000L);
    }
    return (int)v;
}

// Takes formats with one or two %d; printf ignores the spare argument when only one is used. Text
// beyond 159 characters is cut off.
std::string format_message(const char* fmt, int a, int b = 0) {
    char buf[160];
    snprintf(buf, sizeof(buf), fmt, a, b);
    return buf;
}

// Rows are filled by position in detect_wan(), so reordering these fields would silently swap
// dimensions there.
struct VariantRow {
    const char* name;
    int64_t in_dim, dim, ffn_dim, num_heads, out_dim;
};

}  // namespace

// Makes one pass over the names under prefix to collect block counts and image-embedding marks,
// then picks a row of dimensions from them. Tensor shapes are not read. Failure is reported
// through the error field of the result, not by an exception.
WanDetection detect_wan(const OrderedMap<std::string, TensorStorage>& tensor_storage_map, const std::string& prefix,
                        SDVersion version) {
    WanDetection d;
    WanConfig& c  = d.config;
    // The counts are running maxima, so they have to start at zero rather than at whatever the
    // config defaults to.
    c.num_layers  = 0;
    c.vace_layers = 0;
    for (const auto& kv : tensor_storage_map) {
        const std::string& name = kv.first;
        if (name.compare(0, prefix.size(), prefix) != 0) {
            continue;
        }
        // This test must come first: "vace_blocks." contains "blocks.", so the next branch would
        // otherwise count VACE blocks as main blocks.
        if (name.find("vace_blocks.") != std::string::npos) {
            const int n = index_after(name, "vace_blocks.");
            if (n >= 0) {
                c.vace_layers = std::max(c.vace_layers, n + 1);
            }
        } else if (name.find("blocks.") != std::string::npos) {
            const int n = index_after(name, "blocks.");
            if (n >= 0) {
                // Taking the highest index plus one makes the order of the names irrelevant:
                // indexes 0 to 29 give 30 in whatever order they appear. A gap in the numbering is
                // not noticed.
                c.num_layers = std::max(c.num_layers, n + 1);
            }
        } else if (name.find("img_emb") != std::string::npos) {
            c.model_type = "i2v";
            if (name.find("img_emb.emb_pos") != std::string::npos) {
                // Set from the mere presence of the tensor. A positive count later selects the
                // FLF2V row, makes MLPProj create its position table and fixes the number of image
                // tokens compute() accepts.
                c.image_pos_tokens = 514;
            }
        }
    }

    const wan_sizes_testing::Sizes& seam = wan_sizes_testing::current();
    const bool i2v = c.model_type == "i2v";
    VariantRow row{nullptr, 0, 0, 0, 0, 0};
    // The main block count chooses the size class, and the order of the tests inside each class
    // decides between variants. In the small class the TI2V version wins over everything else; in
    // the large class image-embedding tensors win over the version and over VACE blocks.
    if (c.num_layers == seam.small_layers) {
        if (version == VERSION_WAN2_2_TI2V) {
            row = {"Wan2.2-TI2V-5B", 48, 3072, 14336, 24, 48};
        } else if (c.vace_layers > 0) {
            row = {"Wan2.1-VACE-1.3B", 16, 1536, 8960, 12, 16};
        } else if (i2v) {
            row = {"Wan2.1-I2V-1.3B", 36, 1536, 8960, 12, 16};
        } else {
            row = {"Wan2.1-T2V-1.3B", 16, 1536, 8960, 12, 16};
        }
    } else if (c.num_layers == seam.large_layers) {
        if (i2v && c.image_pos_tokens > 0) {
            row = {"Wan2.1-FLF2V-14B", 36, 5120, 13824, 40, 16};
        } else if (i2v) {
            row = {"Wan2.1-I2V-14B", 36, 5120, 13824, 40, 16};
        } else if (version == VERSION_WAN2_2_I2V) {
            // Reached only without image-embedding tensors, so model_type is not "i2v" here: the
            // network gets no img_emb and compute() asks for no image tokens. The image condition
            // arrives as extra input channels instead, hence 36.
            row = {"Wan2.2-I2V-14B", 36, 5120, 13824, 40, 16};
        } else if (c.vace_layers > 0) {
            row = {"Wan2.x-VACE-14B", 16, 5120, 13824, 40, 16};
        } else {
            row = {"Wan2.x-T2V-14B", 16, 5120, 13824, 40, 16};
        }
    } else {
        d.error = format_message("invalid num_layers(%d) of wan", c.num_layers);
        return d;
    }
    // A positive dim switches all three values together, so ffn_dim and heads must be set along
    // with it. The channel counts and the name still come from the chosen row.
    if (seam.dim > 0) {
        row.dim       = seam.dim;
        row.ffn_dim   = seam.ffn_dim;
        row.num_heads = seam.heads;
    }
    if (seam.text_dim > 0) {
        c.text_dim = seam.text_dim;
    }
    d.name      = row.name;
    c.in_dim    = row.in_dim;
    c.dim       = row.dim;
    c.ffn_dim   = row.ffn_dim;
    c.num_heads = row.num_heads;
    c.out_dim   = row.out_dim;
    c.freq_dim  = 256;
    c.eps       = 1e-6f;
    // The VACE hints are added after every (num_layers / vace_layers)-th
    // block: a count that does not divide the stack would look up VACE blocks
    // the file does not have (or, beyond the stack, step by zero).
    if (c.vace_layers > 0 && (c.vace_layers > c.num_layers || c.num_layers % c.vace_layers != 0)) {
        // The name and config are already filled in at this point, so a caller has to test error
        // and cannot take a non-empty name as success.
        d.error = format_message("wan: %d VACE blocks do not divide the %d blocks of the model", c.vace_layers,
                                c.num_layers);
    }
    return d;
}

// Compares against the exact spellings in detect_wan()'s table, so renaming a row there means
// changing it here too. The Wan2.2 I2V row is left out because it is chosen only when no
// image-embedding tensors exist.
bool wan_uses_clip_vision(const std::string& name) {
    return name == "Wan2.1-I2V-14B" || name == "Wan2.1-FLF2V-14B" || name == "Wan2.1-I2V-1.3B";
}

// ---------------------------------------------------------------- modulation

namespace {

// Applies one modulation row to x of shape [dim, L, N]. With a single timestep m is one vector and
// plain broadcasting covers all tokens. With one timestep per frame m is [dim, 1, F], so the
// tokens are regrouped by frame first: 32760 tokens over 21 frames become [dim, 1560, 21, N]. This
// needs L to be a multiple of F and the tokens of a frame to lie next to each other.
ggml_tensor* modulate(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* m, bool mul) {
    ggml_context* g = ctx->ggml_ctx;
    if (ggml_n_dims(m) == 3) {
        const int64_t F = m->ne[2];
        ggml_tensor* x4 = ggml_reshape_4d(g, x, x->ne[0], x->ne[1] / F, F, x->ne[2]);
        ggml_tensor* y  = mul ? ggml_mul(g, x4, m) : ggml_add(g, x4, m);
        return ggml_reshape_3d(g, y, x->ne[0], x->ne[1], x->ne[2]);
    }
    return mul ? ggml_mul(g, x, m) : ggml_add(g, x, m);
}

}  // namespace

ggml_tensor* modulate_mul(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* m) {
    return modulate(ctx, x, m, true);
}

ggml_tensor* modulate_add(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* m) {
    return modulate(ctx, x, m, false);
}

// ---------------------------------------------------------------- attention

WanSelfAttention::WanSelfAttention(int64_t dim, int64_t num_heads, bool qk_norm, float eps)
    : num_heads(num_heads), head_dim(dim / num_heads) {
    // The keys are what child() looks up in the forward methods, so the two must stay in step. dim
    // must be a multiple of num_heads, since forward() reshapes the projections to head_dim *
    // num_heads; 1536 over 12 heads gives 128.
    for (const char* n : {"q", "k", "v", "o"}) {
        blocks[n] = std::make_shared<Linear>(dim, dim);
    }
    if (qk_norm) {
        blocks["norm_q"] = std::make_shared<RMSNorm>(dim, eps);
        blocks["norm_k"] = std::make_shared<RMSNorm>(dim, eps);
    } else {
        // Identity stands in under the same keys, so norm() needs no branch for models without
        // query and key normalisation.
        blocks["norm_q"] = std::make_shared<Identity>();
        blocks["norm_k"] = std::make_shared<Identity>();
    }
}

ggml_tensor* WanSelfAttention::norm(GGMLRunnerContext* ctx, const char* name, ggml_tensor* x) {
    return child<UnaryBlock>(name)->forward(ctx, x);
}

// Used by the cross attentions, whose q, k and v are still joined as [dim, tokens, N]. forward()
// has already split its heads, which is why the flag after the mask is false here and true there.
// No mask is passed, so every query can attend to every context token.
ggml_tensor* WanSelfAttention::attend(GGMLRunnerContext* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v,
                                      bool bf16_weights) {
    return ggml_ext_attention_ext(ctx->ggml_ctx, ctx->backend, q, k, v, num_heads, nullptr, false,
                                  ctx->flash_attn_enabled, 1.f, bf16_weights);
}

ggml_tensor* WanSelfAttention::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe, ggml_tensor* mask) {
    ggml_context* g = ctx->ggml_ctx;
    const int64_t L = x->ne[1], N = x->ne[2];
    ggml_tensor* q  = norm(ctx, "norm_q", child<Linear>("q")->forward(ctx, x));
    ggml_tensor* k  = norm(ctx, "norm_k", child<Linear>("k")->forward(ctx, x));
    ggml_tensor* v  = child<Linear>("v")->forward(ctx, x);
    // The heads are split before the rotary step because pe holds rotations for the width of one
    // head, not for the whole dim. Only q and k are rotated: positions influence the attention
    // weights, not the values being mixed.
    q = ggml_reshape_4d(g, q, head_dim, num_heads, L, N);
    k = ggml_reshape_4d(g, k, head_dim, num_heads, L, N);
    v = ggml_reshape_4d(g, v, head_dim, num_heads, L, N);
    q = Rope::apply_rope(g, q, pe, true);
    k = Rope::apply_rope(g, k, pe, true);
    ggml_tensor* y = ggml_ext_attention_ext(g, ctx->backend, q, k, v, num_heads, mask, true, ctx->flash_attn_enabled,
                                            1.f, bf16_projections({"q", "k"}));
    y = ggml_reshape_3d(g, y, head_dim * num_heads, L, N);
    return child<Linear>("o")->forward(ctx, y);
}

WanT2VCrossAttention::WanT2VCrossAttention(int64_t dim, int64_t num_heads, bool qk_norm, float eps)
    : WanCrossAttention(dim, num_heads, qk_norm, eps) {}

// The image token count is ignored, so the whole context goes through a single key and value pair.
ggml_tensor* WanT2VCrossAttention::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* context, int64_t) {
    ggml_tensor* q = norm(ctx, "norm_q", child<Linear>("q")->forward(ctx, x));
    ggml_tensor* k = norm(ctx, "norm_k", child<Linear>("k")->forward(ctx, context));
    ggml_tensor* v = child<Linear>("v")->forward(ctx, context);
    return child<Linear>("o")->forward(ctx, attend(ctx, q, k, v, bf16_projections({"q", "k"})));
}

WanI2VCrossAttention::WanI2VCrossAttention(int64_t dim, int64_t num_heads, bool qk_norm, float eps)
    : WanCrossAttention(dim, num_heads, qk_norm, eps) {
    // Image tokens get their own key and value projections, while the query and the output
    // projection are shared with the text path.
    blocks["k_img"] = std::make_shared<Linear>(dim, dim);
    blocks["v_img"] = std::make_shared<Linear>(dim, dim);
    if (qk_norm) {
        blocks["norm_k_img"] = std::make_shared<RMSNorm>(dim, eps);
    } else {
        blocks["norm_k_img"] = std::make_shared<Identity>();
    }
}

ggml_tensor* WanI2VCrossAttention::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* context,
                                           int64_t image_token_count) {
    ggml_context* g   = ctx->ggml_ctx;
    // Image tokens come first in the context, the order in which Wan::forward_orig() joins them.
    // With 257 image and 512 text tokens, the text view starts 257 rows in and n_t is 512. Both
    // are views on the context's memory, not copies.
    const int64_t n_t = context->ne[1] - image_token_count;
    ggml_tensor* img  = ggml_view_3d(g, context, context->ne[0], image_token_count, context->ne[2], context->nb[1],
                                     context->nb[2], 0);
    ggml_tensor* txt  = ggml_view_3d(g, context, context->ne[0], n_t, context->ne[2], context->nb[1], context->nb[2],
                                     (size_t)image_token_count * context->nb[1]);
    ggml_tensor* q     = norm(ctx, "norm_q", child<Linear>("q")->forward(ctx, x));
    ggml_tensor* k     = norm(ctx, "norm_k", child<Linear>("k")->forward(ctx, txt));
    ggml_tensor* v     = child<Linear>("v")->forward(ctx, txt);
    ggml_tensor* k_img = norm(ctx, "norm_k_img", child<Linear>("k_img")->forward(ctx, img));
    ggml_tensor* v_img = child<Linear>("v_img")->forward(ctx, img);
    ggml_tensor* image_out = attend(ctx, q, k_img, v_img, bf16_projections({"q", "k_img"}));
    ggml_tensor* text_out  = attend(ctx, q, k, v, bf16_projections({"q", "k"}));
    // The two results are summed before the shared output projection, so neither attention
    // competes with the other for softmax weight.
    return child<Linear>("o")->forward(ctx, ggml_add(g, text_out, image_out));
}

// ---------------------------------------------------------------- blocks

namespace {

// Modulation tables are no file tensors of their own type in the published
// checkpoints: the type recorded for "<block>.weight", else F32.
ggml_tensor* new_modulation(ggml_context* ctx, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                            const std::string& prefix, int64_t dim, int64_t rows) {
    const ggml_type type = ggml_ext_lookup_weight_type(tensor_storage_map, prefix + "weight");
    return ggml_new_tensor_3d(ctx, type, dim, rows, 1);
}

}  // namespace

WanAttentionBlock::WanAttentionBlock(bool t2v_cross_attn, int64_t dim, int64_t ffn_dim, int64_t num_heads,
                                     bool qk_norm, bool cross_attn_norm, float eps)
    : dim(dim) {
    // norm1 and norm2 are built without learned parameters because the modulation rows supply
    // their scale and shift. norm3, ahead of the unmodulated cross attention, has its own.
    blocks["norm1"]     = std::make_shared<LayerNorm>(dim, eps, false);
    blocks["self_attn"] = std::make_shared<WanSelfAttention>(dim, num_heads, qk_norm, eps);
    if (cross_attn_norm) {
        blocks["norm3"] = std::make_shared<LayerNorm>(dim, eps, true);
    } else {
        blocks["norm3"] = std::make_shared<Identity>();
    }
    if (t2v_cross_attn) {
        blocks["cross_attn"] = std::make_shared<WanT2VCrossAttention>(dim, num_heads, qk_norm, eps);
    } else {
        blocks["cross_attn"] = std::make_shared<WanI2VCrossAttention>(dim, num_heads, qk_norm, eps);
    }
    blocks["norm2"] = std::make_shared<LayerNorm>(dim, eps, false);
    blocks["ffn.0"] = std::make_shared<Linear>(dim, ffn_dim);
    blocks["ffn.2"] = std::make_shared<Linear>(ffn_dim, dim);
}

void WanAttentionBlock::init_params(ggml_context* ctx, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                                    std::string prefix) {
    params["modulation"] = new_modulation(ctx, tensor_storage_map, prefix, dim, 6);
}

// Runs self attention, cross attention and the feed-forward part in turn, each added back onto x.
// Of the six modulation rows, 0 to 2 are shift, scale and gate for self attention and 3 to 5 the
// same for the feed-forward part.
ggml_tensor* WanAttentionBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* e0, ggml_tensor* pe,
                                        ggml_tensor* context, int64_t image_token_count) {
    ggml_context* g = ctx->ggml_ctx;
    ggml_tensor* mod = params["modulation"];
    // The table takes its type from the weight file, so it may be stored in a smaller format; the
    // sum with e0 is done in F32.
    if (mod->type != GGML_TYPE_F32) {
        mod = ggml_cast(g, mod, GGML_TYPE_F32);
    }
    // ggml_add repeats only its second operand, so e0 with its n_t columns must come first and the
    // single learned table second.
    ggml_tensor* e = ggml_add(g, e0, mod);  // [dim, 6, n_t, 1]
    const std::vector<ggml_tensor*> m = ggml_ext_chunk(g, e, 6, 1);

    ggml_tensor* y = child<LayerNorm>("norm1")->forward(ctx, x);
    // y + y * scale equals y * (1 + scale), so a zero row leaves the normalised value as it is.
    // The shift is added afterwards and is therefore not scaled.
    y = ggml_add(g, y, modulate_mul(ctx, y, m[1]));
    y = modulate_add(ctx, y, m[0]);
    y = child<WanSelfAttention>("self_attn")->forward(ctx, y, pe, nullptr);
    x = ggml_add(g, x, modulate_mul(ctx, y, m[2]));

    ggml_tensor* c = child<UnaryBlock>("norm3")->forward(ctx, x);
    x = ggml_add(g, x, child<WanCrossAttention>("cross_attn")->forward(ctx, c, context, image_token_count));

    y = child<LayerNorm>("norm2")->forward(ctx, x);
    y = ggml_add(g, y, modulate_mul(ctx, y, m[4]));
    y = modulate_add(ctx, y, m[3]);
    y = child<Linear>("ffn.0")->forward(ctx, y);
    y = ggml_ext_gelu_precise(g, ggml_ext_cont(g, y));
    y = child<Linear>("ffn.2")->forward(ctx, y);
    return ggml_add(g, x, modulate_mul(ctx, y, m[5]));
}

VaceWanAttentionBlock::VaceWanAttentionBlock(bool t2v_cross_attn, int64_t dim, int64_t ffn_dim, int64_t num_heads,
                                             bool qk_norm, bool cross_attn_norm, float eps, int block_id)
    : WanAttentionBlock(t2v_cross_attn, dim, ffn_dim, num_heads, qk_norm, cross_attn_norm, eps), block_id(block_id) {
    // Only the first VACE block has this projection. forward_orig() tests the same block_id before
    // looking it up, so both conditions have to change together.
    if (block_id == 0) {
        blocks["before_proj"] = std::make_shared<Linear>(dim, dim);
    }
    blocks["after_proj"] = std::make_shared<Linear>(dim, dim);
}

Head::Head(int64_t dim, int64_t out_dim, const int patch_size[3], float eps) : dim(dim) {
    blocks["norm"] = std::make_shared<LayerNorm>(dim, eps, false);
    // Each token yields all values of its patch: 16 output channels and a 1x2x2 patch give 64.
    // unpatchify_3d() in build_graph() relies on this width.
    blocks["head"] = std::make_shared<Linear>(dim, out_dim * patch_size[0] * patch_size[1] * patch_size[2]);
}

void Head::init_params(ggml_context* ctx, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                       std::string prefix) {
    // Two rows, shift and scale, with no gate. They are applied in Wan::forward_orig(), which
    // reads this table directly.
    params["modulation"] = new_modulation(ctx, tensor_storage_map, prefix, dim, 2);
}

MLPProj::MLPProj(int64_t in_dim, int64_t out_dim, int64_t image_pos_tokens)
    : in_dim(in_dim), image_pos_tokens(image_pos_tokens) {
    blocks["proj.0"] = std::make_shared<LayerNorm>(in_dim, 1e-5f, true);
    blocks["proj.1"] = std::make_shared<Linear>(in_dim, in_dim);
    blocks["proj.3"] = std::make_shared<Linear>(in_dim, out_dim);
    blocks["proj.4"] = std::make_shared<LayerNorm>(out_dim, 1e-5f, true);
}

void MLPProj::init_params(ggml_context* ctx, const OrderedMap<std::string, TensorStorage>&, std::string) {
    if (image_pos_tokens > 0) {
        // Created only for a positive token count, the same condition forward() tests before
        // reading it.
        params["emb_pos"] = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, in_dim, image_pos_tokens, 1);
    }
}

ggml_tensor* MLPProj::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* g = ctx->ggml_ctx;
    if (image_pos_tokens > 0) {
        // The runner refuses any other token count before building the graph.
        GGML_ASSERT(x->ne[1] == image_pos_tokens);
        x = ggml_add(g, x, params["emb_pos"]);
    }
    ggml_tensor* y = child<LayerNorm>("proj.0")->forward(ctx, x);
    y = child<Linear>("proj.1")->forward(ctx, y);
    // The projector was trained with the exact (erf) GELU.
    y = ggml_gelu_erf(g, ggml_ext_cont(g, y));
    y = child<Linear>("proj.3")->forward(ctx, y);
    return child<LayerNorm>("proj.4")->forward(ctx, y);
}

// Does the work of a 3D convolution whose stride equals its kernel: patches do not overlap, so
// each one can be flattened and sent through a linear layer.
PatchEmbed3d::PatchEmbed3d(int64_t in_dim, int64_t dim, const int patch_size[3]) : in_dim(in_dim), dim(dim) {
    std::copy(patch_size, patch_size + 3, patch);
}

void PatchEmbed3d::init_params(ggml_context* ctx, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                               std::string prefix) {
    const ggml_type wtype = ggml_ext_lookup_weight_type(tensor_storage_map, prefix + "weight");
    // ggml tensors have at most four dimensions, so the input and output channels of the
    // five-dimensional kernel share the last one. For 16 inputs and dim 1536 that is 24576.
    params["weight"] = ggml_new_tensor_4d(ctx, wtype, patch[2], patch[1], patch[0], in_dim * dim);
    params["bias"]   = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, dim);
}

ggml_tensor* PatchEmbed3d::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* g = ctx->ggml_ctx;
    // Token rows hold the width offset fastest, then height, time and the
    // channel: the flattening order of the kernel [pw, ph, pt, in].
    ggml_tensor* tokens = DiT::patchify_3d(g, x, patch[0], patch[1], patch[2], 1, true);
    // The input channel runs faster than the output channel in the shared dimension, so a plain
    // reshape gives one row of weights per output. A 1x2x2 patch with 16 channels becomes [64,
    // 1536].
    ggml_tensor* w      = ggml_reshape_2d(g, params["weight"], (int64_t)patch[0] * patch[1] * patch[2] * in_dim, dim);
    return ggml_ext_linear(g, tokens, w, params["bias"], true);
}

// ---------------------------------------------------------------- network

Wan::Wan(const WanConfig& cfg) : config(cfg) {
    const WanConfig& c = config;
    blocks["patch_embedding"]   = std::make_shared<PatchEmbed3d>(c.in_dim, c.dim, c.patch_size);
    blocks["text_embedding.0"]  = std::make_shared<Linear>(c.text_dim, c.dim);
    blocks["text_embedding.2"]  = std::make_shared<Linear>(c.dim, c.dim);
    blocks["time_embedding.0"]  = std::make_shared<Linear>(c.freq_dim, c.dim);
    blocks["time_embedding.2"]  = std::make_shared<Linear>(c.dim, c.dim);
    blocks["time_projection.1"] = std::make_shared<Linear>(c.dim, 6 * c.dim);
    // Any model type other than "t2v" gets the cross attention with separate image projections, in
    // main and VACE blocks alike.
    const bool t2v = c.model_type == "t2v";
    for (int i = 0; i < c.num_layers; i++) {
        blocks["blocks." + std::to_string(i)] = std::make_shared<WanAttentionBlock>(
            t2v, c.dim, c.ffn_dim, c.num_heads, c.qk_norm, c.cross_attn_norm, c.eps);
    }
    blocks["head"] = std::make_shared<Head>(c.dim, c.out_dim, c.patch_size, c.eps);
    if (c.model_type == "i2v") {
        blocks["img_emb"] = std::make_shared<MLPProj>(1280, c.dim, c.image_pos_tokens);
    }
    if (c.vace_layers > 0) {
        for (int j = 0; j < c.vace_layers; j++) {
            blocks["vace_blocks." + std::to_string(j)] = std::make_shared<VaceWanAttentionBlock>(
                t2v, c.dim, c.ffn_dim, c.num_heads, c.qk_norm, c.cross_attn_norm, c.eps, j);
        }
        // Detection refuses counts that do not divide the stack, so the step
        // is at least 1 and every key has its VACE block.
        const int step = c.num_layers / c.vace_layers;
        GGML_ASSERT(step > 0 && c.num_layers % c.vace_layers == 0);
        int n = 0;
        // Maps main layers to VACE blocks at even spacing. With 40 layers and 8 VACE blocks the
        // step is 5, so layers 0, 5, ... 35 map to blocks 0 to 7. The map is written to the member
        // config, which the runner copies back after construction.
        for (int i = 0; i < c.num_layers; i += step) {
            config.vace_block_of_layer[i] = n++;
        }
        blocks["vace_patch_embedding"] = std::make_shared<PatchEmbed3d>(c.vace_in_dim, c.dim, c.patch_size);
    }
}

// Takes the padded latent as [W, H, T, channels] and returns [patch values, tokens, 1]; the caller
// turns that back into a latent. timesteps holds one value, or one per row of patches in time.
ggml_tensor* Wan::forward_orig(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps, ggml_tensor* context,
                               ggml_tensor* pe, ggml_tensor* clip_features, ggml_tensor* vace_context,
                               float vace_strength, int64_t N) {
    GGML_ASSERT(N == 1);
    ggml_context* g    = ctx->ggml_ctx;
    const WanConfig& c = config;

    ggml_tensor* x0 = child<PatchEmbed3d>("patch_embedding")->forward(ctx, x);  // [dim, L, 1]

    ggml_tensor* t_emb = ggml_ext_timestep_embedding(g, timesteps, c.freq_dim, 10000, 1.f);
    ggml_tensor* e     = child<Linear>("time_embedding.0")->forward(ctx, t_emb);
    e                  = child<Linear>("time_embedding.2")->forward(ctx, ggml_silu(g, e));  // [dim, n_t]
    const int64_t n_t  = e->ne[1];
    // The projection gives six rows per timestep for the blocks. The unprojected e is kept because
    // the head builds its own modulation from it.
    ggml_tensor* e0    = child<Linear>("time_projection.1")->forward(ctx, ggml_silu(g, e));
    e0                 = ggml_reshape_4d(g, e0, c.dim, 6, n_t, 1);

    ggml_tensor* txt = child<Linear>("text_embedding.0")->forward(ctx, context);
    txt              = ggml_ext_gelu_precise(g, ggml_ext_cont(g, txt));
    txt              = child<Linear>("text_embedding.2")->forward(ctx, txt);

    int64_t image_token_count = 0;
    if (clip_features != nullptr && c.model_type == "i2v") {
        // The count stays 0 without image features. It must match the tokens put in front of the
        // text below, because the image cross attention uses it to split the context again.
        image_token_count = clip_features->ne[1];
        ggml_tensor* img  = child<MLPProj>("img_emb")->forward(ctx, clip_features);
        txt               = ggml_concat(g, img, txt, 1);
    }

    ggml_tensor* cstream = nullptr;
    if (c.vace_layers > 0) {
        // vace_context must not be null when the model has VACE blocks; compute() refuses such a
        // call. It needs the same padded size as x, since the embedding is added to x0 token by
        // token.
        cstream = child<PatchEmbed3d>("vace_patch_embedding")->forward(ctx, vace_context);
    }
    sd::ggml_graph_cut::mark_graph_cut(x0, "wan.prelude", "x");
    if (cstream != nullptr) {
        sd::ggml_graph_cut::mark_graph_cut(cstream, "wan.prelude", "c");
    }

    ggml_tensor* h = x0;
    for (int i = 0; i < c.num_layers; i++) {
        h = child<WanAttentionBlock>("blocks." + std::to_string(i))->forward(ctx, h, e0, pe, txt, image_token_count);
        auto it = c.vace_block_of_layer.find(i);
        if (it != c.vace_block_of_layer.end()) {
            auto* vb = child<VaceWanAttentionBlock>("vace_blocks." + std::to_string(it->second));
            if (vb->block_id == 0) {
                // The stream is joined with x0, the patch embedding from before the first block,
                // and not with h, which block 0 has already changed.
                cstream = ggml_add(g, vb->child<Linear>("before_proj")->forward(ctx, cstream), x0);
            }
            cstream = vb->forward(ctx, cstream, e0, pe, txt, image_token_count);
            ggml_tensor* hint = ggml_ext_cont(g, vb->child<Linear>("after_proj")->forward(ctx, cstream));
            // The strength scales only the hint added to the main stream; cstream goes on to the
            // next VACE block unscaled. At strength 0 the main stream is unaffected, yet the VACE
            // blocks are still part of the graph.
            h = ggml_add(g, h, ggml_ext_scale(g, hint, vace_strength));
        }
        const std::string group = "wan.blocks." + std::to_string(i);
        // Both streams are marked after each block because the following blocks read both: h
        // always, cstream wherever a VACE block is attached.
        sd::ggml_graph_cut::mark_graph_cut(h, group, "x");
        if (cstream != nullptr) {
            sd::ggml_graph_cut::mark_graph_cut(cstream, group, "c");
        }
    }

    Head* head = child<Head>("head");
    ggml_tensor* hm = head->params["modulation"];
    if (hm->type != GGML_TYPE_F32) {
        hm = ggml_cast(g, hm, GGML_TYPE_F32);
    }
    ggml_tensor* er = ggml_reshape_4d(g, e, c.dim, 1, n_t, 1);
    // The time embedding has one row and n_t columns, the head's table two rows and one column.
    // Neither fits inside the other for ggml_add, so the embedding is repeated to two rows first.
    // The new tensor only provides the target shape.
    er = ggml_repeat(g, er, ggml_new_tensor_4d(g, GGML_TYPE_F32, c.dim, 2, n_t, 1));
    er = ggml_add(g, er, hm);
    const std::vector<ggml_tensor*> ss = ggml_ext_chunk(g, er, 2, 1);
    ggml_tensor* y = head->child<LayerNorm>("norm")->forward(ctx, h);
    y = ggml_add(g, y, modulate_mul(ctx, y, ss[1]));
    y = modulate_add(ctx, y, ss[0]);
    return head->child<Linear>("head")->forward(ctx, y);
}

// ---------------------------------------------------------------- runner

WanRunner::WanRunner(ggml_backend_t backend, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                     const std::string& prefix, SDVersion version, std::shared_ptr<RunnerWeightManager> weight_manager)
    : DiffusionModelRunner(backend, prefix, std::move(weight_manager)) {
    // On failure the constructor returns early with wan still null and the message in error, which
    // compute() later reports.
    WanDetection d = detect_wan(tensor_storage_map, prefix, version);
    if (!d.error.empty()) {
        error = d.error;
        LOG_ERROR("%s", error.c_str());
        return;
    }
    config = d.config;
    desc   = d.name;
    LOG_DEBUG("wan: model_type = %s, num_layers = %d, vace_layers = %d, dim = %lld, ffn_dim = %lld, num_heads = %lld",
              config.model_type.c_str(), config.num_layers, config.vace_layers, (long long)config.dim,
              (long long)config.ffn_dim, (long long)config.num_heads);
    LOG_INFO("%s", desc.c_str());
    wan = std::make_shared<Wan>(config);
    // The network adds vace_block_of_layer to its own copy of the config, so it is read back to
    // keep the runner's copy equal.
    config = wan->config;
    wan->init(params_ctx, tensor_storage_map, prefix);
}

void WanRunner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& prefix) {
    // After a failed detection there is no network, and the map is left as it was.
    if (wan) {
        wan->get_param_tensors(tensors, prefix);
    }
}

// Relies on the checks in compute(); shapes that do not fit would stop inside a graph operation
// here. Empty tensors become null pointers, which is how the network sees an absent input.
ggml_cgraph* WanRunner::build_graph(const sd::Tensor<float>& x, const sd::Tensor<float>& timesteps,
                                    const sd::Tensor<float>& context, const sd::Tensor<float>& clip_features,
                                    const sd::Tensor<float>& c_concat, const sd::Tensor<float>& vace_context,
                                    float vace_strength) {
    ggml_cgraph* gf = new_graph_custom(10240);
    ggml_context* g = compute_ctx;
    ggml_tensor* x_t   = make_input(x);
    ggml_tensor* t_t   = make_input(timesteps);
    ggml_tensor* ctx_t = context.empty() ? nullptr : make_input(context);
    ggml_tensor* clip_t = clip_features.empty() ? nullptr : make_input(clip_features);
    ggml_tensor* cc_t  = c_concat.empty() ? nullptr : make_input(c_concat);
    ggml_tensor* vc_t  = vace_context.empty() ? nullptr : make_input(vace_context);

    const int pt = config.patch_size[0], ph = config.patch_size[1], pw = config.patch_size[2];
    const int64_t W = x_t->ne[0], H = x_t->ne[1], T = x_t->ne[2];
    const auto ids = Rope::gen_vid_ids((int)T, (int)H, (int)W, pt, ph, pw, 0);
    // The table is a member and not a local because set_input_data() receives a bare pointer to
    // it, and the graph runs after this function has returned.
    rope_table     = Rope::embed_nd(ids, 1, (float)config.rope_theta, config.rope_axes_dim);
    // Each position has rope_dim / 2 rotation matrices of 2x2 floats, that is rope_dim * 2 floats.
    // For a rope_dim of 128 this is 256 floats per token. P has to equal the number of tokens the
    // padded latent produces.
    const int64_t P = (int64_t)rope_table.size() / config.rope_dim / 2;
    ggml_tensor* pe = ggml_new_tensor_4d(g, GGML_TYPE_F32, 2, 2, config.rope_dim / 2, P);
    set_input_data(pe, rope_table.data());

    if (cc_t != nullptr) {
        // The condition is joined along the channels before padding, so both parts are padded in
        // one go.
        x_t = ggml_concat(g, x_t, cc_t, 3);
    }
    GGMLRunnerContext rctx = get_context();
    // The outer modulo turns a full patch of padding into none: with a patch width of 2, a width
    // of 45 gets 1 extra column and 44 gets 0.
    const int pad_w = (int)((pw - W % pw) % pw), pad_h = (int)((ph - H % ph) % ph), pad_t = (int)((pt - T % pt) % pt);
    auto pad = [&](ggml_tensor* t) {
        return ggml_ext_pad_ext(g, runtime_backend, t, 0, pad_w, 0, pad_h, 0, pad_t, 0, 0, rctx.circular_x_enabled,
                                rctx.circular_y_enabled);
    };
    x_t = pad(x_t);
    if (vc_t != nullptr) {
        vc_t = pad(vc_t);
    }
    ggml_tensor* out = wan->forward_orig(&rctx, x_t, t_t, ctx_t, pe, clip_t, vc_t, vace_strength, 1);
    // Counts patches, not latent cells: a height of 45 padded by 1 gives 23 rows of patches of
    // height 2.
    const int64_t t_len = (T + pad_t) / pt, h_len = (H + pad_h) / ph, w_len = (W + pad_w) / pw;
    out = DiT::unpatchify_3d(g, out, t_len, h_len, w_len, pt, ph, pw, false);
    // Padding was added only at the far end of each axis, so keeping the first T, H and W entries
    // removes exactly that.
    if (out->ne[2] != T) out = ggml_ext_slice(g, out, 2, 0, T);
    if (out->ne[1] != H) out = ggml_ext_slice(g, out, 1, 0, H);
    if (out->ne[0] != W) out = ggml_ext_slice(g, out, 0, 0, W);
    ggml_build_forward_expand(gf, out);
    return gf;
}

// Refuses unsuitable calls with a logged message and an empty tensor, so callers must check for an
// empty result. Only after all checks does it build and run the graph.
sd::Tensor<float> WanRunner::compute(int n_threads, const DiffusionParams& params) {
    if (!ok()) {
        LOG_ERROR("wan: no network (%s)", error.c_str());
        return {};
    }
    if (params.x == nullptr || params.timesteps == nullptr || params.x->empty() || params.timesteps->empty()) {
        LOG_ERROR("wan: a call needs a latent and a time");
        return {};
    }
    // get_if yields null when the variant holds another model's parameters, which turns a
    // mismatched call into an error message rather than an exception.
    const WanDiffusionExtra* extra = std::get_if<WanDiffusionExtra>(&params.extra);
    if (extra == nullptr) {
        LOG_ERROR("wan: the call carries no WAN parameters");
        return {};
    }
    const sd::Tensor<float>& x        = *params.x;
    const sd::Tensor<float>& context  = sd::tensor_or_empty(params.context);
    const sd::Tensor<float>& clip     = sd::tensor_or_empty(params.y);
    const sd::Tensor<float>& c_concat = sd::tensor_or_empty(params.c_concat);
    const sd::Tensor<float>& vace     = sd::tensor_or_empty(extra->vace_context);
    const std::vector<int64_t> xs     = x.shape();
    // Dimensions beyond the tensor's rank count as 1, so a latent given without trailing
    // dimensions passes the same checks.
    auto dim_of = [](const std::vector<int64_t>& s, size_t i) { return i < s.size() ? s[i] : (int64_t)1; };
    for (size_t i = 4; i < xs.size(); i++) {
        if (xs[i] != 1) {
            LOG_ERROR("wan: one latent per call");
            return {};
        }
    }
    // Inputs whose extents the network cannot take are refused here with a
    // message rather than stopping inside a graph operation.
    const int64_t channels = dim_of(xs, 3) + (c_concat.empty() ? 0 : dim_of(c_concat.shape(), 3));
    if (channels != config.in_dim) {
        LOG_ERROR("wan: %s takes %lld latent and condition channels, the call has %lld", desc.c_str(),
                  (long long)config.in_dim, (long long)channels);
        return {};
    }
    if (!c_concat.empty()) {
        for (size_t i = 0; i < 3; i++) {
            if (dim_of(c_concat.shape(), i) != dim_of(xs, i)) {
                LOG_ERROR("wan: the condition latent differs in size from the latent");
                return {};
            }
        }
    }
    const int64_t frames = dim_of(xs, 2);
    const int64_t n_t    = (int64_t)params.timesteps->numel();
    // The frame count is rounded up to whole patches: 21 frames with a time patch of 2 allow 1 or
    // 11 timesteps. Any other count could not be matched to the token groups modulate() forms.
    if (n_t != 1 && n_t != (frames + config.patch_size[0] - 1) / config.patch_size[0]) {
        LOG_ERROR("wan: %lld timesteps for %lld latent frames (one, or one per frame)", (long long)n_t,
                  (long long)frames);
        return {};
    }
    if (context.empty() || dim_of(context.shape(), 0) != config.text_dim) {
        LOG_ERROR("wan: a call needs text states of width %lld", (long long)config.text_dim);
        return {};
    }
    if (config.model_type == "i2v") {
        if (clip.empty() || dim_of(clip.shape(), 1) == 0) {
            LOG_ERROR("wan: %s needs image tokens from the CLIP vision encoder", desc.c_str());
            return {};
        }
        // The same width the network's image projector is built with; the two have to change
        // together.
        if (dim_of(clip.shape(), 0) != 1280) {
            LOG_ERROR("wan: image tokens must be 1280 wide");
            return {};
        }
        // Catches here what would otherwise trip the assertion in MLPProj::forward() and end the
        // program.
        if (config.image_pos_tokens > 0 && dim_of(clip.shape(), 1) != config.image_pos_tokens) {
            LOG_ERROR("wan: %s takes %d image tokens, the call has %lld", desc.c_str(), config.image_pos_tokens,
                      (long long)dim_of(clip.shape(), 1));
            return {};
        }
    }
    if (config.vace_layers > 0) {
        if (vace.empty()) {
            LOG_ERROR("wan: %s needs a VACE context", desc.c_str());
            return {};
        }
        const std::vector<int64_t> vs = vace.shape();
        // Sizes are compared before padding. build_graph() pads both tensors by the same amounts,
        // so equal sizes here mean equal token counts later.
        if (dim_of(vs, 0) != dim_of(xs, 0) || dim_of(vs, 1) != dim_of(xs, 1) || dim_of(vs, 2) != dim_of(xs, 2) ||
            dim_of(vs, 3) != config.vace_in_dim) {
            LOG_ERROR("wan: the VACE context must match the latent's size with %lld channels",
                      (long long)config.vace_in_dim);
            return {};
        }
    }
    // Image features passed to a model without an image projector are dropped silently, so one
    // caller can serve all variants.
    const sd::Tensor<float>& clip_used = config.model_type == "i2v" ? clip : sd::tensor_or_empty<float>(nullptr);
    auto result = GGMLRunner::compute<float>(
        [&]() {
            return build_graph(x, *params.timesteps, context, clip_used, c_concat, config.vace_layers > 0 ? vace : sd::tensor_or_empty<float>(nullptr),
                               extra->vace_strength);
        },
        n_threads);
    // ggml does not keep track of trailing dimensions of size 1, so the result is brought back to
    // the rank of the latent that came in.
    return restore_trailing_singleton_dims<float>(std::move(result), x.dim());
}

}  // namespace WAN
