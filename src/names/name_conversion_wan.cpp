// The Wan 2.x transformer's names in the diffusers class's module layout onto
// the single file's: one table for a diffusers folder's transformer and for
// LoRA files that name its modules.
#include "names/name_conversion_wan.h"

#include <utility>
#include <vector>

#include "core/platform/util.h"

namespace {

using Rows = std::vector<std::pair<std::string, std::string>>;

// Beginnings of the names outside the blocks; the first that matches is
// replaced.
const Rows& heads() {
    static const Rows rows = {
        {"condition_embedder.text_embedder.linear_1.", "text_embedding.0."},
        {"condition_embedder.text_embedder.linear_2.", "text_embedding.2."},
        {"condition_embedder.time_embedder.linear_1.", "time_embedding.0."},
        {"condition_embedder.time_embedder.linear_2.", "time_embedding.2."},
        {"condition_embedder.time_proj.", "time_projection.1."},
        {"condition_embedder.image_embedder.norm1.", "img_emb.proj.0."},
        {"condition_embedder.image_embedder.ff.net.0.proj.", "img_emb.proj.1."},
        {"condition_embedder.image_embedder.ff.net.2.", "img_emb.proj.3."},
        {"condition_embedder.image_embedder.norm2.", "img_emb.proj.4."},
        {"condition_embedder.image_embedder.pos_embed", "img_emb.emb_pos"},
        {"proj_out.", "head.head."},
    };
    return rows;
}

// Parts of a block's names (main and VACE blocks); each replaces its first
// occurrence. The class's "norm2" is the cross-attention norm, the file's
// "norm3" (the other two norms have no weights).
const Rows& block_parts() {
    static const Rows rows = {
        {".scale_shift_table", ".modulation"},
        {".attn1.", ".self_attn."},
        {".attn2.", ".cross_attn."},
        {".to_q.", ".q."},
        {".to_k.", ".k."},
        {".to_v.", ".v."},
        {".to_out.0.", ".o."},
        {".add_k_proj.", ".k_img."},
        {".add_v_proj.", ".v_img."},
        {".norm_added_k.", ".norm_k_img."},
        {".norm2.", ".norm3."},
        {".ffn.net.0.proj.", ".ffn.0."},
        {".ffn.net.2.", ".ffn.2."},
        {".proj_in.", ".before_proj."},
        {".proj_out.", ".after_proj."},
    };
    return rows;
}

}  // namespace

bool is_wan_diffusers_transformer_name(const std::string& name) {
    if (name == "scale_shift_table") {
        return true;
    }
    if (starts_with(name, "blocks.") || starts_with(name, "vace_blocks.")) {
        // The cross-attention norm is "norm2" in the class and "norm3" in the
        // file, where "norm2" is another (weightless) norm: that part alone
        // tells nothing.
        for (const auto& part : block_parts()) {
            if (part.first != ".norm2." && name.find(part.first) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    for (const auto& head : heads()) {
        if (starts_with(name, head.first)) {
            return true;
        }
    }
    return false;
}

std::string wan_transformer_original_name(const std::string& name) {
    if (name == "scale_shift_table") {
        return "head.modulation";
    }
    if (starts_with(name, "blocks.") || starts_with(name, "vace_blocks.")) {
        std::string out = name;
        for (const auto& part : block_parts()) {
            const size_t at = out.find(part.first);
            if (at != std::string::npos) {
                out.replace(at, part.first.size(), part.second);
            }
        }
        return out;
    }
    for (const auto& head : heads()) {
        if (starts_with(name, head.first)) {
            return head.second + name.substr(head.first.size());
        }
    }
    return name;
}

