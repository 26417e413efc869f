/*
 * Turns a video latent, one time value and text states into a prediction over the same width,
 * height and length, using a transformer whose sizes come from the shapes of its weights. The
 * runner detects the configuration, builds the network from it, and on each call checks the input,
 * pads it to whole patches and builds the graph. Video patches and text states run through the
 * blocks as one token sequence, and only the video part is projected back and cropped. Video
 * first, text second is an order shared by the position ids, the joined sequence and the final
 * cut, so it must change in all three together.
 */
#include "model/diffusion/lingbot_video.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/graph/ggml_graph_cut.h"
#include "core/platform/util.h"
#include "model/common/rope.h"
#include "model/diffusion/dit.h"
#include "model/diffusion/qwen_image/qwen_timestep.h"

namespace LingBotVideo {

namespace {

std::string why(const char* fmt, long long a, long long b = 0, long long c = 0) {
    return DiT::config_error("lingbot_video", fmt, a, b, c);
}

// Routing constants of the published sparse checkpoints.
constexpr int64_t kExpertsPerToken = 8;
constexpr int64_t kSharedExperts   = 1;
constexpr float kRouteScale        = 2.5f;
// These counts cut the candidates before experts are picked: 64 experts make 4 groups of 16, the 2
// best groups leave 32 candidates, and a token takes 8 of those.
constexpr int64_t kGroups          = 4;
constexpr int64_t kGroupsKept      = 2;
// A group is scored by the sum of its two best experts.
constexpr int64_t kGroupScoreTop = 2;

}  // namespace

// Makes one pass over the tensors under the prefix and derives dependent values only afterwards,
// so the order of the map does not matter. A bad file is reported through error while the
// configuration is still returned, so a caller must look at error before using the sizes.
LingBotVideoConfig LingBotVideoConfig::detect_from_weights(
    const OrderedMap<std::string, TensorStorage>& tensor_storage_map, const std::string& prefix) {
    LingBotVideoConfig c;
    // Both are built up by the loop; a default depth left here would act as a lower bound on the
    // depth found.
    c.depth = 0;
    c.sparse_layers.clear();
    // -1 means that no such tensor was seen, which keeps the defaults. A real width of 0 is a
    // different case and is refused by the checks at the end.
    int64_t head_width = -1, patch_width = -1, out_width = -1;
    int64_t experts = -1, expert_width = -1;
    bool index_overflow = false, uneven_experts = false;
    const int64_t P = c.patch_volume();
    for (const auto& kv : tensor_storage_map) {
        const std::string& name = kv.first;
        if (name.compare(0, prefix.size(), prefix) != 0) {
            continue;
        }
        const TensorStorage& ts = kv.second;
        if (ends_with(name, "patch_embedder.weight") && ts.n_dims == 2) {
            c.hidden_size = ts.ne[1];
            patch_width   = ts.ne[0];
            // With P = 4, a width of 64 gives 16 channels. A width of 66 leaves in_channels alone,
            // and the check on patch_width reports it later.
            if (ts.ne[0] % P == 0) {
                c.in_channels = ts.ne[0] / P;
            }
        } else if (ends_with(name, "text_embedder.linear_1.weight") && ts.n_dims == 2) {
            c.text_dim = ts.ne[0];
        } else if (ends_with(name, "time_embedder.linear_1.weight") && ts.n_dims == 2) {
            c.freq_dim = ts.ne[0];
        } else if (ends_with(name, "blocks.0.attn.norm_q.weight") && ts.n_dims == 1) {
            // The query norm holds one value per channel of a head, so its length is the head
            // width. The head count waits until after the loop, because hidden_size may not have
            // been read yet.
            head_width = ts.ne[0];
        } else if (name.find(".attn.to_q.bias") != std::string::npos) {
            // One query bias anywhere switches biases on for query, key and value in the whole
            // network.
            c.qkv_bias = true;
        } else if (name.find(".ffn.gate_proj.weight") != std::string::npos && ts.n_dims == 2) {
            // Only dense blocks match: the shared experts are named
            // .ffn.shared_experts.gate_proj.weight, and their width follows moe_intermediate_size
            // instead.
            c.ffn_dim = ts.ne[1];
        } else if (ends_with(name, "proj_out.weight") && ts.n_dims == 2) {
            out_width = ts.ne[1];
        }
        const int64_t i = DiT::block_index(name, "blocks.", DiT::kMaxBlockIndex, &index_overflow);
        if (i < 0) {
            continue;
        }
        // The depth is the highest index plus one, so blocks 0 to 47 give 48 in whatever order
        // they come.
        c.depth = std::max(c.depth, i + 1);
        if (name.find("blocks." + std::to_string(i) + ".ffn.experts.w1") != std::string::npos) {
            c.sparse_layers.insert((int)i);
            // [h, width, experts]: every sparse block must hold the same set.
            const int64_t e = ts.n_dims == 3 ? ts.ne[2] : 0, w = ts.ne[1];
            // Each sparse block is compared with the one seen before it; experts is still -1 at
            // the first, which therefore cannot clash. One set must fit them all because a single
            // configuration builds every sparse block.
            if ((experts >= 0 && (e != experts || w != expert_width))) {
                uneven_experts = true;
            }
            experts      = e;
            expert_width = w;
        }
    }
    if (c.depth == 0) {
        c.depth = 24;
    }
    c.axes_dim_sum = 0;
    for (int a : c.axes_dim) c.axes_dim_sum += a;
    if (head_width > 0) {
        // A hidden width of 1536 with heads of 64 gives 24 heads. A remainder is dropped here and
        // caught by the check on hidden_size % head_width.
        c.heads = c.hidden_size / head_width;
    }
    if (out_width >= 0) {
        c.out_channels = out_width / P;
    }
    if (!c.sparse_layers.empty()) {
        // The expert count and width are those of the tensors; a file with
        // fewer experts than a token picks, or without whole groups of two,
        // routes over all its experts.
        c.num_experts           = std::max<int64_t>(experts, 0);
        c.moe_intermediate_size = expert_width;
        // A top-k cannot return more entries than there are, so a file with 4 experts uses 4 per
        // token instead of 8.
        c.num_experts_per_tok   = std::min(kExpertsPerToken, c.num_experts);
        c.n_shared_experts      = kSharedExperts;
        c.norm_topk_prob        = true;
        c.route_scale           = kRouteScale;
        // 6 experts fail the first test (6 % 4 = 2) and 4 experts fail the second (one per group).
        // Both then get n_group = 0, which makes select_experts skip the group step.
        const bool grouped = c.num_experts % kGroups == 0 && c.num_experts / kGroups >= kGroupScoreTop;
        c.n_group          = grouped ? kGroups : 0;
        c.topk_group       = grouped ? kGroupsKept : 0;
    }
    LOG_DEBUG(
        "lingbot_video: depth = %lld, hidden_size = %lld, heads = %lld, text_dim = %lld, experts = %lld, "
        "experts_per_tok = %lld, n_group = %lld, topk_group = %lld, route_scale = %.2f, sparse_layers = %zu",
        (long long)c.depth, (long long)c.hidden_size, (long long)c.heads, (long long)c.text_dim,
        (long long)c.num_experts, (long long)c.num_experts_per_tok, (long long)c.n_group, (long long)c.topk_group,
        c.route_scale, c.sparse_layers.size());

    // Every size the file controls is checked, so that a damaged or foreign
    // file fails the load with a message instead of dividing by zero or
    // stopping in a graph operation.
    if (index_overflow) {
        // Only the first failing check is reported, and later ones lean on earlier ones: widths
        // are known to be positive before remainders are taken.
        c.error = "lingbot_video: a block index is out of range";
    } else if (c.hidden_size <= 0 || c.text_dim <= 0 || c.freq_dim <= 0 || c.ffn_dim <= 0 || c.in_channels <= 0) {
        c.error = why("widths must be positive (hidden %lld, text %lld, time code %lld)", c.hidden_size, c.text_dim,
                      c.freq_dim);
    } else if (c.freq_dim % 2 != 0) {
        // The time code is made of cosine and sine pairs, which an odd width cannot hold.
        c.error = why("the time code width %lld is odd", c.freq_dim);
    } else if (patch_width >= 0 && patch_width % P != 0) {
        c.error = why("the patch embedder takes %lld values, not whole patches of %lld", patch_width, P);
    } else if (head_width == 0 || (head_width > 0 && c.hidden_size % head_width != 0)) {
        // This also catches a head wider than the network: 64 % 128 is 64, so the branch is taken
        // before head_dim() is asked for with a head count of 0.
        c.error = why("hidden width %lld is not a whole number of attention heads of %lld", c.hidden_size,
                      head_width);
    } else if (c.head_dim() != c.axes_dim_sum) {
        // The rotary table holds one 2x2 rotation per pair of head channels, so the axis widths
        // must add up to the head width exactly.
        c.error = why("head width %lld (the rotary axes need %lld)", c.head_dim(), c.axes_dim_sum);
    } else if (out_width >= 0 && (out_width % P != 0 || c.out_channels <= 0)) {
        c.error = why("the output width %lld is not whole patches of %lld values", out_width, P);
    } else if (!c.sparse_layers.empty() && (c.num_experts <= 0 || c.moe_intermediate_size <= 0)) {
        c.error = why("expert tensors must be [hidden, width, experts] (width %lld, experts %lld)",
                      c.moe_intermediate_size, c.num_experts);
    } else if (uneven_experts) {
        c.error = "lingbot_video: the sparse blocks hold different expert sets";
    }
    return c;
}

// ---------------------------------------------------------------- feed-forward

LingBotVideoMLP::LingBotVideoMLP(int64_t dim, int64_t hidden) {
    blocks["gate_proj"] = std::make_shared<Linear>(dim, hidden, false);
    blocks["up_proj"]   = std::make_shared<Linear>(dim, hidden, false);
    blocks["down_proj"] = std::make_shared<Linear>(hidden, dim, false);
}

// Gated feed-forward: the SiLU of one projection scales the other value by value in the wider
// space, and the product is projected back to the input width.
ggml_tensor* LingBotVideoMLP::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* g   = ctx->ggml_ctx;
    // The copy gives the in-place SiLU a tensor of its own to overwrite.
    ggml_tensor* gate = ggml_silu_inplace(g, ggml_cont(g, child<Linear>("gate_proj")->forward(ctx, x)));
    ggml_tensor* up   = child<Linear>("up_proj")->forward(ctx, x);
    return child<Linear>("down_proj")->forward(ctx, ggml_mul(g, gate, up));
}

// Takes over the routing settings and lays out the group membership table. The routed experts are
// not child layers: init_params creates them as stacked tensors, so that one indexed
// multiplication can serve a different choice of experts per token.
LingBotVideoSparseMoeBlock::LingBotVideoSparseMoeBlock(const LingBotVideoConfig& c)
    : hidden_size(c.hidden_size),
      moe_intermediate_size(c.moe_intermediate_size),
      num_experts(c.num_experts),
      num_experts_per_tok(c.num_experts_per_tok),
      has_shared_experts(c.n_shared_experts > 0),
      norm_topk_prob(c.norm_topk_prob),
      route_scale(c.route_scale),
      n_group(c.n_group),
      topk_group(c.topk_group) {
    if (n_group > 1) {
        // Detection only keeps groups that divide the experts evenly.
        GGML_ASSERT(num_experts % n_group == 0);
        const int64_t per_group = num_experts / n_group;
        group_expert_mask_vec.assign((size_t)(n_group * num_experts), 0.0f);
        for (int64_t e = 0; e < num_experts; e++) {
            // Row g of the table marks the experts of group g. With 8 experts in 4 groups, expert
            // 5 belongs to group 5 / 2 = 2 and sets entry 2 * 8 + 5 = 21.
            group_expert_mask_vec[(size_t)((e / per_group) * num_experts + e)] = 1.0f;
        }
    }
    if (has_shared_experts) {
        // Several shared experts are held as one feed-forward of that many times the width, not as
        // separate layers.
        blocks["shared_experts"] =
            std::make_shared<LingBotVideoMLP>(hidden_size, moe_intermediate_size * c.n_shared_experts);
    }
}

// Must run before forward: it creates the router and expert tensors and also records whether the
// file has a correction bias, which forward reads.
void LingBotVideoSparseMoeBlock::init_params(ggml_context* ctx,
                                             const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                                             std::string prefix) {
    // Stacked expert weights keep the loader's type unless a row does not
    // fill whole quantisation blocks.
    auto wtype = [&](const std::string& name, int64_t row) {
        ggml_type t = ggml_ext_lookup_weight_type(tensor_storage_map, prefix + name);
        // A row of 2880 values does not fit a type with blocks of 256, as 64 values are left over,
        // so that tensor is created as F32. Unquantised types have a block size of 1 and pass.
        return row % ggml_blck_size(t) == 0 ? t : GGML_TYPE_F32;
    };
    const int64_t h = hidden_size, mi = moe_intermediate_size, E = num_experts;
    params["router.weight"] = ggml_new_tensor_2d(ctx, wtype("router.weight", h), h, E);
    has_score_correction_bias =
        tensor_storage_map.find(prefix + "router.e_score_correction_bias") != tensor_storage_map.end();
    if (has_score_correction_bias) {
        params["router.e_score_correction_bias"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, E);
    }
    params["experts.w1"] = ggml_new_tensor_3d(ctx, wtype("experts.w1", h), h, mi, E);
    // w2 leads back from the expert width to the hidden width, so its rows are mi long and are
    // tested against the block size separately from w1 and w3.
    params["experts.w2"] = ggml_new_tensor_3d(ctx, wtype("experts.w2", mi), mi, h, E);
    params["experts.w3"] = ggml_new_tensor_3d(ctx, wtype("experts.w3", h), h, mi, E);
}

// Names the operation through which forward uses each weight. It has to follow any change there,
// for example if the experts were no longer multiplied by index.
ggml_op LingBotVideoSparseMoeBlock::param_usage_op(const std::string& name) const {
    if (starts_with(name, "experts.")) {
        return GGML_OP_MUL_MAT_ID;
    }
    return name == "router.weight" ? GGML_OP_MUL_MAT : GGML_OP_NONE;
}

// Returns the indices of the k best experts of each token as [k, N]. With groups on, the scores
// outside the best groups are first pushed far down, so a strong expert in a weak group loses to a
// weaker one in a kept group.
ggml_tensor* LingBotVideoSparseMoeBlock::select_experts(GGMLRunnerContext* ctx, ggml_tensor* c) {
    ggml_context* g   = ctx->ggml_ctx;
    const int64_t E   = c->ne[0];
    const int64_t N   = c->ne[1];
    const int64_t k   = num_experts_per_tok;
    if (n_group > 1 && topk_group > 0) {
        GGML_ASSERT(E == num_experts && num_experts % n_group == 0);
        GGML_ASSERT(topk_group <= n_group && !group_expert_mask_vec.empty());
        const int64_t per_group = E / n_group;
        GGML_ASSERT(per_group >= kGroupScoreTop);
        // The reshapes that follow need contiguous data.
        c = ggml_cont(g, c);
        // Group score: the sum of the group's two best choice scores.
        ggml_tensor* best =
            ggml_cont(g, ggml_argsort_top_k(g, ggml_reshape_3d(g, c, per_group, n_group, N), kGroupScoreTop));
        // Seen as rows of width 1, the scores can be gathered one by one with ggml_get_rows. A
        // group scoring 0.2, 0.9, 0.4 and 0.1 yields indices 1 and 2, values 0.9 and 0.4, and a
        // group score of 1.3.
        ggml_tensor* top  = ggml_get_rows(g, ggml_reshape_3d(g, c, 1, per_group, n_group * N),
                                          ggml_reshape_2d(g, best, kGroupScoreTop, n_group * N));
        ggml_tensor* group_scores =
            ggml_reshape_2d(g, ggml_sum_rows(g, ggml_reshape_2d(g, top, kGroupScoreTop, n_group * N)), n_group, N);
        ggml_tensor* kept = ggml_cont(g, ggml_argsort_top_k(g, group_scores, (int)topk_group));  // [kg, N]
        // Keep mask: the membership rows of the kept groups, summed.
        ggml_tensor* table = ggml_new_tensor_2d(g, GGML_TYPE_F32, E, n_group);
        ggml_set_input(table);
        // The table is a member and not a local, so it still exists when the graph runs after this
        // method has returned.
        ctx->set_input_data(table, group_expert_mask_vec.data());
        ggml_tensor* rows = ggml_get_rows(g, table, ggml_reshape_1d(g, kept, topk_group * N));  // [E, kg*N]
        rows              = ggml_reshape_3d(g, rows, E, topk_group, N);
        ggml_tensor* mask = nullptr;
        for (int64_t j = 0; j < topk_group; j++) {
            // The view steps by nb[2], one token at a time, and so takes the j-th kept group of
            // every token. The kept groups of a token are distinct, so the sum stays 0 or 1:
            // groups 0 and 2 of 8 experts give 11000000 + 00001100 = 11001100.
            ggml_tensor* r = ggml_view_2d(g, rows, E, N, rows->nb[2], (size_t)j * rows->nb[1]);
            mask           = mask == nullptr ? ggml_cont(g, r) : ggml_add(g, mask, r);
        }
        // Experts outside the kept groups drop by 1e9: (mask - 1) * 1e9.
        c = ggml_add(g, c, ggml_scale_bias(g, mask, 1e9f, -1e9f));
    }
    return ggml_argsort_top_k(g, c, (int)k);
}

// Each token is routed on its own, so length and batch are flattened to N tokens and restored at
// the end. The result is the weighted sum of the chosen experts plus, where present, the shared
// experts applied to the same input.
ggml_tensor* LingBotVideoSparseMoeBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    GGML_ASSERT(num_experts > 0);
    GGML_ASSERT(num_experts_per_tok > 0 && num_experts_per_tok <= num_experts);
    ggml_context* g = ctx->ggml_ctx;
    const int64_t h = x->ne[0], L = x->ne[1], B = x->ne[2];
    const int64_t N = L * B, k = num_experts_per_tok;
    ggml_tensor* xf = ggml_reshape_2d(g, ggml_cont(g, x), h, N);

    // A sigmoid scores each expert independently, so the scores of a token need not sum to 1; the
    // division further down takes care of that for the chosen ones.
    ggml_tensor* scores = ggml_sigmoid(g, ggml_mul_mat(g, params["router.weight"], xf));  // [E, N]
    ggml_tensor* choice = scores;
    if (has_score_correction_bias) {
        // The bias steers the choice only; the weights stay the raw scores.
        choice = ggml_add(g, scores, params["router.e_score_correction_bias"]);
    }
    ggml_tensor* ids = select_experts(ctx, choice);  // [k, N]
    ggml_tensor* w   = ggml_get_rows(g, ggml_reshape_3d(g, scores, 1, num_experts, N), ids);
    w                = ggml_reshape_2d(g, w, k, N);
    if (norm_topk_prob && k > 1) {
        // The sum is kept off zero so that tiny scores cannot blow up.
        ggml_tensor* sum = ggml_clamp(g, ggml_sum_rows(g, w), 6.103515625e-05f, INFINITY);
        // Chosen scores of 0.9 and 0.3 become 0.75 and 0.25, and a route scale of 2.5 makes them
        // 1.875 and 0.625. With k = 1 this step is skipped, since dividing would turn any score
        // into 1 and lose it.
        w                = ggml_div(g, w, sum);
    }
    if (route_scale != 1.0f) {
        w = ggml_scale(g, w, route_scale);
    }
    // The single column per token is broadcast over its k experts by the indexed multiplication.
    ggml_tensor* xe = ggml_reshape_3d(g, xf, h, 1, N);
    ggml_tensor* gt = ggml_silu_inplace(g, ggml_ext_mul_mat_id(ctx, params["experts.w1"], xe, ids));  // [mi, k, N]
    ggml_tensor* up = ggml_ext_mul_mat_id(ctx, params["experts.w3"], xe, ids);
    // The input now has k columns, and column j must meet the expert that made it. The same ids
    // therefore serve all three multiplications, and w keeps their order too.
    ggml_tensor* y  = ggml_ext_mul_mat_id(ctx, params["experts.w2"], ggml_mul(g, gt, up), ids);  // [h, k, N]
    y               = ggml_mul(g, y, ggml_reshape_3d(g, w, 1, k, N));
    ggml_tensor* out = nullptr;
    for (int64_t j = 0; j < k; j++) {
        // nb[1] steps between the expert slots of a token and nb[2] between tokens, so each view
        // holds one slot for all tokens.
        ggml_tensor* slot = ggml_view_2d(g, y, h, N, y->nb[2], (size_t)j * y->nb[1]);
        out               = out == nullptr ? slot : ggml_add(g, out, slot);
    }
    if (k == 1) {
        // With one expert no addition has taken place and out is still a bare view, which the
        // reshape below needs as contiguous data.
        out = ggml_cont(g, out);
    }
    out = ggml_reshape_3d(g, out, h, L, B);
    if (has_shared_experts) {
        out = ggml_add(g, out, child<LingBotVideoMLP>("shared_experts")->forward(ctx, x));
    }
    return out;
}

// ---------------------------------------------------------------- blocks

LingBotVideoAttention::LingBotVideoAttention(int64_t dim, int64_t heads, bool qkv_bias, bool out_bias, float eps)
    : heads(heads), head_dim(dim / heads) {
    // The projections are sized heads * head_dim, matching the split in forward, and only to_out
    // returns to dim.
    blocks["to_q"]   = std::make_shared<Linear>(dim, heads * head_dim, qkv_bias);
    blocks["to_k"]   = std::make_shared<Linear>(dim, heads * head_dim, qkv_bias);
    blocks["to_v"]   = std::make_shared<Linear>(dim, heads * head_dim, qkv_bias);
    blocks["norm_q"] = std::make_shared<RMSNorm>(head_dim, eps);
    blocks["norm_k"] = std::make_shared<RMSNorm>(head_dim, eps);
    blocks["to_out"] = std::make_shared<Linear>(heads * head_dim, dim, out_bias);
}

// Queries and keys are normalised per head and then rotated by position; values are neither. The
// split into heads comes first because the norms have the width of one head, not of the whole
// token.
ggml_tensor* LingBotVideoAttention::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe,
                                            ggml_tensor* mask) {
    ggml_context* g = ctx->ggml_ctx;
    const int64_t L = x->ne[1], B = x->ne[2];
    auto split      = [&](const char* n) {
        return ggml_reshape_4d(g, child<Linear>(n)->forward(ctx, x), head_dim, heads, L, B);
    };
    ggml_tensor* q = Rope::apply_rope(g, child<RMSNorm>("norm_q")->forward(ctx, split("to_q")), pe, true);
    ggml_tensor* k = Rope::apply_rope(g, child<RMSNorm>("norm_k")->forward(ctx, split("to_k")), pe, true);
    ggml_tensor* v = split("to_v");
    const bool bf16 = bf16_projections({"to_q", "to_k"});
    ggml_tensor* o  = ggml_ext_attention_ext(g, ctx->backend, q, k, v, heads, mask, true, ctx->flash_attn_enabled,
                                             1.f, bf16);
    return child<Linear>("to_out")->forward(ctx, ggml_reshape_3d(g, o, heads * head_dim, L, B));
}

LingBotVideoTextEmbedder::LingBotVideoTextEmbedder(int64_t text_dim, int64_t hidden, float eps) {
    // This type only holds the layers. LingBotVideoModel::forward runs them itself as norm,
    // linear_1, SiLU, linear_2, and looks them up under these names.
    blocks["norm"]     = std::make_shared<RMSNorm>(text_dim, eps);
    blocks["linear_1"] = std::make_shared<Linear>(text_dim, hidden, true);
    blocks["linear_2"] = std::make_shared<Linear>(hidden, hidden, true);
}

// Builds attention and feed-forward with a norm before and after each. Dense and sparse blocks
// differ only in what is stored under "ffn", which lets forward treat them alike.
LingBotVideoBlock::LingBotVideoBlock(const LingBotVideoConfig& c, bool sparse) : hidden_size(c.hidden_size) {
    const int64_t h          = c.hidden_size;
    blocks["norm1"]          = std::make_shared<RMSNorm>(h, c.eps);
    blocks["attn"]           = std::make_shared<LingBotVideoAttention>(h, c.heads, c.qkv_bias, c.out_bias, c.eps);
    blocks["norm_post_attn"] = std::make_shared<RMSNorm>(h, c.eps);
    blocks["norm2"]          = std::make_shared<RMSNorm>(h, c.eps);
    if (sparse) {
        blocks["ffn"] = std::make_shared<LingBotVideoSparseMoeBlock>(c);
    } else {
        blocks["ffn"] = std::make_shared<LingBotVideoMLP>(h, c.ffn_dim);
    }
    blocks["norm_post_ffn"] = std::make_shared<RMSNorm>(h, c.eps);
}

void LingBotVideoBlock::init_params(ggml_context* ctx, const OrderedMap<std::string, TensorStorage>&,
                                    std::string) {
    // Six vectors of the hidden width in one row: shift, scale and gate for the attention, then
    // the same three for the feed-forward.
    params["scale_shift_table"] = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 6 * hidden_size, 1);
}

// Adds the block's own table to the modulation m shared by all blocks, and uses the six parts
// around two residual steps. The table broadcasts over tokens and batch, so a block stores one
// offset for the whole sequence.
ggml_tensor* LingBotVideoBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* m, ggml_tensor* pe,
                                        ggml_tensor* mask) {
    ggml_context* g = ctx->ggml_ctx;
    const int64_t h = hidden_size;
    ggml_tensor* e  = ggml_add(g, m, ggml_reshape_3d(g, params["scale_shift_table"], 6 * h, 1, 1));
    std::vector<ggml_tensor*> c = ggml_ext_chunk(g, e, 6, 0);
    auto modulated = [&](ggml_tensor* n, ggml_tensor* shift, ggml_tensor* scale) {
        // Computes n * (1 + scale) + shift without building a tensor of ones: n = 2, scale = 0.5
        // and shift = 1 give 2 + 1 + 1 = 4. With scale and shift at zero the input passes
        // unchanged.
        return ggml_add(g, ggml_add(g, n, ggml_mul(g, n, scale)), shift);
    };
    ggml_tensor* a = modulated(child<RMSNorm>("norm1")->forward(ctx, x), c[0], c[1]);
    a              = child<LingBotVideoAttention>("attn")->forward(ctx, a, pe, mask);
    a              = child<RMSNorm>("norm_post_attn")->forward(ctx, a);
    // The tanh holds the gate between -1 and 1, and a gate of 0 makes the step leave x as it is.
    x              = ggml_add(g, x, ggml_mul(g, ggml_tanh(g, c[2]), a));
    ggml_tensor* f = modulated(child<RMSNorm>("norm2")->forward(ctx, x), c[3], c[4]);
    // The cast is unchecked, so whatever the constructor stores under "ffn" must derive from
    // UnaryBlock.
    f              = std::static_pointer_cast<UnaryBlock>(blocks["ffn"])->forward(ctx, f);
    f              = child<RMSNorm>("norm_post_ffn")->forward(ctx, f);
    return ggml_add(g, x, ggml_mul(g, ggml_tanh(g, c[5]), f));
}

// ---------------------------------------------------------------- network

LingBotVideoModel::LingBotVideoModel(const LingBotVideoConfig& cfg) : config(cfg) {
    // The keys given here join up to the tensor names that detect_from_weights searches for, such
    // as blocks.0.attn.norm_q.weight, so renaming one means changing both places.
    const LingBotVideoConfig& c = config;
    const int64_t h             = c.hidden_size;
    blocks["patch_embedder"] = std::make_shared<Linear>(c.in_channels * c.patch_volume(), h, c.patch_embed_bias);
    blocks["time_embedder"] =
        std::make_shared<Qwen::TimestepEmbedding>(c.freq_dim, h, h, 0, c.time_embed_bias);
    blocks["time_modulation.1"] = std::make_shared<Linear>(h, 6 * h, true);
    blocks["text_embedder"]     = std::make_shared<LingBotVideoTextEmbedder>(c.text_dim, h, c.eps);
    for (int64_t i = 0; i < c.depth; i++) {
        // The sparse set holds block indices, so dense and sparse blocks may alternate in any
        // pattern.
        blocks["blocks." + std::to_string(i)] =
            std::make_shared<LingBotVideoBlock>(c, c.sparse_layers.count((int)i) != 0);
    }
    // This norm has no weights of its own; its scale and shift come from norm_out_modulation.1 in
    // forward.
    blocks["norm_out"]              = std::make_shared<LayerNorm>(h, c.eps, false, false);
    blocks["norm_out_modulation.1"] = std::make_shared<Linear>(h, 2 * h, true);
    blocks["proj_out"]              = std::make_shared<Linear>(h, c.patch_volume() * c.out_channels, true);
}

// Takes x as [W, H, T, C] without a batch axis, so context must have a batch of 1 to be joined to
// it. The sides must already be whole patches, which build_graph provides by padding.
ggml_tensor* LingBotVideoModel::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps,
                                        ggml_tensor* context, ggml_tensor* pe) {
    ggml_context* g = ctx->ggml_ctx;
    const LingBotVideoConfig& c = config;
    GGML_ASSERT(context != nullptr);
    GGML_ASSERT(x->ne[3] == c.in_channels);
    GGML_ASSERT(x->ne[2] % c.patch_t == 0 && x->ne[1] % c.patch_h == 0 && x->ne[0] % c.patch_w == 0);
    const int64_t Tp = x->ne[2] / c.patch_t, Hp = x->ne[1] / c.patch_h, Wp = x->ne[0] / c.patch_w;
    const int64_t Nv = Tp * Hp * Wp;
    const int64_t h  = c.hidden_size;

    ggml_tensor* vid = DiT::patchify_3d(g, x, c.patch_t, c.patch_h, c.patch_w, 1, false);  // [C*P, Nv, 1]
    vid              = child<Linear>("patch_embedder")->forward(ctx, vid);
    auto* te         = blocks["text_embedder"].get();
    ggml_tensor* txt = static_cast<RMSNorm*>(te->blocks["norm"].get())->forward(ctx, context);
    txt              = static_cast<Linear*>(te->blocks["linear_1"].get())->forward(ctx, txt);
    txt              = static_cast<Linear*>(te->blocks["linear_2"].get())->forward(ctx, ggml_silu_inplace(g, txt));
    // Video tokens come first, so that the first Nv tokens can be cut out again at the end and the
    // rows of pe line up.
    ggml_tensor* hs  = ggml_concat(g, vid, txt, 1);  // [h, L, B]
    const int64_t L = hs->ne[1], B = hs->ne[2];

    ggml_tensor* code = ggml_ext_timestep_embedding(g, timesteps, (int)c.freq_dim, 10000, 1.f);
    ggml_tensor* temb = child<Qwen::TimestepEmbedding>("time_embedder")->forward(ctx, code);  // [h, B]
    // The one time code is copied to every token, which gives the modulation the same [.., L, B]
    // layout as the hidden states.
    ggml_tensor* E    = ggml_repeat(g, ggml_reshape_3d(g, temb, h, 1, B),
                                    ggml_new_tensor_3d(g, temb->type, h, L, B));
    ggml_tensor* silu_e = ggml_silu(g, E);
    ggml_tensor* m      = child<Linear>("time_modulation.1")->forward(ctx, silu_e);  // [6h, L, B]

    sd::ggml_graph_cut::mark_graph_cut(hs, "lingbot_video.prelude", "hidden_states");
    for (int64_t i = 0; i < c.depth; i++) {
        // Only hs changes from block to block; m and pe are built once and shared, and no
        // attention mask is passed.
        hs = child<LingBotVideoBlock>("blocks." + std::to_string(i))->forward(ctx, hs, m, pe, nullptr);
        sd::ggml_graph_cut::mark_graph_cut(hs, "lingbot_video.blocks." + std::to_string(i), "hidden_states");
    }
    ggml_tensor* fm    = child<Linear>("norm_out_modulation.1")->forward(ctx, silu_e);
    // The first half is the shift and the second the scale, the same order as in the blocks.
    ggml_tensor* shift = ggml_ext_slice(g, fm, 0, 0, h);
    ggml_tensor* scale = ggml_ext_slice(g, fm, 0, h, 2 * h);
    ggml_tensor* y     = child<LayerNorm>("norm_out")->forward(ctx, hs);
    y                  = ggml_add(g, ggml_add(g, y, ggml_mul(g, y, scale)), shift);
    y                  = child<Linear>("proj_out")->forward(ctx, y);
    // Drops the text tokens, which have served as context only. The copy makes the shortened view
    // contiguous before the patches are put back in place.
    y                  = ggml_cont(g, ggml_view_3d(g, y, y->ne[0], Nv, y->ne[2], y->nb[1], y->nb[2], 0));
    return DiT::unpatchify_3d(g, y, Tp, Hp, Wp, c.patch_t, c.patch_h, c.patch_w, false);
}

// ---------------------------------------------------------------- runner

std::vector<std::vector<float>> position_ids(int64_t text_len, int64_t t_patches, int64_t h_patches,
                                             int64_t w_patches) {
    // Text takes times 1 to text_len and video frames follow from text_len + 1, yet video is
    // listed first to match the joined sequence. With 3 text tokens and 2 frames of 1 x 2 patches
    // the list is (4,0,0), (4,0,1), (5,0,0), (5,0,1), then (1,0,0), (2,0,0), (3,0,0).
    std::vector<std::vector<float>> ids;
    ids.reserve((size_t)(t_patches * h_patches * w_patches + text_len));
    for (int64_t t = 0; t < t_patches; t++) {
        for (int64_t r = 0; r < h_patches; r++) {
            for (int64_t col = 0; col < w_patches; col++) {
                ids.push_back({(float)(text_len + 1 + t), (float)r, (float)col});
            }
        }
    }
    for (int64_t j = 0; j < text_len; j++) {
        ids.push_back({(float)(j + 1), 0.f, 0.f});
    }
    return ids;
}

LingBotVideoRunner::LingBotVideoRunner(ggml_backend_t backend,
                                       const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                                       const std::string& prefix, std::shared_ptr<RunnerWeightManager> weight_manager)
    : DiffusionModelRunner(backend, prefix, std::move(weight_manager)) {
    // The configuration must be complete before the network is built from it; ok() tells later
    // whether that worked.
    config = LingBotVideoConfig::detect_from_weights(tensor_storage_map, prefix);
    model  = build_detected_network<LingBotVideoModel>(config, params_ctx, tensor_storage_map, prefix);
}

void LingBotVideoRunner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& p) {
    // Without a usable configuration there is no network, and the map is left untouched.
    if (model) {
        model->get_param_tensors(tensors, p);
    }
}

ggml_cgraph* LingBotVideoRunner::build_graph(const sd::Tensor<float>& x, const sd::Tensor<float>& timesteps,
                                             const sd::Tensor<float>& context) {
    // The node budget has to cover the deepest network, and a weight adapter adds nodes of its own
    // on top.
    ggml_cgraph* gf = new_graph_custom(65536 + (weight_adapter ? weight_adapter->get_extra_graph_size() : 0));
    ggml_context* g = compute_ctx;
    ggml_tensor* x_t   = make_input(x);
    ggml_tensor* t_t   = make_input(timesteps);
    ggml_tensor* ctx_t = make_input(context);
    if (ggml_n_dims(ctx_t) < 3) {
        ctx_t = ggml_reshape_3d(g, ctx_t, ctx_t->ne[0], ctx_t->ne[1], 1);
    }
    const int pt = config.patch_t, ph = config.patch_h, pw = config.patch_w;
    const int64_t W = x_t->ne[0], H = x_t->ne[1], T = x_t->ne[2], Lt = ctx_t->ne[1];
    // Sides that are not whole patches are padded and the prediction cropped
    // back, so every latent size runs.
    const int pad_w = (int)((pw - W % pw) % pw), pad_h = (int)((ph - H % ph) % ph), pad_t = (int)((pt - T % pt) % pt);
    // Counts patches after padding. With patches of 2, a side of 45 gets (2 - 1) % 2 = 1 more and
    // makes 23 patches; a side of 44 gets (2 - 0) % 2 = 0, where without the outer remainder it
    // would gain a whole empty patch.
    const int64_t Tp = (T + pad_t) / pt, Hp = (H + pad_h) / ph, Wp = (W + pad_w) / pw;

    const auto ids = position_ids(Lt, Tp, Hp, Wp);
    // Held in a member because the graph runs only after this method has returned.
    pe_vec = Rope::embed_nd(ids, 1, std::vector<float>(config.axes_dim.size(), (float)config.rope_theta),
                            config.axes_dim);
    // Each position takes axes_dim_sum / 2 rotations of four values, thus 2 * axes_dim_sum floats.
    // With a sum of 128, 2560 floats are 2560 / 128 / 2 = 10 positions, which must equal the
    // number of tokens.
    ggml_tensor* pe = ggml_new_tensor_4d(g, GGML_TYPE_F32, 2, 2, config.axes_dim_sum / 2,
                                         (int64_t)pe_vec.size() / config.axes_dim_sum / 2);
    ggml_set_input(pe);
    set_input_data(pe, pe_vec.data());

    GGMLRunnerContext rctx = get_context();
    if (pad_w || pad_h || pad_t) {
        // Padding goes only at the end of each side, which is why the crops below can start at 0.
        x_t = ggml_ext_pad_ext(g, runtime_backend, x_t, 0, pad_w, 0, pad_h, 0, pad_t, 0, 0, false, false);
    }
    ggml_tensor* out = model->forward(&rctx, x_t, t_t, ctx_t, pe);
    if (out->ne[2] != T) out = ggml_ext_slice(g, out, 2, 0, T);
    if (out->ne[1] != H) out = ggml_ext_slice(g, out, 1, 0, H);
    if (out->ne[0] != W) out = ggml_ext_slice(g, out, 0, 0, W);
    ggml_build_forward_expand(gf, out);
    return gf;
}

// Refuses unfit calls with an empty tensor, then builds and runs the graph. The null and empty
// tests come first because everything after them reads the latent and the time.
sd::Tensor<float> LingBotVideoRunner::compute(int n_threads, const DiffusionParams& params) {
    if (params.x == nullptr || params.timesteps == nullptr || params.x->empty() || params.timesteps->empty()) {
        LOG_ERROR("lingbot_video: a call needs a latent and a time");
        return {};
    }
    if (!ok()) {
        LOG_ERROR("lingbot_video: no network (%s)", config.error.c_str());
        return {};
    }
    // Calls the network cannot take are refused here with a message rather
    // than stopping inside a graph operation.
    const sd::Tensor<float>& x = *params.x;
    const auto& xs             = x.shape();
    // The dimension count is tested before xs[3] is read, so a shorter shape is never indexed past
    // its end. A fifth axis is accepted only as a batch of 1, as the network has no batch axis for
    // video.
    if (x.dim() < 4 || x.dim() > 5 || xs[3] != config.in_channels || (x.dim() == 5 && xs[4] != 1)) {
        LOG_ERROR("lingbot_video: the latent must be one video of %lld channels", (long long)config.in_channels);
        return {};
    }
    if (params.timesteps->numel() != 1) {
        LOG_ERROR("lingbot_video: a call takes one time value, not %lld", (long long)params.timesteps->numel());
        return {};
    }
    // An empty condition tensor counts as none; a filled one is refused rather than silently
    // ignored.
    if (params.c_concat != nullptr && !params.c_concat->empty()) {
        LOG_ERROR("lingbot_video: the network takes no condition channels");
        return {};
    }
    const sd::Tensor<float>& context = sd::tensor_or_empty(params.context);
    if (!check_text_sequence("lingbot_video", context, config.text_dim, "text states")) {
        return {};
    }
    // The lambda holds references to locals and parameters, which stay valid because the graph is
    // built and run within this call.
    auto result = GGMLRunner::compute<float>([&]() { return build_graph(x, *params.timesteps, context); }, n_threads);
    // The number of axes of the input is passed along so that a latent given with a trailing batch
    // of 1 gets its prediction back with that axis.
    return restore_trailing_singleton_dims<float>(std::move(result), x.dim());
}

}  // namespace LingBotVideo
