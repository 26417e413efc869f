// Complete key lists of diffusers-layout checkpoints (dumped once from the
// reference model definitions by tools/dump_keys.py) convert one-to-one onto
// engine names in the reference layout.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "names/name_conversion.h"
#include "names/name_conversion_tables.h"
#include "name_keys.h"

namespace {

// Texts that only diffusers names contain.
const char* const kDiffusersUnetWords[] = {
    "down_blocks", "up_blocks", "mid_block", "resnets", "attentions", "downsamplers", "upsamplers",
    "conv_shortcut", "time_emb_proj", "time_embedding", "add_embedding", "conv_norm_out", "conv_in", "conv_out",
    "to_out.weight", "to_out.bias",
};
// Matched as substrings anywhere in a converted name. "conv_in" and "conv_out", which the UNet
// list has, are left out here because the reference autoencoder layout uses those two names
// itself.
const char* const kDiffusersVaeWords[] = {
    "down_blocks", "up_blocks", "mid_block", "resnets", "attentions", "downsamplers", "upsamplers",
    "conv_shortcut", "conv_norm_out", "group_norm", "to_q", "to_k", "to_v", "to_out", "query", "key", "value",
    "proj_attn",
};

// `names` runs parallel to the input keys, while `distinct` drops repeats. When two keys collapse
// onto one engine name, `distinct` ends up smaller than the key list, and the size checks in the
// tests rely on that.
struct Converted {
    std::vector<std::string> names;
    std::set<std::string> distinct;
};

// Keeps the input order, so names[i] is the conversion of keys[i]. The tests index both lists
// together and would compare unrelated names if an entry were skipped or sorted.
Converted convert_all(const std::vector<std::string>& keys, const std::string& prefix, SDVersion version) {
    Converted c;
    for (const auto& k : keys) {
        c.names.push_back(convert_tensor_name(prefix + k, version));
        c.distinct.insert(c.names.back());
    }
    return c;
}

// Returns the text from `from` up to the next dot, or the rest of the name if there is no dot.
// "model.diffusion_model.out.0.bias" with from = 22 gives "out". `from` must not lie past the end,
// since substr throws then, so callers check the prefix first.
std::string first_segment(const std::string& name, size_t from) {
    size_t dot = name.find('.', from);
    return name.substr(from, dot == std::string::npos ? std::string::npos : dot - from);
}

// "input_blocks.N." / "output_blocks.N." block numbers that occur.
std::set<int> block_numbers(const std::vector<std::string>& names, const std::string& head) {
    std::set<int> numbers;
    for (const auto& n : names) {
        size_t pos = n.find(head);
        if (pos != std::string::npos) {
            // stoi stops at the first character that is not a digit, so "11.0.in_layers" gives 11.
            // It throws if no number follows the head, which also fails the test.
            numbers.insert(std::stoi(n.substr(pos + head.size())));
        }
    }
    return numbers;
}

struct UnetFixture {
    const char* file;
    SDVersion version;
    int blocks;  // input and output blocks of the reference UNet
};

// googletest finds this overload by argument type and prints the file name as the parameter,
// instead of dumping the bytes of the struct.
void PrintTo(const UnetFixture& f, std::ostream* os) { *os << f.file; }

class UnetKeys : public ::testing::TestWithParam<UnetFixture> {};

TEST_P(UnetKeys, ConvertOneToOneOntoReferenceLayout) {
    const UnetFixture& f = GetParam();
    const auto keys = read_keys(f.file);
    // Stops the test on a short or empty list. With no keys the loops below would pass without
    // checking anything, and rbegin on an empty set must not be dereferenced.
    ASSERT_GT(keys.size(), 100u) << f.file;
    const std::string dm = "model.diffusion_model.";
    for (const char* prefix : {"unet.", "model.diffusion_model.", "diffusion_model."}) {
        Converted c = convert_all(keys, prefix, f.version);
        EXPECT_EQ(c.distinct.size(), keys.size()) << prefix;
        for (size_t i = 0; i < keys.size(); ++i) {
            const std::string& n = c.names[i];
            // An ASSERT, because first_segment starts reading at dm.size() and its result means
            // nothing if the name does not begin with dm.
            ASSERT_TRUE(names::has_prefix(n, dm)) << keys[i] << " -> " << n;
            const std::string top = first_segment(n, dm.size());
            EXPECT_TRUE(top == "input_blocks" || top == "middle_block" || top == "output_blocks" ||
                        top == "time_embed" || top == "label_emb" || top == "out")
                << keys[i] << " -> " << n;
            for (const char* w : kDiffusersUnetWords) {
                EXPECT_EQ(n.find(w), std::string::npos) << keys[i] << " -> " << n;
            }
            // A name already in the engine layout must be a fixed point, so converting the result
            // a second time changes nothing.
            EXPECT_EQ(convert_tensor_name(n, f.version), n);
        }
        // The count and the largest number together prove that there are no gaps: 12 distinct
        // block numbers counted from 0, of which the largest is 11, can only be 0 to 11.
        std::set<int> in = block_numbers(c.names, "input_blocks.");
        std::set<int> out = block_numbers(c.names, "output_blocks.");
        EXPECT_EQ(in.size(), static_cast<size_t>(f.blocks));
        EXPECT_EQ(out.size(), static_cast<size_t>(f.blocks));
        EXPECT_EQ(*in.rbegin(), f.blocks - 1);
        EXPECT_EQ(*out.rbegin(), f.blocks - 1);
    }
}

// LoRA keys in the diffusers dot form of every UNet module (the attention
// and resnet modules, and the embedders and convolutions outside the
// blocks) land on the LoRA names of the converted model weights.
TEST_P(UnetKeys, DiffusersLoraKeysFollowTheModelNames) {
    const UnetFixture& f = GetParam();
    size_t checked = 0, outside = 0;
    for (const auto& k : read_keys(f.file)) {
        if (!names::has_suffix(k, ".weight")) {
            continue;
        }
        if (k.find("attentions") == std::string::npos && k.find("resnets") == std::string::npos) {
            ++outside;
        }
        // 7 is the length of ".weight". The module path is what LoRA keys carry, with their own
        // ending in place of the parameter name.
        const std::string module = k.substr(0, k.size() - 7);
        const std::string model = convert_tensor_name("unet." + k, f.version);
        // The expected name keeps the ".weight" of the model tensor and appends ".lora_down" to
        // it. The second check below drops "unet." from the key and uses the lora_B spelling,
        // which has to arrive at the same model name with ".lora_up".
        EXPECT_EQ(convert_tensor_name("lora.unet." + module + ".lora.down.weight", f.version),
                  "lora." + model + ".lora_down")
            << k;
        EXPECT_EQ(convert_tensor_name("lora." + module + ".lora_B.weight", f.version), "lora." + model + ".lora_up")
            << k;
        ++checked;
    }
    // Guards against a run in which the suffix filter skips nearly everything and the loop passes
    // without comparing names.
    EXPECT_GT(checked, 100u);
    EXPECT_GE(outside, 5u);  // time_embedding.linear_1/2, conv_in, conv_out, ...
}

INSTANTIATE_TEST_SUITE_P(Fixtures, UnetKeys,
                         ::testing::Values(UnetFixture{"sd1_unet_keys.txt", VERSION_SD1, 12},
                                           UnetFixture{"sdxl_unet_keys.txt", VERSION_SDXL, 9}));

TEST(VaeKeys, ConvertOneToOneOntoReferenceLayout) {
    const auto keys = read_keys("sd1_vae_keys.txt");
    ASSERT_GT(keys.size(), 100u);
    Converted c = convert_all(keys, "vae.", VERSION_SD1);
    EXPECT_EQ(c.distinct.size(), keys.size());
    const std::string fs = "first_stage_model.";
    for (size_t i = 0; i < keys.size(); ++i) {
        const std::string& n = c.names[i];
        ASSERT_TRUE(names::has_prefix(n, fs)) << keys[i] << " -> " << n;
        const std::string top = first_segment(n, fs.size());
        EXPECT_TRUE(top == "encoder" || top == "decoder" || top == "quant_conv" || top == "post_quant_conv")
            << keys[i] << " -> " << n;
        for (const char* w : kDiffusersVaeWords) {
            EXPECT_EQ(n.find(w), std::string::npos) << keys[i] << " -> " << n;
        }
        EXPECT_EQ(convert_tensor_name(n, VERSION_SD1), n);
    }
    // The same list under the tiny-autoencoder prefix of the SDXS families.
    Converted tiny = convert_all(keys, "vae.", VERSION_SDXS_512_DS);
    EXPECT_EQ(tiny.distinct.size(), keys.size());
    for (size_t i = 0; i < keys.size(); ++i) {
        // Only the component prefix may differ between the two versions:
        // "first_stage_model.quant_conv.weight" has to become "tae.quant_conv.weight".
        EXPECT_EQ(tiny.names[i], "tae." + c.names[i].substr(fs.size()));
    }
}

TEST(ClipTextKeys, KeepTheirNamesUnderTheEncoderPrefix) {
    const auto keys = read_keys("clip_l_text_keys.txt");
    ASSERT_GT(keys.size(), 100u);
    const struct {
        const char* prefix;
        SDVersion version;
        const char* engine_prefix;
    } cases[] = {
        {"te.", VERSION_SD1, "cond_stage_model.transformer."},
        {"text_encoder.", VERSION_SD2, "cond_stage_model.transformer."},
        {"te1.", VERSION_SDXL, "cond_stage_model.transformer."},
        // The second encoder of an SDXL diffusers folder.
        {"te.1.", VERSION_SDXL, "cond_stage_model.1.transformer."},
        {"te1.", VERSION_FLUX, "text_encoders.clip_l.transformer."},
        {"clip_l.", VERSION_SD3, "text_encoders.clip_l.transformer."},
    };
    // The version matters as much as the prefix: "te1." leads to cond_stage_model for SDXL but to
    // text_encoders.clip_l for FLUX. The part after the prefix must come through untouched in each
    // case.
    for (const auto& cs : cases) {
        Converted c = convert_all(keys, cs.prefix, cs.version);
        EXPECT_EQ(c.distinct.size(), keys.size()) << cs.prefix;
        for (size_t i = 0; i < keys.size(); ++i) {
            EXPECT_EQ(c.names[i], cs.engine_prefix + keys[i]);
            EXPECT_TRUE(is_cond_stage_model_name(c.names[i]));
        }
    }
}

// A whole SD 1.x diffusers folder, every component under its prefix: no two
// stored tensors end on one engine name.
TEST(ModelSetKeys, AllComponentsTogetherStayDistinct) {
    // Maps an engine name to the stored name that produced it first, so that a collision can be
    // reported with both sources.
    std::map<std::string, std::string> seen;
    const struct {
        const char* file;
        const char* prefix;
    } parts[] = {
        {"sd1_unet_keys.txt", "unet."},
        {"sd1_vae_keys.txt", "vae."},
        {"clip_l_text_keys.txt", "te."},
    };
    size_t total = 0;
    for (const auto& p : parts) {
        for (const auto& k : read_keys(p.file)) {
            std::string in = std::string(p.prefix) + k;
            std::string out = convert_tensor_name(in, VERSION_SD1);
            // emplace leaves an existing entry alone, so on a collision inserted.first->second is
            // still the earlier input name, not the current one.
            auto inserted = seen.emplace(out, in);
            EXPECT_TRUE(inserted.second) << in << " and " << inserted.first->second << " both give " << out;
            ++total;
        }
    }
    EXPECT_EQ(seen.size(), total);
}

}  // namespace
