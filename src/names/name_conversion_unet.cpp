// Diffusion-model dispatch, the diffusers UNet converters of the SD 1.x / 2.x
// and SDXL families, and the diffusers ControlNet converters of both.
#include <string>
#include <string_view>

#include "names/name_conversion.h"
#include "names/name_conversion_tables.h"
#include "names/name_conversion_ltx2.h"
#include "names/name_conversion_wan.h"

namespace names {

namespace {
// Turns diffusers names of UNets and ControlNets into the engine's and routes other models' names
// to their converters by version. Apart from unet_name_map, the UNet tables hold (engine,
// diffusers) pairs and are searched by the second member. convert_unet tries whole names, then
// checks the block range, then rewrites resnet parts, block heads and attention outputs; the order
// counts, since a later step removes text an earlier one looks for. ControlNet names take the same
// path before their own prefixes are rewritten. Prefix tests look at the very start of a name, so
// a component prefix has to be gone by then.
PairList make_unet_conversion_map(bool sdxl) {
    PairList m = {
        {"time_embed.0.weight", "time_embedding.linear_1.weight"},
        {"time_embed.0.bias", "time_embedding.linear_1.bias"},
        {"time_embed.2.weight", "time_embedding.linear_2.weight"},
        {"time_embed.2.bias", "time_embedding.linear_2.bias"},
        {"input_blocks.0.0.weight", "conv_in.weight"},
        {"input_blocks.0.0.bias", "conv_in.bias"},
        {"out.0.weight", "conv_norm_out.weight"},
        {"out.0.bias", "conv_norm_out.bias"},
        {"out.2.weight", "conv_out.weight"},
        {"out.2.bias", "conv_out.bias"},
    };
    if (sdxl) {
        m.emplace_back("label_emb.0.0.weight", "add_embedding.linear_1.weight");
        m.emplace_back("label_emb.0.0.bias", "add_embedding.linear_1.bias");
        m.emplace_back("label_emb.0.2.weight", "add_embedding.linear_2.weight");
        m.emplace_back("label_emb.0.2.bias", "add_embedding.linear_2.bias");
    }
    return m;
}

std::string s(int v) { return std::to_string(v); }

// The engine numbers its blocks in one flat run, three per diffusers block. On the way down,
// number 0 is conv_in, so resnet j of block i sits at 3 * i + j + 1 and the downsampler at 3 * i +
// 3: block 1 covers 4, 5 and 6. On the way up there is no such offset, and block 1 covers 3, 4 and
// 5. Within a number, slot 0 is the resnet and slot 1 the attention.
PairList make_sd1_layer_map() {
    PairList m;
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 2; ++j) {
            m.emplace_back("input_blocks." + s(3 * i + j + 1) + ".0.", "down_blocks." + s(i) + ".resnets." + s(j) + ".");
            // The last down block has resnets only, so it gets no attention rows and, below, no
            // sampler rows.
            if (i != 3) {
                m.emplace_back("input_blocks." + s(3 * i + j + 1) + ".1.",
                               "down_blocks." + s(i) + ".attentions." + s(j) + ".");
            }
        }
        for (int j = 0; j < 3; ++j) {
            m.emplace_back("output_blocks." + s(3 * i + j) + ".0.", "up_blocks." + s(i) + ".resnets." + s(j) + ".");
            m.emplace_back("output_blocks." + s(3 * i + j) + ".1.", "up_blocks." + s(i) + ".attentions." + s(j) + ".");
        }
        if (i != 3) {
            m.emplace_back("input_blocks." + s(3 * i + 3) + ".0.op.", "down_blocks." + s(i) + ".downsamplers.0.conv.");
            // The upsampler shares the number of the block's third resnet and takes the next free
            // slot: 2 after an attention, but 1 in up block 0, which has none in this family.
            m.emplace_back("output_blocks." + s(3 * i + 2) + "." + s(i == 0 ? 1 : 2) + ".",
                           "up_blocks." + s(i) + ".upsamplers.0.");
        }
    }
    m.emplace_back("middle_block.1.", "mid_block.attentions.0.");
    for (int j = 0; j < 2; ++j) {
        // The middle block is resnet, attention, resnet, so resnets 0 and 1 land on slots 0 and 2.
        m.emplace_back("middle_block." + s(2 * j) + ".", "mid_block.resnets." + s(j) + ".");
    }
    return m;
}

// Same numbering as the SD 1.x table but with three blocks, and the attention sits elsewhere: the
// first down block and the last up block go without, while up block 0 has it.
PairList make_sdxl_layer_map() {
    PairList m;
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 2; ++j) {
            m.emplace_back("input_blocks." + s(3 * i + j + 1) + ".0.", "down_blocks." + s(i) + ".resnets." + s(j) + ".");
            if (i != 0) {
                m.emplace_back("input_blocks." + s(3 * i + j + 1) + ".1.",
                               "down_blocks." + s(i) + ".attentions." + s(j) + ".");
            }
        }
        for (int j = 0; j < 4; ++j) {
            m.emplace_back("output_blocks." + s(3 * i + j) + ".0.", "up_blocks." + s(i) + ".resnets." + s(j) + ".");
            if (i != 2) {
                m.emplace_back("output_blocks." + s(3 * i + j) + ".1.",
                               "up_blocks." + s(i) + ".attentions." + s(j) + ".");
            }
        }
        m.emplace_back("input_blocks." + s(3 * i + 3) + ".0.op.", "down_blocks." + s(i) + ".downsamplers.0.conv.");
        m.emplace_back("output_blocks." + s(3 * i + 2) + "." + s(i == 0 ? 1 : 2) + ".",
                       "up_blocks." + s(i) + ".upsamplers.0.");
    }
    // Corrects the upsampler of up block 0, which the loop puts in slot 1 although attention holds
    // that slot here. Searched by its second member, this row takes
    // "output_blocks.2.1.conv.weight" to "output_blocks.2.2.conv.weight". It has to follow the
    // loop's rows, as it works on their result; attention names have no "conv." right after the
    // slot and are not touched.
    m.emplace_back("output_blocks.2.2.conv.", "output_blocks.2.1.conv.");
    m.emplace_back("middle_block.1.", "mid_block.attentions.0.");
    for (int j = 0; j < 2; ++j) {
        m.emplace_back("middle_block." + s(2 * j) + ".", "mid_block.resnets." + s(j) + ".");
    }
    return m;
}

// Highest diffusers down/up block index each converter's layer table knows.
int last_unet_block(bool sdxl) { return sdxl ? 2 : 3; }

// A diffusers down or up block past the layer table's last block has no
// engine name; it is left whole rather than half converted.
bool beyond_unet_range(const std::string& name, bool sdxl) {
    for (std::string_view head : {std::string_view("down_blocks."), std::string_view("up_blocks.")}) {
        if (!has_prefix(name, head)) {
            continue;
        }
        long index = 0;
        size_t digits = 0;
        // Block 3 is therefore beyond the range for SDXL but still valid for SD 1.x. A head
        // without a number after it counts as in range.
        if (read_index(std::string_view(name).substr(head.size()), index, digits) && index > last_unet_block(sdxl)) {
            log_beyond_range(name, sdxl ? "SDXL UNet" : "SD 1.x UNet");
            return true;
        }
        // A name that starts with one head cannot start with the other, so the search ends here.
        return false;
    }
    return false;
}

std::string convert_unet(std::string name, bool sdxl) {
    // Whole names, or a LoRA key of one ("conv_in.weight.lora_down").
    for (const auto& row : unet_conversion_map(sdxl)) {
        if (name == row.second) {
            return row.first;
        }
        // An equal name has already returned above, so this one is longer than the key and the
        // index is valid. The dot test makes sure that the key ends at a segment border.
        if (has_prefix(name, row.second) && name[row.second.size()] == '.') {
            return row.first + name.substr(row.second.size());
        }
    }
    // Must precede the resnet step, which does not look at block numbers and would rewrite "norm1"
    // in a block that then keeps its diffusers head.
    if (beyond_unet_range(name, sdxl)) {
        return name;
    }
    // The guard matters because "norm1" also names norms inside attention blocks, which have to
    // keep it. The step runs before the layer table, since that replaces the "resnets" text tested
    // here. For SD 1.x, "down_blocks.1.resnets.0.norm1.weight" first becomes
    // "down_blocks.1.resnets.0.in_layers.0.weight" and then "input_blocks.4.0.in_layers.0.weight".
    if (has_part(name, "resnets")) {
        for (const auto& row : unet_conversion_map_resnet()) {
            replace_first(name, row.second, row.first);
        }
    }
    // Both replacers are built on the first call that gets this far, whichever family it is for,
    // and are then shared. The flag true selects the diffusers member as the search text.
    static const AnchoredReplacer sd1_layers(unet_conversion_map_layer(false), true);
    static const AnchoredReplacer sdxl_layers(unet_conversion_map_layer(true), true);
    (sdxl ? sdxl_layers : sd1_layers).apply(name);
    replace_with_name_map(name, unet_name_map());
    return name;
}
}  // namespace

const PairList& unet_conversion_map(bool sdxl) {
    static const PairList sd1_map = make_unet_conversion_map(false);
    static const PairList sdxl_map = make_unet_conversion_map(true);
    return sdxl ? sdxl_map : sd1_map;
}

// The keys carry no "weight" or "bias", so one row serves both, as well as any suffix that
// follows.
const PairList& unet_conversion_map_resnet() {
    static const PairList map = {
        {"in_layers.0", "norm1"},        {"in_layers.2", "conv1"},         {"out_layers.0", "norm2"},
        {"out_layers.3", "conv2"},       {"emb_layers.1", "time_emb_proj"}, {"skip_connection", "conv_shortcut"},
    };
    return map;
}

const PairList& unet_conversion_map_layer(bool sdxl) {
    static const PairList sd1_map = make_sd1_layer_map();
    static const PairList sdxl_map = make_sdxl_layer_map();
    return sdxl ? sdxl_map : sd1_map;
}

// Unlike the tables above, the first member is the text searched for: "to_out.weight" gains the
// ".0", and a name that already has it does not match.
const PairList& unet_name_map() {
    static const PairList map = {
        {"to_out.weight", "to_out.0.weight"},
        {"to_out.bias", "to_out.0.bias"},
    };
    return map;
}

// Searched by the first member. Hint block N goes to 2 * N + 2, so block 3 becomes 8, with conv_in
// at 0 and conv_out at 14.
const PairList& controlnet_prefix_map() {
    static const PairList map = {
        {"controlnet_cond_embedding.conv_in.", "input_hint_block.0."},
        {"controlnet_cond_embedding.blocks.0.", "input_hint_block.2."},
        {"controlnet_cond_embedding.blocks.1.", "input_hint_block.4."},
        {"controlnet_cond_embedding.blocks.2.", "input_hint_block.6."},
        {"controlnet_cond_embedding.blocks.3.", "input_hint_block.8."},
        {"controlnet_cond_embedding.blocks.4.", "input_hint_block.10."},
        {"controlnet_cond_embedding.blocks.5.", "input_hint_block.12."},
        {"controlnet_cond_embedding.conv_out.", "input_hint_block.14."},
        {"controlnet_mid_block.", "middle_block_out.0."},
    };
    return map;
}

const std::vector<std::string>& controlnet_heads() {
    static const std::vector<std::string> heads = {
        "controlnet_cond_embedding.", "controlnet_down_blocks.", "controlnet_mid_block.", "down_blocks.",
        "mid_block.",                 "time_embedding.",         "add_embedding.",        "conv_in.",
    };
    return heads;
}

// A prefix test only. Heads such as "down_blocks." and "conv_in." also begin names of a plain
// diffusers UNet, so a true result does not by itself tell the two models apart.
bool is_diffusers_controlnet_name(const std::string& name) {
    for (const auto& h : controlnet_heads()) {
        if (has_prefix(name, h)) {
            return true;
        }
    }
    return false;
}

}  // namespace names

std::string convert_diffusers_unet_to_original_sd1(std::string name) { return names::convert_unet(std::move(name), false); }

std::string convert_diffusers_unet_to_original_sdxl(std::string name) { return names::convert_unet(std::move(name), true); }

namespace {
// The diffusers ControlNet is the UNet's encoder half under the UNet's names
// plus its own hint encoder and zero convolutions; sdxl picks the UNet table.
std::string convert_diffusers_controlnet(std::string name, bool sdxl) {
    // The ControlNet's own names come through this call unchanged, although
    // "controlnet_down_blocks." contains "down_blocks.": the layer rows also need "resnets.",
    // "attentions." or "downsamplers." after the block number.
    name = names::convert_unet(std::move(name), sdxl);
    for (const auto& row : names::controlnet_prefix_map()) {
        if (names::has_prefix(name, row.first)) {
            return row.second + name.substr(row.first.size());
        }
    }
    static const std::string down_prefix = "controlnet_down_blocks.";
    if (names::has_prefix(name, down_prefix)) {
        size_t dot = name.find('.', down_prefix.size());
        if (dot == std::string::npos) {
            return name;
        }
        // Inserts the slot that the engine has after the number: "controlnet_down_blocks.3.weight"
        // becomes "zero_convs.3.0.weight".
        return "zero_convs." + name.substr(down_prefix.size(), dot - down_prefix.size()) + ".0" + name.substr(dot);
    }
    return name;
}
}  // namespace

std::string convert_diffusers_controlnet_to_original_sd1(std::string name) {
    return convert_diffusers_controlnet(std::move(name), false);
}

std::string convert_diffusers_controlnet_to_original_sdxl(std::string name) {
    return convert_diffusers_controlnet(std::move(name), true);
}

// The prefix argument is ignored, and a version without a case gets its name back unchanged.
std::string convert_diffusion_model_name(std::string name, const std::string& /*prefix*/, SDVersion version) {
    int v = static_cast<int>(version);
    // These two ranges rest on the numeric order of SDVersion: 0 to 8 take the SD 1.x / 2.x tables
    // and 9 to 13 the SDXL ones. Inserting or moving an enumerator among them silently changes the
    // converter, so adjust the bounds together with the enum.
    if (v >= 0 && v <= 8) {
        return convert_diffusers_unet_to_original_sd1(std::move(name));
    }
    if (v >= 9 && v <= 13) {
        return convert_diffusers_unet_to_original_sdxl(std::move(name));
    }
    switch (version) {
        case VERSION_SD3:
            return convert_diffusers_dit_to_original_sd3(std::move(name));
        case VERSION_FLUX:
        case VERSION_FLUX_FILL:
        case VERSION_FLUX_CONTROLS:
        case VERSION_FLEX_2:
        case VERSION_CHROMA_RADIANCE:
        case VERSION_FLUX2:
        case VERSION_FLUX2_KLEIN:
        case VERSION_OVIS_IMAGE:
        case VERSION_LONGCAT_IMAGE:
        case VERSION_SEFI_IMAGE:
            return convert_diffusers_dit_to_original_flux(std::move(name));
        case VERSION_HUNYUAN_VIDEO:
            return convert_hunyuan_video_to_original_flux(std::move(name));
        case VERSION_ANIMA:
            return convert_other_dit_to_original_anima(std::move(name));
        case VERSION_Z_IMAGE:
            return convert_diffusers_dit_to_original_lumina2(std::move(name));
        case VERSION_KREA2:
            return convert_diffusers_dit_to_original_krea2(std::move(name));
        case VERSION_IDEOGRAM4:
            return convert_diffusers_dit_to_original_ideogram4(std::move(name));
        case VERSION_QWEN_IMAGE:
        case VERSION_QWEN_IMAGE_LAYERED:
            return convert_qwen_image_lora_name(std::move(name));
        case VERSION_LTXAV:
            return ltx2_transformer_checkpoint_name(std::move(name));
        case VERSION_WAN2:
        case VERSION_WAN2_2_I2V:
        case VERSION_WAN2_2_TI2V:
            // LoRA keys of the diffusers class's modules; the single file's
            // names pass unchanged.
            return is_wan_diffusers_transformer_name(name) ? wan_transformer_original_name(name) : name;
        default:
            return name;
    }
}
