/*
 * Builds and runs prompt-encoding language models as ggml graphs. LLMRunner's constructor has
 * detect_from_weights derive an LLMConfig from an architecture table and the tensor names and
 * shapes, and the blocks are then made from that config. A call to compute first passes
 * validate_inputs, because the graph code asserts on bad input, and then build_graph turns ids,
 * positions and masks into input tensors. Token embeddings get image rows spliced in and run
 * through TextModel::forward_embeds, whose blocks combine Attention with MLP or GPTOSSMLP.
 * Position and mask vectors are runner members, so they outlive the graph building.
 */
#include "model/te/llm.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/graph/ggml_graph_cut.h"
#include "core/platform/util.h"

namespace LLM {

// Indexed by LLMArch, so the order has to follow the enum. A list shorter than ARCH_COUNT still
// compiles and leaves null pointers at its end, from which get_desc cannot build a string.
const char* const llm_arch_to_str[ARCH_COUNT] = {
    "qwen2.5vl", "qwen3", "qwen3vl", "mistral_small3.2", "ministral3.3b", "gemma3_12b", "gemma2_2b", "gpt_oss_20b",
};

// ------------------------------------------------------------------ configuration

namespace {

// "12" -> 12; anything but a short run of decimal digits -> -1.
int64_t parse_index(const std::string& text) {
    // Nine digits at most keep the value at 999999999 or less, so the index plus one still fits
    // the int32_t that the vision block count is cast to.
    if (text.empty() || text.size() > 9) {
        return -1;
    }
    int64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return -1;
        }
        v = v * 10 + (c - '0');
    }
    return v;
}

// Empty parts are kept and the result has at least one element: "layers.12.mlp" gives three parts,
// "a..b" gives "a", "" and "b", and an empty text gives one empty part.
std::vector<std::string> split_dots(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (true) {
        size_t dot = text.find('.', start);
        out.push_back(text.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos) {
            break;
        }
        start = dot + 1;
    }
    return out;
}

// Writes just the fields in which an architecture departs from the defaults of LLMConfig, which is
// why QWEN2_5_VL has an empty case. It has to run before the tensors are read, since detection
// then replaces the sizes that the weights themselves reveal.
void apply_arch_table(LLMConfig& c, LLMArch arch) {
    c.arch = arch;
    switch (arch) {
        case QWEN2_5_VL:
            break;
        case QWEN3:
        case QWEN3_VL:
            // A starting value for this family. Detection replaces it once the number of layers is
            // known, for example with 16 heads at 28 layers.
            c.num_heads    = 32;
            c.num_kv_heads = 8;
            c.attn_bias    = false;
            c.qk_norm      = true;
            if (arch == QWEN3_VL) {
                c.max_position_embeddings = 262144;
                c.rope_thetas             = {5000000.f};
                c.vision.arch             = LLMVisionArch::QWEN3_VL;
            }
            break;
        case MISTRAL_SMALL_3_2:
        case MINISTRAL_3_3B:
            c.num_heads    = 32;
            c.num_kv_heads = 8;
            c.attn_bias    = false;
            c.rms_norm_eps = 1e-5f;
            break;
        case GEMMA3_12B:
            c.num_heads               = 16;
            c.num_kv_heads            = 8;
            c.head_dim                = 256;
            c.attn_bias               = false;
            c.qk_norm                 = true;
            c.scale_embeddings        = true;
            c.max_position_embeddings = 131072;
            c.mlp_activation          = MLPActivation::GELU;
            c.rope_thetas             = {1000000.f, 10000.f};
            c.rope_scales             = {8.f, 1.f};
            // The list is repeated over the layers by index modulo its length, and 0 means full
            // attention. Here layers 0 to 4 look back over 1024 tokens, layer 5 sees the whole
            // prompt, and layer 11 is the next full one.
            c.sliding_windows         = {1024, 1024, 1024, 1024, 1024, 0};
            break;
        case GEMMA2_2B:
            c.hidden_size             = 2304;
            c.intermediate_size       = 9216;
            c.num_heads               = 8;
            c.num_kv_heads            = 4;
            c.head_dim                = 256;
            c.attn_bias               = false;
            c.norm_plus_one           = true;
            c.scale_embeddings        = true;
            c.vocab_size              = 256000;
            c.max_position_embeddings = 8192;
            c.mlp_activation          = MLPActivation::GELU;
            break;
        case GPT_OSS_20B:
            c.hidden_size             = 2880;
            c.intermediate_size       = 2880;
            c.num_heads               = 64;
            c.num_kv_heads            = 8;
            // Head width is set on its own and not derived from hidden_size: 64 heads of 64 make
            // 4096 query values from a 2880-wide row, and o_proj brings them back to 2880.
            c.head_dim                = 64;
            c.attn_bias               = true;
            c.o_proj_bias             = true;
            c.vocab_size              = 201088;
            c.max_position_embeddings = 131072;
            c.rms_norm_eps            = 1e-5f;
            c.rope_thetas             = {150000.f};
            c.rope_scales             = {32.f};
            // Two entries make the layers alternate: even indices use the 128-token window, odd
            // ones attend to the whole prompt.
            c.sliding_windows         = {128, 0};
            c.num_experts             = 32;
            c.num_experts_per_tok     = 4;
            break;
        default:
            break;
    }
}

}  // namespace

// Goes once over the tensors under the prefix and fills in sizes from their shapes, which ggml
// gives with the input width in ne[0] and the output width in ne[1] for a linear weight. Choices
// that depend on the layer counts wait until the loop is done. A config is returned even when
// something is wrong, so the caller has to look at error.
LLMConfig LLMConfig::detect_from_weights(const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                                         const std::string& prefix, LLMArch arch, std::string* error) {
    LLMConfig c;
    apply_arch_table(c, arch);
    // Counted from the tensor names alone, so weights without a layer under this prefix end with
    // zero layers and not with a default.
    c.num_layers             = 0;
    int64_t layer_tensors    = 0;
    int32_t vision_blocks    = 0;
    std::string bad_name;
    for (const auto& e : tensor_storage_map) {
        const std::string& name = e.first;
        if (!starts_with(name, prefix)) {
            continue;
        }
        const TensorStorage& ts = e.second;
        // Vision tensors are dealt with here and leave through the continue below, so their names
        // cannot be taken for text layers or change the text sizes.
        if (contains(name, "visual.")) {
            c.has_vision = true;
            if (contains(name, "attn.q_proj")) c.vision_split_qkv = true;
            if (contains(name, "visual.patch_embed.proj.1.weight")) c.vision.split_patch_embed = true;
            if (contains(name, "visual.patch_embed.proj.0.weight")) {
                // The kernel stored as one piece per frame has the shape [P, P, C, E], so channels
                // are in ne[2] and the width in ne[3]. The single kernel handled below has a time
                // axis before the channels.
                c.vision.patch_size  = static_cast<int32_t>(ts.ne[0]);
                c.vision.in_channels = ts.ne[2];
                c.vision.hidden_size = ts.ne[3];
            }
            if (contains(name, "visual.patch_embed.proj.weight")) {
                c.vision.patch_size = static_cast<int32_t>(ts.ne[0]);
                // [P, P, T, C, E]: a 3-D kernel without bias says its
                // width nowhere else before the blocks.
                if (ts.n_dims == 5) c.vision.in_channels = ts.ne[3];
            }
            // Several tensors can tell the vision width, because which of them exist differs
            // between towers. They all carry it in ne[0], so the order in which the map yields
            // them does not matter for consistent weights.
            if (contains(name, "visual.blocks.0.norm1.weight")) c.vision.hidden_size = ts.ne[0];
            if (contains(name, "visual.patch_embed.bias") || contains(name, "visual.patch_embed.proj.bias")) {
                c.vision.hidden_size = ts.ne[0];
            }
            if (contains(name, "visual.pos_embed.weight")) {
                c.vision.hidden_size             = ts.ne[0];
                c.vision.num_position_embeddings = static_cast<int32_t>(ts.ne[1]);
            }
            if (contains(name, "visual.blocks.")) {
                // Cutting at "visual." first makes the positions independent of how many dots the
                // prefix has: the parts are "visual", "blocks", then the index.
                std::vector<std::string> parts = split_dots(name.substr(name.find("visual.")));
                if (parts.size() >= 3) {
                    int64_t k = parse_index(parts[2]);
                    if (k < 0) {
                        bad_name = name;
                    } else if (k >= vision_blocks) {
                        // Tracks the highest index plus one, so block 26 gives 27 blocks whatever
                        // order the names come in.
                        vision_blocks = static_cast<int32_t>(k + 1);
                    }
                }
            }
            if (contains(name, "visual.blocks.0.mlp.linear_fc1.weight") ||
                contains(name, "visual.blocks.0.mlp.gate_proj.weight")) {
                c.vision.intermediate_size = ts.ne[1];
            }
            if (contains(name, "visual.merger.linear_fc2.weight") || contains(name, "visual.merger.mlp.2.weight")) {
                c.vision.out_hidden_size = ts.ne[1];
            }
            continue;
        }
        // As with the vision blocks, the text is cut at the marker before splitting, so the index
        // is the second part: "layers.12.self_attn.q_proj.weight" gives 12 and raises the count to
        // 13.
        size_t pos = name.find("layers.");
        if (pos != std::string::npos) {
            layer_tensors++;
            std::vector<std::string> parts = split_dots(name.substr(pos));
            if (parts.size() >= 2) {
                int64_t k = parse_index(parts[1]);
                if (k < 0) {
                    bad_name = name;
                } else if (k + 1 > c.num_layers) {
                    c.num_layers = k + 1;
                }
            }
        }
        if (contains(name, "layers.0.self_attn.q_proj.weight")) {
            // Read from layer 0 and applied to the whole model. rope_settings uses it to choose
            // how features are paired for rotation, so query and key rows of the other layers must
            // be stored in the same order.
            c.head_rows = ts.head_rows;
        }
        if (contains(name, "embed_tokens.weight")) {
            c.hidden_size = ts.ne[0];
            c.vocab_size  = ts.ne[1];
        }
        if (contains(name, "layers.0.mlp.gate_proj.weight")) {
            c.intermediate_size = ts.ne[1];
        } else if (contains(name, "layers.0.mlp.experts.gate_up_proj.weight")) {
            // The fused tensor holds gate and up rows together, so its output width is twice the
            // expert's: 5760 rows mean an intermediate size of 2880.
            c.intermediate_size = ts.ne[1] / 2;
        } else if (contains(name, "layers.0.mlp.experts.gate_proj.weight")) {
            c.intermediate_size = ts.ne[1];
        }
    }
    // Head counts cannot be read from a projection's shape without knowing the head width, so the
    // layer count, and for the large one also the hidden size, tells the variants apart. This
    // needs the finished loop, as the counts are still growing inside it.
    if (arch == QWEN3 || arch == QWEN3_VL) {
        if (c.num_layers == 28) {
            c.num_heads = 16;
        }
        if (arch == QWEN3_VL && c.num_layers == 50 && c.hidden_size == 5120) {
            c.num_heads  = 64;
            // Keeps TextModel from making a "norm" block, so the last state of this variant comes
            // out as the final layer leaves it.
            c.final_norm = false;
        }
    }
    // Without vision blocks in the weights the default depth is left standing.
    if (vision_blocks > 0) {
        c.vision.num_layers = vision_blocks;
    }
    // Chosen by the depth of the vision tower, so it has to come after the detected block count is
    // stored. Other depths keep the list from the config's defaults.
    if (arch == QWEN3_VL) {
        if (c.vision.num_layers == 24) {
            c.vision.deepstack_layers = {5, 11, 17};
        } else if (c.vision.num_layers == 27) {
            c.vision.deepstack_layers = {8, 16, 24};
        }
    }
    if (error != nullptr) {
        // Cleared first, so an empty string means success to the caller. The layer count is held
        // against the number of layer tensors because a layer owns at least one: a lone
        // "layers.999999.x" would otherwise ask for a million blocks from a single tensor. A
        // malformed index is reported ahead of that.
        error->clear();
        if (!bad_name.empty()) {
            *error = "bad layer index in tensor name '" + bad_name + "'";
        } else if (c.num_layers > layer_tensors) {
            *error = "layer count " + std::to_string(c.num_layers) + " exceeds the " + std::to_string(layer_tensors) +
                     " layer tensors present";
        }
    }
    LOG_DEBUG("llm: num_layers = %lld, vocab_size = %lld, hidden_size = %lld, intermediate_size = %lld",
              (long long)c.num_layers, (long long)c.vocab_size, (long long)c.hidden_size,
              (long long)c.intermediate_size);
    return c;
}

// ------------------------------------------------------------------ blocks

LLMRMSNorm::LLMRMSNorm(int64_t hidden_size, float eps, bool norm_plus_one)
    : hidden_size(hidden_size), eps(eps), norm_plus_one(norm_plus_one) {}

void LLMRMSNorm::init_params(ggml_context* ctx, const OrderedMap<std::string, TensorStorage>&, std::string prefix_) {
    // Kept because forward hands the full tensor name to the weight adapter, which could not be
    // put together from "weight" alone. The weight is made as F32 whatever type the file has, so
    // the storage map goes unnamed.
    prefix           = prefix_;
    params["weight"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, hidden_size);
}

ggml_tensor* LLMRMSNorm::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* g = ctx->ggml_ctx;
    ggml_tensor* w  = params["weight"];
    // The norm multiplies by its weight directly and does not go through Linear, so an adapter's
    // change has to be applied here.
    if (ctx->weight_adapter) {
        w = ctx->weight_adapter->patch_weight(g, ctx->backend, w, prefix + "weight");
    }
    ggml_tensor* y   = ggml_rms_norm(g, x, eps);
    ggml_tensor* out = ggml_mul(g, y, w);
    // For weights stored as an offset from one: y * w + y equals y * (1 + w), so a weight of 0
    // leaves the normalized value as it is. Leaving this out would scale the row towards zero.
    if (norm_plus_one) {
        out = ggml_add(g, out, y);
    }
    return out;
}

namespace {

// GELU with the tanh approximation, computed in F32 from its formula: the
// CPU backend's own GELU goes through a half-precision table.
ggml_tensor* gelu_tanh(ggml_context* g, ggml_tensor* x) {
    // The result is 0.5 * x * (1 + tanh(c * (x + 0.044715 * x^3))) with c about 0.798. For x = 1
    // the inner value is 0.834, its tanh 0.682, and the output 0.841.
    const float c = std::sqrt(2.0f / static_cast<float>(M_PI));
    ggml_tensor* x3    = ggml_mul(g, ggml_sqr(g, x), x);
    ggml_tensor* inner = ggml_scale(g, ggml_add(g, x, ggml_scale(g, x3, 0.044715f)), c);
    ggml_tensor* t     = ggml_tanh(g, inner);
    return ggml_mul(g, ggml_scale(g, x, 0.5f), ggml_scale_bias(g, t, 1.0f, 1.0f));
}

}  // namespace

MLP::MLP(int64_t hidden_size, int64_t intermediate_size, bool bias, MLPActivation activation)
    : activation(activation) {
    blocks["gate_proj"] = std::make_shared<Linear>(hidden_size, intermediate_size, bias);
    blocks["up_proj"]   = std::make_shared<Linear>(hidden_size, intermediate_size, bias);
    blocks["down_proj"] = std::make_shared<Linear>(intermediate_size, hidden_size, bias);
}

// A gated MLP: the activated gate multiplies the up projection value by value, and down_proj
// returns the product to the hidden width. Both inner projections read the same x, so they must
// have the same output width.
ggml_tensor* MLP::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* g = ctx->ggml_ctx;
    ggml_tensor* gt = child<Linear>("gate_proj")->forward(ctx, x);
    if (activation == MLPActivation::GELU) {
        gt = gelu_tanh(g, ggml_cont(g, gt));
    } else {
        gt = ggml_silu(g, gt);
    }
    ggml_tensor* up = child<Linear>("up_proj")->forward(ctx, x);
    return child<Linear>("down_proj")->forward(ctx, ggml_mul(g, gt, up));
}

GPTOSSMLP::GPTOSSMLP(int64_t hidden_size, int64_t intermediate_size, int64_t num_experts, int64_t num_experts_per_tok)
    : hidden_size(hidden_size),
      intermediate_size(intermediate_size),
      num_experts(num_experts),
      num_experts_per_tok(num_experts_per_tok) {}

// Lays out the experts as stacked matrices with the expert index in the last dimension, as ggml's
// mul_mat_id expects. It also decides fused from the tensor names, and forward relies on that
// flag, so this has to run before a graph is built.
void GPTOSSMLP::init_params(ggml_context* ctx, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                            std::string prefix) {
    // Weights keep their file type unless a row does not fill whole blocks.
    auto wtype = [&](const std::string& name, int64_t row) {
        // Quantized types pack a row in blocks of fixed length. A row of 2880 fits types with
        // 32-value blocks, but leaves 64 values over with 256-value blocks, so such a tensor is
        // made as F32.
        ggml_type t = ggml_ext_lookup_weight_type(tensor_storage_map, prefix + name);
        return row % ggml_blck_size(t) == 0 ? t : GGML_TYPE_F32;
    };
    fused = tensor_storage_map.find(prefix + "experts.gate_up_proj.weight") != tensor_storage_map.end();
    const int64_t H = hidden_size, I = intermediate_size, E = num_experts;
    params["router.weight"] = ggml_new_tensor_2d(ctx, wtype("router.weight", H), H, E);
    params["router.bias"]   = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, E);
    if (fused) {
        params["experts.gate_up_proj.weight"] =
            ggml_new_tensor_3d(ctx, wtype("experts.gate_up_proj.weight", H), H, 2 * I, E);
        params["experts.gate_up_proj.bias"] = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 2 * I, E);
    } else {
        params["experts.gate_proj.weight"] = ggml_new_tensor_3d(ctx, wtype("experts.gate_proj.weight", H), H, I, E);
        params["experts.up_proj.weight"]   = ggml_new_tensor_3d(ctx, wtype("experts.up_proj.weight", H), H, I, E);
        params["experts.gate_proj.bias"]   = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, I, E);
        params["experts.up_proj.bias"]     = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, I, E);
    }
    params["experts.down_proj.weight"] = ggml_new_tensor_3d(ctx, wtype("experts.down_proj.weight", I), I, H, E);
    params["experts.down_proj.bias"]   = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, H, E);
}

// Names the ggml operation through which a parameter is used, in step with forward: expert weights
// go through mul_mat_id, expert biases through add_id, and the router weight through a plain
// mul_mat. If forward changes its operations, this table has to follow.
ggml_op GPTOSSMLP::param_usage_op(const std::string& name) const {
    if (starts_with(name, "experts.")) {
        return ends_with(name, ".weight") ? GGML_OP_MUL_MAT_ID : GGML_OP_ADD_ID;
    }
    return name == "router.weight" ? GGML_OP_MUL_MAT : GGML_OP_NONE;
}

// A mixture of experts: the router scores the experts for a token, the best K run, and their
// outputs are added up with softmax weights. The assertion catches a config whose expert counts
// were not set.
ggml_tensor* GPTOSSMLP::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    GGML_ASSERT(num_experts > 0 && num_experts_per_tok > 0 && "num_experts > 0 && num_experts_per_tok > 0");
    ggml_context* g   = ctx->ggml_ctx;
    const int64_t H   = x->ne[0];
    const int64_t L   = x->ne[1];
    const int64_t N   = x->ne[2];
    const int64_t T   = L * N;
    const int64_t K   = num_experts_per_tok;
    const int64_t I   = intermediate_size;
    // Routing is decided per token, so sequence and batch are folded into one axis of T = L * N
    // tokens and unfolded again at the return.
    ggml_tensor* x2   = ggml_reshape_2d(g, ggml_cont(g, x), H, T);

    ggml_tensor* logits = ggml_add(g, ggml_mul_mat(g, params["router.weight"], x2), params["router.bias"]);  // [E, T]
    ggml_tensor* ids    = ggml_argsort_top_k(g, logits, static_cast<int>(K));                              // [K, T]
    // Viewing the logits as [1, E, T] makes an expert a row, so get_rows picks K scores for a
    // token from that token's own column.
    ggml_tensor* picked = ggml_get_rows(g, ggml_reshape_3d(g, logits, 1, num_experts, T), ids);           // [1, K, T]
    // The softmax covers the K picked scores alone, so their weights add up to 1 for a token.
    // Taken over all experts before the picking, they would add up to less.
    ggml_tensor* route  = ggml_soft_max(g, ggml_reshape_2d(g, picked, K, T));                              // [K, T]

    // One row per token on the middle axis, which mul_mat_id shares among the K experts chosen in
    // ids.
    ggml_tensor* xin = ggml_reshape_3d(g, x2, H, 1, T);
    ggml_tensor *gate, *up;
    if (fused) {
        ggml_tensor* gu = ggml_ext_mul_mat_id(ctx, params["experts.gate_up_proj.weight"], xin, ids,
                                              params["experts.gate_up_proj.bias"]);  // [2I, K, T]
        // Gate and up values alternate along the fused rows.
        gate = ggml_view_3d(g, gu, 1, I, K * T, 2 * gu->nb[0], gu->nb[1], 0);
        // A fused row reads g0, u0, g1, u1 and so on. A step of two elements from offset 0 gives
        // the gates, and the same step from one element in gives the up values.
        up   = ggml_view_3d(g, gu, 1, I, K * T, 2 * gu->nb[0], gu->nb[1], gu->nb[0]);
        // The view has gaps between its elements, so it has to be copied into a dense tensor
        // before it can be reshaped.
        gate = ggml_reshape_3d(g, ggml_cont(g, gate), I, K, T);
        up   = ggml_reshape_3d(g, ggml_cont(g, up), I, K, T);
    } else {
        gate = ggml_ext_mul_mat_id(ctx, params["experts.gate_proj.weight"], xin, ids, params["experts.gate_proj.bias"]);
        up   = ggml_ext_mul_mat_id(ctx, params["experts.up_proj.weight"], xin, ids, params["experts.up_proj.bias"]);
    }
    // ggml's variant of SwiGLU for this model: the gate is capped at 7 from above, the up value is
    // held within -7 and 7 and raised by one, and 1.702 is the slope inside the sigmoid. A plain
    // SiLU gate gives other values.
    ggml_tensor* a = ggml_swiglu_oai(g, gate, up, 1.702f, 7.0f);                      // [I, K, T]
    ggml_tensor* d = ggml_ext_mul_mat_id(ctx, params["experts.down_proj.weight"], a, ids,
                                         params["experts.down_proj.bias"]);  // [H, K, T]
    // The weights are shaped [1, K, T] so that one number spreads over the H values of an expert's
    // output.
    d              = ggml_mul(g, d, ggml_reshape_3d(g, route, 1, K, T));
    ggml_tensor* out = nullptr;
    for (int64_t k = 0; k < K; k++) {
        // Takes expert k's output for all tokens as an [H, T] view: the step between rows is a
        // whole token, nb[2], and the start lies k rows in. With K = 4 the loop makes four views
        // and three additions.
        ggml_tensor* part = ggml_view_2d(g, d, H, T, d->nb[2], static_cast<size_t>(k) * d->nb[1]);
        out               = out == nullptr ? part : ggml_add(g, out, part);
    }
    // With one expert no addition has made a new tensor and out is still a view into d, so it is
    // copied before the reshape.
    if (K == 1) {
        out = ggml_cont(g, out);
    }
    return ggml_reshape_3d(g, out, H, L, N);
}

namespace {

// YaRN's frequencies as a divisor of each pair's plain rotary angle, with the
// correction range between the dims of beta_fast (32) and beta_slow (1)
// rotations over the original context left fractional: GPT-OSS was trained
// so ("truncate": false in its configuration), where ggml's own YaRN rounds
// the range outward to whole dims, which turns several pairs by other angles.
// Pair i keeps its angle below the range, is divided by factor above it and
// blends linearly inside it.
std::vector<float> yarn_unrounded_divisors(int n_dims, float base, float factor, int n_ctx_orig) {
    const double beta_fast = 32.0, beta_slow = 1.0;
    // Gives the fractional pair index whose angle makes the stated number of turns over the
    // original context. For 64 dims, base 150000 and context 4096, 32 turns fall at about 8.09 and
    // one turn at about 17.40.
    auto correction_dim = [&](double rotations) {
        return n_dims * std::log(n_ctx_orig / (rotations * 2.0 * M_PI)) / (2.0 * std::log(static_cast<double>(base)));
    };
    const double low  = std::max(0.0, correction_dim(beta_fast));
    double high       = std::min(static_cast<double>(n_dims - 1), correction_dim(beta_slow));
    // Keeps the ramp below from dividing by zero when both limits fall on the same value.
    if (high == low) {
        high += 0.001;
    }
    std::vector<float> divisors(static_cast<size_t>(n_dims / 2));
    for (size_t i = 0; i < divisors.size(); i++) {
        // The ramp is 0 below the range and 1 above it. With the limits 8.09 and 17.40 and factor
        // 32, pairs 0 to 8 get divisor 1 and pairs 18 to 31 get 32. Pair 13 has a ramp of about
        // 0.53 and a divisor of about 2.04: the blend is linear in the frequency, not in the
        // divisor.
        const double ramp = std::min(1.0, std::max(0.0, (static_cast<double>(i) - low) / (high - low)));
        divisors[i]       = static_cast<float>(1.0 / (ramp / factor + (1.0 - ramp)));
    }
    return divisors;
}

}  // namespace

Attention::Attention(const LLMConfig& config)
    : arch(config.arch),
      head_dim(config.head_dim),
      num_heads(config.num_heads),
      num_kv_heads(config.num_kv_heads),
      qk_norm(config.qk_norm),
      max_position_embeddings(config.max_position_embeddings),
      rope_thetas(config.rope_thetas),
      rope_scales(config.rope_scales),
      sinks(config.arch == GPT_OSS_20B),
      head_rows(config.head_rows),
      // Gemma 2 was trained with its attention logits capped at 50.
      logit_softcap(config.arch == GEMMA2_2B ? 50.f : 0.f) {
    // Worked out once per block, since it depends on the config alone; forward only uploads it.
    // The vector holds one divisor per feature pair, head_dim / 2 in all, and stays empty for the
    // other architectures, which forward takes as the sign to pass none.
    if (arch == GPT_OSS_20B) {
        rope_freq_divisors = yarn_unrounded_divisors(head_dim, rope_thetas.empty() ? 150000.f : rope_thetas[0],
                                                     rope_scales.empty() ? 32.f : rope_scales[0], 4096);
    }
    const int64_t H = config.hidden_size;
    blocks["q_proj"] = std::make_shared<Linear>(H, num_heads * head_dim, config.attn_bias);
    // Keys and values may have fewer heads than queries, which then share them in groups. With 64
    // query heads and 8 key heads of width 64, q_proj gives 4096 values and k_proj 512.
    blocks["k_proj"] = std::make_shared<Linear>(H, num_kv_heads * head_dim, config.attn_bias);
    blocks["v_proj"] = std::make_shared<Linear>(H, num_kv_heads * head_dim, config.attn_bias);
    blocks["o_proj"] = std::make_shared<Linear>(num_heads * head_dim, H, config.o_proj_bias);
    if (qk_norm) {
        // Sized for one head, not for the whole projection, so forward can apply these norms only
        // after the heads have been split.
        blocks["q_norm"] = std::make_shared<LLMRMSNorm>(head_dim, config.rms_norm_eps, config.norm_plus_one);
        blocks["k_norm"] = std::make_shared<LLMRMSNorm>(head_dim, config.rms_norm_eps, config.norm_plus_one);
    }
}

void Attention::init_params(ggml_context* ctx, const OrderedMap<std::string, TensorStorage>&, std::string) {
    if (sinks) {
        // One learned logit per query head. The other architectures have no parameters of their
        // own here; their weights belong to the child blocks.
        params["sinks"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, num_heads);
    }
}

namespace {

// The defaults describe a plain rotary embedding with YaRN off: no context extension, unit
// frequency scale and unit magnitude. A case in rope_settings sets just what departs from that.
struct RopeSettings {
    bool multi      = false;
    int sections[4] = {0, 0, 0, 0};
    int n_dims      = 0;
    int mode        = GGML_ROPE_TYPE_NEOX;
    int n_ctx_orig  = 0;
    float base      = 10000.f;
    float freq_scale = 1.f;
    float ext_factor = 0.f;
    float attn_factor = 1.f;
};

// The Ministral 3 rotary below leaves out the query scale the model adds at
// 16384 positions and beyond.
static_assert(kMaxTokens <= 16384, "ministral3.3b prompts past 16384 tokens need its query scale");

// Chooses the rotary parameters by architecture, then adapts the pairing to the way the weights
// are stored. is_sliding matters for GEMMA3_12B alone, whose windowed and full layers rotate with
// different bases.
RopeSettings rope_settings(const Attention& a, bool is_sliding) {
    RopeSettings r;
    r.n_dims = a.head_dim;
    switch (a.arch) {
        case QWEN2_5_VL:
            r.multi = true;
            // The sections share out the feature pairs of a head among time, height and width and
            // have to add up to half the head width: 16 + 24 + 24 = 64 pairs for a 128-wide head.
            r.sections[0] = 16, r.sections[1] = 24, r.sections[2] = 24;
            r.mode       = GGML_ROPE_TYPE_MROPE;
            r.n_ctx_orig = 128000;
            r.base       = 1000000.f;
            break;
        case QWEN3:
            r.n_dims     = 128;
            r.n_ctx_orig = 40960;
            r.base       = 1000000.f;
            break;
        case QWEN3_VL:
            r.multi = true;
            r.sections[0] = 24, r.sections[1] = 20, r.sections[2] = 20;
            r.mode       = GGML_ROPE_TYPE_IMROPE;
            r.n_ctx_orig = 262144;
            // the text encoders' detection sets 5e6; a denoiser built on the
            // same stack may keep another base
            r.base       = a.rope_thetas.empty() ? 5000000.f : a.rope_thetas[0];
            break;
        case MISTRAL_SMALL_3_2:
            r.n_dims     = 128;
            // Mode 0 rotates neighbouring features as a pair, where the NEOX default pairs the two
            // halves of a head. This must fit the row order of the stored weights, and the test at
            // the end of the function may still switch it.
            r.mode       = 0;
            r.n_ctx_orig = 8192;
            r.base       = 1e9f;
            break;
        case MINISTRAL_3_3B:
            // YaRN as the model was trained: factor 16 over an original
            // context of 16384. With ext_factor on, ggml multiplies the
            // rotated values by attn_factor * (1 + 0.1 ln factor); the
            // model's equal mscale pair leaves them unscaled, so
            // attn_factor cancels ggml's factor. The model also scales
            // queries at positions of 16384 and beyond, which no prompt
            // the runner takes (kMaxTokens) reaches.
            r.n_dims      = 128;
            r.n_ctx_orig  = 16384;
            r.base        = 1000000.f;
            r.freq_scale  = 1.f / 16.f;
            r.ext_factor  = 1.f;
            // 1 + 0.1 * ln 16 is about 1.277, so this is about 0.783 and the product with ggml's
            // own factor is 1.
            r.attn_factor = 1.f / (1.f + 0.1f * std::log(16.f));
            break;
        case GEMMA3_12B:
            r.n_ctx_orig = 131072;
            if (is_sliding) {
                r.base = 10000.f;
            } else {
                r.base       = 1000000.f;
                // Full-attention layers stretch positions by 8, so position 800 turns as far as
                // position 100 would unscaled. Windowed layers keep the true distance.
                r.freq_scale = 0.125f;
            }
            break;
        case GEMMA2_2B:
            r.n_ctx_orig = 8192;
            r.base       = 10000.f;
            break;
        case GPT_OSS_20B: {
            // YaRN through the attention's frequency divisors (ggml's own
            // YaRN is off); its magnitude scale 1 + 0.1 ln factor multiplies
            // cos and sin.
            const float factor = a.rope_scales.empty() ? 32.f : a.rope_scales[0];
            r.n_ctx_orig       = 4096;
            r.base             = a.rope_thetas.empty() ? 150000.f : a.rope_thetas[0];
            // About 1.347 for factor 32. ext_factor stays 0, so ggml does not multiply in a
            // magnitude scale of its own on top of this.
            r.attn_factor      = 1.f + 0.1f * std::log(factor);
            break;
        }
        default:
            break;
    }
    // Rows stored in the other order rotate the same feature pairs in the
    // other pairing: the halves of a head for rows in rotate-half order, the
    // neighbours for rows stored pairwise (each head's two halves
    // interleaved). Queries and keys are stored alike, so their products,
    // and the attention, are the same.
    if (a.head_rows == HeadRowOrder::rotate_half && r.mode == 0) {
        // The multi-section modes match neither test, so for them the stored row order changes
        // nothing.
        r.mode = GGML_ROPE_TYPE_NEOX;
    } else if (a.head_rows == HeadRowOrder::adjacent && r.mode == GGML_ROPE_TYPE_NEOX) {
        r.mode = 0;
    }
    return r;
}

ggml_tensor* apply_rope(ggml_context* g, ggml_tensor* x, ggml_tensor* pos, ggml_tensor* freq_divisors,
                        const RopeSettings& r) {
    if (r.multi) {
        // ggml takes the sections as a non-const array, and r is const, so it gets a local copy.
        int sections[4] = {r.sections[0], r.sections[1], r.sections[2], r.sections[3]};
        return ggml_rope_multi(g, x, pos, freq_divisors, r.n_dims, sections, r.mode, r.n_ctx_orig, r.base,
                               r.freq_scale, r.ext_factor, r.attn_factor, 32.f, 1.f);
    }
    // The closing 32 and 1 are the beta limits of ggml's own YaRN, which come into play when
    // ext_factor is not 0.
    return ggml_rope_ext(g, x, pos, freq_divisors, r.n_dims, r.mode, r.n_ctx_orig, r.base, r.freq_scale,
                         r.ext_factor, r.attn_factor, 32.f, 1.f);
}

}  // namespace

// Projects x to queries, keys and values, rotates queries and keys by position, and then takes one
// of two paths to the weighted sum. Both leave out as [head_dim * num_heads, L, N] for o_proj. The
// caller chooses the mask; is_sliding only steers the rotation, so the two arguments have to
// agree.
ggml_tensor* Attention::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* positions, ggml_tensor* mask,
                                bool is_sliding) {
    ggml_context* g = ctx->ggml_ctx;
    const int64_t L = x->ne[1];
    const int64_t N = x->ne[2];
    ggml_tensor* q  = ggml_reshape_4d(g, child<Linear>("q_proj")->forward(ctx, x), head_dim, num_heads, L, N);
    ggml_tensor* k  = ggml_reshape_4d(g, child<Linear>("k_proj")->forward(ctx, x), head_dim, num_kv_heads, L, N);
    ggml_tensor* v  = ggml_reshape_4d(g, child<Linear>("v_proj")->forward(ctx, x), head_dim, num_kv_heads, L, N);
    if (qk_norm) {
        q = child<LLMRMSNorm>("q_norm")->forward(ctx, q);
        k = child<LLMRMSNorm>("k_norm")->forward(ctx, k);
    }
    const RopeSettings r = rope_settings(*this, is_sliding);
    ggml_tensor* divisors = nullptr;
    // The divisors are a graph input, so they need a context that can set input data. They are
    // read from a vector of this block and not from a local one, which would be gone when this
    // function returns.
    if (!rope_freq_divisors.empty()) {
        GGML_ASSERT(ctx->set_input_data && "ctx->set_input_data");
        divisors = ggml_new_tensor_1d(g, GGML_TYPE_F32, static_cast<int64_t>(rope_freq_divisors.size()));
        ctx->set_input_data(divisors, rope_freq_divisors.data());
    }
    // Rotation comes before the permute because ggml expects the token axis in the third
    // dimension, to be matched against positions. Values are not rotated, since positions act
    // through the query-key products.
    q = apply_rope(g, q, positions, divisors, r);
    k = apply_rope(g, k, positions, divisors, r);
    // Swaps the head and token axes and folds the batch into the heads, so a matrix product covers
    // one head of one sequence. v keeps its [head_dim, kv_heads, L, N] layout, as both paths below
    // take it from there.
    q = ggml_reshape_3d(g, ggml_cont(g, ggml_permute(g, q, 0, 2, 1, 3)), head_dim, L, num_heads * N);
    k = ggml_reshape_3d(g, ggml_cont(g, ggml_permute(g, k, 0, 2, 1, 3)), head_dim, L, num_kv_heads * N);

    ggml_tensor* out;
    if (!sinks && logit_softcap == 0.f) {
        // Projections with BF16 weights run on the BF16 dot where the CPU
        // has it; the attention between them may as well.
        const bool bf16 = bf16_projections({"q_proj", "k_proj"});
        out = ggml_ext_attention_ext(g, ctx->backend, q, k, v, num_heads, mask, true, false, 1.0f, bf16);
    } else {
        // Scores built here: the shared attention has neither learned sink
        // logits nor a soft cap.
        if (sinks) {
            // The sinks tensor has one entry per head, while the third axis of the scores is heads
            // * N. The two match only for a single sequence.
            GGML_ASSERT(N == 1 && "N == 1");
        }
        const float scale = 1.0f / std::sqrt(static_cast<float>(head_dim));
        // With fewer key heads than query heads ggml repeats the keys over consecutive queries: at
        // 64 and 8 heads, query heads 8 to 15 all use key head 1. That needs the query head count
        // to be a multiple of the key head count.
        ggml_tensor* kq   = ggml_mul_mat(g, k, q);  // [L_k, L_q, heads * N]
        // Asks for full precision in the products, as large scores can overflow or lose digits in
        // half precision before the softmax.
        ggml_mul_mat_set_prec(kq, GGML_PREC_F32);
        if (logit_softcap > 0.f) {
            // c * tanh(s * scale / c): the tanh of the scaled scores here,
            // the factor c in the softmax's own scale, ahead of the mask.
            kq = ggml_tanh(g, ggml_scale(g, kq, scale / logit_softcap));
            // With a 256-wide head and a cap of 50, a raw score of 1600 scales to 100, the tanh of
            // 100 / 50 is 0.964, and the capped score is 48.2. The mask has to be added after the
            // cap: a tanh over it would turn minus infinity into -50 and let blocked tokens
            // through.
            kq = ggml_soft_max_ext(g, kq, mask, logit_softcap, 0.0f);
        } else {
            kq = ggml_soft_max_ext(g, kq, mask, scale, 0.0f);
        }
        if (sinks) {
            // Has to be given the softmax node itself, since it changes that operation. The sink
            // takes part in the normalization but has no value row, so the weights over the real
            // tokens add up to less than 1.
            ggml_soft_max_add_sinks(kq, params["sinks"]);
        }
        // ggml's product sums over the first axis of both operands, so the values need the token
        // axis first to meet the [L_k, L_q] weights.
        ggml_tensor* vt = ggml_cont(g, ggml_permute(g, v, 1, 2, 0, 3));  // [L_k, head_dim, kv_heads, N]
        vt              = ggml_reshape_3d(g, vt, L, head_dim, num_kv_heads * N);
        out             = ggml_mul_mat(g, vt, kq);  // [head_dim, L_q, heads * N]
        out             = ggml_reshape_4d(g, out, head_dim, L, num_heads, N);
        // Brings the heads of one token next to each other, so that the reshape joins them into
        // one row. Without the permute it would mix values of different tokens.
        out             = ggml_cont(g, ggml_permute(g, out, 0, 2, 1, 3));  // [head_dim, heads, L_q, N]
        out             = ggml_reshape_3d(g, out, head_dim * num_heads, L, N);
    }
    return child<Linear>("o_proj")->forward(ctx, out);
}

TransformerBlock::TransformerBlock(const LLMConfig& config, int64_t index) : arch(config.arch) {
    if (!config.sliding_windows.empty()) {
        // The window list repeats over the layers. With the six entries of GEMMA3_12B, layer 7
        // takes entry 1 and gets 1024, while layer 11 takes entry 5 and gets 0.
        sliding_window = config.sliding_windows[static_cast<size_t>(index) % config.sliding_windows.size()];
    }
    blocks["self_attn"] = std::make_shared<Attention>(config);
    if (arch == GPT_OSS_20B) {
        blocks["mlp"] = std::make_shared<GPTOSSMLP>(config.hidden_size, config.intermediate_size, config.num_experts,
                                                    config.num_experts_per_tok);
    } else {
        blocks["mlp"] = std::make_shared<MLP>(config.hidden_size, config.intermediate_size, false,
                                              config.mlp_activation);
    }
    // The same tensor name plays different parts: "post_attention_layernorm" normalizes the input
    // of the MLP in most models here, but the output of the attention in GEMMA2_2B. The members
    // name the role, and their values name the tensor. A role left empty is skipped in forward.
    switch (arch) {
        case GEMMA3_12B:
            post_attention_norm = "post_attention_norm";
            pre_mlp_norm        = "post_attention_layernorm";
            post_mlp_norm       = "post_ffw_norm";
            break;
        case GEMMA2_2B:
            post_attention_norm = "post_attention_layernorm";
            pre_mlp_norm        = "pre_feedforward_layernorm";
            post_mlp_norm       = "post_feedforward_layernorm";
            break;
        case GPT_OSS_20B:
            pre_mlp_norm = "post_attention_norm";
            break;
        default:
            pre_mlp_norm = "post_attention_layernorm";
            break;
    }
    // pre_mlp_norm is set in all the cases above, and forward uses it without a test; a new case
    // must set it as well.
    for (const std::string* n : {&post_attention_norm, &pre_mlp_norm, &post_mlp_norm}) {
        if (!n->empty()) {
            blocks[*n] = std::make_shared<LLMRMSNorm>(config.hidden_size, config.rms_norm_eps, config.norm_plus_one);
        }
    }
    blocks["input_layernorm"] =
        std::make_shared<LLMRMSNorm>(config.hidden_size, config.rms_norm_eps, config.norm_plus_one);
}

ggml_tensor* TransformerBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* positions,
                                       ggml_tensor* mask, ggml_tensor* sliding_mask) {
    ggml_context* g       = ctx->ggml_ctx;
    // Restricted to the two architectures for which build_graph makes a sliding mask. Another
    // windowed architecture has to be added in both places, or its attention gets a null mask.
    const bool is_sliding = (arch == GEMMA3_12B || arch == GPT_OSS_20B) && sliding_window >= 1;
    ggml_tensor* h        = child<LLMRMSNorm>("input_layernorm")->forward(ctx, x);
    ggml_tensor* a =
        child<Attention>("self_attn")->forward(ctx, h, positions, is_sliding ? sliding_mask : mask, is_sliding);
    if (!post_attention_norm.empty()) {
        a = child<LLMRMSNorm>(post_attention_norm)->forward(ctx, a);
    }
    // The residual is added after the optional norm, so x itself passes from block to block
    // without being normalized. The MLP half below follows the same pattern.
    x = ggml_add(g, a, x);
    h = child<LLMRMSNorm>(pre_mlp_norm)->forward(ctx, x);
    ggml_tensor* m =
        arch == GPT_OSS_20B ? child<GPTOSSMLP>("mlp")->forward(ctx, h) : child<MLP>("mlp")->forward(ctx, h);
    if (!post_mlp_norm.empty()) {
        m = child<LLMRMSNorm>(post_mlp_norm)->forward(ctx, m);
    }
    return ggml_add(g, m, x);
}

// Child names such as "layers.0" become parts of the tensor names under which the weights are
// found, so they have to match the file.
TextModel::TextModel(const LLMConfig& config) : num_layers(config.num_layers), config(config) {
    blocks["embed_tokens"] = std::make_shared<Embedding>(config.vocab_size, config.hidden_size);
    for (int64_t i = 0; i < num_layers; i++) {
        blocks["layers." + std::to_string(i)] = std::make_shared<TransformerBlock>(config, i);
    }
    if (config.final_norm) {
        blocks["norm"] = std::make_shared<LLMRMSNorm>(config.hidden_size, config.rms_norm_eps, config.norm_plus_one);
    }
}

namespace {

// x with emb added on the rows of each (index, emb) pair; the pairs are
// in order and inside the sequence.
ggml_tensor* add_token_embeds(ggml_context* g, ggml_tensor* x, const TokenEmbeds& embeds) {
    GGML_ASSERT(x->ne[2] == 1 && "x->ne[2] == 1");
    // Pieces that are concatenated must share a type, and the first pair decides it. The list must
    // therefore not be empty, which forward_embeds checks before it calls.
    ggml_tensor* raw = x->type == embeds[0].second->type ? x : ggml_cast(g, x, embeds[0].second->type);
    ggml_tensor* out = nullptr;
    int64_t start    = 0;
    auto append      = [&](ggml_tensor* t) { out = out == nullptr ? t : ggml_concat(g, out, t, 1); };
    for (const auto& e : embeds) {
        const int64_t index = e.first;
        const int64_t n     = e.second->ne[1];
        GGML_ASSERT(index >= start && "index >= token_start");
        GGML_ASSERT(index + n <= raw->ne[1] && "index + image_embed->ne[1] <= raw_x->ne[1]");
        // Skips an empty slice when an embedding begins at token 0 or right where the previous one
        // ended. For 3 rows at index 4 of 10 tokens the pieces are 0 to 4, the summed 4 to 7, and
        // 7 to 10.
        if (index > start) {
            append(ggml_ext_slice(g, raw, 1, start, index));
        }
        ggml_tensor* rows = ggml_ext_slice(g, raw, 1, index, index + n);
        append(ggml_add(g, rows, ggml_reshape_3d(g, e.second, e.second->ne[0], n, 1)));
        start = index + n;
    }
    if (start < raw->ne[1]) {
        append(ggml_ext_slice(g, raw, 1, start, raw->ne[1]));
    }
    GGML_ASSERT(out != nullptr && out->ne[1] == raw->ne[1] && "output != nullptr && output->ne[1] == raw_x->ne[1]");
    return out;
}

}  // namespace

// Layers are counted from 1 in out_layers: k means the state after k blocks, and num_layers + 1
// the state after the final norm. The chosen states are joined along the feature axis in rising
// order, so three of them give rows three times as wide. With all_hidden_states the set is
// ignored, and the input embeddings come first.
ggml_tensor* TextModel::forward_embeds(GGMLRunnerContext* ctx, ggml_tensor* input_embeds, ggml_tensor* input_pos,
                                       ggml_tensor* attention_mask, const std::set<int>& out_layers,
                                       const std::vector<TokenEmbeds>& deepstack_embeds,
                                       ggml_tensor* sliding_attention_mask, bool all_hidden_states) {
    ggml_context* g = ctx->ggml_ctx;
    ggml_tensor* x  = input_embeds;
    if (config.scale_embeddings) {
        // The factor is 48 for a width of 2304. It applies to all rows of input_embeds, including
        // image rows that were spliced in before this call.
        x = ggml_scale(g, ggml_cont(g, x), std::sqrt(static_cast<float>(config.hidden_size)));
    }
    std::vector<ggml_tensor*> outputs;
    if (all_hidden_states) {
        outputs.push_back(x);
    }
    sd::ggml_graph_cut::mark_graph_cut(x, "llm.text.prelude", "x");
    for (int64_t k = 1; k <= num_layers; k++) {
        const int64_t index = k - 1;
        x = child<TransformerBlock>("layers." + std::to_string(index))
                ->forward(ctx, x, input_pos, attention_mask, sliding_attention_mask);
        // List i is added to the output of block i, and the size test comes first because there
        // are usually fewer lists than layers. The addition happens before the state is recorded,
        // so a requested output of that layer includes it.
        if (index < static_cast<int64_t>(deepstack_embeds.size()) && !deepstack_embeds[index].empty()) {
            x = add_token_embeds(g, x, deepstack_embeds[index]);
        }
        if (all_hidden_states || out_layers.size() > 1) {
            x = ggml_cont(g, x);
        }
        sd::ggml_graph_cut::mark_graph_cut(x, "llm.text.layers." + std::to_string(index), "x");
        if (all_hidden_states) {
            // The last block's raw state is left out because its version after the final norm is
            // appended at the end. A model of 36 layers thus gives 37 states: the embeddings, 35
            // inner ones and the final one.
            if (k < num_layers) {
                outputs.push_back(x);
            }
        } else if (out_layers.count(static_cast<int>(k)) != 0) {
            outputs.push_back(x);
        }
    }
    if (config.final_norm) {
        x = child<LLMRMSNorm>("norm")->forward(ctx, x);
    }
    if (!all_hidden_states) {
        // Reached when out_layers is empty or names nothing from 1 to num_layers; the final state
        // is then the answer.
        if (outputs.empty()) {
            return x;
        }
        // Once inner layers were picked, the final state joins them only if it was asked for. With
        // 36 layers, {10, 20} gives two states and {10, 20, 37} gives three.
        if (out_layers.count(static_cast<int>(num_layers + 1)) == 0) {
            x = nullptr;
        }
    }
    if (x != nullptr) {
        outputs.push_back(x);
    }
    // There is at least one entry here: all_hidden_states has put in the embeddings, and the other
    // path returned above if nothing was picked.
    ggml_tensor* out = outputs[0];
    for (size_t i = 1; i < outputs.size(); i++) {
        out = ggml_concat(g, out, outputs[i], 0);
    }
    return out;
}

LLMModel::LLMModel(const LLMConfig& config, bool enable_vision) : enable_vision(enable_vision), config(config) {
    blocks["model"] = std::make_shared<TextModel>(config);
    // The vision tower is made only on request, so a text-only model declares no vision parameters
    // that would then have to be loaded.
    if (enable_vision) {
        blocks["visual"] = std::make_shared<VisionModel>(config.vision_split_qkv, config.vision, 1e-6f);
    }
}

VisionModel* LLMModel::visual() {
    // The block does not exist unless vision was enabled, so callers have to check that first.
    GGML_ASSERT(enable_vision && "enable_vision");
    return child<VisionModel>("visual");
}

// ------------------------------------------------------------------ runner inputs

bool build_position_ids(LLMArch arch, int64_t n_tokens, const std::vector<ImageGrid>& grids,
                        int32_t spatial_merge_size, std::vector<int32_t>& out, std::string* error) {
    // Text-only architectures get one position per token. The two vision-language ones get 4 * n
    // values, laid out as rows for time, height, width and a fourth row of zeros, because ggml's
    // multi-section rope reads four positions per token. After a failure out may be partly written
    // and must not be used.
    out.clear();
    if (arch != QWEN2_5_VL && arch != QWEN3_VL) {
        out.resize(static_cast<size_t>(n_tokens));
        for (int64_t i = 0; i < n_tokens; i++) out[static_cast<size_t>(i)] = static_cast<int32_t>(i);
        return true;
    }
    const size_t n = static_cast<size_t>(n_tokens);
    out.assign(4 * n, 0);
    for (size_t s = 0; s < 3; s++) {
        for (size_t i = 0; i < n; i++) out[s * n + i] = static_cast<int32_t>(i);
    }
    // Without an image, or for QWEN2_5_VL, the three rows stay equal and count the tokens. In that
    // case the grids are not read and not checked.
    if (arch != QWEN3_VL || grids.empty()) {
        return true;
    }
    // Holds how far positions have moved away from token indices because of the images so far. It
    // is zero or negative, as an image takes up max(gh, gw) positions but gh * gw tokens. The
    // grids have to come in token order for it to hold.
    int64_t shift = 0;
    for (const ImageGrid& grid : grids) {
        // Added in 64 bits, so a large index and size cannot wrap around and slip past the bounds
        // test.
        const int64_t end = static_cast<int64_t>(grid.index) + grid.size;
        if (grid.index < 0 || grid.size < 0 || end > n_tokens) {
            if (error) *error = "image grid at token " + std::to_string(grid.index) + " of size " +
                                std::to_string(grid.size) + " lies outside the " + std::to_string(n_tokens) +
                                " tokens";
            return false;
        }
        const int64_t merge = spatial_merge_size > 0 ? spatial_merge_size : 1;
        const int64_t gh    = grid.patch_h / merge;
        const int64_t gw    = grid.patch_w / merge;
        // Also protects the division and remainder by gw below from zero. A grid of 8 x 12 patches
        // with merge 2 is 4 x 6 and must come with 24 tokens.
        if (!(gh > 0 && gw > 0 && grid.size == gh * gw)) {
            if (error) *error = "image grid of " + std::to_string(grid.patch_h) + "x" + std::to_string(grid.patch_w) +
                                " patches does not give its " + std::to_string(grid.size) + " tokens";
            return false;
        }
        const int64_t m = std::max(gh, gw);
        // Moves all later tokens so that text continues just past the largest image position. For
        // that 4 x 6 image at token 4, positions reach 9 and the text at token 28 gets 28 + 0 + 6
        // - 24 = 10. A later image overwrites its own part of these values.
        for (int64_t k = end; k < n_tokens; k++) {
            const int32_t p = static_cast<int32_t>(k + shift + m - grid.size);
            for (size_t s = 0; s < 3; s++) out[s * n + static_cast<size_t>(k)] = p;
        }
        for (int64_t j = 0; j < grid.size; j++) {
            const size_t k = static_cast<size_t>(grid.index + j);
            // Time stays fixed for the whole image, while row and column count from the same
            // start. With gw = 6, token j = 8 lies in row 1, column 2.
            out[k]         = static_cast<int32_t>(shift + grid.index);
            out[n + k]     = static_cast<int32_t>(shift + grid.index + j / gw);
            out[2 * n + k] = static_cast<int32_t>(shift + grid.index + j % gw);
        }
        // Updated last, since the positions written above need the shift from before this image.
        // In the example it becomes -18.
        shift += m - grid.size;
    }
    return true;
}

// Rows are queries and columns are keys, and the values are added to the scores: 0 leaves a pair
// alone, minus infinity removes it. For three tokens the first row is 0, -inf, -inf and the last
// one is all zeros.
std::vector<float> causal_mask(int64_t n_tokens) {
    const size_t n = static_cast<size_t>(n_tokens);
    std::vector<float> m(n * n, 0.0f);
    for (size_t q = 0; q < n; q++) {
        for (size_t k = q + 1; k < n; k++) m[q * n + k] = -std::numeric_limits<float>::infinity();
    }
    return m;
}

// Blocks keys that lie window or more tokens back and leaves other entries as they were, so it has
// to start from a mask that is already causal. A window of 0 or less changes nothing.
void apply_sliding_window(std::vector<float>& mask, int64_t n_tokens, int32_t window) {
    if (window <= 0) {
        return;
    }
    const size_t n = static_cast<size_t>(n_tokens);
    for (size_t q = 0; q < n; q++) {
        // Written as a sum because q - window would wrap around in unsigned arithmetic for early
        // tokens. With window 128 and q = 200, keys 0 to 72 are blocked, and 73 to 200 remain, 128
        // with the token itself.
        for (size_t k = 0; k + static_cast<size_t>(window) <= q; k++) {
            mask[q * n + k] = -std::numeric_limits<float>::infinity();
        }
    }
}

bool check_image_embeds(const std::vector<std::pair<int, int64_t>>& spans, int64_t hidden, int64_t n_tokens,
                        const std::vector<int64_t>& widths, std::string* error) {
    // Demands at least one text token before, between and after the images, because
    // splice_image_embeds takes the slices around them without testing for empty ones.
    int64_t prev_end = 0;
    for (size_t i = 0; i < spans.size(); i++) {
        const int64_t index = spans[i].first;
        const int64_t n     = spans[i].second;
        std::string why;
        // widths may be shorter than spans; entries without a width are not compared.
        if (i < widths.size() && widths[i] != hidden) {
            why = "has width " + std::to_string(widths[i]) + ", the model " + std::to_string(hidden);
        } else if (n <= 0) {
            why = "is empty";
        } else if (index <= prev_end) {
            // Starting prev_end at 0 lets one test cover both cases: the first image must begin at
            // 1 or later, the following ones at least one token past the end of the one before. Of
            // 10 tokens, a 3-row image can start at 1 to 6; at 7 it would reach the end.
            why = i == 0 ? "does not follow a text token" : "overlaps or follows the previous one without text between";
        } else if (index + n >= n_tokens) {
            why = "reaches the end of the " + std::to_string(n_tokens) + " tokens";
        }
        if (!why.empty()) {
            if (error) *error = "image embedding " + std::to_string(i) + " at token " + std::to_string(index) + " " + why;
            return false;
        }
        prev_end = index + n;
    }
    return true;
}

// Replaces the rows of placeholder tokens by image rows, so the length of the sequence stays the
// same; add_token_embeds, in contrast, adds to the rows. The spans must have passed
// check_image_embeds. Without images the input is returned untouched, type included.
ggml_tensor* splice_image_embeds(GGMLRunnerContext* ctx, ggml_tensor* input_embed, const TokenEmbeds& image_embeds) {
    if (image_embeds.empty()) {
        return input_embed;
    }
    ggml_context* g = ctx->ggml_ctx;
    GGML_ASSERT(input_embed->ne[2] == 1 && "x->ne[2] == 1");
    ggml_tensor* raw = input_embed->type == image_embeds[0].second->type
                           ? input_embed
                           : ggml_cast(g, input_embed, image_embeds[0].second->type);
    const int64_t H  = input_embed->ne[0];
    const int64_t L  = input_embed->ne[1];
    ggml_tensor* out = nullptr;
    auto append      = [&](ggml_tensor* t) { out = out == nullptr ? t : ggml_concat(g, out, t, 1); };
    int64_t prev_end = 0;
    for (const auto& e : image_embeds) {
        // Takes the text between the previous image and this one, then the image itself. The loop
        // leaves prev_end at the start of the closing text.
        append(ggml_ext_slice(g, raw, 1, prev_end, e.first));
        append(ggml_reshape_3d(g, e.second, H, e.second->ne[1], 1));
        prev_end = e.first + e.second->ne[1];
    }
    append(ggml_ext_slice(g, raw, 1, prev_end, L));
    GGML_ASSERT(out->ne[1] == input_embed->ne[1] && "raw_x->ne[1] == input_embed->ne[1]");
    return out;
}

// ------------------------------------------------------------------ runner

namespace {

// Sizes read from vision weights that the tower cannot be built with (the
// block constructors would stop the process on them).
bool vision_sizes_usable(const LLMVisionConfig& v, std::string* why) {
    // Sizes come from file shapes, so a missing or odd tensor can leave one of them at zero. This
    // test comes first because the next one divides by values derived from them.
    if (v.patch_size < 1 || v.in_channels < 1 || v.hidden_size < 1 || v.out_hidden_size < 1 ||
        v.intermediate_size < 1) {
        *why = "a size read from the vision weights is zero";
        return false;
    }
    // The zero test on the head count has to stand before the remainder. A width of 1280 with 16
    // heads gives 80 per head, a multiple of 4, and passes.
    if (v.num_heads < 1 || v.hidden_size % v.num_heads != 0 || (v.hidden_size / v.num_heads) % 4 != 0) {
        *why = "vision width " + std::to_string(v.hidden_size) + " does not split into " +
               std::to_string(v.num_heads) + " heads of a multiple of 4";
        return false;
    }
    if (v.temporal_patch_size != 2) {
        *why = "the tower takes two frames per patch";
        return false;
    }
    return true;
}

}  // namespace

LLMRunner::LLMRunner(LLMArch arch, ggml_backend_t backend,
                     const OrderedMap<std::string, TensorStorage>& tensor_storage_map, const std::string& prefix,
                     bool enable_vision_, std::shared_ptr<RunnerWeightManager> weight_manager)
    : GGMLRunner(backend, std::move(weight_manager)), prefix_(prefix) {
    // Settles the config before any block is made, because block sizes, layer count and the vision
    // choice are fixed when LLMModel is constructed.
    config = LLMConfig::detect_from_weights(tensor_storage_map, prefix, arch, &load_error);
    if (!load_error.empty()) {
        LOG_ERROR("%s: %s", llm_arch_to_str[arch], load_error.c_str());
        // Builds no layers from a count that cannot be trusted. The object can still be
        // constructed, but validate_inputs sees load_error and refuses to run it.
        config.num_layers = 0;
    }
    enable_vision = enable_vision_;
    if (enable_vision) {
        std::string why;
        // The three tests run from missing weights, through a width that does not fit the text
        // model, to unusable sizes. Failing one switches off vision alone, and the text model is
        // still built; enable_vision tells the caller how it ended.
        if (!config.has_vision) {
            LOG_WARN("no vision weights detected, vision disabled");
            enable_vision = false;
        } else if (config.vision.out_hidden_size != config.hidden_size) {
            // The merged image tokens take the place of text tokens in the
            // language model's input rows.
            LOG_ERROR("%s: vision disabled: the vision tower's merger gives %lld-wide image embeddings, the "
                      "language model takes %lld-wide input rows",
                      llm_arch_to_str[arch], static_cast<long long>(config.vision.out_hidden_size),
                      static_cast<long long>(config.hidden_size));
            enable_vision = false;
        } else if (!vision_sizes_usable(config.vision, &why)) {
            LOG_ERROR("%s: vision tower not usable, vision disabled: %s", llm_arch_to_str[arch], why.c_str());
            enable_vision = false;
        } else {
            LOG_DEBUG("enable llm vision");
            if (config.vision_split_qkv) {
                LOG_DEBUG("vision weights with separate q/k/v projections");
            }
        }
    }
    llm = std::make_shared<LLMModel>(config, enable_vision);
    llm->init(params_ctx, tensor_storage_map, prefix);
}

std::string LLMRunner::get_desc() {
    return llm_arch_to_str[config.arch];
}

void LLMRunner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& prefix) {
    llm->get_param_tensors(tensors, prefix);
}

// Checks on the host what the graph code would otherwise stop the process for, and returns a
// reason instead. It changes no member, so a refused call leaves the runner as it was.
bool LLMRunner::validate_inputs(const sd::Tensor<int>& input_ids, const sd::Tensor<float>& attention_mask,
                                const HostEmbeds& image_embeds, const std::vector<HostEmbeds>& deepstack_embeds,
                                const std::vector<ImageGrid>& grids, std::string* error) const {
    auto fail = [&](const std::string& why) {
        if (error) *error = why;
        return false;
    };
    if (!load_error.empty()) {
        return fail("the model did not load: " + load_error);
    }
    if (input_ids.dim() == 0 || input_ids.dim() > 5 || input_ids.numel() == 0) {
        return fail("token ids must have 1 to 5 dimensions and at least one element");
    }
    const int64_t n_tokens = input_ids.shape()[0];
    // All dimensions after the first must be 1: a shape of [77, 2] has 154 elements and is
    // refused.
    if (input_ids.numel() != n_tokens) {
        return fail("token ids must hold one sequence");
    }
    // The limit bounds the masks, which grow with the square of the length, and keeps positions in
    // the range that the rotary setup for MINISTRAL_3_3B is valid for.
    if (n_tokens > kMaxTokens) {
        return fail("prompt of " + std::to_string(n_tokens) + " tokens exceeds the limit of " +
                    std::to_string(kMaxTokens) + " tokens");
    }
    for (int64_t i = 0; i < n_tokens; i++) {
        const int id = input_ids.data()[i];
        // Ids are used as row numbers of the embedding table, so one outside it would read past
        // the weights.
        if (id < 0 || id >= config.vocab_size) {
            return fail("token id " + std::to_string(id) + " at position " + std::to_string(i) +
                        " is outside the token table of " + std::to_string(config.vocab_size) + " rows");
        }
    }
    if (!attention_mask.empty() && attention_mask.numel() != n_tokens * n_tokens) {
        return fail("attention mask of " + std::to_string(attention_mask.numel()) + " values does not fit " +
                    std::to_string(n_tokens) + " tokens");
    }
    // Turns the list into spans of first token and row count and then checks it in one of two
    // ways: strictly for images that replace rows, more loosely for deepstack rows that are added.
    auto check_list = [&](const HostEmbeds& list, bool splice, const char* what) -> bool {
        std::vector<std::pair<int, int64_t>> spans;
        std::vector<int64_t> widths;
        for (const auto& e : list) {
            if (e.second.dim() == 0 || e.second.dim() > 5) {
                return fail(std::string(what) + " must have 1 to 5 dimensions");
            }
            // The first dimension is the width and all the others together give the number of
            // rows, so a 1-D tensor counts as one row.
            const int64_t n = e.second.dim() >= 2 ? e.second.numel() / e.second.shape()[0] : 1;
            spans.emplace_back(e.first, n);
            widths.push_back(e.second.shape()[0]);
        }
        if (splice) {
            return check_image_embeds(spans, config.hidden_size, n_tokens, widths, error);
        }
        int64_t start = 0;
        for (size_t i = 0; i < spans.size(); i++) {
            // Deepstack spans may touch one another and both ends of the sequence, since
            // add_token_embeds leaves out empty slices. They just have to be in order, inside the
            // sequence and as wide as the model.
            if (widths[i] != config.hidden_size || spans[i].first < start ||
                spans[i].first + spans[i].second > n_tokens) {
                return fail(std::string(what) + " " + std::to_string(i) + " at token " +
                            std::to_string(spans[i].first) + " does not fit the sequence");
            }
            start = spans[i].first + spans[i].second;
        }
        return true;
    };
    if (!check_list(image_embeds, true, "image embedding")) {
        return false;
    }
    for (const auto& list : deepstack_embeds) {
        if (!check_list(list, false, "deepstack embedding")) {
            return false;
        }
    }
    std::vector<int32_t> positions;
    std::string why;
    // A trial run whose positions are thrown away. It reports bad grids as an error here, where
    // build_graph would assert on the same call.
    if (!build_position_ids(config.arch, n_tokens, grids, config.vision.spatial_merge_size, positions, &why)) {
        return fail(why);
    }
    return true;
}

ggml_cgraph* LLMRunner::build_graph(const sd::Tensor<int>& input_ids_host, const sd::Tensor<float>& attention_mask,
                                    const HostEmbeds& image_embeds, const std::vector<HostEmbeds>& deepstack_embeds,
                                    const std::vector<ImageGrid>& grids, const std::set<int>& out_layers,
                                    bool all_hidden_states) {
    // A weight adapter puts nodes of its own into the graph, so its share is added to the fixed
    // node budget.
    size_t extra = weight_adapter ? weight_adapter->get_extra_graph_size() : 0;
    ggml_cgraph* gf = new_graph_custom(65536 + extra);
    ggml_context* g = compute_ctx;

    ggml_tensor* input_ids = make_input(input_ids_host);
    const int64_t n_tokens = input_ids->ne[0];

    TokenEmbeds images;
    for (const auto& e : image_embeds) {
        images.emplace_back(e.first, make_input(e.second));
    }
    std::vector<TokenEmbeds> deepstack;
    for (const auto& list : deepstack_embeds) {
        TokenEmbeds layer;
        for (const auto& e : list) {
            layer.emplace_back(e.first, make_input(e.second));
        }
        deepstack.push_back(std::move(layer));
    }

    std::string why;
    // The call sits inside the assertion and fills input_pos_vec as well. That works because
    // GGML_ASSERT is evaluated in release builds too, unlike the standard assert.
    GGML_ASSERT(build_position_ids(config.arch, n_tokens, grids, config.vision.spatial_merge_size, input_pos_vec,
                                   &why) &&
                "grid.index >= 0 && end <= n_tokens");
    // The length follows the vector: n_tokens for plain rotary models, 4 * n_tokens for the
    // multi-section ones.
    ggml_tensor* input_pos = ggml_new_tensor_1d(g, GGML_TYPE_I32, static_cast<int64_t>(input_pos_vec.size()));
    set_input_data(input_pos, input_pos_vec.data());

    ggml_tensor* mask;
    if (attention_mask.empty()) {
        // Stored in a member, so the data is still there after this function returns; a local
        // vector would not be.
        attention_mask_vec = causal_mask(n_tokens);
        mask               = ggml_new_tensor_2d(g, GGML_TYPE_F32, n_tokens, n_tokens);
        set_input_data(mask, attention_mask_vec.data());
    } else {
        mask = make_input(attention_mask);
    }

    ggml_tensor* sliding_mask = nullptr;
    if (config.arch == GEMMA3_12B || config.arch == GPT_OSS_20B) {
        int32_t window = 0;
        // A single windowed mask serves all windowed layers, so the largest entry is taken and the
        // zeros for full layers fall away: {128, 0} gives 128.
        for (int32_t w : config.sliding_windows) window = std::max(window, w);
        if (attention_mask.empty()) {
            sliding_attention_mask_vec = attention_mask_vec;
        } else {
            GGML_ASSERT(attention_mask.numel() == n_tokens * n_tokens &&
                        "attention_mask_tensor.numel() == n_tokens * n_tokens");
            // The window is cut into a copy, so the caller's mask stays as it is for the layers
            // with full attention. The copy also keeps what that mask already blocks.
            sliding_attention_mask_vec.assign(attention_mask.data(), attention_mask.data() + attention_mask.numel());
        }
        apply_sliding_window(sliding_attention_mask_vec, n_tokens, window);
        sliding_mask = ggml_new_tensor_2d(g, GGML_TYPE_F32, n_tokens, n_tokens);
        set_input_data(sliding_mask, sliding_attention_mask_vec.data());
    }

    GGMLRunnerContext rctx = get_context();
    TextModel* text        = llm->child<TextModel>("model");
    ggml_tensor* embeds    = text->child<Embedding>("embed_tokens")->forward(&rctx, input_ids);
    // Images go in after the token lookup and before forward_embeds, so they pass through the same
    // embedding scale and layers as text rows.
    embeds                 = splice_image_embeds(&rctx, embeds, images);
    ggml_tensor* out =
        text->forward_embeds(&rctx, embeds, input_pos, mask, out_layers, deepstack, sliding_mask, all_hidden_states);
    ggml_build_forward_expand(gf, out);
    return gf;
}

sd::Tensor<float> LLMRunner::compute(int n_threads, const sd::Tensor<int>& input_ids,
                                     const sd::Tensor<float>& attention_mask, const HostEmbeds& image_embeds,
                                     const std::set<int>& out_layers, bool all_hidden_states, bool finish_after,
                                     bool free_buffer_after, bool free_weights_after,
                                     const std::vector<HostEmbeds>& deepstack_embeds,
                                     const std::vector<ImageGrid>& grids) {
    std::string error;
    // An empty tensor is the only sign of failure for the caller; the reason goes to the log.
    if (!validate_inputs(input_ids, attention_mask, image_embeds, deepstack_embeds, grids, &error)) {
        LOG_ERROR("%s: %s", get_desc().c_str(), error.c_str());
        return {};
    }
    auto result = GGMLRunner::compute<float>(
        [&]() {
            return build_graph(input_ids, attention_mask, image_embeds, deepstack_embeds, grids, out_layers,
                               all_hidden_states);
        },
        n_threads, finish_after, free_buffer_after, free_weights_after, false);
    if (!result.has_value() || result->empty()) {
        return {};
    }
    const int64_t features = result->shape()[0];
    // Flattens the result to two dimensions, features by tokens. The feature width is a multiple
    // of the hidden size when several layers were joined: three states of 2304 give rows of 6912.
    return result->reshape({features, result->numel() / features});
}

}  // namespace LLM
