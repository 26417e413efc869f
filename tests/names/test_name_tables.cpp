// The conversion tables: their sizes and structure, stability of conversion
// over every table entry, and the debug line for names beyond a table's blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "core/platform/util.h"
#include "names/name_conversion.h"
#include "names/name_conversion_tables.h"

namespace {

using names::Pair;
using names::PairList;

// Pins the number of rows in each table, so a row lost or added by accident shows up here by table
// name. Someone who changes a table on purpose has to change the number too. The component prefix
// tables have 17 rows for each of the three versions listed, because versions change the values of
// rows and not their count.
TEST(NameTables, Sizes) {
    const struct {
        const char* table;
        size_t size;
        size_t expected;
    } cases[] = {
        {"lora suffixes", names::lora_suffix_table().size(), 33},
        {"lora prefixes", names::lora_prefix_list().size(), 5},
        {"underscore heads", names::underscore_head_list().size(), 6},
        {"protected words", names::protected_words().size(), 80},
        {"diffusers unet heads", names::diffusers_unet_heads().size(), 8},
        {"component prefixes sd1", names::component_prefix_table(VERSION_SD1).size(), 17},
        {"component prefixes flux", names::component_prefix_table(VERSION_FLUX).size(), 17},
        {"component prefixes wan", names::component_prefix_table(VERSION_WAN2).size(), 17},
        {"sd15 ip map", names::sd15_ip_map().size(), 16},
        {"sdxl ip map", names::sdxl_ip_map().size(), 70},
        {"clip_name_map", names::clip_name_map().size(), 3},
        {"t5_name_map", names::t5_name_map().size(), 14},
        {"llm_name_map", names::llm_name_map().size(), 21},
        {"llm_vision_name_map", names::llm_vision_name_map().size(), 15},
        {"open_clip_to_hf_clip_model", names::open_clip_to_hf_clip_model().size(), 13},
        {"cond_model_name_map", names::cond_model_name_map().size(), 2},
        {"open_clip_to_hf_clip_resblock", names::open_clip_to_hf_clip_resblock().size(), 12},
        {"qwen3_vl_deepstack_name_map", names::qwen3_vl_deepstack_name_map().size(), 12},
        {"qwen3_vl_vision_name_map", names::qwen3_vl_vision_name_map().size(), 14},
        {"vae_name_map", names::vae_name_map().size(), 2},
        {"vae_conversion_map_base", names::vae_conversion_map_base().size(), 3},
        {"vae_conversion_map_layer", names::vae_conversion_map_layer().size(), 28},
        {"vae_conversion_map_attn", names::vae_conversion_map_attn().size(), 5},
        {"vae_extra_conversion_map", names::vae_extra_conversion_map().size(), 4},
        {"wan shared_name_map", names::wan_vae_shared_name_map().size(), 6},
        {"wan prefix_map", names::wan_vae_prefix_map().size(), 31},
        {"wan resnet_name_map", names::wan_vae_resnet_name_map().size(), 4},
        {"unet_conversion_map sd1", names::unet_conversion_map(false).size(), 10},
        {"unet_conversion_map sdxl", names::unet_conversion_map(true).size(), 14},
        {"unet_conversion_map_resnet", names::unet_conversion_map_resnet().size(), 6},
        {"unet_conversion_map_layer sd1", names::unet_conversion_map_layer(false).size(), 47},
        {"unet_conversion_map_layer sdxl", names::unet_conversion_map_layer(true).size(), 40},
        {"unet name_map", names::unet_name_map().size(), 2},
        {"controlnet prefix_map", names::controlnet_prefix_map().size(), 9},
        {"controlnet heads", names::controlnet_heads().size(), 8},
        {"sd3_name_map", names::sd3_name_map().size(), 2143},
        {"flux_name_map", names::flux_name_map().size(), 1864},
        {"hy_name_map", names::hy_name_map().size(), 4205},
        {"hy generic_name_map", names::hy_generic_name_map().size(), 5},
        {"z_image_name_map", names::z_image_name_map().size(), 308},
        {"krea2 prefix_map", names::krea2_prefix_map().size(), 9},
        {"krea2 name_map", names::krea2_name_map().size(), 12},
        {"esrgan_name_map", names::esrgan_name_map().size(), 1097},
        {"pmid_name_map", names::pmid_name_map().size(), 1},
        {"pmid_v2_name_map", names::pmid_v2_name_map().size(), 12},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.size, c.expected) << c.table;
    }
}

// If no key begins another, at most one key of a table can be a prefix of a given name: two keys
// that both begin the same name would have to begin one another. The row found therefore cannot
// depend on the order of the rows.
TEST(NameTables, KeyedTablesHaveNoKeyBeginningAnother) {
    const struct {
        const char* table;
        const names::PrefixTable& t;
    } cases[] = {
        {"sd3", names::sd3_name_map()},       {"flux", names::flux_name_map()},
        {"hunyuan", names::hy_name_map()},    {"z-image", names::z_image_name_map()},
        {"esrgan", names::esrgan_name_map()},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(c.t.prefix_free()) << c.table;
    }
}

// Ensures that a LoRA key matches at most one ending, whatever order the endings are tried in.
TEST(NameTables, NoLoraEndingIsASuffixOfAnother) {
    const auto& rows = names::lora_suffix_table();
    for (size_t i = 0; i < rows.size(); ++i) {
        // Both orders of a pair are visited, because the suffix test works in one direction only.
        // A row is not compared with itself, as a string is its own suffix, but two equal rows at
        // different places would fail.
        for (size_t j = 0; j < rows.size(); ++j) {
            if (i != j) {
                EXPECT_FALSE(names::has_suffix(rows[j].first, rows[i].first)) << rows[i].first << " / " << rows[j].first;
            }
        }
    }
}

// Pins the two ends of the list and the repeated entry. A protected word exists to keep its
// underscores when the others turn into dots, so one without an underscore would have no effect.
TEST(NameTables, ProtectedWordsKeepTheirOrderAndDuplicate) {
    const auto& words = names::protected_words();
    EXPECT_EQ(words.front(), "self_attn");
    EXPECT_EQ(words.back(), "norm_out");
    EXPECT_EQ(std::count(words.begin(), words.end(), "ff_context"), 2);
    for (const auto& w : words) {
        EXPECT_NE(w.find('_'), std::string::npos) << w;
    }
}

TEST(NameTables, IpAdapterMaps) {
    const auto& sdxl = names::sdxl_ip_map();
    // The odd numbers from 1 to 139 are 70 keys. The Sizes test pins the map at 70 entries, so
    // together the two tests show that there are no even keys.
    for (int k = 1; k <= 139; k += 2) {
        EXPECT_EQ(sdxl.count(k), 1u) << k;
    }
    // The numbering runs on across blocks: key 1 is transformer block 0 of input_blocks.4.1 and
    // key 5 is already block 0 of input_blocks.5.1. Key 139 closes the map in the middle block.
    EXPECT_EQ(sdxl.at(1), "input_blocks.4.1.transformer_blocks.0");
    EXPECT_EQ(sdxl.at(5), "input_blocks.5.1.transformer_blocks.0");
    EXPECT_EQ(sdxl.at(9), "input_blocks.7.1.transformer_blocks.0");
    EXPECT_EQ(sdxl.at(139), "middle_block.1.transformer_blocks.9");
    // Addresses are compared, so the function has to return the shared table itself and not an
    // equal copy. SD2 and FLUX, which have no map of their own in these checks, must get the SD
    // 1.5 one.
    EXPECT_EQ(&ip_adapter_index_map(VERSION_SDXL_PIX2PIX), &sdxl);
    EXPECT_EQ(&ip_adapter_index_map(VERSION_SD2), &names::sd15_ip_map());
    EXPECT_EQ(&ip_adapter_index_map(VERSION_FLUX), &names::sd15_ip_map());
}

// In these tables the first column holds the reference text and the second the diffusers text. The
// decoder counts its up blocks in opposite directions in the two layouts, so reference up.3 pairs
// with diffusers up_blocks.0.
TEST(NameTables, GeneratedLayerRowsStartAndEndAsDescribed) {
    const auto& vae = names::vae_conversion_map_layer();
    const PairList vae_first = {
        {"encoder.down.0.block.0.", "encoder.down_blocks.0.resnets.0."},
        {"encoder.down.0.block.1.", "encoder.down_blocks.0.resnets.1."},
        {"down.0.downsample.", "down_blocks.0.downsamplers.0."},
        {"up.3.upsample.", "up_blocks.0.upsamplers.0."},
        {"decoder.up.3.block.0.", "decoder.up_blocks.0.resnets.0."},
    };
    // std::equal walks the whole of vae_first and reads as many rows from `vae`, so the table must
    // be at least that long.
    ASSERT_GE(vae.size(), vae_first.size());
    EXPECT_TRUE(std::equal(vae_first.begin(), vae_first.end(), vae.begin()));
    EXPECT_EQ(vae[vae.size() - 2], Pair("mid.block_1.", "mid_block.resnets.0."));
    EXPECT_EQ(vae.back(), Pair("mid.block_2.", "mid_block.resnets.1."));

    const auto& sdxl = names::unet_conversion_map_layer(true);
    // The order of these two rows matters. The first turns "up_blocks.0.upsamplers.0.conv." into
    // "output_blocks.2.1.conv.", and the second then moves that to "output_blocks.2.2.conv.". With
    // the rows the other way round, the second would find nothing yet and the name would stay at
    // 2.1.
    auto upsampler = std::find(sdxl.begin(), sdxl.end(), Pair("output_blocks.2.1.", "up_blocks.0.upsamplers.0."));
    auto fix = std::find(sdxl.begin(), sdxl.end(), Pair("output_blocks.2.2.conv.", "output_blocks.2.1.conv."));
    ASSERT_NE(upsampler, sdxl.end());
    ASSERT_NE(fix, sdxl.end());
    // Compares positions in the table. Both searches must have succeeded for this to mean
    // anything, hence the two ASSERTs before it.
    EXPECT_LT(upsampler, fix);
    EXPECT_EQ(sdxl.back(), Pair("middle_block.2.", "mid_block.resnets.1."));
    EXPECT_EQ(names::unet_conversion_map_layer(false).back(), Pair("middle_block.2.", "mid_block.resnets.1."));
}

// Shows that one key gets different values by version: "te1." goes to text_encoders.clip_l for
// Chroma Radiance and Ovis, but to cond_stage_model for FLUX.2 and SDXL.
TEST(NameTables, ComponentRowsDependOnTheVersion) {
    const struct {
        SDVersion version;
        const char* key;
        const char* value;
    } cases[] = {
        {VERSION_SD1, "clip_l.", "cond_stage_model.transformer."},
        {VERSION_SDXL_SSD1B, "clip_g.", "cond_stage_model.1.transformer."},
        {VERSION_SVD, "clip_l.", "text_encoders.clip_l.transformer."},
        {VERSION_SD3, "clip_g.", "text_encoders.clip_g.transformer."},
        {VERSION_CHROMA_RADIANCE, "te1.", "text_encoders.clip_l.transformer."},
        {VERSION_OVIS_IMAGE, "te1.", "text_encoders.clip_l.transformer."},
        {VERSION_FLUX2, "te1.", "cond_stage_model.transformer."},
        {VERSION_SDXL, "te1.", "cond_stage_model.transformer."},
        {VERSION_WAN2, "conditioner.embedders.0.open_clip.", "cond_stage_model."},
    };
    for (const auto& c : cases) {
        // The key itself is looked up, so the longest matching row must be the row of that very
        // key. Comparing row->first rules out that a shorter prefix answered in its place.
        const Pair* row = names::component_prefix_table(c.version).longest_prefix(c.key);
        ASSERT_NE(row, nullptr) << c.key;
        EXPECT_EQ(row->first, c.key);
        EXPECT_EQ(row->second, c.value) << c.key << " @" << static_cast<int>(c.version);
    }
}

// ---------------------------------------------------------------- stability

// A group of names built from one table: each name is converted under
// `version`; converting the result again must give it back, for the name and
// for LoRA forms of it.
struct Group {
    // Label for failure messages only; it has no part in the names built.
    const char* what;
    SDVersion version;
    std::string head;  // component prefix (and block text) put in front
    std::string tail;  // appended after each table text
    std::vector<std::string> texts;
};

// Takes the first column in row order. Which column holds engine names depends on the table: the
// first in the UNet and autoencoder layer tables, the second in tables such as sd3 or flux.
std::vector<std::string> firsts(const PairList& rows) {
    std::vector<std::string> v;
    for (const auto& r : rows) {
        v.push_back(r.first);
    }
    return v;
}
std::vector<std::string> seconds(const PairList& rows) {
    std::vector<std::string> v;
    for (const auto& r : rows) {
        v.push_back(r.second);
    }
    return v;
}
// For tables that are maps and not pair lists. Key and value go in side by side, in whatever order
// the map iterates. Both must be strings, so sdxl_ip_map with its integer keys cannot use this.
template <class Map>
std::vector<std::string> keys_and_values(const Map& map) {
    std::vector<std::string> v;
    for (const auto& kv : map) {
        v.push_back(kv.first);
        v.push_back(kv.second);
    }
    return v;
}
// Both columns are wanted because a name in either layout must settle after one conversion. The
// first columns come first and the second columns after them, not row by row.
std::vector<std::string> both(const PairList& rows) {
    std::vector<std::string> v = firsts(rows);
    std::vector<std::string> s = seconds(rows);
    v.insert(v.end(), s.begin(), s.end());
    return v;
}

// A name is built as head + text + tail. The head and the version decide which converter sees the
// table text, so a new table needs a group whose head leads to it. The tail completes texts that
// stop before the parameter name.
std::vector<Group> all_groups() {
    const std::string dm = "model.diffusion_model.";
    std::vector<Group> g;
    g.push_back({"sd3", VERSION_SD3, dm, "", both(names::sd3_name_map().rows())});
    g.push_back({"flux", VERSION_FLUX, dm, "", both(names::flux_name_map().rows())});
    // FLUX.2 reuses the FLUX table, and the group is repeated because the version is part of the
    // conversion.
    g.push_back({"flux.2", VERSION_FLUX2, dm, "", both(names::flux_name_map().rows())});
    g.push_back({"hunyuan", VERSION_HUNYUAN_VIDEO, dm, ".weight", both(names::hy_name_map().rows())});
    // Neither the head nor the tail has a dot at the join here, so the dots on both sides have to
    // come from the table text. The wan shared and resnet groups join in the same way.
    g.push_back({"hunyuan generic", VERSION_HUNYUAN_VIDEO, dm + "single_blocks.0", "weight",
                 both(names::hy_generic_name_map())});
    g.push_back({"z-image", VERSION_Z_IMAGE, dm, "", both(names::z_image_name_map().rows())});
    g.push_back({"krea2 prefixes", VERSION_KREA2, dm, "weight", both(names::krea2_prefix_map())});
    g.push_back({"krea2 names", VERSION_KREA2, dm + "transformer_blocks.0.", "weight", both(names::krea2_name_map())});
    // There is no table here, just the two possible starts:
    // "model.diffusion_model.blocks.0.weight" and the same name with "net." before "blocks".
    g.push_back({"anima", VERSION_ANIMA, dm, "blocks.0.weight", {"", "net."}});
    for (SDVersion v : {VERSION_SD1, VERSION_SDXL}) {
        bool sdxl = v == VERSION_SDXL;
        g.push_back({"unet whole names", v, dm, "", both(names::unet_conversion_map(sdxl))});
        g.push_back({"unet layers", v, dm, "weight", both(names::unet_conversion_map_layer(sdxl))});
        g.push_back({"unet resnet", v, dm + "down_blocks.1.resnets.0.", ".weight",
                     both(names::unet_conversion_map_resnet())});
        g.push_back({"unet name_map", v, dm + "input_blocks.1.1.", "", both(names::unet_name_map())});
    }
    g.push_back({"controlnet prefixes", VERSION_SDXL, "", "weight", both(names::controlnet_prefix_map())});
    g.push_back({"controlnet heads", VERSION_SDXL, "", "0.weight", names::controlnet_heads()});
    g.push_back({"kl vae base", VERSION_SD1, "first_stage_model.decoder.", ".weight",
                 both(names::vae_conversion_map_base())});
    g.push_back({"kl vae layers", VERSION_SD2, "first_stage_model.", "weight", both(names::vae_conversion_map_layer())});
    g.push_back({"kl vae attn", VERSION_SD1, "vae.decoder.mid_block.attentions.0.", "weight",
                 both(names::vae_conversion_map_attn())});
    g.push_back({"kl vae extra", VERSION_SD1, "vae.decoder.mid.attn_1.", ".weight",
                 both(names::vae_extra_conversion_map())});
    g.push_back({"kl vae prefixes", VERSION_SDXL, "vae.", "weight", both(names::vae_name_map().rows())});
    // The layer table is the one used for the KL autoencoder above, but this version sends "vae."
    // names to a different component prefix, so their stability is checked separately.
    g.push_back({"tiny vae", VERSION_SDXS_512_DS, "vae.", "weight", both(names::vae_conversion_map_layer())});
    g.push_back({"wan vae shared", VERSION_WAN2, "vae.decoder", "weight", both(names::wan_vae_shared_name_map())});
    g.push_back({"wan vae prefixes", VERSION_QWEN_IMAGE, "vae.", "weight", both(names::wan_vae_prefix_map())});
    g.push_back({"wan vae resnet", VERSION_ANIMA, "vae.encoder.downsamples.0.residual", "weight",
                 both(names::wan_vae_resnet_name_map())});
    g.push_back({"clip", VERSION_SD1, "cond_stage_model.", "", both(names::clip_name_map())});
    g.push_back({"open_clip", VERSION_SDXL, "conditioner.embedders.1.", "", keys_and_values(names::open_clip_to_hf_clip_model())});
    g.push_back({"open_clip pre", VERSION_SD2, "cond_stage_model.", "", keys_and_values(names::cond_model_name_map())});
    {
        // The map holds only the part of a name inside one block, so a block path has to be put in
        // front: the keys get the text and the visual open_clip path, the values the converted
        // path. 12 entries give 36 texts. Layer 3 is just a sample.
        std::vector<std::string> blocks;
        for (const auto& kv : names::open_clip_to_hf_clip_resblock()) {
            blocks.push_back("model.transformer.resblocks.3." + kv.first);
            blocks.push_back("model.visual.transformer.resblocks.3." + kv.first);
            blocks.push_back("transformer.text_model.encoder.layers.3." + kv.second);
        }
        g.push_back({"open_clip blocks", VERSION_SD2, "cond_stage_model.", "", blocks});
    }
    g.push_back({"t5", VERSION_SD3, "text_encoders.t5xxl.transformer.encoder.block.0.", "weight", both(names::t5_name_map())});
    g.push_back({"llm", VERSION_QWEN_IMAGE, "text_encoders.llm.", "weight", both(names::llm_name_map())});
    g.push_back({"llm vision", VERSION_QWEN_IMAGE, "text_encoders.llm.visual.", "weight",
                 both(names::llm_vision_name_map())});
    g.push_back({"qwen3-vl vision", VERSION_MINIMAX_H3, "text_encoders.llm.visual.", "weight",
                 both(names::qwen3_vl_vision_name_map())});
    g.push_back({"qwen3-vl deepstack", VERSION_BOOGU_IMAGE, "text_encoders.llm.model.visual.", "weight",
                 both(names::qwen3_vl_deepstack_name_map())});
    {
        // the rows that work inside one deepstack merger
        std::vector<std::string> inner;
        for (const auto& t : both(names::qwen3_vl_deepstack_name_map())) {
            // Tests each text on its own, not the row as a whole. Texts that already contain
            // "deepstack" bring their own path and would repeat it after the head used below.
            if (t.find("deepstack") == std::string::npos) {
                inner.push_back(t);
            }
        }
        g.push_back({"qwen3-vl deepstack rows", VERSION_KREA2, "text_encoders.llm.visual.v.deepstack.5.", "weight",
                     inner});
    }
    // The component prefix table is taken for three versions, because its values differ between
    // them. A prefix is not a whole name, so the tail supplies a made-up tensor that starts with
    // text_model.
    g.push_back({"component prefixes", VERSION_SD1, "", "text_model.x.weight",
                 both(names::component_prefix_table(VERSION_SD1).rows())});
    g.push_back({"component prefixes flux", VERSION_FLUX, "", "text_model.x.weight",
                 both(names::component_prefix_table(VERSION_FLUX).rows())});
    g.push_back({"component prefixes other", VERSION_LTXAV, "", "text_model.x.weight",
                 both(names::component_prefix_table(VERSION_LTXAV).rows())});
    {
        // The map's keys are the numbers found in adapter files, so the names are spelled out from
        // them, as in "ip_adapter.1.to_k_ip.weight". With the image projection this makes 71
        // names.
        std::vector<std::string> ip;
        for (const auto& kv : names::sdxl_ip_map()) {
            ip.push_back("ip_adapter." + std::to_string(kv.first) + ".to_k_ip.weight");
        }
        ip.push_back("image_proj.proj.weight");
        g.push_back({"ip-adapter", VERSION_SDXL, "", "", ip});
    }
    g.push_back({"pmid", VERSION_SD1, "", "", keys_and_values(names::pmid_name_map())});
    g.push_back({"pmid v2", VERSION_SDXL, "", "", keys_and_values(names::pmid_v2_name_map())});
    g.push_back({"esrgan", VERSION_ESRGAN, "", "weight", both(names::esrgan_name_map().rows())});
    return g;
}

// Cuts one trailing ".weight" or ".bias" and returns other names unchanged. The stability test
// uses that last case: if the result equals the input, the name has no such ending and gets no
// LoRA forms.
std::string strip_ending(const std::string& name) {
    for (const char* e : {".weight", ".bias"}) {
        if (names::has_suffix(name, e)) {
            return name.substr(0, name.size() - std::string(e).size());
        }
    }
    return name;
}

// LoRA files modify weights: a converted name whose parameter is a weight,
// a bias, a norm scale or a part of a fused weight.
bool is_lora_target(const std::string& converted) {
    size_t dot = converted.rfind('.');
    // Without a dot there is no parameter part to look at.
    if (dot == std::string::npos) {
        return false;
    }
    std::string last = converted.substr(dot + 1);
    if (last == "weight" || last == "bias" || last == "scale") {
        return true;
    }
    // A purely numeric last part can be a piece of a fused tensor. The test for empty has to be
    // there as well, because find_first_not_of also returns npos for an empty string, and a name
    // ending in a dot would pass as a number.
    if (last.empty() || last.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    // "x.qkv.weight.1" is accepted because what stands before the number ends in ".weight", while
    // "layers.3" is refused.
    return names::has_suffix(converted.substr(0, dot), ".weight") || names::has_suffix(converted.substr(0, dot), ".bias");
}

// Checks for a fixed point only: whatever the first conversion gives, the second must give the
// same. Whether the first result is the right name is left to other tests, such as
// EngineNamesPassThrough and the key list fixtures.
TEST(NameStability, ConvertingAConvertedNameGivesItBack) {
    size_t lora_forms = 0;
    for (const Group& group : all_groups()) {
        // An empty group would run no checks at all and pass silently.
        ASSERT_FALSE(group.texts.empty()) << group.what;
        for (const auto& text : group.texts) {
            const std::string name = group.head + text + group.tail;
            const std::string module = strip_ending(name);
            std::vector<std::string> inputs = {name};
            // LoRA forms of it as trainers write them, for weights.
            if (module != name && is_lora_target(convert_tensor_name(name, group.version))) {
                // The ending is added to the module path without ".weight" or ".bias", so
                // "a.b.weight" becomes "lora.a.b.alpha" and so on. The set mixes several
                // spellings, since each has to settle after one conversion.
                for (const char* ending : {".lora_down.weight", ".lora_B.default.weight", ".alpha", ".diff_b",
                                           ".lokr_w2_b", ".scale"}) {
                    inputs.push_back("lora." + module + ending);
                }
                // Counts table names, not inputs: one name adds six LoRA keys.
                ++lora_forms;
            }
            for (const auto& in : inputs) {
                std::string once = convert_tensor_name(in, group.version);
                std::string twice = convert_tensor_name(once, group.version);
                EXPECT_EQ(twice, once) << group.what << ": " << in;
            }
        }
    }
    // Fails if the condition for LoRA forms stops matching and the branch is skipped quietly. The
    // bound means that more than 18000 LoRA keys are converted.
    EXPECT_GT(lora_forms, 3000u);
}

// Names already in the engine's layout (the values of the converter tables)
// come back unchanged.
TEST(NameStability, EngineNamesPassThrough) {
    const std::string dm = "model.diffusion_model.";
    // Each group takes the column that holds engine names, so the UNet and KL autoencoder tables
    // use firsts and the others seconds. Taking the wrong column would feed in diffusers names,
    // which are meant to change.
    const struct {
        const char* what;
        SDVersion version;
        std::string head;
        std::string tail;
        std::vector<std::string> values;
    } groups[] = {
        {"sd3", VERSION_SD3, dm, "", seconds(names::sd3_name_map().rows())},
        {"flux", VERSION_FLUX, dm, "", seconds(names::flux_name_map().rows())},
        {"hunyuan", VERSION_HUNYUAN_VIDEO, dm, ".weight", seconds(names::hy_name_map().rows())},
        {"z-image", VERSION_Z_IMAGE, dm, "", seconds(names::z_image_name_map().rows())},
        {"krea2", VERSION_KREA2, dm, "weight", seconds(names::krea2_prefix_map())},
        {"sd1 unet", VERSION_SD1, dm, "", firsts(names::unet_conversion_map(false))},
        {"sdxl unet", VERSION_SDXL, dm, "", firsts(names::unet_conversion_map(true))},
        {"sd1 unet layers", VERSION_SD1, dm, "weight", firsts(names::unet_conversion_map_layer(false))},
        {"sdxl unet layers", VERSION_SDXL, dm, "weight", firsts(names::unet_conversion_map_layer(true))},
        {"kl vae", VERSION_SD1, "first_stage_model.", "weight", firsts(names::vae_conversion_map_layer())},
        {"wan vae", VERSION_WAN2, "first_stage_model.", "weight", seconds(names::wan_vae_prefix_map())},
        {"open_clip", VERSION_SD2, "cond_stage_model.", "", seconds(PairList(names::open_clip_to_hf_clip_model().begin(),
                                                                         names::open_clip_to_hf_clip_model().end()))},
        {"esrgan", VERSION_ESRGAN, "", "weight", seconds(names::esrgan_name_map().rows())},
    };
    for (const auto& group : groups) {
        for (const auto& v : group.values) {
            const std::string name = group.head + v + group.tail;
            // Stricter than the stability test above: the very first conversion has to return its
            // input, not just settle on some name.
            EXPECT_EQ(convert_tensor_name(name, group.version), name) << group.what;
        }
    }
}

// ---------------------------------------------------------------- beyond the tables

std::vector<std::pair<sd_log_level_t, std::string>> g_log;

// Copies the text into a std::string, so an entry stays valid after the logger reuses or frees its
// buffer. The user pointer is unused because the entries go to the global g_log.
void capture_log(sd_log_level_t level, const char* text, void*) { g_log.emplace_back(level, text); }

// Redirects the log into g_log for the length of one test. Logging has to be captured because an
// out-of-range name comes back unchanged, so the return value alone cannot show that it was
// noticed.
class BeyondRange : public ::testing::Test {
protected:
    void SetUp() override {
        g_log.clear();
        sd_set_log_callback(capture_log, nullptr);
    }
    // The registration would outlive the fixture object, so it is replaced with null and later
    // tests do not go on filling g_log.
    void TearDown() override { sd_set_log_callback(nullptr, nullptr); }
};

// Many of these names sit just past the end of a table. For SD3, block 38 is reported here while
// block 37 is in the quiet test below; for ESRGAN it is 64 against 63. The SDXL adapter number 141
// is the next odd one after the last key, 139.
TEST_F(BeyondRange, PassesUnchangedWithOneDebugLine) {
    const struct {
        const char* name;
        SDVersion version;
    } cases[] = {
        {"model.diffusion_model.transformer_blocks.38.attn.to_q.weight", VERSION_SD3},
        {"model.diffusion_model.transformer_blocks.19.attn.to_q.weight", VERSION_FLUX},
        {"model.diffusion_model.single_transformer_blocks.48.proj_mlp.bias", VERSION_FLUX2},
        {"model.diffusion_model.double_blocks.54.img_attn_q_norm.weight", VERSION_HUNYUAN_VIDEO},
        {"model.diffusion_model.layers.30.attention.to_q.weight", VERSION_Z_IMAGE},
        {"model.diffusion_model.noise_refiner.2.attention.to_q.weight", VERSION_Z_IMAGE},
        {"model.diffusion_model.context_refiner.2.attention.norm_k.weight", VERSION_Z_IMAGE},
        {"model.1.sub.64.RDB1.conv1.0.weight", VERSION_ESRGAN},
        {"model.1.sub.64.weight", VERSION_ESRGAN},
        {"model.diffusion_model.down_blocks.4.resnets.0.conv1.weight", VERSION_SD1},
        {"model.diffusion_model.up_blocks.3.attentions.0.proj_in.weight", VERSION_SDXL},
        {"ip_adapter.33.to_k_ip.weight", VERSION_SD1},
        {"ip_adapter.141.to_k_ip.weight", VERSION_SDXL},
    };
    for (const auto& c : cases) {
        // Emptied for each case, so the count below covers this one conversion and not the lines
        // of earlier cases.
        g_log.clear();
        EXPECT_EQ(convert_tensor_name(c.name, c.version), c.name);
        // Exactly one line is wanted: none would hide the problem, and two would mean that it is
        // reported twice. It is an ASSERT because entry 0 is read next.
        ASSERT_EQ(g_log.size(), 1u) << c.name;
        EXPECT_EQ(g_log[0].first, SD_LOG_LEVEL_DEBUG);
        // the line names the tensor (as its converter sees it, without the component prefix)
        std::string rest = c.name;
        const std::string dm = "model.diffusion_model.";
        // Only diffusion model names lose their prefix: the SD3 case is expected as
        // 'transformer_blocks.38.attn.to_q.weight' in quotes. The ESRGAN and ip_adapter names are
        // expected whole.
        if (names::has_prefix(rest, dm)) {
            rest = rest.substr(dm.size());
        }
        EXPECT_NE(g_log[0].second.find("'" + rest + "'"), std::string::npos) << g_log[0].second;
        EXPECT_NE(g_log[0].second.find("left unchanged"), std::string::npos) << g_log[0].second;
    }
}

// A high block number alone must not cause a line. Block 60 is quiet for Hunyuan when the name is
// already in engine form (img_attn.qkv), though block 54 with img_attn_q_norm is reported above.
// Block 99 is quiet for WAN2, and so is the number 2 for the SD1 adapter, which is not beyond the
// end.
TEST_F(BeyondRange, NamesInsideTheTablesOrOutsideTheirFamiliesAreQuiet) {
    const struct {
        const char* name;
        SDVersion version;
    } cases[] = {
        {"model.diffusion_model.transformer_blocks.37.attn.to_q.weight", VERSION_SD3},
        {"model.diffusion_model.transformer_blocks.18.attn.to_q.weight", VERSION_FLUX},
        {"model.diffusion_model.double_blocks.60.img_attn.qkv.weight", VERSION_HUNYUAN_VIDEO},
        {"model.diffusion_model.double_blocks.30.img_attn.qkv.weight", VERSION_FLUX},
        {"model.diffusion_model.layers.31.attention.qkv.weight", VERSION_Z_IMAGE},
        {"model.diffusion_model.transformer_blocks.99.attn.to_q.weight", VERSION_WAN2},
        {"model.1.sub.63.weight", VERSION_ESRGAN},
        {"model.9.weight", VERSION_ESRGAN},
        {"ip_adapter.2.to_k_ip.weight", VERSION_SD1},
        {"model.diffusion_model.down_blocks.3.resnets.0.conv1.weight", VERSION_SD1},
        {"some.unknown.tensor", VERSION_SD1},
    };
    for (const auto& c : cases) {
        g_log.clear();
        // The returned name is dropped on purpose, since only the silence of the log is tested
        // here.
        convert_tensor_name(c.name, c.version);
        EXPECT_TRUE(g_log.empty()) << c.name << ": " << (g_log.empty() ? "" : g_log[0].second);
    }
}

}  // namespace

// ---------------------------------------------------------------- fast paths

namespace {

// Inputs shared by both fast path tests: awkward handwritten names first, then the names of
// all_groups. The handwritten ones cover an empty string, repeated and adjacent matches, a match
// preceded by another letter ("xup_blocks") and strings made of separators.
std::vector<std::string> sample_names() {
    std::vector<std::string> names = {
        "",
        "down_blocks.",
        "down_blocks.0.resnets.0.down_blocks.0.resnets.0.x",
        "up_blocks.0.upsamplers.0.conv.weight",
        "xup_blocks.0.upsamplers.0.conv.weight",
        "mid_block.attentions.0.mid_block.resnets.1.mid_block.resnets.0.w",
        "encoder.down_blocks.1.resnets.1.decoder.up_blocks.3.resnets.2.w",
        "decoder.up_blocks.2.upsamplers.0.conv.bias",
        "output_blocks.2.1.conv.weight",
        "unet_down_blocks_0_attentions_0_proj_in.weight.lora_down",
        "te_text_model_encoder_layers_0_self_attn_q_proj.weight.lora_down",
        "a_lokr_w1.lokr_w1_a_ff_context_ff_context_x_embedder",
        "single_transformer_blocks_transformer_blocks_ssingle_transformer_blocks_",
        "____",
        // words that overlap a second occurrence of themselves
        "to_outo_out", "proj_mlproj_mlp", "single_blocksingle_blocks_x", "to_add_outo_add_out",
    };
    // more places of one anchor than the replacer keeps track of
    std::string many;
    // The twelve repeats come before the upsampler part, so the name has thirteen places with
    // "up_blocks." and a replacer that gave up early could miss the last one.
    for (int i = 0; i < 12; ++i) {
        many += "up_blocks.9.x.";
    }
    names.push_back(many + "up_blocks.1.upsamplers.0.w");
    // Loops over a copy, because push_back on the list being walked would invalidate its
    // iterators. The 19 names so far become 38, each once bare and once away from the start and
    // end of the string.
    for (const auto& n : std::vector<std::string>(names)) {
        names.push_back("model." + n + ".weight");
    }
    for (const auto& g : all_groups()) {
        for (const auto& t : g.texts) {
            names.push_back(g.head + t + g.tail);
        }
    }
    return names;
}

// convert_sep_to_dot as first described: word by word, each search resuming
// after the end of the occurrence it found.
std::string sep_to_dot_word_by_word(std::string name) {
    // Marks are collected while the name itself stays as it was, so one word cannot change what a
    // later word finds, and the order of the words has no influence on the result.
    std::vector<bool> keep(name.size(), false);
    for (const auto& word : names::protected_words()) {
        size_t pos = name.find(word);
        while (pos != std::string::npos) {
            for (size_t i = 0; i < word.size(); ++i) {
                if (word[i] == '_') {
                    keep[pos + i] = true;
                }
            }
            // Resuming after the whole word skips overlapping occurrences. For the word "to_out"
            // in "to_outo_out" the search goes on at 6, past the "t" at 5 that starts the second
            // occurrence, so this word leaves the underscore at 7 unmarked. A fast version must
            // reproduce that. The step also needs words that are not empty, or the loop would not
            // end.
            pos = name.find(word, pos + word.size());
        }
    }
    // Each replacement is one character for one, so the positions in `keep` still fit the name
    // while it is being changed.
    for (size_t i = 0; i < name.size(); ++i) {
        if (name[i] == '_' && !keep[i]) {
            name[i] = '.';
        }
    }
    return name;
}

}  // namespace

// Uses replace_with_name_map as the yardstick for AnchoredReplacer. Equality over the sample names
// matters most where rows act on the output of earlier rows, as the SDXL upsampler row and its
// correction do.
TEST(FastPaths, AnchoredReplacerMatchesThePairByPairRule) {
    const struct {
        const char* what;
        const PairList& rows;
    } tables[] = {
        {"sd1 layers", names::unet_conversion_map_layer(false)},
        {"sdxl layers", names::unet_conversion_map_layer(true)},
        {"vae layers", names::vae_conversion_map_layer()},
    };
    const auto inputs = sample_names();
    for (const auto& t : tables) {
        // search the diffusers column and write the reference column
        PairList swapped;
        // Row order is kept while the columns are swapped, because the pair by pair result depends
        // on that order. The replacer below gets the rows as stored, not this copy.
        for (const auto& r : t.rows) {
            swapped.emplace_back(r.second, r.first);
        }
        // One replacer serves the whole list of inputs, so anything that apply left behind from
        // one name would show up as a mismatch in a later one.
        names::AnchoredReplacer replacer(t.rows, true);
        for (const auto& in : inputs) {
            // Both functions edit their argument in place, so each gets its own copy of the input.
            std::string expected = in;
            replace_with_name_map(expected, swapped);
            std::string got = in;
            replacer.apply(got);
            EXPECT_EQ(got, expected) << t.what << ": " << in;
        }
    }
}

TEST(FastPaths, SepToDotMatchesTheWordByWordRule) {
    for (const auto& in : sample_names()) {
        EXPECT_EQ(convert_sep_to_dot(in), sep_to_dot_word_by_word(in)) << in;
        std::string underscored = in;
        // The second round turns the dots into underscores too, as in "down_blocks_0_resnets_0".
        // Separators and underscores inside words then look alike, and only the protected words
        // tell them apart.
        std::replace(underscored.begin(), underscored.end(), '.', '_');
        EXPECT_EQ(convert_sep_to_dot(underscored), sep_to_dot_word_by_word(underscored)) << underscored;
    }
}
