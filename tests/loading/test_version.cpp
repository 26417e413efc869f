/*
 * Checks which model version the loader infers from tensor names and a few extents, without
 * opening a model file. The tests describe a checkpoint as a short list of records; detect()
 * registers them with a fresh ModelLoader and returns its answer, so one case cannot leave tensors
 * behind for the next. One table pairs record sets with the version expected, and further tests
 * cover sets that match several versions at once, the adjustable Wan width, and detection after
 * renaming. The Wan test changes a width held outside the loader, so it has to be reset before
 * other detections run.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "loading/model_loader.h"
#include "loading/wan_detection_testing.h"

namespace {

// A tensor reduced to its name and the three extents the cases vary. Extents left out of an
// initialiser stay 1, so a record given only a name tests for that name's presence.
struct Rec {
    std::string name;
    int64_t ne0 = 1;
    int64_t ne2 = 1;
    int64_t ne3 = 1;
};

// Records are added in the order given, and that order can decide the result, as TieBreaks shows
// with its first two checks.
SDVersion detect(const std::vector<Rec>& recs) {
    ModelLoader loader;
    for (const Rec& r : recs) {
        // The second extent is fixed at 1, so no case here can depend on it.
        int64_t ne[4] = {r.ne0, 1, r.ne2, r.ne3};
        loader.add_tensor_storage(TensorStorage(r.name, GGML_TYPE_F16, ne, 4, 0));
    }
    return loader.get_sd_version();
}

// Must stay above the records below: namespace-scope objects in one source file are initialised in
// order of definition, and several of these build their names from it.
const std::string D = "model.diffusion_model.";
// The text embedding width separates the families: with the same UNet records, 768 gives the SD
// 1.x results and 1024 the SD 2.x ones, while 512 in the table gives VERSION_COUNT.
const Rec kTok768 = {"cond_stage_model.transformer.text_model.embeddings.token_embedding.weight", 768};
const Rec kTok1024 = {"cond_stage_model.model.token_embedding.weight", 1024};
// The input channel count c goes in ne2 and picks the variant: in the table 4 is the base model, 8
// pix2pix and 9 inpaint.
Rec unet_in(int64_t c) { return {D + "input_blocks.0.0.weight", 320, c}; }
// Tells full UNets from reduced ones. With kTok768 and unet_in(4) the result is SD1 when this is
// present and SDXS_512_DS when it is absent; in the SDXL cases its absence gives Vega, or SSD-1B
// if a further output block is there.
const Rec kMid = {D + "middle_block.1.proj_in.weight"};
// Marks the SDXL family even without a first text encoder, as the inpaint, pix2pix and Vega cases
// show.
const Rec kSecond = {"conditioner.embedders.1.model.token_embedding.weight", 1280};
const Rec kUnetBlock = {D + "input_blocks.1.0.in_layers.0.weight"};
const Rec kWan = {D + "blocks.0.cross_attn.norm_k.weight"};
// The image input width then selects the variant: 64 Flux, 384 Fill, 128 Controls, 196 Flex 2.
// Width 384 together with a text input of width 3584 is LongCat instead.
const Rec kFlux = {D + "double_blocks.0.img_attn.qkv.weight"};

struct Case {
    const char* what;
    std::vector<Rec> recs;
    // VERSION_COUNT stands for no version recognised, as for the empty set.
    SDVersion want;
};

// Each set is close to the smallest that gives its version, so adding or dropping one record often
// moves a case to a neighbouring variant.
TEST(VersionDetection, EveryResult) {
    const std::vector<Case> cases = {
        {"empty", {}, VERSION_COUNT},
        {"sd1", {kTok768, unet_in(4), kUnetBlock, kMid}, VERSION_SD1},
        {"sd1 inpaint", {kTok768, unet_in(9), kMid}, VERSION_SD1_INPAINT},
        {"pix2pix", {kTok768, unet_in(8), kMid}, VERSION_SD1_PIX2PIX},
        {"sd1 tiny", {kTok768, unet_in(4), {D + "output_blocks.7.1.proj_in.weight"}}, VERSION_SD1_TINY_UNET},
        {"sd2", {kTok1024, unet_in(4), kMid}, VERSION_SD2},
        {"sd2 inpaint", {kTok1024, unet_in(9), kMid}, VERSION_SD2_INPAINT},
        {"sd2 tiny", {kTok1024, unet_in(4)}, VERSION_SD2_TINY_UNET},
        {"sdxs 512", {kTok768, unet_in(4)}, VERSION_SDXS_512_DS},
        {"sdxs 09", {kTok1024, unet_in(4), {D + "output_blocks.7.1.transformer_blocks.0.attn1.to_k.weight", 1024}},
         VERSION_SDXS_09},
        {"sdxl", {kTok768, kSecond, unet_in(4), kUnetBlock, kMid}, VERSION_SDXL},
        {"sdxl inpaint", {kSecond, unet_in(9), kUnetBlock}, VERSION_SDXL_INPAINT},
        {"sdxl pix2pix", {kSecond, unet_in(8), kUnetBlock}, VERSION_SDXL_PIX2PIX},
        {"vega", {kSecond, unet_in(4), kUnetBlock}, VERSION_SDXL_VEGA},
        {"ssd1b", {kSecond, unet_in(4), kUnetBlock, {D + "output_blocks.3.1.transformer_blocks.1.attn1.to_q.weight"}},
         VERSION_SDXL_SSD1B},
        {"svd", {kTok1024, {D + "input_blocks.8.0.time_mixer.mix_factor"}}, VERSION_SVD},
        {"sd3", {{D + "joint_blocks.0.x_block.attn.qkv.weight"}}, VERSION_SD3},
        {"flux", {kFlux, {D + "img_in.weight", 64}}, VERSION_FLUX},
        {"flux fill", {kFlux, {D + "img_in.weight", 384}}, VERSION_FLUX_FILL},
        {"flux control", {kFlux, {D + "img_in.weight", 128}}, VERSION_FLUX_CONTROLS},
        {"flex 2", {kFlux, {D + "img_in.weight", 196}}, VERSION_FLEX_2},
        {"chroma radiance", {{D + "nerf_final_layer_conv.conv.weight"}}, VERSION_CHROMA_RADIANCE},
        {"wan", {kWan}, VERSION_WAN2},
        {"wan i2v", {kWan, {D + "patch_embedding.weight", 1, 1, 184320}}, VERSION_WAN2_2_I2V},
        {"wan ti2v", {kWan, {D + "patch_embedding.weight", 1, 1, 147456}}, VERSION_WAN2_2_TI2V},
        {"wan i2v with img_emb", {kWan, {D + "patch_embedding.weight", 1, 1, 184320}, {D + "img_emb.proj.0.weight"}},
         VERSION_WAN2},
        {"lingbot", {{D + "patch_embedder.weight"}}, VERSION_LINGBOT_VIDEO},
        {"qwen image", {{D + "transformer_blocks.0.img_mod.1.weight"}}, VERSION_QWEN_IMAGE},
        {"qwen image 64-wide input", {{D + "transformer_blocks.0.img_mod.1.weight"}, {D + "img_in.weight", 64}},
         VERSION_QWEN_IMAGE},
        {"qwen layered",
         {{D + "transformer_blocks.0.img_mod.1.weight"}, {D + "time_text_embed.addition_t_embedding.weight"}},
         VERSION_QWEN_IMAGE_LAYERED},
        {"mage flow", {{D + "transformer_blocks.0.img_mod.1.weight"}, {D + "img_in.weight", 128}}, VERSION_MAGE_FLOW},
        {"hunyuan",
         {{D + "txt_in.individual_token_refiner.blocks.0.adaLN_modulation.1.weight"}},
         VERSION_HUNYUAN_VIDEO},
        {"anima", {{"net.llm_adapter.blocks.0.cross_attn.q_proj.weight"}}, VERSION_ANIMA},
        {"flux2", {{D + "double_stream_modulation_img.lin.weight"}, {D + "single_blocks.47.linear1.weight"}},
         VERSION_FLUX2},
        {"flux2 klein", {{D + "double_stream_modulation_img.lin.weight"}}, VERSION_FLUX2_KLEIN},
        {"ltxav", {{D + "adaln_single.emb.timestep_embedder.linear_1.bias"}}, VERSION_LTXAV},
        {"minimax", {{D + "video_patch_proj.weight"}, {D + "audio_patch_proj.weight"}}, VERSION_MINIMAX_H3},
        {"hidream o1",
         {{"model.x_embedder.proj1.weight"}, {"model.language_model.layers.0.self_attn.q_proj.weight"}},
         VERSION_HIDREAM_O1},
        {"z image", {{D + "cap_embedder.0.weight"}}, VERSION_Z_IMAGE},
        {"boogu", {{"x.double_stream_layers.0.img_instruct_attn.processor.img_to_q.weight"}}, VERSION_BOOGU_IMAGE},
        {"ovis", {{D + "double_blocks.0.img_mlp.gate_proj.weight"}}, VERSION_OVIS_IMAGE},
        {"ernie", {{D + "layers.0.adaLN_sa_ln.weight"}}, VERSION_ERNIE_IMAGE},
        {"lens",
         {{D + "transformer_blocks.0.attn.norm_added_q.weight"}, {D + "transformer_blocks.0.img_mlp.w1.weight"}},
         VERSION_LENS},
        {"minit2i", {{"net.img_embedder.proj1.weight"}}, VERSION_MINIT2I},
        {"longcat", {kFlux, {D + "img_in.weight", 384}, {D + "txt_in.weight", 3584}}, VERSION_LONGCAT_IMAGE},
        {"pid", {{D + "net.lq_proj.latent_proj.0.weight"}}, VERSION_PID},
        {"ideogram", {{"embed_image_indicator.weight"}}, VERSION_IDEOGRAM4},
        {"sefi", {{"dual_time_embed.semantic_embedder.linear_1.weight"}}, VERSION_SEFI_IMAGE},
        {"krea2", {{D + "text_fusion.projector.weight"}}, VERSION_KREA2},
        {"unet, unknown text width", {{"te.text_model.embeddings.token_embedding.weight", 512}, unet_in(4), kMid},
         VERSION_COUNT},
        {"hidream names without the language model", {{"model.x_embedder.proj1.weight"}}, VERSION_COUNT},
    };
    for (const Case& c : cases) {
        // The label is streamed because a failure would otherwise not say which row of the table
        // it came from.
        EXPECT_EQ(detect(c.recs), c.want) << c.what;
    }
}

TEST(VersionDetection, TieBreaks) {
    Rec pid = {D + "net.lq_proj.latent_proj.0.weight"};
    Rec sd3 = {D + "joint_blocks.0.x_block.attn.qkv.weight"};
    // The same two records in both orders: neither name outranks the other, so whichever was added
    // first wins.
    EXPECT_EQ(detect({pid, sd3}), VERSION_PID);
    EXPECT_EQ(detect({sd3, pid}), VERSION_SD3);
    // Wan before SDXL, SDXL before Flux.2, Flux.2 before Flux, Flux before SD 1.x.
    EXPECT_EQ(detect({kSecond, unet_in(4), kUnetBlock, kMid, kWan}), VERSION_WAN2);
    // The Flux.2 record comes last here and loses, whereas the Wan record above also comes last
    // and wins, so rank and not position decides these.
    EXPECT_EQ(detect({kSecond, unet_in(4), kUnetBlock, kMid, {D + "double_stream_modulation_img.lin.weight"}}),
              VERSION_SDXL);
    // Klein and not the larger Flux.2, because no single_blocks.47 record is present.
    EXPECT_EQ(detect({kFlux, {D + "double_stream_modulation_img.lin.weight"}}), VERSION_FLUX2_KLEIN);
    EXPECT_EQ(detect({kTok768, unet_in(4), kMid, kFlux}), VERSION_FLUX);
    // Diffusers spellings give the same SDXL answers.
    EXPECT_EQ(detect({{"te.1.text_model.embeddings.token_embedding.weight", 1280},
                      {"unet.down_blocks.0.resnets.0.conv1.weight"},
                      {"unet.conv_in.weight", 320, 4},
                      {"unet.mid_block.resnets.1.conv1.weight"}}),
              VERSION_SDXL);
    // A single encoder never makes a UNet XL.
    EXPECT_EQ(detect({kTok768, kUnetBlock, unet_in(4), kMid}), VERSION_SD1);
}

// The Wan 2.2 variants follow the patch embedding's channel product at the
// width the detection assumes: published sets by default, small sets when a
// test replaces the width (and then the published products no longer match).
TEST(VersionDetection, WanVariantsAtTheDetectionWidth) {
    // Hides the outer Case inside this test. The product goes in the fourth extent of the patch
    // embedding: 48 * 3072 = 147456 and 36 * 5120 = 184320 are the same numbers the main table
    // uses.
    struct Case {
        int64_t width;  // 0: published
        int64_t channels;
        bool image_embedding;
        SDVersion want;
    };
    const Case cases[] = {
        {0, 48 * 3072, false, VERSION_WAN2_2_TI2V},   {0, 36 * 5120, false, VERSION_WAN2_2_I2V},
        {0, 16 * 1536, false, VERSION_WAN2},          {0, 48 * 256, false, VERSION_WAN2},
        {256, 48 * 256, false, VERSION_WAN2_2_TI2V},  {256, 36 * 256, false, VERSION_WAN2_2_I2V},
        {256, 36 * 256, true, VERSION_WAN2},          {256, 16 * 256, false, VERSION_WAN2},
        {256, 48 * 3072, false, VERSION_WAN2},        {256, 36 * 5120, false, VERSION_WAN2},
    };
    for (const Case& c : cases) {
        // Takes effect on detections made afterwards, so it must come before detect(). At width
        // 256 the TI2V product becomes 48 * 256 = 12288, and 147456 falls back to plain Wan.
        wan_detection_testing::set_width(c.width);
        std::vector<Rec> recs = {kWan, {D + "patch_embedding.weight", 1, 1, c.channels}};
        // An image embedding turns a set that would be 2.2 I2V into plain VERSION_WAN2.
        if (c.image_embedding) recs.push_back({D + "img_emb.proj.0.weight"});
        EXPECT_EQ(detect(recs), c.want) << c.width << " " << c.channels << " " << c.image_embedding;
    }
    // Reached even when a row fails, because EXPECT_EQ does not leave the test as an ASSERT would.
    // The check after it confirms that the published width is in force again.
    wan_detection_testing::reset();
    EXPECT_EQ(detect({kWan, {D + "patch_embedding.weight", 1, 1, 48 * 3072}}), VERSION_WAN2_2_TI2V);
}

TEST(VersionDetection, RenamingKeepsVersionField) {
    ModelLoader loader;
    int64_t ne[4] = {768, 1, 1, 1};
    loader.add_tensor_storage(TensorStorage(kTok768.name, GGML_TYPE_F16, ne, 2, 0));
    // Only 320 and the 4 input channels match what unet_in(4) supplies; the 3s are kernel extents,
    // which detect() leaves at 1.
    int64_t ne_in[4] = {320, 3, 4, 3};
    loader.add_tensor_storage(TensorStorage(D + "input_blocks.0.0.weight", GGML_TYPE_F16, ne_in, 4, 0));
    loader.add_tensor_storage(TensorStorage(D + "middle_block.1.proj_in.weight", GGML_TYPE_F16, ne, 2, 0));
    loader.convert_tensors_name();
    // Renaming must not store a detected version in the field; detection still answers SD1 when
    // asked, from the renamed records.
    EXPECT_EQ(loader.version, VERSION_COUNT);
    EXPECT_EQ(loader.get_sd_version(), VERSION_SD1);
    // Three records in and three out: renaming neither dropped one nor let two collide on a key.
    EXPECT_EQ(loader.tensor_storage_map.size(), 3u);
    // The map key and the name inside the record are separate copies, so a rename has to update
    // both.
    for (auto& e : loader.tensor_storage_map) {
        EXPECT_EQ(e.first, e.second.name);
    }
}

}  // namespace
