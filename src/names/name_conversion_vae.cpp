// Autoencoder tensor names: diffusers layouts of the KL autoencoder and of the
// WAN video autoencoder rewritten into their reference layouts.
#include <string>

#include "names/name_conversion.h"
#include "names/name_conversion_tables.h"

namespace names {

// Both rows strip the half's name, so the two quantisation convolutions end at the top level.
// convert_first_stage_model_name applies the table in place before the SD1 conversion, whose own
// tables have no row for them.
const PrefixTable& vae_name_map() {
    static const PrefixTable table({
        {"decoder.post_quant_conv.", "post_quant_conv."},
        {"encoder.quant_conv.", "quant_conv."},
    });
    return table;
}

// Each row holds the reference name first and the diffusers name second. The converter reads the
// rows from right to left: "decoder.mid_block.attentions.0.to_q.weight" becomes
// "decoder.mid.attn_1.to_q.weight". The "mid.attn_1." it produces is what the later attention step
// looks for.
const PairList& vae_conversion_map_base() {
    static const PairList map = {
        {"nin_shortcut", "conv_shortcut"},
        {"norm_out", "conv_norm_out"},
        {"mid.attn_1.", "mid_block.attentions.0."},
    };
    return map;
}

// Rows are built once, on the first call, with the reference name first as in the base map.
// Swapping a pair here would turn the conversion round for that row alone.
const PairList& vae_conversion_map_layer() {
    static const PairList map = [] {
        PairList m;
        for (int i = 0; i < 4; ++i) {
            const std::string si = std::to_string(i);
            // The decoder counts its stages in opposite directions in the two layouts: diffusers'
            // up_blocks.0 is the reference's up.3, and up_blocks.3 is up.0. The encoder keeps its
            // stage numbers.
            const std::string up = std::to_string(3 - i);
            for (int j = 0; j < 2; ++j) {
                const std::string sj = std::to_string(j);
                m.emplace_back("encoder.down." + si + ".block." + sj + ".",
                               "encoder.down_blocks." + si + ".resnets." + sj + ".");
            }
            // Three of the four stages change the resolution. The last one of each half, i = 3,
            // has no resampler: that is down.3 in the encoder and up.0 in the decoder.
            if (i != 3) {
                m.emplace_back("down." + si + ".downsample.", "down_blocks." + si + ".downsamplers.0.");
                m.emplace_back("up." + up + ".upsample.", "up_blocks." + si + ".upsamplers.0.");
            }
            // A decoder stage has three residual blocks where an encoder stage has two, hence the
            // separate loop.
            for (int j = 0; j < 3; ++j) {
                const std::string sj = std::to_string(j);
                m.emplace_back("decoder.up." + up + ".block." + sj + ".",
                               "decoder.up_blocks." + si + ".resnets." + sj + ".");
            }
        }
        // The middle blocks count from 1 in the reference layout: mid_block.resnets.0 is
        // mid.block_1 and mid_block.resnets.1 is mid.block_2.
        for (int j = 0; j < 2; ++j) {
            m.emplace_back("mid.block_" + std::to_string(j + 1) + ".", "mid_block.resnets." + std::to_string(j) + ".");
        }
        return m;
    }();
    return map;
}

// Also read from right to left, "query." to "q.". The patterns are short and generic, so the
// converter applies them only to names that came in with an "attentions" part.
const PairList& vae_conversion_map_attn() {
    static const PairList map = {
        {"norm.", "group_norm."}, {"q.", "query."}, {"k.", "key."}, {"v.", "value."}, {"proj_out.", "proj_attn."},
    };
    return map;
}

// Unlike the other SD1 tables, this one has the diffusers name first and is read from left to
// right. "to_out.0" takes its index with it, so "to_out.0.weight" becomes "proj_out.weight".
const PairList& vae_extra_conversion_map() {
    static const PairList map = {
        {"to_q", "q"},
        {"to_k", "k"},
        {"to_v", "v"},
        {"to_out.0", "proj_out"},
    };
    return map;
}

// These parts are the same for both WAN layouts and run before the prefix map. The two middle
// resnets gain ".residual." here, which later lets their inner layers be renumbered too.
const PairList& wan_vae_shared_name_map() {
    static const PairList map = {
        {".conv_in.", ".conv1."},
        {".norm_out.", ".head.0."},
        {".conv_out.", ".head.2."},
        {".mid_block.attentions.0.", ".middle.1."},
        {".mid_block.resnets.0.", ".middle.0.residual."},
        {".mid_block.resnets.1.", ".middle.2.residual."},
    };
    return map;
}

// The decoder list is flattened: three resnets and one upsampler make four entries a stage, so
// stage i, resnet j lands on 4 * i + j, and up_blocks.2.resnets.1 becomes upsamples.9. The encoder
// is flat already and keeps its numbers; 2, 5 and 8 are resamplers and get no ".residual.". A
// conv_shortcut row stands ahead of the general row for the same block, because both match the
// beginning of a shortcut's name.
const PairList& wan_vae_prefix_map() {
    static const PairList map = {
        {"quant_conv.", "conv1."},
        {"post_quant_conv.", "conv2."},
        {"decoder.up_blocks.0.resnets.0.", "decoder.upsamples.0.residual."},
        {"decoder.up_blocks.0.resnets.1.", "decoder.upsamples.1.residual."},
        {"decoder.up_blocks.0.resnets.2.", "decoder.upsamples.2.residual."},
        {"decoder.up_blocks.0.upsamplers.0.", "decoder.upsamples.3."},
        {"decoder.up_blocks.1.resnets.0.conv_shortcut.", "decoder.upsamples.4.shortcut."},
        {"decoder.up_blocks.1.resnets.0.", "decoder.upsamples.4.residual."},
        {"decoder.up_blocks.1.resnets.1.", "decoder.upsamples.5.residual."},
        {"decoder.up_blocks.1.resnets.2.", "decoder.upsamples.6.residual."},
        {"decoder.up_blocks.1.upsamplers.0.", "decoder.upsamples.7."},
        {"decoder.up_blocks.2.resnets.0.", "decoder.upsamples.8.residual."},
        {"decoder.up_blocks.2.resnets.1.", "decoder.upsamples.9.residual."},
        {"decoder.up_blocks.2.resnets.2.", "decoder.upsamples.10.residual."},
        {"decoder.up_blocks.2.upsamplers.0.", "decoder.upsamples.11."},
        {"decoder.up_blocks.3.resnets.0.", "decoder.upsamples.12.residual."},
        {"decoder.up_blocks.3.resnets.1.", "decoder.upsamples.13.residual."},
        {"decoder.up_blocks.3.resnets.2.", "decoder.upsamples.14.residual."},
        {"encoder.down_blocks.0.", "encoder.downsamples.0.residual."},
        {"encoder.down_blocks.1.", "encoder.downsamples.1.residual."},
        {"encoder.down_blocks.2.", "encoder.downsamples.2."},
        {"encoder.down_blocks.3.conv_shortcut.", "encoder.downsamples.3.shortcut."},
        {"encoder.down_blocks.3.", "encoder.downsamples.3.residual."},
        {"encoder.down_blocks.4.", "encoder.downsamples.4.residual."},
        {"encoder.down_blocks.5.", "encoder.downsamples.5."},
        {"encoder.down_blocks.6.conv_shortcut.", "encoder.downsamples.6.shortcut."},
        {"encoder.down_blocks.6.", "encoder.downsamples.6.residual."},
        {"encoder.down_blocks.7.", "encoder.downsamples.7.residual."},
        {"encoder.down_blocks.8.", "encoder.downsamples.8."},
        {"encoder.down_blocks.9.", "encoder.downsamples.9.residual."},
        {"encoder.down_blocks.10.", "encoder.downsamples.10.residual."},
    };
    return map;
}

// The Wan 2.2 layout groups its stages: diffusers' down_blocks.{i} and
// up_blocks.{i} are the residual stages downsamples.{i} and upsamples.{i},
// whose residual blocks keep their numbers and whose resampler follows them
// (after two residual blocks in the encoder, three in the decoder).
const PairList& wan22_vae_prefix_map() {
    static const PairList map = [] {
        PairList m = {{"quant_conv.", "conv1."}, {"post_quant_conv.", "conv2."}};
        for (int i = 0; i < 4; i++) {
            const std::string s = std::to_string(i);
            for (int j = 0; j < 3; j++) {
                const std::string r = std::to_string(j);
                // The shortcut row goes in before the block's general row, which is a prefix of it
                // and would otherwise put the shortcut under ".residual.".
                m.push_back({"encoder.down_blocks." + s + ".resnets." + r + ".conv_shortcut.",
                             "encoder.downsamples." + s + ".downsamples." + r + ".shortcut."});
                m.push_back({"encoder.down_blocks." + s + ".resnets." + r + ".",
                             "encoder.downsamples." + s + ".downsamples." + r + ".residual."});
                m.push_back({"decoder.up_blocks." + s + ".resnets." + r + ".conv_shortcut.",
                             "decoder.upsamples." + s + ".upsamples." + r + ".shortcut."});
                m.push_back({"decoder.up_blocks." + s + ".resnets." + r + ".",
                             "decoder.upsamples." + s + ".upsamples." + r + ".residual."});
            }
            // The resampler takes the index after its stage's residual blocks: 2 in the encoder, 3
            // in the decoder.
            m.push_back({"encoder.down_blocks." + s + ".downsampler.", "encoder.downsamples." + s + ".downsamples.2."});
            m.push_back({"decoder.up_blocks." + s + ".upsampler.", "decoder.upsamples." + s + ".upsamples.3."});
        }
        return m;
    }();
    return map;
}

// Inside a residual block the reference layout names layers by position in a sequence. Positions
// 1, 4 and 5 have no row here.
const PairList& wan_vae_resnet_name_map() {
    static const PairList map = {
        {".norm1.", ".0."},
        {".conv1.", ".2."},
        {".norm2.", ".3."},
        {".conv2.", ".6."},
    };
    return map;
}

}  // namespace names

// Picks the rewrite by model family; the prefix argument is not used. Families whose names are
// returned as they came must be listed ahead of the default branch, which would run them through
// the SD1 tables.
std::string convert_first_stage_model_name(std::string name, const std::string& /*prefix*/, SDVersion version) {
    switch (version) {
        case VERSION_HUNYUAN_VIDEO:
            return convert_diffusers_to_original_hunyuan_video_vae(std::move(name));
        case VERSION_MINIMAX_H3:
        case VERSION_MAGE_FLOW:
            return name;
        case VERSION_WAN2_2_TI2V:
            return convert_diffusers_to_original_wan_vae(std::move(name), true);
        default:
            if (sd_version_uses_wan21_vae(version)) {
                return convert_diffusers_to_original_wan_vae(std::move(name));
            }
            names::vae_name_map().apply(name);
            return convert_diffusers_vae_to_original_sd1(std::move(name));
    }
}

// Three rewrites in a fixed order: single modules, then numbered stages, then attention layers.
// For example "decoder.up_blocks.0.resnets.1.conv_shortcut.weight" first gets "nin_shortcut" and
// then becomes "decoder.up.3.block.1.nin_shortcut.weight".
std::string convert_diffusers_vae_to_original_sd1(std::string name) {
    std::string result = name;
    for (const auto& row : names::vae_conversion_map_base()) {
        names::replace_first(result, row.second, row.first);
    }
    static const names::AnchoredReplacer layers(names::vae_conversion_map_layer(), true);
    layers.apply(result);
    // This tests the incoming name, not the result: the base pass has already turned
    // "mid_block.attentions.0." into "mid.attn_1.", so "attentions" may be gone from the result.
    if (names::has_part(name, "attentions")) {
        for (const auto& row : names::vae_conversion_map_attn()) {
            names::replace_first(result, row.second, row.first);
        }
    }
    // This tests the result, so it also serves names that arrived with "mid.attn_1." but still use
    // "to_q" and its siblings.
    if (names::has_part(result, "mid.attn_1.")) {
        for (const auto& row : names::vae_extra_conversion_map()) {
            names::replace_first(result, row.first, row.second);
        }
    }
    return result;
}

// The shared parts go first, then the version's prefixes, then the layers inside residual blocks:
// "decoder.mid_block.resnets.1.conv2.weight" becomes "decoder.middle.2.residual.conv2.weight" and
// then "decoder.middle.2.residual.6.weight".
std::string convert_diffusers_to_original_wan_vae(std::string name, bool wan2_2) {
    replace_with_name_map(name, names::wan_vae_shared_name_map());
    replace_with_prefix_map(name, wan2_2 ? names::wan22_vae_prefix_map() : names::wan_vae_prefix_map());
    // Without this guard the input convolution, just renamed from ".conv_in." to ".conv1.", would
    // be taken for a block's first convolution and become ".2.".
    if (names::has_part(name, ".residual.")) {
        replace_with_name_map(name, names::wan_vae_resnet_name_map());
    }
    return name;
}

// The diffusers HunyuanVideo 1.5 autoencoder numbers its stages as blocks of
// resnets with one resampler and a middle block of two resnets around one
// attention; the checkpoint (the engine's names) as "down.i.block.j",
// "down.i.downsample", "mid.block_1/2" and "mid.attn_1" with q, k, v.
std::string convert_diffusers_to_original_hunyuan_video_vae(std::string name) {
    // The part up to the first dot is the half, kept with its dot and put back unchanged; the
    // matching below works on the rest. "decoder.up_blocks.2.upsamplers.0.conv.weight" becomes
    // "decoder.up.2.upsample.conv.weight". A name that fits no pattern is returned whole.
    const size_t dot = name.find('.');
    if (dot == std::string::npos) {
        return name;
    }
    const std::string half = name.substr(0, dot + 1);
    std::string rest       = name.substr(dot + 1);
    // "<stack>_blocks.<i>.<kind>.<j>." with the stage number i kept.
    for (const char* stack : {"down", "up"}) {
        const std::string head = std::string(stack) + "_blocks.";
        if (rest.compare(0, head.size(), head) != 0) continue;
        const size_t end = rest.find('.', head.size());
        if (end == std::string::npos) return name;
        const std::string stage = rest.substr(head.size(), end - head.size());
        std::string tail        = rest.substr(end + 1);
        const std::string resnets = "resnets.";
        const std::string sampler = std::string(stack) + "samplers.0.";
        if (tail.compare(0, resnets.size(), resnets) == 0) {
            tail = "block." + tail.substr(resnets.size());
        } else if (tail.compare(0, sampler.size(), sampler) == 0) {
            tail = std::string(stack) + "sample." + tail.substr(sampler.size());
        } else {
            return name;
        }
        return half + stack + "." + stage + "." + tail;
    }
    const std::string mid_resnet = "mid_block.resnets.";
    if (rest.compare(0, mid_resnet.size(), mid_resnet) == 0) {
        const size_t end = rest.find('.', mid_resnet.size());
        // k stays empty when no dot follows the number, so the substr(end) below runs only with a
        // valid position. The rest it appends begins with that dot.
        const std::string k = end == std::string::npos ? "" : rest.substr(mid_resnet.size(), end - mid_resnet.size());
        if (k == "0" || k == "1") {
            return half + "mid.block_" + (k == "0" ? "1" : "2") + rest.substr(end);
        }
        return name;
    }
    const std::string mid_attn = "mid_block.attentions.0.";
    if (rest.compare(0, mid_attn.size(), mid_attn) == 0) {
        std::string tail = rest.substr(mid_attn.size());
        // At most one of the three prefixes can match. Other tails, such as a norm's, keep their
        // names under "mid.attn_1.".
        for (const char* p : {"q", "k", "v"}) {
            const std::string from = std::string("to_") + p + ".";
            if (tail.compare(0, from.size(), from) == 0) {
                tail = std::string(p) + "." + tail.substr(from.size());
                break;
            }
        }
        return half + "mid.attn_1." + tail;
    }
    return name;
}
