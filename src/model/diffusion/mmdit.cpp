/*
 * Reads the layout of a joint text and image transformer from its weight tensors, builds the
 * matching block tree and runs it on a latent. Detection fills a config that sizes the blocks, and
 * usable() is a separate check that explains why such a config cannot work. In a forward pass the
 * latent becomes position-tagged tokens, while the timestep and the optional y vector are summed
 * into one conditioning vector c that modulates the blocks and the final layer. Each joint block
 * splits its work into steps before and after attention, so that both streams can share one
 * attention call in between. The final tokens are folded back to the latent's own width and
 * height.
 */
#include "model/diffusion/mmdit.h"

#include <algorithm>
#include <cinttypes>
#include <climits>

#include "core/graph/ggml_graph_cut.h"
#include "core/platform/util.h"
#include "model/diffusion/dit.h"

// ---------------------------------------------------------------- configuration

int64_t mmdit_joint_block_index(const std::string& name) {
    static const std::string key = "joint_blocks.";
    size_t at = name.find(key);
    if (at == std::string::npos) {
        return -1;
    }
    size_t i = at + key.size();
    int64_t index = 0;
    size_t digits = 0;
    for (; i < name.size() && name[i] != '.'; i++, digits++) {
        const char ch = name[i];
        if (ch < '0' || ch > '9') {
            return -2;
        }
        // Tests before multiplying, so the accumulated value stays within INT32_MAX. With index
        // 214748364 a next digit 7 passes and gives 2147483647, while a digit 8 lowers the limit
        // to 214748363 and is refused.
        if (index > (INT32_MAX - (ch - '0')) / 10) {
            return -2;
        }
        index = index * 10 + (ch - '0');
    }
    return digits == 0 ? -2 : index;
}

// Makes one pass over the tensors under the prefix and overwrites the config's defaults with
// whatever their shapes reveal; a value with no matching tensor keeps its default. The result may
// still be inconsistent, because judging that is left to usable().
MMDiTConfig MMDiTConfig::detect_from_weights(const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                                             const std::string& prefix) {
    MMDiTConfig cfg;
    // The first three flags choose the fallbacks after the loop, whereas matched merely decides
    // whether the debug line is printed.
    bool width_found = false, context_found = false, pos_found = false, matched = false;
    int64_t last_x_block = -1;
    // A real block holds several tensors, so no valid index reaches the
    // tensor count; larger ones come from damaged names and are left to
    // usable() to refuse instead of sizing the stack from them.
    const int64_t index_bound = static_cast<int64_t>(tensor_storage_map.size());
    for (const auto& kv : tensor_storage_map) {
        const std::string& name = kv.first;
        const TensorStorage& ts = kv.second;
        if (!starts_with(name, prefix)) {
            continue;
        }
        const int nd = ts.n_dims;
        const int64_t* ne = ts.ne;
        auto has = [&](const char* s) { return name.find(s) != std::string::npos; };
        if (has("x_embedder.proj.weight") && nd == 4) {
            // ggml lists the fastest extent first, so the kernel reads [patch, patch, in_channels,
            // hidden].
            cfg.patch_size = static_cast<int>(ne[0]);
            cfg.in_channels = ne[2];
            cfg.hidden_size = ne[3];
            width_found = matched = true;
        } else if (has("t_embedder.mlp.0.weight") && nd == 2) {
            cfg.hidden_size = ne[1];
            width_found = matched = true;
        } else if (has("y_embedder.mlp.0.weight") && nd == 2) {
            cfg.adm_in_channels = ne[0];
            cfg.hidden_size = ne[1];
            width_found = matched = true;
        } else if (has("context_embedder.weight") && nd == 2) {
            cfg.context_size = ne[0];
            cfg.context_embedder_out_dim = ne[1];
            context_found = matched = true;
        } else if (has("final_layer.linear.weight") && nd == 2) {
            cfg.hidden_size = ne[0];
            // The output layer emits patch * patch * out_channels values per token, so a width of
            // 64 with patch size 2 gives 64 / 4 = 16 channels. The guard avoids dividing by a zero
            // patch size.
            const int64_t pp = static_cast<int64_t>(cfg.patch_size) * cfg.patch_size;
            if (pp > 0) {
                cfg.out_channels = ne[1] / pp;
            }
            width_found = matched = true;
        } else if (has("pos_embed") && (nd == 3 || nd == 2)) {
            // [hidden, positions, 1]; writers that drop trailing extents of
            // 1 (GGUF files made through ggml) store it with two dimensions.
            cfg.hidden_size = ne[0];
            cfg.num_patches = ne[1];
            // Finds the smallest m whose square reaches the position count: 36864 positions give m
            // = 192. For a count that is no square, such as 36865, the side is left as it was, and
            // the comparison in usable() then fails because no side can match.
            int64_t m = 1;
            while (m * m < ne[1]) {
                m++;
            }
            if (m * m == ne[1]) {
                cfg.pos_embed_max_size = m;
            }
            width_found = pos_found = matched = true;
        }
        const size_t at = name.find("joint_blocks.");
        if (at != std::string::npos) {
            matched = true;
            const int64_t index = mmdit_joint_block_index(name);
            if (index < 0 || index >= index_bound) {
                // An index that is malformed or too large adds nothing to the config here;
                // usable() applies the same bound and turns it into an error.
                continue;
            }
            const std::string rest = name.substr(at);
            cfg.num_layers = std::max(cfg.num_layers, index + 1);
            // A bias on any query/key norm means layer norms: judging by the
            // last norm tensor alone would read a layer-norm file whose
            // weights happen to be listed last as RMS norms and drop the
            // biases.
            if (rest.find("attn.ln") != std::string::npos && cfg.qk_norm != "ln") {
                cfg.qk_norm = rest.find(".bias") != std::string::npos ? "ln" : "rms";
            }
            if (rest.find("attn2") != std::string::npos) {
                last_x_block = std::max(last_x_block, index);
            }
        }
    }
    // With no attn2 seen the last index is still -1, which gives 0 layers. If block 12 is the
    // highest one with attn2 the count is 13, and the MMDiT constructor then gives attn2 to blocks
    // 0 to 12.
    cfg.num_mmdit_x_layers = last_x_block + 1;
    // Without a stored table, the presence of attn2 selects a grid of twice the default side. The
    // count has to grow fourfold along with it, or side * side would no longer equal num_patches
    // and usable() would refuse the config.
    if (!pos_found && cfg.num_mmdit_x_layers > 0) {
        cfg.pos_embed_max_size *= 2;
        cfg.num_patches *= 4;
    }
    if (!width_found || cfg.hidden_size < 1) {
        // The network uses its layer count as its head count as well, so this fallback means 64
        // values per head: 24 layers give a width of 1536.
        cfg.hidden_size = cfg.num_layers * 64;
    }
    if (!context_found || cfg.context_embedder_out_dim < 1) {
        cfg.context_embedder_out_dim = cfg.hidden_size;
    }
    if (matched) {
        LOG_DEBUG(
            "mmdit: num_layers = %lld, num_mmdit_x_layers = %lld, hidden_size = %lld, patch_size = %d, "
            "in_channels = %lld, out_channels = %lld, context_size = %lld, adm_in_channels = %lld, qk_norm = %s",
            (long long)cfg.num_layers, (long long)cfg.num_mmdit_x_layers, (long long)cfg.hidden_size,
            cfg.patch_size, (long long)cfg.in_channels, (long long)cfg.out_channels, (long long)cfg.context_size,
            (long long)cfg.adm_in_channels, cfg.qk_norm.empty() ? "none" : cfg.qk_norm.c_str());
    }
    return cfg;
}

// Stops at the first problem found and writes its text to why, which may be null when the caller
// wants just the verdict. On success why is left untouched.
bool MMDiTConfig::usable(const OrderedMap<std::string, TensorStorage>& tensor_storage_map, const std::string& prefix,
                         std::string* why) const {
    auto fail = [&](const std::string& text) {
        if (why != nullptr) {
            *why = text;
        }
        return false;
    };
    // This has to be the same bound as in detect_from_weights(), so that an index skipped there is
    // refused here instead of being lost silently.
    const int64_t index_bound = static_cast<int64_t>(tensor_storage_map.size());
    for (const auto& kv : tensor_storage_map) {
        if (!starts_with(kv.first, prefix)) {
            continue;
        }
        const int64_t index = mmdit_joint_block_index(kv.first);
        // An index of -1 passes, since it merely marks a tensor outside the joint blocks.
        if (index == -2 || index >= index_bound) {
            return fail("mmdit: tensor \"" + kv.first + "\" has no valid joint block index");
        }
    }
    if (pos_embed_max_size * pos_embed_max_size != num_patches) {
        return fail("mmdit: \"pos_embed\" holds " + std::to_string(num_patches) +
                    " positions, which is not a square grid");
    }
    // JointBlock concatenates the two streams along the token axis, which requires both to have
    // the same vector width.
    if (context_embedder_out_dim != hidden_size) {
        return fail("mmdit: context embedder width " + std::to_string(context_embedder_out_dim) +
                    " differs from the model width " + std::to_string(hidden_size));
    }
    if (patch_size < 1 || in_channels < 1 || out_channels < 1 || context_size < 1) {
        return fail("mmdit: patch size, channel counts and context width must be positive");
    }
    // num_layers doubles as the number of attention heads, and SelfAttention derives head_dim by
    // integer division, so a remainder would make its per-head reshape miss elements.
    if (hidden_size % num_layers != 0) {
        return fail("mmdit: model width " + std::to_string(hidden_size) + " does not split into " +
                    std::to_string(num_layers) + " heads");
    }
    return true;
}

// Tells whether a latent of W x H, rounded up to whole patches, fits the stored position grid.
// MMDiT::forward() asserts it, and the runner calls it first to report the reason as an error
// instead.
bool MMDiTConfig::crop_fits(int64_t W, int64_t H, std::string* why) const {
    // Ceiling division: the crop grid is the token grid of the padded latent
    // for every patch size.
    const int64_t h = (H + patch_size - 1) / patch_size;
    // With patch size 2 a width of 127 gives (127 + 1) / 2 = 64 tokens, the same as a width of
    // 128.
    const int64_t w = (W + patch_size - 1) / patch_size;
    // The sizes are tested directly as well, because a width of 0 rounds to 0 tokens and would
    // pass the upper limit.
    if (H > 0 && W > 0 && h <= pos_embed_max_size && w <= pos_embed_max_size) {
        return true;
    }
    if (why != nullptr) {
        *why = "mmdit: latent " + std::to_string(W) + "x" + std::to_string(H) +
               " is outside the positional grid: each side must be between 1 and " +
               std::to_string(pos_embed_max_size * patch_size);
    }
    return false;
}

// ---------------------------------------------------------------- blocks

namespace {

// A [hidden, N] vector viewed as [hidden, 1, N] so that it broadcasts over
// the tokens.
ggml_tensor* per_token(ggml_context* ctx, ggml_tensor* v) { return ggml_reshape_3d(ctx, v, v->ne[0], 1, v->ne[1]); }

// bf16: the projections producing the queries and keys hold BF16 weights, so
// they run on the BF16 dot where the CPU has it; the attention between them
// may as well.
ggml_tensor* attention(GGMLRunnerContext* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, int64_t heads,
                       bool bf16) {
    return ggml_ext_attention_ext(ctx->ggml_ctx, ctx->backend, q, k, v, heads, nullptr, false,
                                  ctx->flash_attn_enabled, 1.f, bf16);
}

// Whether a block's attention (its fused q/k/v projection) holds BF16 weights.
bool qkv_bf16(DismantledBlock* b, const char* attn) {
    return b->child<SelfAttention>(attn)->bf16_projections({"qkv"});
}

}  // namespace

LatentPatchEmbed::LatentPatchEmbed(int patch_size, int64_t in_channels, int64_t hidden_size)
    : patch_size(patch_size), in_channels(in_channels), hidden_size(hidden_size) {}

void LatentPatchEmbed::init_params(ggml_context* ctx, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                                   std::string prefix_) {
    // The full name is kept because forward() must pass it to the weight adapter, which is asked
    // for its patches by tensor name.
    prefix = prefix_;
    const ggml_type wtype = ggml_ext_lookup_weight_type(tensor_storage_map, prefix + "proj.weight");
    // The kernel takes the type that the lookup returns for this tensor, while the bias is created
    // as F32.
    params["proj.weight"] = ggml_new_tensor_4d(ctx, wtype, patch_size, patch_size, in_channels, hidden_size);
    params["proj.bias"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, hidden_size);
}

// Turns a latent into tokens [hidden, count, N]. This equals a convolution whose stride is its
// kernel size, since each patch is multiplied once by the flattened kernel.
ggml_tensor* LatentPatchEmbed::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* g = ctx->ggml_ctx;
    // Token vectors hold the column inside the patch fastest, then the row,
    // then the channel: the flattening order of the kernel.
    ggml_tensor* tokens = DiT::pad_and_patchify(ctx, x, patch_size, patch_size, true);
    ggml_tensor* w = params["proj.weight"];
    ggml_tensor* b = params["proj.bias"];
    // The patch kernel is used as a linear layer: a run-time LoRA of the
    // convolution is added to the kernel itself.
    if (ctx->weight_adapter) {
        w = ctx->weight_adapter->patch_weight(g, ctx->backend, w, prefix + "proj.weight");
        b = ctx->weight_adapter->patch_weight(g, ctx->backend, b, prefix + "proj.bias");
    }
    // Merges the first three kernel axes into the input width: patch size 2 with 16 channels gives
    // 2 * 2 * 16 = 64, the length of one patch token. This has to come after the adapter, which
    // works on the kernel in its stored four-dimensional shape.
    w = ggml_reshape_2d(g, w, static_cast<int64_t>(patch_size) * patch_size * in_channels, hidden_size);
    return ggml_ext_linear(g, tokens, w, b, true);
}

VectorEmbedder::VectorEmbedder(int64_t in_features, int64_t hidden_size) {
    blocks["mlp.0"] = std::make_shared<Linear>(in_features, hidden_size, true, true);
    blocks["mlp.2"] = std::make_shared<Linear>(hidden_size, hidden_size, true, true);
}

ggml_tensor* VectorEmbedder::forward(GGMLRunnerContext* ctx, ggml_tensor* y) {
    ggml_tensor* h = child<Linear>("mlp.0")->forward(ctx, y);
    // Overwriting h is possible because nothing else reads the first layer's output.
    h = ggml_silu_inplace(ctx->ggml_ctx, h);
    return child<Linear>("mlp.2")->forward(ctx, h);
}

// A pre_only attention gets no output projection, since its result is not used, and
// post_attention() asserts against that case. A qk_norm other than "rms" or "ln" creates no norm
// layers, which pre_attention() detects by looking for "ln_q". head_dim is a per-head width: dim
// 1536 with 24 heads gives 64.
SelfAttention::SelfAttention(int64_t dim, int64_t num_heads, const std::string& qk_norm, bool qkv_bias,
                             bool pre_only)
    : num_heads(num_heads), pre_only(pre_only), qk_norm(qk_norm), head_dim(dim / num_heads) {
    blocks["qkv"] = std::make_shared<Linear>(dim, dim * 3, qkv_bias);
    if (!pre_only) {
        blocks["proj"] = std::make_shared<Linear>(dim, dim);
    }
    if (qk_norm == "rms") {
        blocks["ln_q"] = std::make_shared<RMSNorm>(head_dim, 1.0e-6f);
        blocks["ln_k"] = std::make_shared<RMSNorm>(head_dim, 1.0e-6f);
    } else if (qk_norm == "ln") {
        blocks["ln_q"] = std::make_shared<LayerNorm>(head_dim, 1.0e-6f);
        blocks["ln_k"] = std::make_shared<LayerNorm>(head_dim, 1.0e-6f);
    }
}

// Returns {q, k, v}, each [dim, L, N], and leaves the attention itself to the caller, so that
// JointBlock can first join the lists of two streams.
std::vector<ggml_tensor*> SelfAttention::pre_attention(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* g = ctx->ggml_ctx;
    ggml_tensor* qkv = child<Linear>("qkv")->forward(ctx, x);
    std::vector<ggml_tensor*> out = split_qkv(g, qkv);
    if (blocks.count("ln_q") != 0) {
        const int64_t dim = out[0]->ne[0], L = out[0]->ne[1], N = out[0]->ne[2];
        auto norm = [&](const char* name, ggml_tensor* t) {
            // The norm must work on each head's own values, so the vector is split into heads for
            // it and merged again afterwards. The copy comes first because ggml can reshape
            // contiguous tensors only, and a piece of the fused projection may be a strided view.
            t = ggml_reshape_4d(g, ggml_ext_cont(g, t), head_dim, num_heads, L, N);
            t = std::dynamic_pointer_cast<UnaryBlock>(blocks[name])->forward(ctx, t);
            return ggml_reshape_3d(g, t, dim, L, N);
        };
        out[0] = norm("ln_q", out[0]);
        out[1] = norm("ln_k", out[1]);
    }
    return out;
}

ggml_tensor* SelfAttention::post_attention(GGMLRunnerContext* ctx, ggml_tensor* x) {
    GGML_ASSERT(!pre_only);
    return child<Linear>("proj")->forward(ctx, x);
}

// One stream's half of a joint block, with the attention taken out so that the caller can run it
// between the two halves. A pre_only block has no second norm and no MLP, as its stream ends at
// the attention. JointBlock does not combine pre_only with self_attn.
DismantledBlock::DismantledBlock(int64_t hidden_size, int64_t num_heads, float mlp_ratio, const std::string& qk_norm,
                                 bool qkv_bias, bool pre_only, bool self_attn)
    : num_heads(num_heads), pre_only(pre_only), self_attn(self_attn) {
    blocks["norm1"] = std::make_shared<LayerNorm>(hidden_size, 1.0e-6f, false);
    blocks["attn"] = std::make_shared<SelfAttention>(hidden_size, num_heads, qk_norm, qkv_bias, pre_only);
    if (self_attn) {
        blocks["attn2"] = std::make_shared<SelfAttention>(hidden_size, num_heads, qk_norm, qkv_bias, false);
    }
    if (!pre_only) {
        blocks["norm2"] = std::make_shared<LayerNorm>(hidden_size, 1.0e-6f, false);
        const int64_t mlp_hidden = static_cast<int64_t>(static_cast<float>(hidden_size) * mlp_ratio);
        blocks["mlp"] = std::make_shared<Mlp>(hidden_size, mlp_hidden, hidden_size, true);
    }
    // Counts the vectors cut from the conditioning. Shift and scale before the attention make 2;
    // the attention gate plus shift, scale and gate of the MLP make 6; shift, scale and gate of
    // attn2 make 9. The chunk counts in the two pre-attention methods must match this.
    const int64_t n = self_attn ? 9 : (pre_only ? 2 : 6);
    blocks["adaLN_modulation.1"] = std::make_shared<Linear>(hidden_size, n * hidden_size);
}

// Returns the attention inputs together with what post_attention() needs later: the unnormalised x
// for the residual, the attention gate, then shift, scale and gate of the MLP, in the order of its
// parameters. A block with attn2 has nine chunks and must go through pre_attention_x() instead.
std::pair<std::vector<ggml_tensor*>, std::vector<ggml_tensor*>> DismantledBlock::pre_attention(
    GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* c) {
    ggml_context* g = ctx->ggml_ctx;
    ggml_tensor* m = child<Linear>("adaLN_modulation.1")->forward(ctx, ggml_silu(g, c));
    std::vector<ggml_tensor*> ch = ggml_ext_chunk(g, m, pre_only ? 2 : 6, 0);
    ggml_tensor* h = modulate(g, child<LayerNorm>("norm1")->forward(ctx, x), ch[0], ch[1]);
    std::vector<ggml_tensor*> qkv = child<SelfAttention>("attn")->pre_attention(ctx, h);
    if (pre_only) {
        // Five nulls keep the list the same length as in the normal case; JointBlock does not read
        // them for a pre_only block.
        return {qkv, {nullptr, nullptr, nullptr, nullptr, nullptr}};
    }
    return {qkv, {x, ch[2], ch[3], ch[4], ch[5]}};
}

DismantledBlock::PreAttentionX DismantledBlock::pre_attention_x(GGMLRunnerContext* ctx, ggml_tensor* x,
                                                                ggml_tensor* c) {
    GGML_ASSERT(self_attn);
    ggml_context* g = ctx->ggml_ctx;
    ggml_tensor* m = child<Linear>("adaLN_modulation.1")->forward(ctx, ggml_silu(g, c));
    std::vector<ggml_tensor*> ch = ggml_ext_chunk(g, m, 9, 0);
    ggml_tensor* normed = child<LayerNorm>("norm1")->forward(ctx, x);
    PreAttentionX out;
    out.qkv = child<SelfAttention>("attn")->pre_attention(ctx, modulate(g, normed, ch[0], ch[1]));
    // Both attentions start from the same normalised tokens and differ in their modulation. The
    // attn2 vectors sit at the end, in chunks 6 to 8, so chunks 0 to 5 mean the same as in a block
    // without attn2.
    out.qkv2 = child<SelfAttention>("attn2")->pre_attention(ctx, modulate(g, normed, ch[6], ch[7]));
    out.intermediates = {x, ch[2], ch[3], ch[4], ch[5], ch[8]};
    return out;
}

// The second half of a block, shared by both post-attention methods. The gate multiplies the MLP
// output, so a gate of 0 returns x unchanged.
ggml_tensor* DismantledBlock::mlp_residual(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* shift_mlp,
                                           ggml_tensor* scale_mlp, ggml_tensor* gate_mlp) {
    ggml_context* g = ctx->ggml_ctx;
    ggml_tensor* h = modulate(g, child<LayerNorm>("norm2")->forward(ctx, x), shift_mlp, scale_mlp);
    // The MLP's layers run here with GELU computed in full precision: the
    // backend's own GELU reads a half-precision table.
    Mlp* mlp = child<Mlp>("mlp");
    h = mlp->child<Linear>("fc1")->forward(ctx, h);
    h = ggml_ext_gelu_precise(g, h);
    h = mlp->child<Linear>("fc2")->forward(ctx, h);
    return ggml_add(g, x, ggml_mul(g, h, per_token(g, gate_mlp)));
}

// Adds the gated attention result to the x saved before the norm, then runs the MLP on that sum.
// The order matters, because the MLP has to see the tokens after the attention update.
ggml_tensor* DismantledBlock::post_attention(GGMLRunnerContext* ctx, ggml_tensor* attn, ggml_tensor* x,
                                             ggml_tensor* gate_msa, ggml_tensor* shift_mlp, ggml_tensor* scale_mlp,
                                             ggml_tensor* gate_mlp) {
    GGML_ASSERT(!pre_only);
    ggml_context* g = ctx->ggml_ctx;
    ggml_tensor* a = child<SelfAttention>("attn")->post_attention(ctx, attn);
    x = ggml_add(g, x, ggml_mul(g, a, per_token(g, gate_msa)));
    return mlp_residual(ctx, x, shift_mlp, scale_mlp, gate_mlp);
}

ggml_tensor* DismantledBlock::post_attention_x(GGMLRunnerContext* ctx, ggml_tensor* attn, ggml_tensor* attn2,
                                               ggml_tensor* x, ggml_tensor* gate_msa, ggml_tensor* shift_mlp,
                                               ggml_tensor* scale_mlp, ggml_tensor* gate_mlp,
                                               ggml_tensor* gate_msa2) {
    GGML_ASSERT(!pre_only);
    ggml_context* g = ctx->ggml_ctx;
    ggml_tensor* a = child<SelfAttention>("attn")->post_attention(ctx, attn);
    ggml_tensor* a2 = child<SelfAttention>("attn2")->post_attention(ctx, attn2);
    x = ggml_add(g, x, ggml_mul(g, a, per_token(g, gate_msa)));
    // Both residuals are added before the MLP. The two attention results were computed from the
    // same incoming tokens, so neither sees the other's update.
    x = ggml_add(g, x, ggml_mul(g, a2, per_token(g, gate_msa2)));
    return mlp_residual(ctx, x, shift_mlp, scale_mlp, gate_mlp);
}

// Pairs a text half with an image half. pre_only applies to the text half alone and self_attn_x to
// the image half alone.
JointBlock::JointBlock(int64_t hidden_size, int64_t num_heads, float mlp_ratio, const std::string& qk_norm,
                       bool pre_only, bool self_attn_x) {
    blocks["context_block"] =
        std::make_shared<DismantledBlock>(hidden_size, num_heads, mlp_ratio, qk_norm, true, pre_only, false);
    blocks["x_block"] =
        std::make_shared<DismantledBlock>(hidden_size, num_heads, mlp_ratio, qk_norm, true, false, self_attn_x);
}

// Lets text and image tokens attend to each other in one attention over their concatenation, then
// finishes each stream with its own weights. The returned context is null when the text half is
// pre_only, so no further joint block can follow such a one.
std::pair<ggml_tensor*, ggml_tensor*> JointBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* context,
                                                          ggml_tensor* x, ggml_tensor* c) {
    ggml_context* g = ctx->ggml_ctx;
    DismantledBlock* cb = child<DismantledBlock>("context_block");
    DismantledBlock* xb = child<DismantledBlock>("x_block");
    auto cpre = cb->pre_attention(ctx, context, c);
    DismantledBlock::PreAttentionX xpre;
    if (xb->self_attn) {
        xpre = xb->pre_attention_x(ctx, x, c);
    } else {
        auto p = xb->pre_attention(ctx, x, c);
        xpre.qkv = p.first;
        xpre.intermediates = p.second;
    }
    std::vector<ggml_tensor*> joint(3);
    for (int i = 0; i < 3; i++) {
        // Axis 1 holds the tokens, with text first: 154 text and 1024 image tokens give 1178 rows.
        // The views that split the result below depend on this order.
        joint[i] = ggml_concat(g, cpre.first[i], xpre.qkv[i], 1);
    }
    // The joint queries and keys come from both streams' projections.
    const bool joint_bf16 = qkv_bf16(cb, "attn") && qkv_bf16(xb, "attn");
    ggml_tensor* a        = attention(ctx, joint[0], joint[1], joint[2], xb->num_heads, joint_bf16);
    const int64_t Lc = context->ne[1], Lx = x->ne[1];
    ggml_tensor* ca = ggml_view_3d(g, a, a->ne[0], Lc, a->ne[2], a->nb[1], a->nb[2], 0);
    // The image part starts after Lc rows, row 154 in that case. Both views keep the strides of
    // the whole result, so that each batch entry is found at its right place.
    ggml_tensor* xa = ggml_view_3d(g, a, a->ne[0], Lx, a->ne[2], a->nb[1], a->nb[2], a->nb[1] * Lc);
    ggml_tensor* new_context = nullptr;
    if (!cb->pre_only) {
        const auto& ci = cpre.second;
        new_context = cb->post_attention(ctx, ca, ci[0], ci[1], ci[2], ci[3], ci[4]);
    }
    const auto& xi = xpre.intermediates;
    if (xb->self_attn) {
        // The second attention covers the image tokens alone and uses its own projections, so the
        // BF16 check looks at attn2 instead of attn.
        ggml_tensor* a2 =
            attention(ctx, xpre.qkv2[0], xpre.qkv2[1], xpre.qkv2[2], xb->num_heads, qkv_bf16(xb, "attn2"));
        x = xb->post_attention_x(ctx, xa, a2, xi[0], xi[1], xi[2], xi[3], xi[4], xi[5]);
    } else {
        x = xb->post_attention(ctx, xa, xi[0], xi[1], xi[2], xi[3], xi[4]);
    }
    return {new_context, x};
}

// Maps each token to the values of one output patch, patch_size * patch_size * out_channels of
// them, after a last shift and scale taken from the conditioning. There is no gate, because
// nothing is added back to x.
FinalLayer::FinalLayer(int64_t hidden_size, int patch_size, int64_t out_channels) {
    blocks["norm_final"] = std::make_shared<LayerNorm>(hidden_size, 1.0e-6f, false);
    blocks["linear"] =
        std::make_shared<Linear>(hidden_size, static_cast<int64_t>(patch_size) * patch_size * out_channels, true, true);
    blocks["adaLN_modulation.1"] = std::make_shared<Linear>(hidden_size, 2 * hidden_size);
}

ggml_tensor* FinalLayer::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* c) {
    ggml_context* g = ctx->ggml_ctx;
    ggml_tensor* m = child<Linear>("adaLN_modulation.1")->forward(ctx, ggml_silu(g, c));
    std::vector<ggml_tensor*> ch = ggml_ext_chunk(g, m, 2, 0);
    x = modulate(g, child<LayerNorm>("norm_final")->forward(ctx, x), ch[0], ch[1]);
    return child<Linear>("linear")->forward(ctx, x);
}

// ---------------------------------------------------------------- network

MMDiT::MMDiT(MMDiTConfig cfg) : config(std::move(cfg)) {
    const int p = config.patch_size;
    blocks["x_embedder"] = std::make_shared<LatentPatchEmbed>(p, config.in_channels, config.hidden_size);
    blocks["t_embedder"] = std::make_shared<TimestepEmbedder>(config.hidden_size, 256, config.hidden_size);
    // An adm_in_channels of -1 stands for a model without a y embedder; forward() makes the same
    // test before it looks the block up.
    if (config.adm_in_channels != -1) {
        blocks["y_embedder"] = std::make_shared<VectorEmbedder>(config.adm_in_channels, config.hidden_size);
    }
    blocks["context_embedder"] =
        std::make_shared<Linear>(config.context_size, config.context_embedder_out_dim, true, true);
    for (int64_t i = 0; i < config.num_layers; i++) {
        // The last block gets a pre_only text half, since the final layer reads image tokens
        // alone. The layer count is passed as the number of heads too.
        blocks["joint_blocks." + std::to_string(i)] =
            std::make_shared<JointBlock>(config.hidden_size, config.num_layers, config.mlp_ratio, config.qk_norm,
                                         i == config.num_layers - 1, i < config.num_mmdit_x_layers);
    }
    blocks["final_layer"] = std::make_shared<FinalLayer>(config.hidden_size, p, config.out_channels);
}

void MMDiT::init_params(ggml_context* ctx, const OrderedMap<std::string, TensorStorage>&, std::string) {
    // This table is the one tensor the network holds directly. Its size comes from the config, so
    // num_patches must agree with the stored tensor.
    params["pos_embed"] = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, config.hidden_size, config.num_patches, 1);
}

ggml_tensor* MMDiT::cropped_pos_embed(ggml_context* ctx, int64_t h, int64_t w) {
    const int64_t M = config.pos_embed_max_size;
    ggml_tensor* pe = params["pos_embed"];
    // Centres the window in the M x M grid. For M = 192 and a 64 x 64 window, top and left are 64
    // and the view starts at position 64 * 192 + 64 = 12352. An odd margin is rounded down, and h
    // and w must not exceed M or the offset would point outside the table.
    const int64_t top = (M - h) / 2, left = (M - w) / 2;
    // One strided view of the h x w window (column fastest, as the tokens
    // are ordered) and one copy of it; the stored grid is never copied.
    ggml_tensor* win = ggml_view_3d(ctx, pe, config.hidden_size, w, h, pe->nb[1], pe->nb[1] * M,
                                    pe->nb[1] * (top * M + left));
    // Rows of the window lie M positions apart in the table, so they must be packed together
    // before the reshape can merge rows and columns into one token axis.
    win = ggml_cont(ctx, win);
    return ggml_reshape_3d(ctx, win, config.hidden_size, w * h, 1);
}

ggml_tensor* MMDiT::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* t, ggml_tensor* y,
                            ggml_tensor* context, std::vector<int> skip_layers) {
    ggml_context* g = ctx->ggml_ctx;
    const int p = config.patch_size;
    const int64_t W = x->ne[0], H = x->ne[1];
    GGML_ASSERT(config.crop_fits(W, H, nullptr) && context != nullptr);
    x = child<LatentPatchEmbed>("x_embedder")->forward(ctx, x);
    // The crop needs the rounded-up token counts, because the embedder pads the latent to whole
    // patches; dividing downwards would leave too few positions for an odd size.
    x = ggml_add(g, x, cropped_pos_embed(g, (H + p - 1) / p, (W + p - 1) / p));
    ggml_tensor* c = child<TimestepEmbedder>("t_embedder")->forward(ctx, t);
    // A y given to a model without the embedder is ignored, and without y the conditioning is the
    // timestep alone.
    if (y != nullptr && config.adm_in_channels != -1) {
        c = ggml_add(g, c, child<VectorEmbedder>("y_embedder")->forward(ctx, y));
    }
    context = child<Linear>("context_embedder")->forward(ctx, context);
    // These three tensors are all that the joint blocks take from the steps before them, so each
    // is marked as a value of the prelude.
    sd::ggml_graph_cut::mark_graph_cut(x, "mmdit.prelude", "x");
    sd::ggml_graph_cut::mark_graph_cut(c, "mmdit.prelude", "c");
    sd::ggml_graph_cut::mark_graph_cut(context, "mmdit.prelude", "context");
    x = forward_core_with_concat(ctx, x, c, context, skip_layers);
    // The original H and W are passed so that the padding added for incomplete patches is cut off
    // again.
    return DiT::unpatchify_and_crop(g, x, H, W, p, p, false);
}

ggml_tensor* MMDiT::forward_core_with_concat(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* c,
                                             ggml_tensor* context, const std::vector<int>& skip_layers) {
    for (int64_t i = 0; i < config.num_layers; i++) {
        // A skipped block passes both streams on unchanged. Indices that match no block have no
        // effect.
        if (std::find(skip_layers.begin(), skip_layers.end(), i) != skip_layers.end()) {
            continue;
        }
        const std::string name = "joint_blocks." + std::to_string(i);
        auto out = child<JointBlock>(name)->forward(ctx, context, x, c);
        context = out.first;
        x = out.second;
        // The context is null after the last block, whose text half is pre_only, and there is then
        // nothing to mark.
        if (context != nullptr) {
            sd::ggml_graph_cut::mark_graph_cut(context, "mmdit." + name, "context");
        }
        sd::ggml_graph_cut::mark_graph_cut(x, "mmdit." + name, "x");
    }
    return child<FinalLayer>("final_layer")->forward(ctx, x, c);
}

// ---------------------------------------------------------------- runner

MMDiTRunner::MMDiTRunner(ggml_backend_t backend, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                         std::shared_ptr<RunnerWeightManager> weight_manager, const std::string& prefix)
    : DiffusionModelRunner(backend, prefix, std::move(weight_manager)) {
    // The config must be detected before the network is made, because the block tree and the
    // tensor shapes are sized from it.
    config = MMDiTConfig::detect_from_weights(tensor_storage_map, prefix);
    mmdit = std::make_shared<MMDiT>(config);
    mmdit->init(params_ctx, tensor_storage_map, prefix);
}

void MMDiTRunner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& p) {
    mmdit->get_param_tensors(tensors, p);
}

// Checks the inputs, then builds and runs the graph. A latent of unfit size or a missing context
// is logged and answered with an empty tensor, while a null latent or timestep pointer trips an
// assertion.
sd::Tensor<float> MMDiTRunner::compute(int n_threads, const DiffusionParams& params) {
    GGML_ASSERT(params.x != nullptr);
    GGML_ASSERT(params.timesteps != nullptr);
    const MMDiTDiffusionExtra& extra = diffusion_extra<MMDiTDiffusionExtra>(params);
    static const std::vector<int> empty_skip_layers;
    const std::vector<int> skip_layers = extra.skip_layers != nullptr ? *extra.skip_layers : empty_skip_layers;
    const sd::Tensor<float>& x = *params.x;
    const sd::Tensor<float>& context = sd::tensor_or_empty(params.context);
    const sd::Tensor<float>& y = sd::tensor_or_empty(params.y);
    std::string why;
    // The dimension count is tested first, so that the shape is not read at an index it does not
    // have.
    if (x.dim() < 3 || !config.crop_fits(x.shape()[0], x.shape()[1], &why)) {
        LOG_ERROR("%s", x.dim() < 3 ? "mmdit: the latent needs width, height and channels" : why.c_str());
        return {};
    }
    if (context.empty()) {
        LOG_ERROR("mmdit: the joint blocks need a text context, none was given");
        return {};
    }
    auto result = GGMLRunner::compute<float>(
        [&]() {
            uint64_t graph_size = 10240;
            // An adapter adds its own nodes to the graph, so the node budget has to grow by the
            // amount it reports.
            if (weight_adapter) {
                graph_size += weight_adapter->get_extra_graph_size();
            }
            ggml_cgraph* gf = new_graph_custom(graph_size);
            ggml_tensor* x_t = make_input(x);
            ggml_tensor* t_t = make_input(*params.timesteps);
            ggml_tensor* c_t = make_input(context);
            // An absent y becomes a null tensor, which forward() takes as having no vector
            // condition.
            ggml_tensor* y_t = y.empty() ? nullptr : make_input(y);
            GGMLRunnerContext rctx = get_context();
            ggml_tensor* out = mmdit->forward(&rctx, x_t, t_t, y_t, c_t, skip_layers);
            ggml_build_forward_expand(gf, out);
            return gf;
        },
        n_threads);
    // ggml does not count trailing extents of 1, so a batch of one could come back with fewer
    // dimensions; the result is given as many as the input latent had.
    return restore_trailing_singleton_dims<float>(std::move(result), x.dim());
}
