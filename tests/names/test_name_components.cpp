// The per-component converters: text encoders, autoencoders, UNet and
// ControlNet, the transformer families, ESRGAN and PhotoMaker.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "names/name_conversion.h"
#include "names/name_conversion_tables.h"

namespace {

using Converter = std::function<std::string(const std::string&)>;

// One row of a conversion table. A row whose two strings are equal pins a name that must come
// through unchanged, which matters as much as the renames. The pointers refer to string literals,
// so a row can be copied freely and stays valid after the list that held it is gone.
struct Case {
    // Handed to the converter exactly as written. Where a converter takes its prefix as a separate
    // argument, the row leaves that prefix out.
    const char* input;
    // The whole resulting name, not a fragment of it, so a stray suffix or a doubled prefix fails
    // the row.
    const char* expected;
};

// Runs each row through one converter. A failure is reported at the line of this helper, not of
// the row, so the label and the input in the message are what leads back to the table.
void expect_cases(const char* what, const Converter& convert, std::initializer_list<Case> cases) {
    for (const auto& c : cases) {
        // EXPECT rather than ASSERT, so that one wrong row does not hide the ones after it. The
        // converter returns a std::string, which makes this a comparison of text and not of
        // pointers.
        EXPECT_EQ(convert(c.input), c.expected) << what << ": " << c.input;
    }
}

// Binds the prefix so that the rows can be run by expect_cases, which passes a name and nothing
// else. Neither the inputs nor the expected names of these rows carry the prefix.
Converter cond_stage() {
    return [](const std::string& n) { return convert_cond_stage_model_name(n, "cond_stage_model."); };
}
// The version is captured by value because the returned function outlives this call. It selects
// the rules: the same diffusers name gives different results for different autoencoders in the
// tests below.
Converter first_stage(SDVersion v) {
    return [v](const std::string& n) { return convert_first_stage_model_name(n, "first_stage_model.", v); };
}
// The same binding for the diffusion model. The version decides which family's table applies, and
// whether any applies at all.
Converter diffusion(SDVersion v) {
    return [v](const std::string& n) { return convert_diffusion_model_name(n, "model.diffusion_model.", v); };
}

// Several naming schemes pass through one converter. Names with "blk.N" get module paths: in T5
// the attention parts go to layer.0 of a block and the feed-forward parts to layer.1. Two llm
// names look alike and must stay apart: ffn_norm becomes post_attention_layernorm, while
// attn_post_norm becomes post_attention_norm. For the patch embedding a trailing ".1" moves inside
// the name, and a missing number counts as 0.
TEST(TextEncoderNames, GgufAndOpenClipLayouts) {
    // A name is renamed as a whole or not at all: "resblocks.7.ls_1" has a known block but an
    // unknown part, so even its front stays. Several spellings of the text projection end at one
    // name, with or without ".weight". After conversion nothing tells them apart, so a question
    // about how the matrix was stored has to be asked of the stored name, as the next test does.
    expect_cases("cond", cond_stage(),
                 {
                     {"t5xxl.transformer.enc.blk.0.attn_q.weight",
                      "t5xxl.transformer.encoder.block.0.layer.0.SelfAttention.q.weight"},
                     {"t5xxl.transformer.enc.blk.3.ffn_gate.weight",
                      "t5xxl.transformer.encoder.block.3.layer.1.DenseReluDense.wi_0.weight"},
                     {"t5xxl.transformer.token_embd.weight", "t5xxl.transformer.shared.weight"},
                     {"t5xxl.transformer.enc.blk.1.attn_rel_b.weight",
                      "t5xxl.transformer.encoder.block.1.layer.0.SelfAttention.relative_attention_bias.weight"},
                     {"t5xxl.transformer.enc.output_norm.weight", "t5xxl.transformer.encoder.final_layer_norm.weight"},
                     {"llm.blk.0.attn_q_norm.weight", "llm.model.layers.0.self_attn.q_norm.weight"},
                     {"llm.blk.2.ffn_norm.weight", "llm.model.layers.2.post_attention_layernorm.weight"},
                     {"llm.blk.0.attn_sinks.weight", "llm.model.layers.0.self_attn.sinks"},
                     {"llm.output_norm.weight", "llm.model.norm.weight"},
                     {"llm.blk.4.ffn_gate_exps.weight", "llm.model.layers.4.mlp.experts.gate_proj.weight"},
                     {"llm.blk.4.ffn_gate_inp.weight", "llm.model.layers.4.mlp.router.weight"},
                     {"llm.blk.1.attn_post_norm.weight", "llm.model.layers.1.post_attention_norm.weight"},
                     {"llm.visual.v.patch_embd.weight.1", "llm.visual.patch_embed.proj.1.weight"},
                     {"llm.visual.v.patch_embd.weight", "llm.visual.patch_embed.proj.0.weight"},
                     {"llm.visual.v.post_ln.weight", "llm.visual.merger.ln_q.weight"},
                     {"llm.visual.v.blk.3.attn_out.bias", "llm.visual.blocks.3.attn.proj.bias"},
                     {"llm.visual.mm.0.weight", "llm.visual.merger.mlp.0.weight"},
                     {"model.transformer.resblocks.7.attn.in_proj_weight",
                      "transformer.text_model.encoder.layers.7.self_attn.in_proj.weight"},
                     {"model.visual.transformer.resblocks.0.ln_2.bias",
                      "transformer.vision_model.encoder.layers.0.layer_norm2.bias"},
                     {"model.transformer.resblocks.7.ls_1", "model.transformer.resblocks.7.ls_1"},
                     {"model.transformer.resblocks.7", "model.transformer.resblocks.7"},
                     {"model.text_projection", "transformer.text_model.text_projection"},
                     {"model.text_projection.weight", "transformer.text_model.text_projection"},
                     {"transformer.text_projection.weight", "transformer.text_model.text_projection"},
                     {"transformer.vision_model.pre_layrnorm.weight", "transformer.vision_model.pre_layernorm.weight"},
                     {"transformer.vision_model.pre_layrnorm.bias", "transformer.vision_model.pre_layernorm.bias"},
                     {"model.visual.proj", "transformer.visual_projection.weight"},
                     {"transformer.vision_model.visual_projection.weight", "transformer.visual_projection.weight"},
                     {"transformer.text_model.encoder.layers.0.mlp.fc1.weight",
                      "transformer.text_model.encoder.layers.0.mlp.fc1.weight"},
                 });
}

// OpenCLIP applies its projections as x·P: only its own stored names are
// read transposed, never the transformers names that end in the same text.
TEST(TextEncoderNames, OpenClipProjectionsAreToldByName) {
    // Near misses stand beside the accepted names. "model.text_projection" is accepted, but not
    // with ".weight" behind it, not as "xmodel.text_projection", where the match would start
    // inside a word, and not behind "lora.", although the rest of that name is an accepted row.
    const struct {
        // The full name as it stands in a checkpoint, prefix included and before any conversion.
        const char* stored;
        // The expected answer. A wrong true would transpose a matrix that is already the right way
        // round, and a wrong false would leave one untransposed.
        bool open_clip;
    } cases[] = {
        {"conditioner.embedders.1.model.text_projection", true},
        {"conditioner.embedders.0.model.text_projection", true},
        {"cond_stage_model.model.text_projection", true},
        {"clip_g.model.text_projection", true},
        {"model.text_projection", true},
        {"cond_stage_model.model.visual.proj", true},
        {"conditioner.embedders.1.transformer.text_model.text_projection", false},
        {"cond_stage_model.1.transformer.text_model.text_projection", false},
        {"te.1.text_projection.weight", false},
        {"model.text_projection.weight", false},
        {"clip_vision.visual_projection.weight", false},
        {"cond_stage_model.model.visual.proj.weight", false},
        {"lora.cond_stage_model.model.text_projection", false},
        {"xmodel.text_projection", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(stores_open_clip_projection(c.stored), c.open_clip) << c.stored;
    }
}

// This vision tower has its own rules. "mm.2" becomes merger.linear_fc2 here, while the general
// converter above turns "mm.0" into merger.mlp.0. The deepstack numbers are block numbers and
// become list positions: 8 gives 0 and 24 gives 2, which fits n / 8 - 1. A name that already says
// deepstack_merger_list holds a position, so its 1 stays 1.
TEST(TextEncoderNames, Qwen3VlVisionTower) {
    // Passed without a wrapper because this converter takes only the name. The rows therefore
    // carry the full text_encoders.llm.visual front on both sides.
    expect_cases("qwen3-vl", convert_qwen3_vl_vision_name,
                 {
                     {"text_encoders.llm.visual.v.deepstack.8.fc1.weight",
                      "text_encoders.llm.visual.deepstack_merger_list.0.linear_fc1.weight"},
                     {"text_encoders.llm.visual.v.deepstack.24.ffn_norm.bias",
                      "text_encoders.llm.visual.deepstack_merger_list.2.norm.bias"},
                     {"text_encoders.llm.visual.v.deepstack_merger_list.1.fc2.weight",
                      "text_encoders.llm.visual.deepstack_merger_list.1.linear_fc2.weight"},
                     {"text_encoders.llm.visual.v.blk.0.attn_qkv.weight",
                      "text_encoders.llm.visual.blocks.0.attn.qkv.weight"},
                     {"text_encoders.llm.visual.mm.2.bias", "text_encoders.llm.visual.merger.linear_fc2.bias"},
                     {"text_encoders.llm.visual.v.patch_embd.weight.1",
                      "text_encoders.llm.visual.patch_embed.proj.1.weight"},
                     {"text_encoders.llm.visual.v.position_embd.weight", "text_encoders.llm.visual.pos_embed.weight"},
                 });
}

// Decoder levels are counted from the other end: up_blocks.0 becomes up.3 and up_blocks.2 becomes
// up.1, that is 3 - n. Encoder levels keep their number. In the middle block the two residual
// blocks count from one, so resnets.1 is block_2. Both generations of attention names are covered:
// proj_attn and to_out.0 meet at proj_out, and group_norm becomes norm.
TEST(AutoencoderNames, KlAutoencoderFromDiffusers) {
    // The last row is a name already in the target form. It must stay at up.3, since counting it
    // from the other end again would swap the decoder's levels. The quantisation convolutions lose
    // their encoder or decoder front, because the target keeps them at the top level.
    expect_cases("sd1 vae", first_stage(VERSION_SD1),
                 {
                     {"decoder.up_blocks.0.resnets.1.conv1.weight", "decoder.up.3.block.1.conv1.weight"},
                     {"encoder.down_blocks.1.resnets.0.conv_shortcut.weight",
                      "encoder.down.1.block.0.nin_shortcut.weight"},
                     {"encoder.down_blocks.0.downsamplers.0.conv.weight", "encoder.down.0.downsample.conv.weight"},
                     {"decoder.up_blocks.2.upsamplers.0.conv.bias", "decoder.up.1.upsample.conv.bias"},
                     {"encoder.mid_block.resnets.1.norm2.weight", "encoder.mid.block_2.norm2.weight"},
                     {"decoder.conv_norm_out.bias", "decoder.norm_out.bias"},
                     {"decoder.mid_block.attentions.0.group_norm.weight", "decoder.mid.attn_1.norm.weight"},
                     {"decoder.mid_block.attentions.0.query.weight", "decoder.mid.attn_1.q.weight"},
                     {"decoder.mid_block.attentions.0.proj_attn.bias", "decoder.mid.attn_1.proj_out.bias"},
                     {"decoder.mid_block.attentions.0.to_out.0.weight", "decoder.mid.attn_1.proj_out.weight"},
                     {"encoder.mid_block.attentions.0.to_k.bias", "encoder.mid.attn_1.k.bias"},
                     {"decoder.post_quant_conv.weight", "post_quant_conv.weight"},
                     {"encoder.quant_conv.bias", "quant_conv.bias"},
                     {"decoder.up.3.block.1.conv1.weight", "decoder.up.3.block.1.conv1.weight"},
                 });
    // the same rules for every family that is not listed elsewhere
    EXPECT_EQ(convert_first_stage_model_name("decoder.conv_norm_out.bias", "vae.", VERSION_FLUX),
              "decoder.norm_out.bias");
}

// The decoder's stages are flattened into one running list. Stage 1, block 0 lands at upsamples.4,
// which fits four slots for each stage, as 1 * 4 + 0. Encoder blocks are already numbered in one
// run and keep their number, including the two-digit 10. Inside a block norm1 is residual.0, conv1
// is residual.2 and conv2 is residual.6.
TEST(AutoencoderNames, WanAutoencoderFromDiffusers) {
    // Models of several families share this autoencoder layout, so each version has to give
    // identical names. One that fell to the KL rules would fail at the first row, where they count
    // decoder levels from the other end.
    for (SDVersion v : {VERSION_WAN2, VERSION_WAN2_2_I2V, VERSION_LINGBOT_VIDEO, VERSION_QWEN_IMAGE,
                        VERSION_QWEN_IMAGE_LAYERED, VERSION_ANIMA, VERSION_KREA2}) {
        // "conv1" comes up with three meanings. In a block it turns into residual.2,
        // encoder.conv_in turns into encoder.conv1, and the top-level quant_conv turns into plain
        // conv1. A rule for one of them must not catch the others.
        expect_cases("wan vae", first_stage(v),
                     {
                         {"decoder.up_blocks.1.resnets.0.conv_shortcut.weight", "decoder.upsamples.4.shortcut.weight"},
                         {"decoder.up_blocks.1.resnets.0.norm1.gamma", "decoder.upsamples.4.residual.0.gamma"},
                         {"encoder.down_blocks.0.conv1.weight", "encoder.downsamples.0.residual.2.weight"},
                         {"decoder.mid_block.resnets.0.conv1.weight", "decoder.middle.0.residual.2.weight"},
                         {"decoder.mid_block.attentions.0.to_qkv.weight", "decoder.middle.1.to_qkv.weight"},
                         {"encoder.conv_in.weight", "encoder.conv1.weight"},
                         {"quant_conv.weight", "conv1.weight"},
                         {"post_quant_conv.bias", "conv2.bias"},
                         {"decoder.conv_out.weight", "decoder.head.2.weight"},
                         {"decoder.norm_out.gamma", "decoder.head.0.gamma"},
                         {"encoder.down_blocks.3.conv_shortcut.bias", "encoder.downsamples.3.shortcut.bias"},
                         {"encoder.down_blocks.10.conv2.weight", "encoder.downsamples.10.residual.6.weight"},
                     });
    }
}

// Numbering is nested here, not flat. The input up_blocks.1.resnets.0.conv_shortcut, which gave
// upsamples.4 in the test above, now gives upsamples.1.upsamples.0, so only the version tells the
// two layouts apart. The resampler takes the next free slot in its stage: 3 in the decoder and 2
// in the encoder. The middle block is a run of three, with resnets.1 at position 2 behind the
// attention.
TEST(AutoencoderNames, Wan22AutoencoderFromDiffusers) {
    // "Wan 2.2 TI2V" has the 48-channel autoencoder: diffusers' blocks are
    // its residual stages, the resampler after two (encoder) or three
    // (decoder) residual blocks.
    expect_cases("wan 2.2 vae", first_stage(VERSION_WAN2_2_TI2V),
                 {
                     {"decoder.up_blocks.1.resnets.0.conv_shortcut.weight",
                      "decoder.upsamples.1.upsamples.0.shortcut.weight"},
                     {"decoder.up_blocks.3.resnets.2.norm2.gamma", "decoder.upsamples.3.upsamples.2.residual.3.gamma"},
                     {"decoder.up_blocks.0.upsampler.time_conv.weight", "decoder.upsamples.0.upsamples.3.time_conv.weight"},
                     {"encoder.down_blocks.1.resnets.0.conv1.weight",
                      "encoder.downsamples.1.downsamples.0.residual.2.weight"},
                     {"encoder.down_blocks.2.downsampler.resample.1.bias",
                      "encoder.downsamples.2.downsamples.2.resample.1.bias"},
                     {"encoder.down_blocks.3.resnets.1.conv2.weight",
                      "encoder.downsamples.3.downsamples.1.residual.6.weight"},
                     {"decoder.mid_block.resnets.1.norm1.gamma", "decoder.middle.2.residual.0.gamma"},
                     {"encoder.conv_in.weight", "encoder.conv1.weight"},
                     {"quant_conv.weight", "conv1.weight"},
                     {"post_quant_conv.bias", "conv2.bias"},
                 });
}

// Decoder stages keep their number here, up_blocks.0 to up.0, unlike the KL autoencoder, where 0
// becomes 3. The middle block still counts from one, so resnets.0 is block_1. The rules reach only
// parts that the model has: a third middle block, resnets.2, and an attention inside an up stage
// come back unchanged.
TEST(AutoencoderNames, HunyuanVideoAutoencoderFromDiffusers) {
    // AutoencoderKLHunyuanVideo15's stages and middle block; the checkpoint's
    // own names (the right-hand side) and names outside the stages stay.
    expect_cases("hunyuan video vae", first_stage(VERSION_HUNYUAN_VIDEO),
                 {
                     {"decoder.up_blocks.0.resnets.1.conv1.conv.weight", "decoder.up.0.block.1.conv1.conv.weight"},
                     {"encoder.down_blocks.3.downsamplers.0.conv.conv.bias", "encoder.down.3.downsample.conv.conv.bias"},
                     {"decoder.up_blocks.2.upsamplers.0.conv.conv.weight", "decoder.up.2.upsample.conv.conv.weight"},
                     {"encoder.mid_block.resnets.0.norm1.gamma", "encoder.mid.block_1.norm1.gamma"},
                     {"decoder.mid_block.resnets.1.conv2.conv.bias", "decoder.mid.block_2.conv2.conv.bias"},
                     {"decoder.mid_block.attentions.0.to_q.weight", "decoder.mid.attn_1.q.weight"},
                     {"encoder.mid_block.attentions.0.to_v.bias", "encoder.mid.attn_1.v.bias"},
                     {"decoder.mid_block.attentions.0.proj_out.weight", "decoder.mid.attn_1.proj_out.weight"},
                     {"decoder.mid_block.attentions.0.norm.gamma", "decoder.mid.attn_1.norm.gamma"},
                     {"decoder.up.0.block.1.conv1.conv.weight", "decoder.up.0.block.1.conv1.conv.weight"},
                     {"encoder.mid.attn_1.k.weight", "encoder.mid.attn_1.k.weight"},
                     {"decoder.mid_block.resnets.2.conv1.weight", "decoder.mid_block.resnets.2.conv1.weight"},
                     {"decoder.up_blocks.0.attentions.0.weight", "decoder.up_blocks.0.attentions.0.weight"},
                     {"encoder.conv_in.conv.weight", "encoder.conv_in.conv.weight"},
                     {"decoder.norm_out.gamma", "decoder.norm_out.gamma"},
                 });
}

// These versions keep the names of their files. The inputs are ones that the KL rules rename, for
// example decoder.conv_norm_out to decoder.norm_out, so the test fails if such a version ever
// falls through to those rules.
TEST(AutoencoderNames, LeftAsTheyCameForOwnLayouts) {
    for (SDVersion v : {VERSION_MINIMAX_H3, VERSION_MAGE_FLOW}) {
        // One name for each kind of KL rule: a numbered stage, a plain rename and a dropped front.
        for (const char* n : {"decoder.up_blocks.0.resnets.1.conv1.weight", "decoder.conv_norm_out.bias",
                              "encoder.quant_conv.bias"}) {
            EXPECT_EQ(convert_first_stage_model_name(n, "vae.", v), n);
        }
    }
}

// The reference layout numbers its blocks in one run of three for each level, with conv_in as
// input block 0. A residual block j of down level i is input block 3 * i + j + 1, so 0.0 gives 1;
// its downsampler is 3 * (i + 1), so level 2 gives 9. On the way up the number is 3 * i + j, so
// 2.2 gives 8. The last index is the slot inside a block: 0 for the residual part and 1 for the
// attention.
TEST(UnetNames, DiffusersToReference) {
    // Rows on which the SD 1.x, SD 2.x and SDXL layouts agree. An attention's own "to_out.weight"
    // gains a ".0", while a "to_out.0" deeper in the name must not gain a second one. Names
    // already in the reference form are included because they have to pass untouched.
    const Case common[] = {
        {"conv_in.weight", "input_blocks.0.0.weight"},
        {"down_blocks.0.resnets.0.norm1.weight", "input_blocks.1.0.in_layers.0.weight"},
        {"mid_block.resnets.1.time_emb_proj.weight", "middle_block.2.emb_layers.1.weight"},
        {"up_blocks.2.resnets.2.conv_shortcut.weight", "output_blocks.8.0.skip_connection.weight"},
        {"down_blocks.1.attentions.0.transformer_blocks.0.norm1.weight",
         "input_blocks.4.1.transformer_blocks.0.norm1.weight"},
        {"up_blocks.1.upsamplers.0.conv.weight", "output_blocks.5.2.conv.weight"},
        {"down_blocks.2.downsamplers.0.conv.bias", "input_blocks.9.0.op.bias"},
        {"down_blocks.1.attentions.1.to_out.weight", "input_blocks.5.1.to_out.0.weight"},
        {"down_blocks.1.attentions.1.to_out.bias", "input_blocks.5.1.to_out.0.bias"},
        {"down_blocks.1.attentions.1.transformer_blocks.0.attn1.to_out.0.weight",
         "input_blocks.5.1.transformer_blocks.0.attn1.to_out.0.weight"},
        {"input_blocks.1.1.transformer_blocks.0.norm1.weight", "input_blocks.1.1.transformer_blocks.0.norm1.weight"},
        {"middle_block.1.proj_in.weight", "middle_block.1.proj_in.weight"},
        {"time_embedding.linear_2.bias", "time_embed.2.bias"},
        {"conv_norm_out.weight", "out.0.weight"},
        {"conv_out.bias", "out.2.bias"},
    };
    // Includes an inpainting model and reduced variants, so that the choice by version is tested
    // beyond the base models.
    for (SDVersion v : {VERSION_SD1, VERSION_SD2_INPAINT, VERSION_SDXS_09, VERSION_SDXL, VERSION_SDXL_SSD1B}) {
        for (const auto& c : common) {
            // The message adds the version number because the same input is tried for several
            // versions.
            EXPECT_EQ(convert_diffusion_model_name(c.input, "model.diffusion_model.", v), c.expected)
                << c.input << " @" << static_cast<int>(v);
        }
    }
    // up_blocks.0 has its upsampler in slot 1 here and in slot 2 for SDXL below. There is also a
    // fourth level, where 3 * 3 + 1 + 1 puts resnets.1 at input block 11. The add_embedding row
    // has no counterpart in this layout and stays as it is.
    expect_cases("sd1", diffusion(VERSION_SD1),
                 {
                     {"add_embedding.linear_2.bias", "add_embedding.linear_2.bias"},
                     {"up_blocks.0.upsamplers.0.conv.weight", "output_blocks.2.1.conv.weight"},
                     {"up_blocks.0.attentions.1.proj_out.weight", "output_blocks.1.1.proj_out.weight"},
                     {"down_blocks.3.resnets.1.conv2.weight", "input_blocks.11.0.out_layers.3.weight"},
                     {"up_blocks.3.attentions.2.norm.weight", "output_blocks.11.1.norm.weight"},
                 });
    // In this layout up_blocks.0 has attention in slot 1, as the attentions.2 row shows, so the
    // upsampler of the same output block moves to slot 2. The two layers of add_embedding become
    // positions 0 and 2 of label_emb.0.
    expect_cases("sdxl", diffusion(VERSION_SDXL),
                 {
                     {"add_embedding.linear_2.bias", "label_emb.0.2.bias"},
                     {"add_embedding.linear_1.weight", "label_emb.0.0.weight"},
                     {"up_blocks.0.upsamplers.0.conv.weight", "output_blocks.2.2.conv.weight"},
                     {"up_blocks.0.attentions.2.transformer_blocks.9.ff.net.2.weight",
                      "output_blocks.2.1.transformer_blocks.9.ff.net.2.weight"},
                     {"down_blocks.2.downsamplers.0.conv.weight", "input_blocks.9.0.op.weight"},
                     {"up_blocks.2.resnets.2.conv1.weight", "output_blocks.8.0.in_layers.2.weight"},
                 });
}

// The name is one that the UNet table would turn into input_blocks.1.0.in_layers.0.weight. Coming
// back unchanged therefore shows that the version was not sent to the UNet rules.
TEST(UnetNames, DispatchLeavesOtherFamiliesAlone) {
    const char* name = "down_blocks.0.resnets.0.norm1.weight";
    // These are the numeric values of SDVersion, cast below. They follow the enum's order, so
    // inserting a version in its middle makes them stand for other models, and the list has to be
    // renumbered with it.
    for (int v : {14, 21, 22, 23, 24, 25, 26, 31, 32, 33, 35, 37, 38, 39, 41, 42, 45, 46, 47, 48}) {
        EXPECT_EQ(convert_diffusion_model_name(name, "model.diffusion_model.", static_cast<SDVersion>(v)), name)
            << v;
    }
}

// The hint blocks become every second position of a sequence: conv_in is 0, blocks.5 is 2 * (5 +
// 1) = 12 and conv_out is 14. Zero convolutions keep their number and gain a ".0". That holds only
// for a full tensor name: "controlnet_down_blocks.3" without weight or bias stays. The encoder
// numbers follow the UNet's, so the downsampler of level 1 is input block 6.
TEST(UnetNames, ControlNetFromDiffusers) {
    // Rows both families share: the ControlNet's own heads and the encoder
    // names the two UNet tables give alike.
    const std::initializer_list<Case> shared = {
        {"controlnet_cond_embedding.blocks.5.bias", "input_hint_block.12.bias"},
        {"controlnet_cond_embedding.conv_in.weight", "input_hint_block.0.weight"},
        {"controlnet_cond_embedding.conv_out.bias", "input_hint_block.14.bias"},
        {"controlnet_mid_block.weight", "middle_block_out.0.weight"},
        {"controlnet_down_blocks.11.bias", "zero_convs.11.0.bias"},
        {"controlnet_down_blocks.3.weight", "zero_convs.3.0.weight"},
        {"controlnet_down_blocks.3", "controlnet_down_blocks.3"},
        {"mid_block.attentions.0.proj_in.weight", "middle_block.1.proj_in.weight"},
        {"mid_block.resnets.1.time_emb_proj.bias", "middle_block.2.emb_layers.1.bias"},
        {"conv_in.weight", "input_blocks.0.0.weight"},
        {"time_embedding.linear_2.bias", "time_embed.2.bias"},
        {"down_blocks.1.downsamplers.0.conv.weight", "input_blocks.6.0.op.weight"},
    };
    // The same rows run through both converters. The named list keeps its rows alive for the whole
    // test, and passing it on copies only a reference to them.
    expect_cases("sd1 controlnet", convert_diffusers_controlnet_to_original_sd1, shared);
    expect_cases("sdxl controlnet", convert_diffusers_controlnet_to_original_sdxl, shared);
    // Where the layouts part: SD 1.x / 2.x have attention at level 0 and a
    // fourth level, SDXL a vector-condition embedding.
    expect_cases("sd1 controlnet", convert_diffusers_controlnet_to_original_sd1,
                 {
                     {"down_blocks.0.attentions.1.proj_out.weight", "input_blocks.2.1.proj_out.weight"},
                     {"down_blocks.3.resnets.1.conv2.weight", "input_blocks.11.0.out_layers.3.weight"},
                     {"down_blocks.2.attentions.0.transformer_blocks.0.attn2.to_k.weight",
                      "input_blocks.7.1.transformer_blocks.0.attn2.to_k.weight"},
                     {"add_embedding.linear_1.bias", "add_embedding.linear_1.bias"},
                 });
    // The first two rows are names that the SD 1.x converter renames just above. SDXL has no
    // attention at level 0 and no fourth level, so its converter must leave them alone instead of
    // giving them a number that belongs to another block.
    expect_cases("sdxl controlnet", convert_diffusers_controlnet_to_original_sdxl,
                 {
                     {"down_blocks.0.attentions.1.proj_out.weight", "down_blocks.0.attentions.1.proj_out.weight"},
                     {"down_blocks.3.resnets.1.conv2.weight", "down_blocks.3.resnets.1.conv2.weight"},
                     {"add_embedding.linear_1.bias", "label_emb.0.0.bias"},
                 });
    // A name already in the reference form is not a diffusers name, so a checkpoint in that form
    // is not taken for one to convert.
    EXPECT_FALSE(names::is_diffusers_controlnet_name("input_blocks.1.0.in_layers.0.weight"));
    // "conv_in" is also found in a diffusers UNet. The answer concerns the form of the name and
    // does not prove that the file is a ControlNet.
    EXPECT_TRUE(names::is_diffusers_controlnet_name("conv_in.bias"));
    EXPECT_TRUE(names::is_diffusers_controlnet_name("controlnet_mid_block.weight"));
    // A ControlNet has only the encoder half and the middle block, so decoder names are not its
    // own.
    EXPECT_FALSE(names::is_diffusers_controlnet_name("up_blocks.0.resnets.0.conv1.weight"));
}

// Separate query, key and value tensors go to one fused name with a number behind it: to_k ends in
// qkv.weight.1 and add_v_proj in qkv.bias.2. The number keeps the parts distinct and records their
// order. The image side goes to x_block and the "add" and "context" parts go to context_block.
TEST(TransformerNames, Sd3) {
    // Blocks 0 to 37 are covered: 37 is renamed and 38 comes back unchanged. "pos_embed" needs two
    // rules, as the table itself loses its doubled name while the projection under it moves to
    // x_embedder. The last row is a fused tensor under its target name, which must not receive a
    // part number.
    expect_cases("sd3", diffusion(VERSION_SD3),
                 {
                     {"transformer_blocks.0.attn.to_k.weight", "joint_blocks.0.x_block.attn.qkv.weight.1"},
                     {"transformer_blocks.37.ff_context.net.2.bias", "joint_blocks.37.context_block.mlp.fc2.bias"},
                     {"transformer_blocks.38.attn.to_q.weight", "transformer_blocks.38.attn.to_q.weight"},
                     {"transformer_blocks.5.attn2.add_v_proj.bias", "joint_blocks.5.context_block.attn2.qkv.bias.2"},
                     {"transformer_blocks.5.attn.norm_added_k.weight", "joint_blocks.5.context_block.attn.ln_k.weight"},
                     {"transformer_blocks.2.attn2.norm_q.bias", "joint_blocks.2.x_block.attn2.ln_q.bias"},
                     {"pos_embed.pos_embed", "pos_embed"},
                     {"pos_embed.proj.bias", "x_embedder.proj.bias"},
                     {"norm_out.linear.weight", "final_layer.adaLN_modulation.1.weight"},
                     {"time_text_embed.text_embedder.linear_2.bias", "y_embedder.mlp.2.bias"},
                     {"joint_blocks.0.x_block.attn.qkv.weight", "joint_blocks.0.x_block.attn.qkv.weight"},
                 });
}

// The block limits are pinned from both sides: double blocks convert at 18 but not at 19, single
// blocks at 47 but not at 48. In a single block the fused linear1 takes the MLP projection as part
// 3, after query, key and value at 0 to 2. Flux.2 stores that tensor already fused as
// to_qkv_mlp_proj, so its name gets no part number.
TEST(TransformerNames, Flux) {
    // One table serves all these versions, so the special names of one member are converted for
    // the others as well. A rule added for one model must not clash with the names of another.
    for (SDVersion v : {VERSION_FLUX, VERSION_FLUX_FILL, VERSION_FLUX_CONTROLS, VERSION_FLEX_2,
                        VERSION_CHROMA_RADIANCE, VERSION_FLUX2, VERSION_FLUX2_KLEIN, VERSION_OVIS_IMAGE,
                        VERSION_LONGCAT_IMAGE, VERSION_SEFI_IMAGE}) {
        // "proj_out" depends on its place: inside a single block it becomes linear2, at the top
        // level final_layer.linear. Norm weights become "scale" even when the rest of the name is
        // already in the target form. The guidance norms 0 to 4 follow suit, while norms.5 lies
        // past the last layer and keeps "weight". For x_embedder only the front is replaced, and
        // whatever follows is carried over.
        expect_cases("flux", diffusion(v),
                     {
                         {"time_embed.timestep_embedder.linear_1.weight", "time_in.in_layer.weight"},
                         {"time_text_embed.timestep_embedder.linear_1.weight", "time_in.in_layer.weight"},
                         {"time_text_embed.guidance_embedder.linear_2.bias", "guidance_in.out_layer.bias"},
                         {"transformer_blocks.3.attn.add_v_proj.bias", "double_blocks.3.txt_attn.qkv.bias.2"},
                         {"transformer_blocks.19.attn.to_q.weight", "transformer_blocks.19.attn.to_q.weight"},
                         {"transformer_blocks.18.attn.norm_added_q.weight",
                          "double_blocks.18.txt_attn.norm.query_norm.scale"},
                         {"single_transformer_blocks.5.proj_mlp.weight", "single_blocks.5.linear1.weight.3"},
                         {"single_transformer_blocks.5.proj_out.weight", "single_blocks.5.linear2.weight"},
                         {"single_transformer_blocks.47.norm.linear.bias", "single_blocks.47.modulation.lin.bias"},
                         {"single_transformer_blocks.48.norm.linear.bias", "single_transformer_blocks.48.norm.linear.bias"},
                         // Flux.2's own diffusers names
                         {"time_guidance_embed.timestep_embedder.linear_2.weight", "time_in.out_layer.weight"},
                         {"time_guidance_embed.guidance_embedder.linear_1.weight", "guidance_in.in_layer.weight"},
                         {"double_stream_modulation_txt.linear.weight", "double_stream_modulation_txt.lin.weight"},
                         {"single_stream_modulation.linear.weight", "single_stream_modulation.lin.weight"},
                         {"transformer_blocks.2.ff.linear_in.weight", "double_blocks.2.img_mlp.0.weight"},
                         {"transformer_blocks.2.ff_context.linear_out.weight", "double_blocks.2.txt_mlp.2.weight"},
                         {"single_transformer_blocks.47.attn.to_qkv_mlp_proj.weight", "single_blocks.47.linear1.weight"},
                         {"single_transformer_blocks.0.attn.to_out.weight", "single_blocks.0.linear2.weight"},
                         {"proj_out.weight", "final_layer.linear.weight"},
                         {"double_blocks.3.img_attn.norm.query_norm.weight",
                          "double_blocks.3.img_attn.norm.query_norm.scale"},
                         {"single_blocks.7.norm.key_norm.weight", "single_blocks.7.norm.key_norm.scale"},
                         {"double_blocks.3.img_attn.qkv.weight", "double_blocks.3.img_attn.qkv.weight"},
                         {"x_embedder.weight.extra.text", "img_in.weight.extra.text"},
                         {"context_embedder.bias", "txt_in.bias"},
                         // Ovis Image's bare time embedder and text norm
                         {"timestep_embedder.linear_2.bias", "time_in.out_layer.bias"},
                         {"context_embedder_norm.weight", "txt_norm.scale"},
                         // Chroma's approximator: five residual layers
                         {"distilled_guidance_layer.layers.0.linear_1.weight",
                          "distilled_guidance_layer.layers.0.in_layer.weight"},
                         {"distilled_guidance_layer.layers.4.linear_2.bias",
                          "distilled_guidance_layer.layers.4.out_layer.bias"},
                         {"distilled_guidance_layer.norms.3.weight", "distilled_guidance_layer.norms.3.scale"},
                         {"distilled_guidance_layer.norms.5.weight", "distilled_guidance_layer.norms.5.weight"},
                         {"distilled_guidance_layer.in_proj.weight", "distilled_guidance_layer.in_proj.weight"},
                     });
    }
}

// The inputs are nearly in the target form: "_qkv" becomes ".qkv", "linear" becomes "lin", and the
// numbered MLP layers 0 and 2 of an embedder become in_layer and out_layer. An fc2 in a block
// becomes position 2 of its MLP.
TEST(TransformerNames, HunyuanVideo) {
    // Not every rule stops at the same block. At 54 the query norm comes back unchanged, while the
    // qkv rename still applies, so the limit on block numbers belongs to the norm rule and not to
    // the whole converter.
    expect_cases("hunyuan", diffusion(VERSION_HUNYUAN_VIDEO),
                 {
                     {"double_blocks.53.img_attn_qkv.weight", "double_blocks.53.img_attn.qkv.weight"},
                     {"double_blocks.12.img_mod.linear.bias", "double_blocks.12.img_mod.lin.bias"},
                     {"double_blocks.0.txt_attn_k_norm.weight", "double_blocks.0.txt_attn.norm.key_norm.scale"},
                     {"double_blocks.7.txt_mlp.fc2.weight", "double_blocks.7.txt_mlp.2.weight"},
                     {"time_in.mlp.2.weight", "time_in.out_layer.weight"},
                     {"txt_in.t_embedder.mlp.0.bias", "txt_in.t_embedder.in_layer.bias"},
                     {"single_blocks.0.modulation.linear.weight", "single_blocks.0.modulation.lin.weight"},
                     {"txt_in.individual_token_refiner.blocks.1.self_attn_qkv.weight",
                      "txt_in.individual_token_refiner.blocks.1.self_attn.qkv.weight"},
                     {"txt_in.individual_token_refiner.blocks.1.mlp.fc2.bias",
                      "txt_in.individual_token_refiner.blocks.1.mlp.2.bias"},
                     {"double_blocks.54.img_attn_q_norm.weight", "double_blocks.54.img_attn_q_norm.weight"},
                     {"double_blocks.54.img_attn_qkv.weight", "double_blocks.54.img_attn.qkv.weight"},
                 });
}

// Three block lists with limits of their own: layers convert up to 29 and noise_refiner up to 1,
// while 30 and 2 come back unchanged. Key and value become parts 1 and 2 of the fused qkv. The
// "2-1" in the embedder and final layer names is a key of the diffusers module and is dropped.
TEST(TransformerNames, ZImage) {
    // The last row is an attention tensor that is fused already. It must not be given a part
    // number, or it would be taken for one third of itself.
    expect_cases("z-image", diffusion(VERSION_Z_IMAGE),
                 {
                     {"layers.0.attention.to_k.bias", "layers.0.attention.qkv.bias.1"},
                     {"layers.29.attention.to_out.0.weight", "layers.29.attention.out.weight"},
                     {"layers.30.attention.to_q.weight", "layers.30.attention.to_q.weight"},
                     {"noise_refiner.1.attention.norm_q.weight", "noise_refiner.1.attention.q_norm.weight"},
                     {"noise_refiner.2.attention.to_q.weight", "noise_refiner.2.attention.to_q.weight"},
                     {"context_refiner.0.attention.to_v.weight", "context_refiner.0.attention.qkv.weight.2"},
                     {"all_x_embedder.2-1.weight", "x_embedder.weight"},
                     {"all_final_layer.2-1.linear.bias", "final_layer.linear.bias"},
                     {"layers.3.attention.qkv.weight", "layers.3.attention.qkv.weight"},
                 });
}

// Two diffusers spellings are accepted side by side. The output projection comes as to_out.0 or as
// to_out, and the last modulation comes as modulation.weight or as scale_shift_table; each pair
// meets at one name. The modulation tables end in "lin" with no ".weight" behind it.
TEST(TransformerNames, Krea2) {
    // The main blocks and the text fusion blocks share the rules for their parts: to_q becomes wq
    // and norm_k becomes qknorm.knorm.scale in either. Only the front differs, with
    // transformer_blocks shortened to blocks and text_fusion joined to txtfusion. norm1 and norm2
    // are the norms before and after, prenorm and postnorm.
    expect_cases("krea2", diffusion(VERSION_KREA2),
                 {
                     {"img_in.weight", "first.weight"},
                     {"transformer_blocks.3.attn.to_out.0.weight", "blocks.3.attn.wo.weight"},
                     {"transformer_blocks.3.attn.to_out.weight", "blocks.3.attn.wo.weight"},
                     {"text_fusion.layerwise_blocks.0.attn.to_q.weight",
                      "txtfusion.layerwise_blocks.0.attn.wq.weight"},
                     {"transformer_blocks.0.ff.down.bias", "blocks.0.mlp.down.bias"},
                     {"transformer_blocks.0.attn.to_gate.weight", "blocks.0.attn.gate.weight"},
                     {"final_layer.norm.weight", "last.norm.scale"},
                     {"final_layer.modulation.weight", "last.modulation.lin"},
                     // The text norm is a "scale" like every norm of the network.
                     {"txt_in.norm.weight", "txtmlp.0.scale"},
                     {"txt_in.linear_2.bias", "txtmlp.3.bias"},
                     {"time_mod_proj.weight", "tproj.1.weight"},
                     // Krea2Transformer2DModel's norms and modulation tables.
                     {"transformer_blocks.1.attn.norm_q.weight", "blocks.1.attn.qknorm.qnorm.scale"},
                     {"text_fusion.refiner_blocks.1.attn.norm_k.weight",
                      "txtfusion.refiner_blocks.1.attn.qknorm.knorm.scale"},
                     {"transformer_blocks.0.norm1.weight", "blocks.0.prenorm.scale"},
                     {"text_fusion.layerwise_blocks.0.norm2.weight", "txtfusion.layerwise_blocks.0.postnorm.scale"},
                     {"transformer_blocks.7.scale_shift_table", "blocks.7.mod.lin"},
                     {"final_layer.scale_shift_table", "last.modulation.lin"},
                     // Checkpoint names pass through.
                     {"blocks.0.prenorm.scale", "blocks.0.prenorm.scale"},
                     {"last.modulation.lin", "last.modulation.lin"},
                 });
}

// Each result starts with exactly one "net.". It is added where missing, kept where present, and a
// "model." in front of it is removed, so running the converter on its own output changes nothing
// for these rows.
TEST(TransformerNames, Anima) {
    // Of the diffusers attentions attn1 is the self attention and attn2 the cross attention.
    // norm2.linear_2 belongs to the second of them and lands at position 2 of its modulation. The
    // adapter rows look much like block names but gain only the front: its q_proj must not be
    // shortened by a rule meant for the main blocks.
    expect_cases("anima", diffusion(VERSION_ANIMA),
                 {
                     {"blocks.0.attn.weight", "net.blocks.0.attn.weight"},
                     {"net.blocks.0.attn.weight", "net.blocks.0.attn.weight"},
                     {"model.net.llm_adapter.embed.weight", "net.llm_adapter.embed.weight"},
                     {"", "net."},
                     // CosmosTransformer3DModel's names (diffusers folder).
                     {"patch_embed.proj.weight", "net.x_embedder.proj.1.weight"},
                     {"time_embed.norm.weight", "net.t_embedding_norm.weight"},
                     {"transformer_blocks.1.norm2.linear_2.weight", "net.blocks.1.adaln_modulation_cross_attn.2.weight"},
                     {"transformer_blocks.0.attn1.to_out.0.weight", "net.blocks.0.self_attn.output_proj.weight"},
                     {"transformer_blocks.0.attn2.norm_k.weight", "net.blocks.0.cross_attn.k_norm.weight"},
                     {"transformer_blocks.3.ff.net.0.proj.weight", "net.blocks.3.mlp.layer1.weight"},
                     {"norm_out.linear_1.weight", "net.final_layer.adaln_modulation.1.weight"},
                     {"proj_out.weight", "net.final_layer.linear.weight"},
                     // The adapter's names are its own in both layouts; block renames stay inside blocks.
                     {"llm_adapter.blocks.0.self_attn.q_proj.weight", "net.llm_adapter.blocks.0.self_attn.q_proj.weight"},
                     {"llm_adapter.norm.weight", "net.llm_adapter.norm.weight"},
                 });
}

// Sequential positions are turned into names. The position of the last two convolutions depends on
// how many upsampling steps stand before them, so 2, 5 and 8 all mean conv_hr and 4, 7 and 10 all
// mean conv_last. These pairs lie two apart: 2 and 4 with no step, 5 and 7 with one, 8 and 10 with
// two. Because several inputs share a result, the mapping cannot be reversed from the name alone.
TEST(EsrganNames, SequentialLayoutToRrdbNet) {
    // Under model.1.sub a number followed by RDB is a residual block, while one followed directly
    // by weight or bias is the convolution that closes the body. Blocks up to 63 are converted and
    // 64 is left alone in both forms. Positions 9 and 11 match no convolution and stay, as do
    // names that are already converted.
    expect_cases("esrgan", convert_esrgan_tensor_name,
                 {
                     {"model.1.sub.3.RDB2.conv5.0.weight", "body.3.rdb2.conv5.weight"},
                     {"model.1.sub.63.RDB3.conv1.0.bias", "body.63.rdb3.conv1.bias"},
                     {"model.1.sub.23.weight", "conv_body.weight"},
                     {"model.1.sub.23.bias", "conv_body.bias"},
                     {"model.0.bias", "conv_first.bias"},
                     {"model.10.weight", "conv_last.weight"},
                     {"model.3.weight", "conv_up1.weight"},
                     {"model.6.bias", "conv_up2.bias"},
                     {"model.2.weight", "conv_hr.weight"},
                     {"model.5.weight", "conv_hr.weight"},
                     {"model.8.weight", "conv_hr.weight"},
                     {"model.4.weight", "conv_last.weight"},
                     {"model.7.weight", "conv_last.weight"},
                     {"model.9.weight", "model.9.weight"},
                     {"model.11.weight", "model.11.weight"},
                     {"model.1.sub.64.weight", "model.1.sub.64.weight"},
                     {"model.1.sub.64.RDB1.conv1.0.weight", "model.1.sub.64.RDB1.conv1.0.weight"},
                     {"conv_first.weight", "conv_first.weight"},
                     {"body.0.rdb1.conv1.weight", "body.0.rdb1.conv1.weight"},
                 });
}

// Matching is on the complete key: the same name ending in "bias", or with ".x" behind it, is a
// different key and stays. A prefix match would rename tensors that the tables do not list.
TEST(PhotoMakerNames, ExactKeysOnly) {
    expect_cases("pmid", convert_pmid_name,
                 {
                     {"pmid.vision_model.visual_projection.weight", "pmid.visual_projection.weight"},
                     {"pmid.vision_model.visual_projection.bias", "pmid.vision_model.visual_projection.bias"},
                     {"pmid.vision_model.visual_projection.weight.x", "pmid.vision_model.visual_projection.weight.x"},
                 });
    // Positions in a sequence become named layers. In layers.L.1 the entry 1 becomes 1.fc1 and the
    // entry 3 becomes 1.fc2, so the second number changes as well: 3.1.3 gives 3.1.1.fc2. Layers 0
    // and 3 are converted, layer 4 is not, and entry 0 keeps its name.
    expect_cases("pmid v2", convert_pmid_v2_name,
                 {
                     {"pmid.qformer_perceiver.perceiver_resampler.layers.0.1.1.weight",
                      "pmid.qformer_perceiver.perceiver_resampler.layers.0.1.1.fc1.weight"},
                     {"pmid.qformer_perceiver.perceiver_resampler.layers.3.1.3.weight",
                      "pmid.qformer_perceiver.perceiver_resampler.layers.3.1.1.fc2.weight"},
                     {"pmid.qformer_perceiver.token_proj.0.bias", "pmid.qformer_perceiver.token_proj.fc1.bias"},
                     {"pmid.qformer_perceiver.perceiver_resampler.layers.4.1.1.weight",
                      "pmid.qformer_perceiver.perceiver_resampler.layers.4.1.1.weight"},
                     {"pmid.qformer_perceiver.perceiver_resampler.layers.0.1.0.weight",
                      "pmid.qformer_perceiver.perceiver_resampler.layers.0.1.0.weight"},
                     {"pmid.qformer_perceiver.token_proj.0.bias.x", "pmid.qformer_perceiver.token_proj.0.bias.x"},
                 });
    // the two maps never both change one name
    for (const auto& kv : names::pmid_name_map()) {
        // Looks at the results of the first map, not at its keys. The v2 rows above all begin with
        // this front, so a result outside it cannot be picked up and renamed a second time.
        EXPECT_FALSE(names::has_prefix(kv.second, "pmid.qformer_perceiver"));
    }
}

}  // namespace
