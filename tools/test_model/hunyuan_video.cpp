/*
 * Builds the tensor list of a video transformer from a spec and gives it out under three naming
 * schemes. The engine names are the base: the list is made with them, and the checkpoint scheme
 * only rewrites each name as it is stored. The diffusers scheme builds the engine list first, then
 * looks names up in the tables here and splits joined projections into row ranges. Each tensor
 * keeps its engine name and full shape as the source of its values, so the same weights appear
 * under any of the schemes.
 */
#include "test_model/hunyuan_video.h"

#include <cstring>

namespace qd_test {

// Applies at most one rule, the first in table order that occurs in the name, and only to its
// first occurrence. "double_blocks.0.img_attn.qkv.weight" becomes
// "double_blocks.0.img_attn_qkv.weight"; a name no rule matches, such as
// "single_blocks.0.norm.query_norm.scale", comes back unchanged.
std::string hunyuan_video_checkpoint_name(const std::string& engine_name) {
    // Order matters: the two txt_in.c_embedder rows must stand before the general .in_layer and
    // .out_layer rows. Otherwise "txt_in.c_embedder.in_layer.weight" would end in "mlp.0.weight"
    // instead of "linear_1.weight".
    static const std::pair<const char*, const char*> rows[] = {
        {"_attn.qkv.", "_attn_qkv."},
        {"_attn.proj.", "_attn_proj."},
        {"_attn.norm.query_norm.scale", "_attn_q_norm.weight"},
        {"_attn.norm.key_norm.scale", "_attn_k_norm.weight"},
        {"mlp.0.", "mlp.fc1."},
        {"mlp.2.", "mlp.fc2."},
        {"_mod.lin.", "_mod.linear."},
        {".modulation.lin.", ".modulation.linear."},
        {"txt_in.c_embedder.in_layer.", "txt_in.c_embedder.linear_1."},
        {"txt_in.c_embedder.out_layer.", "txt_in.c_embedder.linear_2."},
        {".in_layer.", ".mlp.0."},
        {".out_layer.", ".mlp.2."},
    };
    // The added dot lets patterns that begin with a dot also match at the first component; it is
    // cut off again on return.
    std::string n = "." + engine_name;
    for (const auto& r : rows) {
        const size_t at = n.find(r.first);
        if (at != std::string::npos) {
            n.replace(at, std::string(r.first).size(), r.second);
            break;
        }
    }
    return n.substr(1);
}

std::vector<TestModelTensor> hunyuan_video_test_tensors(const HunyuanVideoTestSpec& s, const std::string& prefix) {
    std::vector<std::pair<std::string, std::vector<int64_t>>> e;
    const int64_t d        = s.hidden;
    // Sets only the length of the query and key norm scales. The qkv and proj layers keep widths
    // derived from d, even with an override.
    const int64_t head_dim = s.head_dim_override > 0 ? s.head_dim_override : d / s.heads;
    // Weights are {out, in}, so the rows are outputs. The diffusers split relies on this: cutting
    // dimension 0 separates q, k and v in the weight and in the bias alike.
    auto linear = [&](const std::string& name, int64_t in, int64_t out, bool bias = true) {
        e.push_back({name + ".weight", {out, in}});
        if (bias) e.push_back({name + ".bias", {out}});
    };
    auto norm = [&](const std::string& name, int64_t n) {
        e.push_back({name + ".weight", {n}});
        e.push_back({name + ".bias", {n}});
    };
    auto embedder = [&](const std::string& name, int64_t in) {
        linear(name + ".in_layer", in, d);
        linear(name + ".out_layer", d, d);
    };
    // Values per patch and channel. The cast makes the whole product 64-bit; the final layer emits
    // out_channels * P numbers per token.
    const int64_t P = (int64_t)s.patch[0] * s.patch[1] * s.patch[2];

    e.push_back({"img_in.proj.weight", {d, s.in_channels, s.patch[0], s.patch[1], s.patch[2]}});
    e.push_back({"img_in.proj.bias", {d}});
    linear("txt_in.input_embedder", s.context_dim, d);
    embedder("txt_in.t_embedder", 256);
    embedder("txt_in.c_embedder", s.context_dim);
    for (int j = 0; j < 2; j++) {
        const std::string b = "txt_in.individual_token_refiner.blocks." + std::to_string(j) + ".";
        norm(b + "norm1", d);
        linear(b + "self_attn.qkv", d, 3 * d);
        linear(b + "self_attn.proj", d, d);
        norm(b + "norm2", d);
        linear(b + "mlp.0", d, 4 * d);
        linear(b + "mlp.2", 4 * d, d);
        linear(b + "adaLN_modulation.1", d, 2 * d);
    }
    embedder("time_in", 256);
    // A zero width or a false flag leaves the whole embedder out. vec_in_dim and guidance also
    // decide the diffusers name of time_in, further down.
    if (s.vec_in_dim > 0) embedder("vector_in", s.vec_in_dim);
    if (s.guidance) embedder("guidance_in", 256);
    if (s.time_r) embedder("time_r_in", 256);
    if (s.vision_in_dim > 0) {
        norm("vision_in.proj.0", s.vision_in_dim);
        linear("vision_in.proj.1", s.vision_in_dim, s.vision_in_dim);
        linear("vision_in.proj.3", s.vision_in_dim, d);
        norm("vision_in.proj.4", d);
    }
    // The input and inner widths are fixed here; only the last layer follows the spec's hidden
    // width.
    if (s.byt5) {
        norm("byt5_in.layernorm", 1472);
        linear("byt5_in.fc1", 1472, 2048);
        linear("byt5_in.fc2", 2048, 2048);
        linear("byt5_in.fc3", 2048, d);
    }
    if (s.cond_type) e.push_back({"cond_type_embedding.weight", {3, d}});
    for (int i = 0; i < s.double_blocks; i++) {
        const std::string b = "double_blocks." + std::to_string(i) + ".";
        for (const char* stream : {"img", "txt"}) {
            const std::string p = b + stream;
            linear(p + "_mod.lin", d, 6 * d);
            linear(p + "_attn.qkv", d, 3 * d);
            e.push_back({p + "_attn.norm.query_norm.scale", {head_dim}});
            e.push_back({p + "_attn.norm.key_norm.scale", {head_dim}});
            linear(p + "_attn.proj", d, d);
            linear(p + "_mlp.0", d, 4 * d);
            linear(p + "_mlp.2", 4 * d, d);
        }
    }
    for (int i = 0; i < s.single_blocks; i++) {
        const std::string b = "single_blocks." + std::to_string(i) + ".";
        // One layer yields q, k and v (d rows each) and then the MLP input (4 * d rows). With d =
        // 256 that is 1792 rows. linear2 takes the attention result and the MLP branch side by
        // side, hence d + 4 * d inputs.
        linear(b + "linear1", d, 3 * d + 4 * d);
        linear(b + "linear2", d + 4 * d, d);
        e.push_back({b + "norm.query_norm.scale", {head_dim}});
        e.push_back({b + "norm.key_norm.scale", {head_dim}});
        linear(b + "modulation.lin", d, 3 * d);
    }
    linear("final_layer.linear", d, s.out_channels * P);
    linear("final_layer.adaLN_modulation.1", d, 2 * d);

    std::vector<TestModelTensor> out;
    for (auto& t : e) {
        TestModelTensor m;
        m.name        = prefix + (s.checkpoint_names ? hunyuan_video_checkpoint_name(t.first) : t.first);
        m.torch_shape = t.second;
        // One-dimensional tensors (biases, norms, scales) are never marked f16, and the condition
        // type embedding is kept out by name although it has two dimensions.
        m.f16         = s.f16 && t.second.size() > 1 && t.first.find("cond_type") == std::string::npos;
        // Stays the engine name even when the stored name was rewritten, so a renamed set carries
        // the same values.
        m.value_name  = t.first;
        m.value_shape = t.second;
        out.push_back(std::move(m));
    }
    return out;
}

namespace {

// Engine name (without ".weight"/".bias") -> diffusers name, for the names
// that are renamed whole.
const std::pair<const char*, const char*> kDiffusersWhole[] = {
    {"img_in.proj", "x_embedder.proj"},
    {"txt_in.input_embedder", "context_embedder.proj_in"},
    {"txt_in.t_embedder.in_layer", "context_embedder.time_text_embed.timestep_embedder.linear_1"},
    {"txt_in.t_embedder.out_layer", "context_embedder.time_text_embed.timestep_embedder.linear_2"},
    {"txt_in.c_embedder.in_layer", "context_embedder.time_text_embed.text_embedder.linear_1"},
    {"txt_in.c_embedder.out_layer", "context_embedder.time_text_embed.text_embedder.linear_2"},
    {"time_r_in.in_layer", "time_embed.timestep_embedder_r.linear_1"},
    {"time_r_in.out_layer", "time_embed.timestep_embedder_r.linear_2"},
    {"vector_in.in_layer", "time_text_embed.text_embedder.linear_1"},
    {"vector_in.out_layer", "time_text_embed.text_embedder.linear_2"},
    {"guidance_in.in_layer", "time_text_embed.guidance_embedder.linear_1"},
    {"guidance_in.out_layer", "time_text_embed.guidance_embedder.linear_2"},
    {"vision_in.proj.0", "image_embedder.norm_in"},
    {"vision_in.proj.1", "image_embedder.linear_1"},
    {"vision_in.proj.3", "image_embedder.linear_2"},
    {"vision_in.proj.4", "image_embedder.norm_out"},
    {"byt5_in.layernorm", "context_embedder_2.norm"},
    {"byt5_in.fc1", "context_embedder_2.linear_1"},
    {"byt5_in.fc2", "context_embedder_2.linear_2"},
    {"byt5_in.fc3", "context_embedder_2.linear_3"},
    {"cond_type_embedding", "cond_type_embed"},
    {"final_layer.linear", "proj_out"},
    {"final_layer.adaLN_modulation.1", "norm_out.linear"},
};

// Inside a block: engine part -> diffusers part(s); several parts split the
// engine tensor's rows in equal thirds or (single blocks) by rows_of.
struct BlockPart {
    // Compared as a whole with the text after the block number, once ".weight" or ".bias" is
    // removed. Norm scales have neither ending, so their entries include ".scale" and their
    // targets spell out ".weight".
    const char* engine;
    // The order is the row order in the engine tensor: the name at index k receives the k-th
    // slice.
    std::vector<const char*> diffusers;
};
const BlockPart kRefinerParts[] = {
    {"norm1", {"norm1"}},           {"self_attn.qkv", {"attn.to_q", "attn.to_k", "attn.to_v"}},
    {"self_attn.proj", {"attn.to_out.0"}}, {"norm2", {"norm2"}},
    {"mlp.0", {"ff.net.0.proj"}},   {"mlp.2", {"ff.net.2"}},
    {"adaLN_modulation.1", {"norm_out.linear"}},
};
const BlockPart kDoubleParts[] = {
    {"img_mod.lin", {"norm1.linear"}},
    {"txt_mod.lin", {"norm1_context.linear"}},
    {"img_attn.qkv", {"attn.to_q", "attn.to_k", "attn.to_v"}},
    {"txt_attn.qkv", {"attn.add_q_proj", "attn.add_k_proj", "attn.add_v_proj"}},
    {"img_attn.norm.query_norm.scale", {"attn.norm_q.weight"}},
    {"img_attn.norm.key_norm.scale", {"attn.norm_k.weight"}},
    {"txt_attn.norm.query_norm.scale", {"attn.norm_added_q.weight"}},
    {"txt_attn.norm.key_norm.scale", {"attn.norm_added_k.weight"}},
    {"img_attn.proj", {"attn.to_out.0"}},
    {"txt_attn.proj", {"attn.to_add_out"}},
    {"img_mlp.0", {"ff.net.0.proj"}},
    {"img_mlp.2", {"ff.net.2"}},
    {"txt_mlp.0", {"ff_context.net.0.proj"}},
    {"txt_mlp.2", {"ff_context.net.2"}},
};
// proj_mlp has to stay fourth in linear1's list, since the split gives index 3 of a single block
// the larger slice of 4 * d rows.
const BlockPart kSingleParts[] = {
    {"linear1", {"attn.to_q", "attn.to_k", "attn.to_v", "proj_mlp"}},
    {"linear2", {"proj_out"}},
    {"norm.query_norm.scale", {"attn.norm_q.weight"}},
    {"norm.key_norm.scale", {"attn.norm_k.weight"}},
    {"modulation.lin", {"norm.linear"}},
};

// A string shorter than the prefix compares unequal, so no length check is needed.
bool starts(const std::string& s, const std::string& p) { return s.compare(0, p.size(), p) == 0; }

}  // namespace

std::vector<TestModelTensor> hunyuan_video_diffusers_tensors(const HunyuanVideoTestSpec& spec,
                                                             const std::string& prefix) {
    HunyuanVideoTestSpec s  = spec;
    // The tables below are keyed by engine names, so the checkpoint renaming must be off. The list
    // is also built with an empty prefix, which lets stems be matched from their first character;
    // the caller's prefix is added on output.
    s.checkpoint_names      = false;
    const int64_t d         = s.hidden;
    std::vector<TestModelTensor> out;
    for (TestModelTensor t : hunyuan_video_test_tensors(s, "")) {
        const std::string engine = t.name;
        // Split the ending (".weight" / ".bias") off, unless the engine
        // name has none of its own (norm scales).
        std::string stem = engine, ending;
        for (const char* e : {".weight", ".bias"}) {
            // The size test comes first because the unsigned subtraction would wrap for a name
            // shorter than the ending.
            if (engine.size() > strlen(e) && engine.compare(engine.size() - strlen(e), strlen(e), e) == 0) {
                stem   = engine.substr(0, engine.size() - strlen(e));
                ending = e;
            }
        }
        // Copies t as it stands at the call, so flags set on t beforehand carry over to the
        // output.
        auto emit = [&](const std::string& name, int index, int parts, bool single) {
            TestModelTensor m = t;
            m.name            = prefix + name;
            if (parts > 1) {
                // q, k, v are d rows each; a single block's MLP rows follow.
                const int64_t begin = d * index, count = (single && index == 3) ? 4 * d : d;
                // Only the stored shape shrinks; value_shape keeps the full engine shape that the
                // row range refers to. For linear1 with d = 256, proj_mlp starts at row 768 and
                // takes 1024 rows, which ends exactly at 1792.
                m.value_row_begin   = begin;
                m.value_row_count   = count;
                m.torch_shape[0]    = count;
            }
            out.push_back(std::move(m));
        };
        // Handled apart from the table because the target depends on the spec. Without a pooled
        // vector and guidance, "time_in.out_layer.bias" becomes
        // "time_embed.timestep_embedder.linear_2.bias".
        if (stem == "time_in.in_layer" || stem == "time_in.out_layer") {
            // The 1.5 class names its time embedder "time_embed", the
            // original one "time_text_embed".
            const std::string head = s.vec_in_dim > 0 || s.guidance ? "time_text_embed" : "time_embed";
            emit(head + ".timestep_embedder.linear_" + (stem == "time_in.in_layer" ? "1" : "2") + ending, 0, 1, false);
            continue;
        }
        bool done = false;
        for (const auto& w : kDiffusersWhole) {
            if (stem == w.first) {
                // The original final layer orders its modulation as shift then scale, while
                // diffusers' norm_out reads scale then shift, so the halves are marked for
                // swapping in both weight and bias. This must happen before emit copies t. The
                // refiner's adaLN_modulation.1 goes to a norm_out.linear too, but keeps its order.
                if (stem == "final_layer.adaLN_modulation.1") t.value_swap_halves = true;
                emit(std::string(w.second) + ending, 0, 1, false);
                done = true;
                break;
            }
        }
        if (done) continue;
        struct Stack {
            const char* engine;
            const char* diffusers;
            const BlockPart* parts;
            size_t count;
            bool single;
        };
        const Stack stacks[] = {
            {"txt_in.individual_token_refiner.blocks.", "context_embedder.token_refiner.refiner_blocks.",
             kRefinerParts, sizeof(kRefinerParts) / sizeof(kRefinerParts[0]), false},
            {"double_blocks.", "transformer_blocks.", kDoubleParts, sizeof(kDoubleParts) / sizeof(kDoubleParts[0]),
             false},
            {"single_blocks.", "single_transformer_blocks.", kSingleParts,
             sizeof(kSingleParts) / sizeof(kSingleParts[0]), true},
        };
        for (const Stack& st : stacks) {
            if (!starts(stem, st.engine)) continue;
            // Searching from the end of the stack prefix finds the dot after the block number:
            // "double_blocks.12.img_mod.lin" gives number "12" and part "img_mod.lin".
            const size_t dot         = stem.find('.', strlen(st.engine));
            const std::string number = stem.substr(strlen(st.engine), dot - strlen(st.engine));
            const std::string part   = stem.substr(dot + 1);
            for (size_t i = 0; i < st.count && !done; i++) {
                if (part != st.parts[i].engine) continue;
                const auto& names = st.parts[i].diffusers;
                // A single target name keeps all rows; three or four names each get their own
                // slice of the same engine tensor.
                for (size_t k = 0; k < names.size(); k++) {
                    // Norm scales carry their own ".weight".
                    const std::string n = std::string(st.diffusers) + number + "." + names[k] + ending;
                    emit(n, int(k), int(names.size()), st.single);
                }
                done = true;
            }
        }
        if (!done) {
            // Every engine name has a diffusers name: a new one must be added
            // above, or the set would silently lose it.
            TestModelTensor m = t;
            // Keeps the full engine name, ending included, so the missing table entry can be read
            // from the output.
            m.name            = prefix + "unmapped." + engine;
            out.push_back(std::move(m));
        }
    }
    return out;
}

}  // namespace qd_test

