// Transformer tensor names: diffusers SD3, Flux, Z-Image and Krea2 layouts and
// the HunyuanVideo and Anima checkpoints rewritten into the engine's layouts.
#include <string>
#include <string_view>

#include "names/name_conversion.h"
#include "core/platform/util.h"
#include "names/name_conversion_tables.h"

namespace names {

namespace {

// A row written with w|b in the tables stands for a ".weight" and a ".bias" entry.
struct BlockRow {
    // Text after the block's head in a stored name. The head, such as "transformer_blocks.3.", is
    // put in front by add_block_rows, so one table serves every block of a stack.
    const char* source;
    // Replacement for source, relative to the engine's own head for the same block.
    const char* engine;
    // When false, source is used exactly as written. It may then stop before the ending, and
    // whatever follows it in the name is carried over behind the engine text.
    bool weight_and_bias;
    const char* part;  // "" or the part suffix of a fused weight (".1", ".2", ".3")
};

// Expands a block table for one block and appends the result to rows; existing rows stay. With
// heads "transformer_blocks.0." and "joint_blocks.0.", the SD3 row "attn.to_k" gives
// "transformer_blocks.0.attn.to_k.weight" -> "joint_blocks.0.x_block.attn.qkv.weight.1" and the
// same pair for "bias". Empty heads are allowed and turn the table into one of complete names.
void add_block_rows(PairList& rows, const std::string& src_head, const std::string& dst_head, const BlockRow* table,
                    size_t count) {
    for (size_t r = 0; r < count; ++r) {
        const BlockRow& row = table[r];
        if (row.weight_and_bias) {
            for (const char* ending : {"weight", "bias"}) {
                // The part suffix goes after the ending, giving "qkv.weight.1" and not
                // "qkv.1.weight", so the pieces of one fused tensor share the full tensor name as
                // their common beginning.
                rows.emplace_back(src_head + row.source + "." + ending,
                                  dst_head + row.engine + "." + ending + row.part);
            }
        } else {
            // Here the part lands directly behind the engine text. A row with a part must
            // therefore spell out its ending, as the Z-Image q, k and v rows do; otherwise the
            // suffix would end up in front of "weight".
            rows.emplace_back(src_head + row.source, dst_head + row.engine + row.part);
        }
    }
}

// Takes the row count from the array type, so a table can grow or shrink without a count to keep
// in step. It needs a real array; a pointer to rows does not match this overload.
template <size_t N>
void add_block_rows(PairList& rows, const std::string& src_head, const std::string& dst_head,
                    const BlockRow (&table)[N]) {
    add_block_rows(rows, src_head, dst_head, table, N);
}

// When `name` starts with "<head><N>." and N is past `last`, tells whether the
// same name at block 0 would have matched `table`; such names are logged.
void log_if_beyond(const std::string& name, std::string_view head, long last, const PrefixTable& table,
                   const char* what) {
    // Does nothing for a name of another stack, so a converter can call this once per stack it
    // knows and let the head sort them out.
    if (!has_prefix(name, head)) {
        return;
    }
    // A view into name, which stays unchanged for as long as the view is used.
    std::string_view rest = std::string_view(name).substr(head.size());
    long index = 0;
    size_t digits = 0;
    // Leaves quietly if no number follows the head, if the block is within the table, or if the
    // number is not followed by a dot. The size test has to come before rest[digits], because a
    // name may end right after its number.
    if (!read_index(rest, index, digits) || index <= last || digits >= rest.size() || rest[digits] != '.') {
        return;
    }
    // Swaps the block number for 0, which each table holds because the building loops start there.
    // With SD3, "transformer_blocks.40.attn.to_q.weight" becomes
    // "transformer_blocks.0.attn.to_q.weight".
    std::string probe(head);
    probe += '0';
    probe.append(rest.substr(digits));
    // A hit at block 0 means that just the block number kept the name from being converted.
    // Without this test, names the table has no row for at any block would be logged as well. The
    // name itself is not altered.
    if (table.longest_prefix(probe) != nullptr) {
        log_beyond_range(name, what);
    }
}

// The separate q, k and v layers share one engine name: q takes it without a suffix, k adds ".1"
// and v adds ".2". The plain "attn" rows go to the image side "x_block" and the "add_" rows to
// "context_block", so the two sides never meet on one name.
const BlockRow kSd3Block[] = {
    {"norm1.linear", "x_block.adaLN_modulation.1", true, ""},
    {"norm1_context.linear", "context_block.adaLN_modulation.1", true, ""},
    {"attn.to_q", "x_block.attn.qkv", true, ""},
    {"attn.to_k", "x_block.attn.qkv", true, ".1"},
    {"attn.to_v", "x_block.attn.qkv", true, ".2"},
    {"attn.add_q_proj", "context_block.attn.qkv", true, ""},
    {"attn.add_k_proj", "context_block.attn.qkv", true, ".1"},
    {"attn.add_v_proj", "context_block.attn.qkv", true, ".2"},
    {"attn2.to_q", "x_block.attn2.qkv", true, ""},
    {"attn2.to_k", "x_block.attn2.qkv", true, ".1"},
    {"attn2.to_v", "x_block.attn2.qkv", true, ".2"},
    {"attn2.add_q_proj", "context_block.attn2.qkv", true, ""},
    {"attn2.add_k_proj", "context_block.attn2.qkv", true, ".1"},
    {"attn2.add_v_proj", "context_block.attn2.qkv", true, ".2"},
    // Layer norms ("ln") carry biases, rms norms only weights.
    {"attn.norm_q", "x_block.attn.ln_q", true, ""},
    {"attn.norm_k", "x_block.attn.ln_k", true, ""},
    {"attn.norm_added_q", "context_block.attn.ln_q", true, ""},
    {"attn.norm_added_k", "context_block.attn.ln_k", true, ""},
    {"attn2.norm_q", "x_block.attn2.ln_q", true, ""},
    {"attn2.norm_k", "x_block.attn2.ln_k", true, ""},
    {"ff.net.0.proj", "x_block.mlp.fc1", true, ""},
    {"ff.net.2", "x_block.mlp.fc2", true, ""},
    {"ff_context.net.0.proj", "context_block.mlp.fc1", true, ""},
    {"ff_context.net.2", "context_block.mlp.fc2", true, ""},
    {"attn.to_out.0", "x_block.attn.proj", true, ""},
    {"attn.to_add_out", "context_block.attn.proj", true, ""},
    {"attn2.to_out.0", "x_block.attn2.proj", true, ""},
    {"attn2.to_add_out", "context_block.attn2.proj", true, ""},
};
// Index of the last block, not a count: the loop runs up to and including it, giving blocks 0 to
// 37. A block past it is left unconverted and logged, so a deeper model needs this raised.
constexpr long kSd3LastBlock = 37;

// Shared by the Flux and the HunyuanVideo tables, so a change here affects both. The attention
// norms are written out in full because their ending changes too, from "weight" to "scale"; a
// weight-and-bias row would keep "weight".
const BlockRow kFluxDouble[] = {
    {"norm1.linear", "img_mod.lin", true, ""},
    {"norm1_context.linear", "txt_mod.lin", true, ""},
    {"attn.to_q", "img_attn.qkv", true, ""},
    {"attn.to_k", "img_attn.qkv", true, ".1"},
    {"attn.to_v", "img_attn.qkv", true, ".2"},
    {"attn.add_q_proj", "txt_attn.qkv", true, ""},
    {"attn.add_k_proj", "txt_attn.qkv", true, ".1"},
    {"attn.add_v_proj", "txt_attn.qkv", true, ".2"},
    {"attn.norm_q.weight", "img_attn.norm.query_norm.scale", false, ""},
    {"attn.norm_k.weight", "img_attn.norm.key_norm.scale", false, ""},
    {"attn.norm_added_q.weight", "txt_attn.norm.query_norm.scale", false, ""},
    {"attn.norm_added_k.weight", "txt_attn.norm.key_norm.scale", false, ""},
    {"ff.net.0.proj", "img_mlp.0", true, ""},
    {"ff.net.2", "img_mlp.2", true, ""},
    {"ff_context.net.0.proj", "txt_mlp.0", true, ""},
    {"ff_context.net.2", "txt_mlp.2", true, ""},
    // Flux.2 names its gated feed-forward layers.
    {"ff.linear_in", "img_mlp.0", true, ""},
    {"ff.linear_out", "img_mlp.2", true, ""},
    {"ff_context.linear_in", "txt_mlp.0", true, ""},
    {"ff_context.linear_out", "txt_mlp.2", true, ""},
    {"attn.to_out.0", "img_attn.proj", true, ""},
    {"attn.to_add_out", "txt_attn.proj", true, ""},
};
// For names that already have the engine's block layout but end the norms in "weight". Source and
// target head are the same, so just the last segment changes. The result ends in "scale", which no
// row here takes, so a second conversion leaves it alone.
const BlockRow kFluxDoubleOwn[] = {
    {"img_attn.norm.query_norm.weight", "img_attn.norm.query_norm.scale", false, ""},
    {"img_attn.norm.key_norm.weight", "img_attn.norm.key_norm.scale", false, ""},
    {"txt_attn.norm.query_norm.weight", "txt_attn.norm.query_norm.scale", false, ""},
    {"txt_attn.norm.key_norm.weight", "txt_attn.norm.key_norm.scale", false, ""},
};
// Four source layers fuse into linear1 in the order q, k, v, MLP: "attn.to_q.weight" becomes
// "linear1.weight" and "proj_mlp.weight" becomes "linear1.weight.3". The added endings also keep
// similar names apart: "attn.to_q.weight" does not begin "attn.to_qkv_mlp_proj.weight", though
// "attn.to_q" alone would.
const BlockRow kFluxSingle[] = {
    {"norm.linear", "modulation.lin", true, ""},
    {"attn.to_q", "linear1", true, ""},
    {"attn.to_k", "linear1", true, ".1"},
    {"attn.to_v", "linear1", true, ".2"},
    {"proj_mlp", "linear1", true, ".3"},
    {"attn.norm_q.weight", "norm.query_norm.scale", false, ""},
    {"attn.norm_k.weight", "norm.key_norm.scale", false, ""},
    {"proj_out", "linear2", true, ""},
    // Flux.2 keeps the fused input and output projections whole.
    {"attn.to_qkv_mlp_proj", "linear1", true, ""},
    {"attn.to_out", "linear2", true, ""},
};
// The single-block counterpart of kFluxDoubleOwn; the norms sit directly under the block here,
// without an attention segment.
const BlockRow kFluxSingleOwn[] = {
    {"norm.query_norm.weight", "norm.query_norm.scale", false, ""},
    {"norm.key_norm.weight", "norm.key_norm.scale", false, ""},
};
// Inclusive, so the double blocks run from 0 to 18.
constexpr long kFluxLastDouble = 18;
constexpr long kFluxLastSingle = 47;  // Flux.2 has 48 single blocks

// Most rows stop before the ending, so they move a layer with whatever follows:
// "img_attn_qkv.weight" and "img_attn_qkv.bias" both go through one row. The norm rows include
// "weight" because it has to turn into "scale".
const BlockRow kHyDouble[] = {
    {"img_mod.linear", "img_mod.lin", false, ""},
    {"txt_mod.linear", "txt_mod.lin", false, ""},
    {"img_attn_qkv", "img_attn.qkv", false, ""},
    {"txt_attn_qkv", "txt_attn.qkv", false, ""},
    {"img_attn_q_norm.weight", "img_attn.norm.query_norm.scale", false, ""},
    {"img_attn_k_norm.weight", "img_attn.norm.key_norm.scale", false, ""},
    {"txt_attn_q_norm.weight", "txt_attn.norm.query_norm.scale", false, ""},
    {"txt_attn_k_norm.weight", "txt_attn.norm.key_norm.scale", false, ""},
    {"img_mlp.fc1", "img_mlp.0", false, ""},
    {"img_mlp.fc2", "img_mlp.2", false, ""},
    {"txt_mlp.fc1", "txt_mlp.0", false, ""},
    {"txt_mlp.fc2", "txt_mlp.2", false, ""},
    {"img_attn_proj", "img_attn.proj", false, ""},
    {"txt_attn_proj", "txt_attn.proj", false, ""},
};
// These three limits are inclusive as well: 54 double blocks, 64 single blocks and 4 refiner
// blocks get rows.
constexpr long kHyLastDouble = 53;
constexpr long kHyLastSingle = 63;
constexpr long kHyLastRefiner = 3;

// The diffusers HunyuanVideo classes name the token refiner's blocks like
// their other attention blocks, with q, k and v apart (joined at load as
// parts of the fused projection).
const BlockRow kHyDiffusersRefiner[] = {
    {"norm1", "norm1", true, ""},
    {"attn.to_q", "self_attn.qkv", true, ""},
    {"attn.to_k", "self_attn.qkv", true, ".1"},
    {"attn.to_v", "self_attn.qkv", true, ".2"},
    {"attn.to_out.0", "self_attn.proj", true, ""},
    {"norm2", "norm2", true, ""},
    {"ff.net.0.proj", "mlp.0", true, ""},
    {"ff.net.2", "mlp.2", true, ""},
    {"norm_out.linear", "adaLN_modulation.1", true, ""},
};

// The rest of the diffusers names (both the original and the 1.5 class;
// the final norm's halves are put in the engine's order by the loader).
const BlockRow kHyDiffusersGlobals[] = {
    {"x_embedder.proj", "img_in.proj", true, ""},
    {"context_embedder.proj_in", "txt_in.input_embedder", true, ""},
    {"context_embedder.time_text_embed.timestep_embedder.linear_1", "txt_in.t_embedder.in_layer", true, ""},
    {"context_embedder.time_text_embed.timestep_embedder.linear_2", "txt_in.t_embedder.out_layer", true, ""},
    {"context_embedder.time_text_embed.text_embedder.linear_1", "txt_in.c_embedder.in_layer", true, ""},
    {"context_embedder.time_text_embed.text_embedder.linear_2", "txt_in.c_embedder.out_layer", true, ""},
    {"time_embed.timestep_embedder.linear_1", "time_in.in_layer", true, ""},
    {"time_embed.timestep_embedder.linear_2", "time_in.out_layer", true, ""},
    {"time_embed.timestep_embedder_r.linear_1", "time_r_in.in_layer", true, ""},
    {"time_embed.timestep_embedder_r.linear_2", "time_r_in.out_layer", true, ""},
    {"time_text_embed.timestep_embedder.linear_1", "time_in.in_layer", true, ""},
    {"time_text_embed.timestep_embedder.linear_2", "time_in.out_layer", true, ""},
    {"time_text_embed.text_embedder.linear_1", "vector_in.in_layer", true, ""},
    {"time_text_embed.text_embedder.linear_2", "vector_in.out_layer", true, ""},
    {"time_text_embed.guidance_embedder.linear_1", "guidance_in.in_layer", true, ""},
    {"time_text_embed.guidance_embedder.linear_2", "guidance_in.out_layer", true, ""},
    {"image_embedder.norm_in", "vision_in.proj.0", true, ""},
    {"image_embedder.linear_1", "vision_in.proj.1", true, ""},
    {"image_embedder.linear_2", "vision_in.proj.3", true, ""},
    {"image_embedder.norm_out", "vision_in.proj.4", true, ""},
    {"context_embedder_2.norm", "byt5_in.layernorm", true, ""},
    {"context_embedder_2.linear_1", "byt5_in.fc1", true, ""},
    {"context_embedder_2.linear_2", "byt5_in.fc2", true, ""},
    {"context_embedder_2.linear_3", "byt5_in.fc3", true, ""},
    {"cond_type_embed.weight", "cond_type_embedding.weight", false, ""},
    {"proj_out", "final_layer.linear", true, ""},
    {"norm_out.linear", "final_layer.adaLN_modulation.1", true, ""},
};

// Two kinds of row stand side by side. Those ending in a dot carry any ending over, so
// "attention.norm_q.weight" becomes "attention.q_norm.weight". The q, k and v rows name their
// ending, since the part must follow it: "attention.to_k.weight" becomes "attention.qkv.weight.1".
const BlockRow kZImageBlock[] = {
    {"attention.norm_q.", "attention.q_norm.", false, ""},
    {"attention.norm_k.", "attention.k_norm.", false, ""},
    {"attention.to_out.0.", "attention.out.", false, ""},
    {"attention.to_q.weight", "attention.qkv.weight", false, ""},
    {"attention.to_q.bias", "attention.qkv.bias", false, ""},
    {"attention.to_k.weight", "attention.qkv.weight", false, ".1"},
    {"attention.to_k.bias", "attention.qkv.bias", false, ".1"},
    {"attention.to_v.weight", "attention.qkv.weight", false, ".2"},
    {"attention.to_v.bias", "attention.qkv.bias", false, ".2"},
};
// Inclusive limits: layers 0 to 29 in the main stack, and blocks 0 and 1 in each of the two
// refiner stacks.
constexpr long kZImageLastLayer = 29;
constexpr long kZImageLastRefiner = 1;

}  // namespace

// Covers complete names from the start of the string, without any component prefix; a caller has
// to strip such a prefix first or no row can match.
const PrefixTable& sd3_name_map() {
    static const PrefixTable table([] {
        PairList rows = {
            {"time_text_embed.timestep_embedder.linear_1.weight", "t_embedder.mlp.0.weight"},
            {"time_text_embed.timestep_embedder.linear_1.bias", "t_embedder.mlp.0.bias"},
            {"time_text_embed.timestep_embedder.linear_2.weight", "t_embedder.mlp.2.weight"},
            {"time_text_embed.timestep_embedder.linear_2.bias", "t_embedder.mlp.2.bias"},
            {"time_text_embed.text_embedder.linear_1.weight", "y_embedder.mlp.0.weight"},
            {"time_text_embed.text_embedder.linear_1.bias", "y_embedder.mlp.0.bias"},
            {"time_text_embed.text_embedder.linear_2.weight", "y_embedder.mlp.2.weight"},
            {"time_text_embed.text_embedder.linear_2.bias", "y_embedder.mlp.2.bias"},
            {"pos_embed.pos_embed", "pos_embed"},
            {"pos_embed.proj.weight", "x_embedder.proj.weight"},
            {"pos_embed.proj.bias", "x_embedder.proj.bias"},
        };
        // Writes out rows for each block instead of parsing the block number at lookup, so a
        // single prefix search handles block names and global names alike.
        for (long i = 0; i <= kSd3LastBlock; ++i) {
            const std::string n = std::to_string(i);
            add_block_rows(rows, "transformer_blocks." + n + ".", "joint_blocks." + n + ".", kSd3Block);
        }
        // These match at the start of the name, so they take the top-level output layers and not a
        // "proj_out" or "norm_out" deeper inside a name.
        rows.emplace_back("proj_out.weight", "final_layer.linear.weight");
        rows.emplace_back("proj_out.bias", "final_layer.linear.bias");
        rows.emplace_back("norm_out.linear.weight", "final_layer.adaLN_modulation.1.weight");
        rows.emplace_back("norm_out.linear.bias", "final_layer.adaLN_modulation.1.bias");
        return rows;
    }());
    return table;
}

// Takes diffusers names as well as names already under "double_blocks." or "single_blocks.", so
// both kinds of file can go through the same table.
const PrefixTable& flux_name_map() {
    static const PrefixTable table([] {
        PairList rows;
        // Complete names, expanded below with empty heads. The added endings matter for the short
        // ones: "context_embedder.weight" cannot match "context_embedder_norm.weight", which needs
        // its own row.
        const BlockRow globals[] = {
            {"time_embed.timestep_embedder.linear_1", "time_in.in_layer", true, ""},
            {"time_embed.timestep_embedder.linear_2", "time_in.out_layer", true, ""},
            {"time_text_embed.timestep_embedder.linear_1", "time_in.in_layer", true, ""},
            {"time_text_embed.timestep_embedder.linear_2", "time_in.out_layer", true, ""},
            {"time_text_embed.text_embedder.linear_1", "vector_in.in_layer", true, ""},
            {"time_text_embed.text_embedder.linear_2", "vector_in.out_layer", true, ""},
            {"time_text_embed.guidance_embedder.linear_1", "guidance_in.in_layer", true, ""},
            {"time_text_embed.guidance_embedder.linear_2", "guidance_in.out_layer", true, ""},
            {"context_embedder", "txt_in", true, ""},
            {"x_embedder", "img_in", true, ""},
            // Ovis Image: a bare time embedder and the text norm.
            {"timestep_embedder.linear_1", "time_in.in_layer", true, ""},
            {"timestep_embedder.linear_2", "time_in.out_layer", true, ""},
            // Flux.2: one embedder for time and guidance, and the modulation
            // layers the blocks share.
            {"time_guidance_embed.timestep_embedder.linear_1", "time_in.in_layer", true, ""},
            {"time_guidance_embed.timestep_embedder.linear_2", "time_in.out_layer", true, ""},
            {"time_guidance_embed.guidance_embedder.linear_1", "guidance_in.in_layer", true, ""},
            {"time_guidance_embed.guidance_embedder.linear_2", "guidance_in.out_layer", true, ""},
            {"double_stream_modulation_img.linear", "double_stream_modulation_img.lin", true, ""},
            {"double_stream_modulation_txt.linear", "double_stream_modulation_txt.lin", true, ""},
            {"single_stream_modulation.linear", "single_stream_modulation.lin", true, ""},
        };
        add_block_rows(rows, "", "", globals);
        // Kept out of the table above because the ending changes from "weight" to "scale".
        rows.emplace_back("context_embedder_norm.weight", "txt_norm.scale");
        // Chroma's approximator: diffusers names its residual layers'
        // projections linear_1 / linear_2 and its norms' weights "weight".
        for (int i = 0; i < 5; ++i) {
            // Layers 0 to 4 keep their place in the tree and change just the last module name:
            // "distilled_guidance_layer.layers.2.linear_1.weight" becomes
            // "distilled_guidance_layer.layers.2.in_layer.weight".
            const std::string head = "distilled_guidance_layer.";
            const std::string n = std::to_string(i);
            const BlockRow approximator[] = {
                {"linear_1", "in_layer", true, ""},
                {"linear_2", "out_layer", true, ""},
            };
            add_block_rows(rows, head + "layers." + n + ".", head + "layers." + n + ".", approximator);
            rows.emplace_back(head + "norms." + n + ".weight", head + "norms." + n + ".scale");
        }
        // Each block gets two sets of rows with the same target head, one from the diffusers stack
        // name and one from the engine's own stack name.
        for (long i = 0; i <= kFluxLastDouble; ++i) {
            const std::string head = "double_blocks." + std::to_string(i) + ".";
            add_block_rows(rows, "transformer_blocks." + std::to_string(i) + ".", head, kFluxDouble);
            add_block_rows(rows, head, head, kFluxDoubleOwn);
        }
        for (long j = 0; j <= kFluxLastSingle; ++j) {
            const std::string head = "single_blocks." + std::to_string(j) + ".";
            add_block_rows(rows, "single_transformer_blocks." + std::to_string(j) + ".", head, kFluxSingle);
            add_block_rows(rows, head, head, kFluxSingleOwn);
        }
        rows.emplace_back("proj_out.weight", "final_layer.linear.weight");
        rows.emplace_back("proj_out.bias", "final_layer.linear.bias");
        rows.emplace_back("norm_out.linear.weight", "final_layer.adaLN_modulation.1.weight");
        rows.emplace_back("norm_out.linear.bias", "final_layer.adaLN_modulation.1.bias");
        return rows;
    }());
    return table;
}

// Holds two source layouts in one table: the checkpoint's names under "double_blocks." and the
// diffusers names under "transformer_blocks." and "single_transformer_blocks.". Their heads
// differ, so the caller need not know which layout a file uses.
const PrefixTable& hy_name_map() {
    static const PrefixTable table([] {
        PairList rows;
        for (long i = 0; i <= kHyLastDouble; ++i) {
            const std::string head = "double_blocks." + std::to_string(i) + ".";
            // The stack name is the same on both sides; just the part behind the block number is
            // rewritten.
            add_block_rows(rows, head, head, kHyDouble);
            // The diffusers blocks use the same inner names as Flux, so the Flux tables are reused
            // here and for the single blocks below, including their q, k, v and MLP parts.
            add_block_rows(rows, "transformer_blocks." + std::to_string(i) + ".", head, kFluxDouble);
        }
        for (long i = 0; i <= kHyLastSingle; ++i) {
            add_block_rows(rows, "single_transformer_blocks." + std::to_string(i) + ".",
                           "single_blocks." + std::to_string(i) + ".", kFluxSingle);
        }
        for (long i = 0; i <= kHyLastRefiner; ++i) {
            add_block_rows(rows, "context_embedder.token_refiner.refiner_blocks." + std::to_string(i) + ".",
                           "txt_in.individual_token_refiner.blocks." + std::to_string(i) + ".", kHyDiffusersRefiner);
        }
        add_block_rows(rows, "", "", kHyDiffusersGlobals);
        // Rows without an ending, so weight and bias both follow: "time_in.mlp.2.bias" becomes
        // "time_in.out_layer.bias".
        const PairList globals = {
            {"time_in.mlp.0", "time_in.in_layer"},
            {"time_in.mlp.2", "time_in.out_layer"},
            {"time_r_in.mlp.0", "time_r_in.in_layer"},
            {"time_r_in.mlp.2", "time_r_in.out_layer"},
            {"vector_in.mlp.0", "vector_in.in_layer"},
            {"vector_in.mlp.2", "vector_in.out_layer"},
            {"guidance_in.mlp.0", "guidance_in.in_layer"},
            {"guidance_in.mlp.2", "guidance_in.out_layer"},
            {"txt_in.c_embedder.linear_1", "txt_in.c_embedder.in_layer"},
            {"txt_in.c_embedder.linear_2", "txt_in.c_embedder.out_layer"},
            {"txt_in.t_embedder.mlp.0", "txt_in.t_embedder.in_layer"},
            {"txt_in.t_embedder.mlp.2", "txt_in.t_embedder.out_layer"},
        };
        rows.insert(rows.end(), globals.begin(), globals.end());
        return rows;
    }());
    return table;
}

// Replaced anywhere in the name, after the prefix table has run, for blocks and stacks the table
// has no rows for. A "double_blocks.60.img_attn_qkv.weight" is past the table and still becomes
// "double_blocks.60.img_attn.qkv.weight". The closing dots keep a row from matching the beginning
// of a longer module name. Names the table has already converted no longer contain these texts.
const PairList& hy_generic_name_map() {
    static const PairList map = {
        {"_attn_qkv.", "_attn.qkv."},       {"_attn_proj.", "_attn.proj."},
        {"mlp.fc1.", "mlp.0."},             {"mlp.fc2.", "mlp.2."},
        {".modulation.linear.", ".modulation.lin."},
    };
    return map;
}

// Block names keep their heads; the rows change the attention names inside them and the two
// top-level modules with "2-1" in their path. Names outside these rows, such as other layers of a
// block, stay as they are.
const PrefixTable& z_image_name_map() {
    static const PrefixTable table([] {
        PairList rows = {
            {"all_x_embedder.2-1.", "x_embedder."},
            {"all_final_layer.2-1.", "final_layer."},
        };
        // Adds to the captured rows, so it has to be called before they are returned. Both refiner
        // stacks use the same limit.
        auto add_refiner = [&rows](const std::string& stack) {
            for (long i = 0; i <= kZImageLastRefiner; ++i) {
                const std::string head = stack + std::to_string(i) + ".";
                add_block_rows(rows, head, head, kZImageBlock);
            }
        };
        add_refiner("noise_refiner.");
        add_refiner("context_refiner.");
        for (long i = 0; i <= kZImageLastLayer; ++i) {
            const std::string head = "layers." + std::to_string(i) + ".";
            add_block_rows(rows, head, head, kZImageBlock);
        }
        return rows;
    }());
    return table;
}

// First of the three Krea2 steps. At most one row applies, at the start of the name. The later
// maps rely on its output: they look for "last.", which a diffusers name gets here from
// "final_layer.".
const PairList& krea2_prefix_map() {
    static const PairList map = {
        {"img_in.", "first."},
        {"time_embed.linear_1.", "tmlp.0."},
        {"time_embed.linear_2.", "tmlp.2."},
        {"time_mod_proj.", "tproj.1."},
        {"txt_in.linear_1.", "txtmlp.1."},
        {"txt_in.linear_2.", "txtmlp.3."},
        {"text_fusion.", "txtfusion."},
        {"transformer_blocks.", "blocks."},
        {"final_layer.", "last."},
    };
    return map;
}

// Order matters for the first two rows. "attn.to_out.0.weight" becomes "attn.wo.weight", after
// which the shorter row finds nothing; with the shorter row first the result would be
// "attn.wo.0.weight". The "txt_in.norm." row is here because the prefix map leaves that name
// alone.
const PairList& krea2_name_map() {
    static const PairList map = {
        {"attn.to_out.0.", "attn.wo."},
        {"attn.to_out.", "attn.wo."},
        {"attn.to_gate.", "attn.gate."},
        {"attn.to_q.", "attn.wq."},
        {"attn.to_k.", "attn.wk."},
        {"attn.to_v.", "attn.wv."},
        {"ff.gate.", "mlp.gate."},
        {"ff.up.", "mlp.up."},
        {"ff.down.", "mlp.down."},
        {"txt_in.norm.", "txtmlp.0."},
        {"last.norm.weight", "last.norm.scale"},
        {"last.modulation.weight", "last.modulation.lin"},
    };
    return map;
}

// The published diffusers class keeps RMS norms as "weight" (the same values
// the checkpoint keeps as "scale") and its modulation tables as
// "scale_shift_table". Without these rows a diffusers folder would load with
// the text norm under "txtmlp.0.weight", a name no block reads. The final
// layer's table goes first so that the block row does not take it.
const PairList& krea2_module_name_map() {
    // Example for the block row: "transformer_blocks.3.scale_shift_table" arrives as
    // "blocks.3.scale_shift_table" and leaves as "blocks.3.mod.lin".
    static const PairList map = {
        {"txtmlp.0.weight", "txtmlp.0.scale"},
        {".attn.norm_q.weight", ".attn.qknorm.qnorm.scale"},
        {".attn.norm_k.weight", ".attn.qknorm.knorm.scale"},
        {".norm1.weight", ".prenorm.scale"},
        {".norm2.weight", ".postnorm.scale"},
        {"last.scale_shift_table", "last.modulation.lin"},
        {".scale_shift_table", ".mod.lin"},
    };
    return map;
}

}  // namespace names

std::string convert_diffusers_dit_to_original_sd3(std::string name) {
    const auto& table = names::sd3_name_map();
    // The lookup rewrites name in place and reports whether a row matched. A miss is normal for a
    // name already in the engine's layout, so it is passed through and just checked for a block
    // number past the table.
    if (!table.apply(name)) {
        names::log_if_beyond(name, "transformer_blocks.", names::kSd3LastBlock, table, "SD3");
    }
    return name;
}

std::string convert_diffusers_dit_to_original_flux(std::string name) {
    const auto& table = names::flux_name_map();
    // The two heads cannot both begin one name, so at most one of these calls logs.
    if (!table.apply(name)) {
        names::log_if_beyond(name, "transformer_blocks.", names::kFluxLastDouble, table, "Flux double-block");
        names::log_if_beyond(name, "single_transformer_blocks.", names::kFluxLastSingle, table, "Flux single-block");
    }
    return name;
}

std::string convert_hunyuan_video_to_original_flux(std::string name) {
    const auto& table = names::hy_name_map();
    if (!table.apply(name)) {
        names::log_if_beyond(name, "double_blocks.", names::kHyLastDouble, table, "HunyuanVideo");
        names::log_if_beyond(name, "transformer_blocks.", names::kHyLastDouble, table, "HunyuanVideo");
        names::log_if_beyond(name, "single_transformer_blocks.", names::kHyLastSingle, table, "HunyuanVideo");
    }
    // Runs whether or not the table matched, which is how names without a row there still get
    // their inner separators and layer names converted.
    replace_with_name_map(name, names::hy_generic_name_map());
    return name;
}

std::string convert_diffusers_dit_to_original_lumina2(std::string name) {
    const auto& table = names::z_image_name_map();
    // Each of the three stacks is checked against its own limit; "layers." must begin the name, so
    // a refiner block is never measured against the main stack's limit.
    if (!table.apply(name)) {
        names::log_if_beyond(name, "layers.", names::kZImageLastLayer, table, "Z-Image");
        names::log_if_beyond(name, "noise_refiner.", names::kZImageLastRefiner, table, "Z-Image");
        names::log_if_beyond(name, "context_refiner.", names::kZImageLastRefiner, table, "Z-Image");
    }
    return name;
}

// Ideogram 4's diffusers names differ from its checkpoint's only in the
// attention: q, k and v are separate (joined at load as parts of the fused
// qkv) and the output projection is "to_out.0".
std::string convert_diffusers_dit_to_original_ideogram4(std::string name) {
    // Matched at the end of the name, so neither the layer number nor the text before it matters
    // and no block limit is needed: "layers.7.attention.to_k.weight" becomes
    // "layers.7.attention.qkv.weight.1". Names with other endings, a bias among them, are returned
    // unchanged.
    static const std::vector<std::pair<std::string, std::string>> endings = {
        {".attention.to_q.weight", ".attention.qkv.weight"},
        {".attention.to_k.weight", ".attention.qkv.weight.1"},
        {".attention.to_v.weight", ".attention.qkv.weight.2"},
        {".attention.to_out.0.weight", ".attention.o.weight"},
    };
    for (const auto& e : endings) {
        if (ends_with(name, e.first)) {
            return name.substr(0, name.size() - e.first.size()) + e.second;
        }
    }
    return name;
}

std::string convert_diffusers_dit_to_original_krea2(std::string name) {
    // The three maps must run in this order, each working on the result of the one before.
    // "txt_in.norm.weight" passes the first, becomes "txtmlp.0.weight" in the second and
    // "txtmlp.0.scale" in the third; with the last two swapped it would stop at "txtmlp.0.weight".
    replace_with_prefix_map(name, names::krea2_prefix_map());
    replace_with_name_map(name, names::krea2_name_map());
    replace_with_name_map(name, names::krea2_module_name_map());
    return name;
}

std::string convert_qwen_image_lora_name(std::string name) {
    static const std::string head = "time_text_embed.timestep_embedder.linear.";
    // Accepts exactly one character between "linear." and the next dot. The size test ensures that
    // position exists before it is read. A name that already has "linear_1" does not start with
    // this head and is left alone.
    if (names::has_prefix(name, head) && name.size() > head.size() + 1 && name[head.size() + 1] == '.') {
        // Overwrites the last dot of the head, so "linear.1.lora_down.weight" becomes
        // "linear_1.lora_down.weight" without changing the length.
        name[head.size() - 1] = '_';
    }
    return name;
}

std::string convert_other_dit_to_original_anima(std::string name) {
    static const std::string anima_net_prefix = "net.";
    // Training checkpoints keep the network one level deeper ("model.net.").
    static const std::string nested_prefix = "model.net.";
    // Must be tested before the plain "net." check: a "model.net." name does not begin with "net."
    // and would otherwise get a second "net." in front.
    if (names::has_prefix(name, nested_prefix)) {
        // Drops the six characters of "model." and keeps "net.", so "model.net.blocks.0" becomes
        // "net.blocks.0".
        return name.substr(6);
    }
    if (!names::has_prefix(name, anima_net_prefix)) {
        // A name without the prefix may come from either layout. The conversion rewrites the
        // diffusers ones and leaves bare checkpoint names as they are, then both get "net.". Since
        // the result starts with "net.", converting it again changes nothing.
        return anima_net_prefix + convert_diffusers_cosmos_to_anima(std::move(name));
    }
    return name;
}

// The diffusers folder keeps Anima's transformer as CosmosTransformer3DModel:
// none of its top-level module names is one of the checkpoint's, so
// checkpoint names pass through unchanged.
std::string convert_diffusers_cosmos_to_anima(std::string name) {
    // At most one row applies, at the start of the name: "patch_embed.proj.weight" becomes
    // "x_embedder.proj.1.weight".
    static const names::PairList heads = {
        {"patch_embed.proj.", "x_embedder.proj.1."},
        {"time_embed.t_embedder.", "t_embedder.1."},
        {"time_embed.norm.", "t_embedding_norm."},
        {"norm_out.linear_1.", "final_layer.adaln_modulation.1."},
        {"norm_out.linear_2.", "final_layer.adaln_modulation.2."},
        {"proj_out.", "final_layer.linear."},
        {"transformer_blocks.", "blocks."},
    };
    // Inside a block, each row at most once (first occurrence).
    static const names::PairList block_parts = {
        {".norm1.linear_1.", ".adaln_modulation_self_attn.1."},
        {".norm1.linear_2.", ".adaln_modulation_self_attn.2."},
        {".norm2.linear_1.", ".adaln_modulation_cross_attn.1."},
        {".norm2.linear_2.", ".adaln_modulation_cross_attn.2."},
        {".norm3.linear_1.", ".adaln_modulation_mlp.1."},
        {".norm3.linear_2.", ".adaln_modulation_mlp.2."},
        {".attn1.", ".self_attn."},
        {".attn2.", ".cross_attn."},
        {".to_q.", ".q_proj."},
        {".to_k.", ".k_proj."},
        {".to_v.", ".v_proj."},
        {".to_out.0.", ".output_proj."},
        {".norm_q.", ".q_norm."},
        {".norm_k.", ".k_norm."},
        {".ff.net.0.proj.", ".mlp.layer1."},
        {".ff.net.2.", ".mlp.layer2."},
    };
    // Must be read before the heads are replaced, because that step turns "transformer_blocks."
    // into "blocks." and the two layouts could then no longer be told apart.
    const bool in_block = names::has_prefix(name, "transformer_blocks.");
    replace_with_prefix_map(name, heads);
    if (in_block) {
        // Several rows can apply to one name, and each replacement keeps its outer dots so that
        // the next row still finds its own. "blocks.4.attn2.to_out.0.weight" first becomes
        // "blocks.4.cross_attn.to_out.0.weight", then "blocks.4.cross_attn.output_proj.weight".
        // Names outside the blocks skip this step.
        replace_with_name_map(name, block_parts);
    }
    return name;
}
