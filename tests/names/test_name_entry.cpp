// convert_tensor_name: IP-Adapter names, LoRA key forms, component prefixes,
// the autoencoder and ControlNet steps, the shared rewriting helpers and the
// component predicates.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "names/name_conversion.h"

namespace {

// Checks that tensor names written by different model formats and trainers turn into the one name
// the engine uses, and that the smaller rewriting helpers keep the matching order this depends on.
// A table of input, version and expected name drives two parameterised tests: one compares the
// first conversion with the table, the other converts the result again and requires no change.
// Separate tests cover LoRA endings and separators, the in-place replace helpers and the component
// predicates, each with its own local table. The last test converts a mixed list on several
// threads before converting it serially, so the order of those two phases matters.
struct EntryCase {
    // The same input may stand in several rows, because the version is part of the lookup. For
    // example, ip_adapter.1.to_k_ip.weight lands in input_blocks.1.1 for VERSION_SD1 but in
    // input_blocks.4.1 for VERSION_SDXL.
    const char* input;
    SDVersion version;
    // Besides being the right result, this has to be a name that conversion leaves alone, since
    // the row is also used for the second-pass test. For a name with no matching rule it equals
    // the input, as with ip_adapter.2.to_k_ip.weight under VERSION_SD1.
    const char* expected;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the same
// namespace as EntryCase. Without it a failing row would be shown as raw bytes of the struct. The
// version is printed as its number, so a failure reads as the input name followed by the
// enumerator's value.
void PrintTo(const EntryCase& c, std::ostream* os) { *os << c.input << " @" << static_cast<int>(c.version); }

// The fixture holds no state of its own. It only ties the two TEST_P bodies to the same rows, so a
// row added to the table is tested for both its result and its stability.
class ConvertTensorName : public ::testing::TestWithParam<EntryCase> {};

TEST_P(ConvertTensorName, GivesEngineName) {
    const EntryCase& c = GetParam();
    EXPECT_EQ(convert_tensor_name(c.input, c.version), c.expected);
}

// Conversion must be idempotent, because a name may already be in engine form when it arrives. A
// rule that adds something is the risk: attention.to_k.weight becomes attention.qkv.weight.1 for
// VERSION_IDEOGRAM4, and a second pass must not append another part number or treat the fused name
// as a new source form.
TEST_P(ConvertTensorName, ConvertingAgainKeepsTheName) {
    const EntryCase& c = GetParam();
    std::string once = convert_tensor_name(c.input, c.version);
    // Compares with the first result and not with c.expected, so this test reports on stability
    // alone. A row whose first conversion is wrong but stable fails only the other test.
    EXPECT_EQ(convert_tensor_name(once, c.version), once);
}

// Rows are independent, so their order has no effect. Several results involve renumbering:
// down_blocks.3.resnets.1 becomes input_blocks.11, which is 1 + 3 * 3 + 1, and VAE decoder
// up_blocks.0 becomes up.3 because the levels count the other way. Separate projections that the
// engine keeps fused get a part number after the parameter name, with the first part left bare: in
// Flux single blocks to_q gives linear1.weight and proj_mlp gives linear1.weight.3. In LoRA names
// that number comes before the ending, as in qkv.weight.1.lora_down.
const EntryCase kEntryCases[] = {
    // IP-Adapter
    {"ip_adapter.1.to_k_ip.weight", VERSION_SD1,
     "model.diffusion_model.input_blocks.1.1.transformer_blocks.0.attn2.to_k_ip.weight"},
    {"ip_adapter.31.to_v_ip.weight", VERSION_SD2,
     "model.diffusion_model.middle_block.1.transformer_blocks.0.attn2.to_v_ip.weight"},
    {"ip_adapter.1.to_k_ip.weight", VERSION_SDXL,
     "model.diffusion_model.input_blocks.4.1.transformer_blocks.0.attn2.to_k_ip.weight"},
    {"ip_adapter.3.to_k_ip.weight", VERSION_SDXL,
     "model.diffusion_model.input_blocks.4.1.transformer_blocks.1.attn2.to_k_ip.weight"},
    {"ip_adapter.139.to_k_ip.weight", VERSION_SDXL_SSD1B,
     "model.diffusion_model.middle_block.1.transformer_blocks.9.attn2.to_k_ip.weight"},
    {"ip_adapter.1.to_k_ip.weight.extra.more", VERSION_SD1,
     "model.diffusion_model.input_blocks.1.1.transformer_blocks.0.attn2.to_k_ip.weight"},
    {"ip_adapter.2.to_k_ip.weight", VERSION_SD1, "ip_adapter.2.to_k_ip.weight"},
    {"ip_adapter.1.weight", VERSION_SD1, "ip_adapter.1.weight"},
    {"ip_adapter.33.to_k_ip.weight", VERSION_SD1, "ip_adapter.33.to_k_ip.weight"},
    {"ip_adapter.x.to_k_ip.weight", VERSION_SD1, "ip_adapter.x.to_k_ip.weight"},
    {"image_proj.proj.weight", VERSION_SD1, "ip_adapter.image_proj.proj.weight"},
    {"image_proj.proj.weight", VERSION_ESRGAN, "image_proj.proj.weight"},

    // LoRA key forms
    {"lora.lora_unet_down_blocks_0_attentions_0_proj_in.alpha", VERSION_SD1,
     "lora.model.diffusion_model.input_blocks.1.1.proj_in.weight.alpha"},
    {"lora.down_blocks.0.attentions.0.proj_in.lora.down.weight", VERSION_SD1,
     "lora.model.diffusion_model.input_blocks.1.1.proj_in.weight.lora_down"},
    {"lora.unet.down_blocks.0.attentions.0.transformer_blocks.0.attn1.processor.to_q_lora.down.weight", VERSION_SD1,
     "lora.model.diffusion_model.input_blocks.1.1.transformer_blocks.0.attn1.to_q.weight.lora_down"},
    {"lora.transformer.single_transformer_blocks.0.attn.to_q.lora_A.weight", VERSION_FLUX,
     "lora.model.diffusion_model.single_blocks.0.linear1.weight.lora_down"},
    {"lora.single_transformer_blocks.0.attn.to_q.lora_A.weight", VERSION_FLUX,
     "lora.model.diffusion_model.single_blocks.0.linear1.weight.lora_down"},
    {"lora.transformer.single_transformer_blocks.4.proj_mlp.lora_B.weight", VERSION_FLUX,
     "lora.model.diffusion_model.single_blocks.4.linear1.weight.3.lora_up"},
    {"lora.transformer_blocks.2.attn.add_k_proj.lora_A.default.weight", VERSION_FLUX_FILL,
     "lora.model.diffusion_model.double_blocks.2.txt_attn.qkv.weight.1.lora_down"},
    {"lora.lora_unet_double_blocks_0_img_attn_qkv.lora_down.weight", VERSION_FLUX,
     "lora.model.diffusion_model.double_blocks.0.img_attn.qkv.weight.lora_down"},
    {"lora.lora_unet_input_blocks_4_1_transformer_blocks_0_attn1_to_out_0.lora_up.weight", VERSION_SDXL,
     "lora.model.diffusion_model.input_blocks.4.1.transformer_blocks.0.attn1.to_out.0.weight.lora_up"},
    {"lora.lycoris_unet_mid_block_resnets_0_conv1.lokr_w1", VERSION_SD1,
     "lora.model.diffusion_model.middle_block.0.in_layers.2.weight.lokr_w1"},
    {"lora.diffusion_model.input_blocks.1.1.proj_in.diff_b", VERSION_SD1,
     "lora.model.diffusion_model.input_blocks.1.1.proj_in.bias.diff"},
    {"lora.diffusion_model.layers.0.attention.to_k.lora_linear", VERSION_Z_IMAGE,
     "lora.model.diffusion_model.layers.0.attention.qkv.weight.1.alpha"},
    {"lora.lora.unet.conv_in.scale", VERSION_SD3, "lora.model.diffusion_model.conv_in.weight.scale"},
    // Wan: the diffusers class's module names onto the single file's; its
    // names, and the weightless "norm2" of the file, as they are
    {"lora.transformer.blocks.1.attn2.to_out.0.lora_B.weight", VERSION_WAN2,
     "lora.model.diffusion_model.blocks.1.cross_attn.o.weight.lora_up"},
    {"lora.transformer.blocks.0.ffn.net.0.proj.lora_A.weight", VERSION_WAN2_2_TI2V,
     "lora.model.diffusion_model.blocks.0.ffn.0.weight.lora_down"},
    {"lora.transformer.condition_embedder.time_proj.lora_A.weight", VERSION_WAN2,
     "lora.model.diffusion_model.time_projection.1.weight.lora_down"},
    {"lora.transformer.proj_out.lora_B.weight", VERSION_WAN2_2_I2V,
     "lora.model.diffusion_model.head.head.weight.lora_up"},
    {"lora.model.high_noise_transformer.blocks.0.attn2.add_k_proj.lora_A.weight", VERSION_WAN2_2_I2V,
     "lora.model.high_noise_diffusion_model.blocks.0.cross_attn.k_img.weight.lora_down"},
    {"lora.diffusion_model.blocks.0.self_attn.q.diff_b", VERSION_WAN2,
     "lora.model.diffusion_model.blocks.0.self_attn.q.bias.diff"},
    {"lora.diffusion_model.blocks.0.norm2.diff", VERSION_WAN2, "lora.model.diffusion_model.blocks.0.norm2.weight.diff"},
    {"model.diffusion_model.blocks.3.norm3.bias", VERSION_WAN2, "model.diffusion_model.blocks.3.norm3.bias"},
    {"lora.lora_unet_blocks_0_cross_attn_k.alpha", VERSION_WAN2,
     "lora.model.diffusion_model.blocks.0.cross_attn.k.weight.alpha"},
    // LTX 2: the diffusers class's top-level names onto the checkpoint's
    {"lora.transformer.proj_in.lora_A.weight", VERSION_LTXAV, "lora.model.diffusion_model.patchify_proj.weight.lora_down"},
    {"lora.transformer.time_embed.linear.lora_B.weight", VERSION_LTXAV,
     "lora.model.diffusion_model.adaln_single.linear.weight.lora_up"},
    {"lora.transformer.transformer_blocks.1.audio_to_video_attn.to_k.lora_A.weight", VERSION_LTXAV,
     "lora.model.diffusion_model.transformer_blocks.1.audio_to_video_attn.to_k.weight.lora_down"},
    {"model.diffusion_model.audio_adaln_single.linear.weight", VERSION_LTXAV,
     "model.diffusion_model.audio_adaln_single.linear.weight"},
    // "lora_unet_" keys of the top-level layers of Qwen Image and Flux
    {"lora.lora_unet_time_text_embed_timestep_embedder_linear_1.lora_down.weight", VERSION_QWEN_IMAGE,
     "lora.model.diffusion_model.time_text_embed.timestep_embedder.linear_1.weight.lora_down"},
    {"lora.lora_unet_img_in.alpha", VERSION_QWEN_IMAGE, "lora.model.diffusion_model.img_in.weight.alpha"},
    {"lora.lora_unet_norm_out_linear.lora_up.weight", VERSION_QWEN_IMAGE,
     "lora.model.diffusion_model.norm_out.linear.weight.lora_up"},
    {"lora.lora_unet_txt_in.lora_down.weight", VERSION_FLUX, "lora.model.diffusion_model.txt_in.weight.lora_down"},
    // diffusers pipelines' text-encoder keys, with and without "text_model."
    {"lora.text_encoder.encoder.layers.0.self_attn.q_proj.lora_A.weight", VERSION_SD2,
     "lora.cond_stage_model.transformer.text_model.encoder.layers.0.self_attn.q_proj.weight.lora_down"},
    {"lora.text_encoder_2.text_model.encoder.layers.3.mlp.fc2.lora_B.weight", VERSION_SDXL,
     "lora.cond_stage_model.1.transformer.text_model.encoder.layers.3.mlp.fc2.weight.lora_up"},
    {"lora.text_encoder.text_model.encoder.layers.0.self_attn.out_proj.lora_A.weight", VERSION_FLUX,
     "lora.text_encoders.clip_l.transformer.text_model.encoder.layers.0.self_attn.out_proj.weight.lora_down"},
    {"lora.text_encoder_2.encoder.layers.0.self_attn.k_proj.lora_A.weight", VERSION_SD3,
     "lora.text_encoders.clip_g.transformer.text_model.encoder.layers.0.self_attn.k_proj.weight.lora_down"},
    // a T5 "text_encoder" (Chroma's, detected as Flux) by its module paths
    {"lora.text_encoder.encoder.block.1.layer.0.SelfAttention.q.lora_A.weight", VERSION_FLUX,
     "lora.text_encoders.t5xxl.transformer.encoder.block.1.layer.0.SelfAttention.q.weight.lora_down"},
    {"lora.text_encoder.encoder.block.0.layer.1.DenseReluDense.wi_1.lora_B.weight", VERSION_CHROMA_RADIANCE,
     "lora.text_encoders.t5xxl.transformer.encoder.block.0.layer.1.DenseReluDense.wi_1.weight.lora_up"},
    {"lora.text_encoder.encoder.final_layer_norm.diff", VERSION_FLUX,
     "lora.text_encoders.t5xxl.transformer.encoder.final_layer_norm.weight.diff"},
    {"lora.text_encoder.shared.diff", VERSION_FLUX, "lora.text_encoders.t5xxl.transformer.shared.weight.diff"},
    {"lora.text_encoder.encoder.embed_tokens.diff", VERSION_FLUX,
     "lora.text_encoders.t5xxl.transformer.encoder.embed_tokens.weight.diff"},
    {"lora.text_encoder.encoder.layers.1.mlp.fc1.lora_B.weight", VERSION_FLUX,
     "lora.text_encoders.clip_l.transformer.text_model.encoder.layers.1.mlp.fc1.weight.lora_up"},
    {"lora.text_encoder.final_layer_norm.diff", VERSION_FLUX,
     "lora.text_encoders.clip_l.transformer.text_model.final_layer_norm.weight.diff"},
    {"model.diffusion_model.a.processor.b", VERSION_SD3, "model.diffusion_model.a.processor.b"},

    // component prefixes, version-dependent rows
    {"te1.text_model.final_layer_norm.weight", VERSION_FLUX,
     "text_encoders.clip_l.transformer.text_model.final_layer_norm.weight"},
    {"te1.text_model.final_layer_norm.weight", VERSION_OVIS_IMAGE,
     "text_encoders.clip_l.transformer.text_model.final_layer_norm.weight"},
    {"te1.text_model.final_layer_norm.weight", VERSION_SDXL,
     "cond_stage_model.transformer.text_model.final_layer_norm.weight"},
    // SD 3.x trainers' "lora_te1_" / "lora_te2_" are CLIP-L and CLIP-G
    {"te1.text_model.final_layer_norm.weight", VERSION_SD3,
     "text_encoders.clip_l.transformer.text_model.final_layer_norm.weight"},
    {"te2.text_model.final_layer_norm.weight", VERSION_SD3,
     "text_encoders.clip_g.transformer.text_model.final_layer_norm.weight"},
    {"te2.text_model.final_layer_norm.weight", VERSION_WAN2,
     "cond_stage_model.1.transformer.text_model.final_layer_norm.weight"},
    {"clip_l.text_model.embeddings.token_embedding.weight", VERSION_SD1,
     "cond_stage_model.transformer.text_model.embeddings.token_embedding.weight"},
    {"clip_g.text_model.embeddings.token_embedding.weight", VERSION_SDXL,
     "cond_stage_model.1.transformer.text_model.embeddings.token_embedding.weight"},
    {"clip_l.text_model.embeddings.token_embedding.weight", VERSION_SD3,
     "text_encoders.clip_l.transformer.text_model.embeddings.token_embedding.weight"},
    {"clip_g.text_model.embeddings.token_embedding.weight", VERSION_WAN2,
     "text_encoders.clip_g.transformer.text_model.embeddings.token_embedding.weight"},
    {"te3.encoder.block.0.layer.0.SelfAttention.q.weight", VERSION_SD3,
     "text_encoders.t5xxl.transformer.encoder.block.0.layer.0.SelfAttention.q.weight"},
    {"conditioner.embedders.0.open_clip.model.ln_final.weight", VERSION_SDXL,
     "cond_stage_model.transformer.text_model.final_layer_norm.weight"},
    {"conditioner.embedders.0.transformer.text_model.final_layer_norm.bias", VERSION_SDXL,
     "cond_stage_model.transformer.text_model.final_layer_norm.bias"},
    {"conditioner.embedders.1.model.transformer.resblocks.3.mlp.c_fc.weight", VERSION_SDXL,
     "cond_stage_model.1.transformer.text_model.encoder.layers.3.mlp.fc1.weight"},
    {"text_encoder.2.x", VERSION_SDXL, "cond_stage_model.1.transformer.x"},
    {"text_encoder.x", VERSION_SDXL, "cond_stage_model.transformer.x"},
    {"clip_vision.vision_model.pre_layrnorm.weight", VERSION_SD1,
     "cond_stage_model.transformer.vision_model.pre_layernorm.weight"},
    {"diffusion_model.input_blocks.0.0.weight", VERSION_SD1, "model.diffusion_model.input_blocks.0.0.weight"},
    {"transformer.x_embedder.weight", VERSION_FLUX, "model.diffusion_model.img_in.weight"},

    // Qwen3-VL vision tower for its four families only
    {"text_encoders.llm.model.visual.v.blk.0.attn_qkv.weight", VERSION_MINIMAX_H3,
     "text_encoders.llm.visual.blocks.0.attn.qkv.weight"},
    {"text_encoders.llm.visual.mm.2.bias", VERSION_KREA2, "text_encoders.llm.visual.merger.linear_fc2.bias"},
    {"text_encoders.llm.visual.v.deepstack.8.fc1.weight", VERSION_MAGE_FLOW,
     "text_encoders.llm.visual.deepstack_merger_list.0.linear_fc1.weight"},
    {"text_encoders.llm.visual.v.blk.0.attn_q.weight", VERSION_QWEN_IMAGE,
     "text_encoders.llm.visual.blocks.0.attn.q_proj.weight"},

    // Ideogram 4 diffusers attention: q, k, v as parts of the fused qkv
    {"model.diffusion_model.layers.3.attention.to_q.weight", VERSION_IDEOGRAM4,
     "model.diffusion_model.layers.3.attention.qkv.weight"},
    {"model.diffusion_model.layers.3.attention.to_k.weight", VERSION_IDEOGRAM4,
     "model.diffusion_model.layers.3.attention.qkv.weight.1"},
    {"model.diffusion_model.layers.0.attention.to_v.weight", VERSION_IDEOGRAM4,
     "model.diffusion_model.layers.0.attention.qkv.weight.2"},
    {"model.diffusion_model.layers.12.attention.to_out.0.weight", VERSION_IDEOGRAM4,
     "model.diffusion_model.layers.12.attention.o.weight"},
    {"model.diffusion_model.layers.1.attention.norm_q.weight", VERSION_IDEOGRAM4,
     "model.diffusion_model.layers.1.attention.norm_q.weight"},

    // autoencoder
    {"first_stage_model.decoder.conv_in.weight", VERSION_SDXS_512_DS, "tae.decoder.conv_in.weight"},
    {"first_stage_model.decoder.conv_in.weight", VERSION_SDXS_09, "tae.decoder.conv_in.weight"},
    {"first_stage_model.decoder.conv_in.weight", VERSION_SD1, "first_stage_model.decoder.conv_in.weight"},
    {"vae.decoder.up_blocks.0.resnets.1.conv1.weight", VERSION_SD1,
     "first_stage_model.decoder.up.3.block.1.conv1.weight"},
    {"vae.encoder.down_blocks.0.conv1.weight", VERSION_WAN2, "first_stage_model.encoder.downsamples.0.residual.2.weight"},

    // PhotoMaker
    {"pmid.vision_model.visual_projection.weight", VERSION_SD1, "pmid.visual_projection.weight"},
    {"pmid.qformer_perceiver.token_proj.2.weight", VERSION_SDXL, "pmid.qformer_perceiver.token_proj.fc2.weight"},

    // ControlNet
    {"control_model.input_blocks.0.0.weight", VERSION_SD1, "input_blocks.0.0.weight"},
    {"controlnet_cond_embedding.blocks.5.bias", VERSION_SDXL, "input_hint_block.12.bias"},
    {"controlnet_down_blocks.11.bias", VERSION_SDXL_VEGA, "zero_convs.11.0.bias"},
    {"mid_block.attentions.0.proj_in.weight", VERSION_SDXL, "middle_block.1.proj_in.weight"},
    {"controlnet_cond_embedding.blocks.5.bias", VERSION_SD1, "input_hint_block.12.bias"},
    {"controlnet_down_blocks.11.weight", VERSION_SD2, "zero_convs.11.0.weight"},
    {"down_blocks.3.resnets.1.conv2.weight", VERSION_SD2, "input_blocks.11.0.out_layers.3.weight"},
    {"mid_block.attentions.0.proj_out.weight", VERSION_SD1_INPAINT, "middle_block.1.proj_out.weight"},
    {"time_embedding.linear_1.weight", VERSION_SD2_INPAINT, "time_embed.0.weight"},
    {"controlnet_mid_block.bias", VERSION_SVD, "controlnet_mid_block.bias"},
    {"controlnet_mid_block.bias", VERSION_FLUX, "controlnet_mid_block.bias"},
    {"down_blocks.0.resnets.0.conv1.weight", VERSION_SD3, "down_blocks.0.resnets.0.conv1.weight"},

    // ESRGAN takes nothing but its own rule
    {"model.1.sub.3.RDB2.conv5.0.weight", VERSION_ESRGAN, "body.3.rdb2.conv5.weight"},
    {"lora.lora_te_text_model_encoder_layers_0_self_attn_q_proj.lora_down.weight", VERSION_ESRGAN,
     "lora.lora_te_text_model_encoder_layers_0_self_attn_q_proj.lora_down.weight"},

    // untouched
    {"", VERSION_SD1, ""},
    {"some.unknown.tensor", VERSION_FLUX, "some.unknown.tensor"},
    {"model.diffusion_model.input_blocks.1.1.transformer_blocks.0.norm1.weight", VERSION_SD1,
     "model.diffusion_model.input_blocks.1.1.transformer_blocks.0.norm1.weight"},
};

// Without this line neither TEST_P body would run for the table. ValuesIn copies the rows, which
// hold only an enumerator and pointers to string literals, so nothing in them can dangle when the
// tests run later.
INSTANTIATE_TEST_SUITE_P(Examples, ConvertTensorName, ::testing::ValuesIn(kEntryCases));

// Underscore LoRA keys of the text encoder land on the same engine name for
// every family but the upscaler.
TEST(ConvertTensorNameLora, UnderscoreTextEncoderKeysForEveryVersion) {
    // Both trainers' prefixes, lora_te_ and lycoris_te_, must reach the same module path. The bare
    // te goes to cond_stage_model even for Flux, unlike the numbered te1, which the main table
    // sends to text_encoders.clip_l for that family. The underscores of words such as self_attn
    // and q_proj have to survive while the ones between segments become dots.
    const struct {
        const char* input;
        const char* expected;
    } cases[] = {
        {"lora.lora_te_text_model_encoder_layers_0_self_attn_q_proj.lora_down.weight",
         "lora.cond_stage_model.transformer.text_model.encoder.layers.0.self_attn.q_proj.weight.lora_down"},
        {"lora.lycoris_te_text_model_encoder_layers_0_mlp_fc1.hada_w1_a",
         "lora.cond_stage_model.transformer.text_model.encoder.layers.0.mlp.fc1.weight.hada_w1_a"},
    };
    for (const auto& c : cases) {
        // Walks the enumerator values from 0 up to, but not including, VERSION_ESRGAN. This relies
        // on the values being consecutive, and a version numbered at or above VERSION_ESRGAN is
        // not visited, so a new family has to be placed before it to be covered here. The upscaler
        // is left out because it keeps such keys unchanged, as a row of the main table shows.
        for (int v = 0; v < VERSION_ESRGAN; ++v) {
            // The version number goes into the message because the loop runs inside a single test,
            // and a failure would otherwise not tell which family broke.
            EXPECT_EQ(convert_tensor_name(c.input, static_cast<SDVersion>(v)), c.expected) << c.input << " @" << v;
        }
    }
}

// Every ending of the LoRA suffix table is normalised once, and a normalised
// name converted again keeps a single ending.
TEST(ConvertTensorNameLora, EndingsAreNormalisedOnce) {
    // Some endings are the beginning of others, such as .diff and .diff_b or .lokr_w1 and
    // .lokr_w1_a, so a match has to cover the complete tail of the name. Others arrive at one
    // result by several spellings: .lora_A, .lora_A.weight and .lora_A.default.weight all become
    // .weight.lora_down.
    const struct {
        const char* ending;
        // The parameter name comes first and the kind of LoRA data last. Most endings belong to a
        // weight, but .diff_b is the change to a bias and so becomes .bias.diff, which shares its
        // last segment with .weight.diff and differs only in the parameter.
        const char* normalised;
    } cases[] = {
        {".lora_down.weight", ".weight.lora_down"}, {".lora_mid.weight", ".weight.lora_mid"},
        {".lora_up.weight", ".weight.lora_up"},     {".lora.down.weight", ".weight.lora_down"},
        {".lora.mid.weight", ".weight.lora_mid"},   {".lora.up.weight", ".weight.lora_up"},
        {"_lora.down.weight", ".weight.lora_down"}, {"_lora.mid.weight", ".weight.lora_mid"},
        {"_lora.up.weight", ".weight.lora_up"},     {".lora_A.weight", ".weight.lora_down"},
        {".lora_B.weight", ".weight.lora_up"},      {".lora_A.default.weight", ".weight.lora_down"},
        {".lora_B.default.weight", ".weight.lora_up"}, {".lora_A", ".weight.lora_down"},
        {".lora_B", ".weight.lora_up"},             {".lora_linear", ".weight.alpha"},
        {".alpha", ".weight.alpha"},                {".scale", ".weight.scale"},
        {".diff", ".weight.diff"},                  {".diff_b", ".bias.diff"},
        {".hada_w1_a", ".weight.hada_w1_a"},        {".hada_w1_b", ".weight.hada_w1_b"},
        {".hada_w2_a", ".weight.hada_w2_a"},        {".hada_w2_b", ".weight.hada_w2_b"},
        {".hada_t1", ".weight.hada_t1"},            {".hada_t2", ".weight.hada_t2"},
        {".lokr_w1", ".weight.lokr_w1"},            {".lokr_w1_a", ".weight.lokr_w1_a"},
        {".lokr_w1_b", ".weight.lokr_w1_b"},        {".lokr_w2", ".weight.lokr_w2"},
        {".lokr_w2_a", ".weight.lokr_w2_a"},        {".lokr_w2_b", ".weight.lokr_w2_b"},
        {".lokr_t2", ".weight.lokr_t2"},
    };
    // A module name that no converter rewrites, under a few families.
    for (SDVersion v : {VERSION_SD1, VERSION_SDXL, VERSION_FLUX, VERSION_WAN2}) {
        for (const auto& c : cases) {
            // The module path is already in engine form, so a mismatch points to the ending or to
            // a rule that touched the path by mistake. With .diff_b the input ends in
            // mlp.fc1.diff_b and the expected name in mlp.fc1.bias.diff.
            std::string in = std::string("lora.cond_stage_model.transformer.text_model.encoder.layers.0.mlp.fc1") +
                             c.ending;
            std::string expected =
                std::string("lora.cond_stage_model.transformer.text_model.encoder.layers.0.mlp.fc1") + c.normalised;
            std::string once = convert_tensor_name(in, v);
            EXPECT_EQ(once, expected) << in;
            // The second pass matters most for endings whose result still ends the same way. The
            // result for .alpha ends in .weight.alpha, which itself ends in .alpha, so matching
            // the tail alone would produce .weight.weight.alpha. Likewise .bias.diff ends in .diff
            // and could wrongly grow into .bias.weight.diff.
            EXPECT_EQ(convert_tensor_name(once, v), expected) << in;
        }
    }
}

// Names the conversion has produced keep their multi-word segments when they
// are converted again (the UNet families split underscores of LoRA keys).
TEST(ConvertTensorNameLora, ConvertedNamesAreNotSplitAgain) {
    // Each name is both the input and the expected result. They contain segments such as
    // time_embed, label_emb and final_layer_norm, whose underscores belong to the name. If the
    // separator step treated a finished name like a raw trainer key and split an unprotected word,
    // time_embed.0 would come out as time.embed.0 and no longer match the engine's tensor.
    const struct {
        const char* name;
        SDVersion version;
    } cases[] = {
        {"lora.model.diffusion_model.time_embed.0.weight.lora_down", VERSION_SD1},
        {"lora.model.diffusion_model.label_emb.0.0.weight.alpha", VERSION_SDXL},
        {"lora.cond_stage_model.transformer.text_model.final_layer_norm.weight.lora_up", VERSION_SD1},
        {"lora.cond_stage_model.1.transformer.text_model.encoder.layers.3.layer_norm1.weight.diff", VERSION_SDXL},
        {"lora.first_stage_model.decoder.norm_out.weight.lora_down", VERSION_SD2},
        {"lora.text_encoders.clip_l.transformer.text_model.final_layer_norm.weight.lora_down", VERSION_FLUX},
        {"lora.model.diffusion_model.double_blocks.0.img_attn.qkv.weight.lora_down", VERSION_FLUX},
    };
    for (const auto& c : cases) {
        // These rows hold only the second-pass side of the conversion. The raw keys that lead to
        // such names are tested in the main table and in the text-encoder test above.
        EXPECT_EQ(convert_tensor_name(c.name, c.version), c.name);
    }
}

// Only the first ".processor" of a LoRA name is removed.
TEST(ConvertTensorNameLora, RemovesTheFirstProcessorSegmentOnly) {
    // This input cannot go into the main table, because it is not a fixed point: converting
    // lora.x.y.processor.z again would remove the segment that was left. The removal applies to
    // LoRA names only; the main table has a plain model.diffusion_model name that keeps its
    // processor segment.
    EXPECT_EQ(convert_tensor_name("lora.x.processor.y.processor.z", VERSION_SD3), "lora.x.y.processor.z");
    // The segment is also removed at the very end of a name, where no dot follows it. The result
    // stays lora.x, which shows that a name without a known LoRA ending does not get .weight
    // appended.
    EXPECT_EQ(convert_tensor_name("lora.x.processor", VERSION_FLUX), "lora.x");
}

// The helper turns underscores into dots one for one, except inside words it knows to be single
// segments. It is tested directly here because the trainers' underscore keys carry no other hint
// about where a segment ends.
TEST(ConvertSepToDot, KeepsProtectedWords) {
    // Protection depends on the exact word. In text_encoder_2.text_model.x the first part is split
    // into text.encoder.2 while text_model stays whole. For the overlapping words the longer one
    // must win, or single_transformer_blocks would come out as single.transformer_blocks. The LoKr
    // words count only with their dot, so a.lokr_w1_a style endings survive but a_lokr_w1 becomes
    // a.lokr.w1. Unprotected underscores are replaced even at the end of the string, and an empty
    // string stays empty.
    const struct {
        const char* input;
        const char* expected;
    } cases[] = {
        {"unet_down_blocks_0_attentions_0_proj_in.weight.lora_down",
         "unet.down_blocks.0.attentions.0.proj_in.weight.lora_down"},
        {"te_text_model_encoder_layers_0_self_attn_q_proj.weight.lora_down",
         "te.text_model.encoder.layers.0.self_attn.q_proj.weight.lora_down"},
        {"unet_double_blocks_0_img_attn_qkv.weight.lora_down", "unet.double_blocks.0.img_attn.qkv.weight.lora_down"},
        {"text_encoder_2.text_model.x", "text.encoder.2.text_model.x"},
        // overlapping words: "single_transformer_blocks" and "transformer_blocks"
        {"unet_single_transformer_blocks_3_proj_mlp", "unet.single_transformer_blocks.3.proj_mlp"},
        // the LoKr words carry their leading "."
        {"a_b.lokr_w1_a", "a.b.lokr_w1_a"},
        {"a_lokr_w1", "a.lokr.w1"},
        {"no_underscore_left_", "no.underscore.left."},
        {"", ""},
        {"plain.name", "plain.name"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(convert_sep_to_dot(c.input), c.expected) << c.input;
    }
}

// The pairs form a sequence of edits on one string, matched anywhere in it, so their order is part
// of the result. With the pair for b moved to the front, abcab would become aBcab and then aBcx,
// and the pair for xc would find nothing.
TEST(ReplaceHelpers, NameMapTriesEveryPairOnTheResultOfThePrevious) {
    std::vector<std::pair<std::string, std::string>> pairs = {{"ab", "x"}, {"xc", "yy"}, {"q", "r"}, {"b", "B"}};
    std::string name = "abcab";
    // The helper edits its argument in place and does not hand back a new string, which is why a
    // local copy is passed and then inspected.
    replace_with_name_map(name, pairs);
    // "ab"->"x" (first only): "xcab"; "xc"->"yy": "yyab"; "q" absent; "b"->"B": "yyaB"
    EXPECT_EQ(name, "yyaB");
}

// Unlike the name map, this overload applies at most one pair and looks only at the start of the
// name. The order of the vector decides, not the length of the prefix, so a list that needs a
// specific rule must put it before the shorter prefix it extends.
TEST(ReplaceHelpers, PrefixListStopsAtFirstMatchingPair) {
    // Both a. and a.b. match the name a.b.c. The first pair wins and gives 1.b.c; the longer
    // second pair is not tried, otherwise the result would be 2.c.
    std::vector<std::pair<std::string, std::string>> pairs = {{"a.", "1."}, {"a.b.", "2."}, {"c.", "3."}};
    std::string name = "a.b.c";
    replace_with_prefix_map(name, pairs);
    EXPECT_EQ(name, "1.b.c");
    // The prefix a. occurs here, but not at the start, so the name must come back unchanged.
    std::string other = "zz.a.";
    replace_with_prefix_map(other, pairs);
    EXPECT_EQ(other, "zz.a.");
}

// The map overload cannot rely on order, because an unordered_map iterates in an unspecified one.
// Choosing the longest matching key makes the result the same whatever the bucket layout. For
// a.b.c this gives 2.c, where the vector overload above gives 1.b.c with the same two prefixes, so
// changing the container type of a table changes which rule applies.
TEST(ReplaceHelpers, KeyedPrefixMapTakesTheLongestKey) {
    // The keys a., a.b. and a.b.c. are nested on purpose. A key need not end in a dot: b matches
    // the first letter of bb and gives 4b, with the rest kept and not replaced a second time.
    std::unordered_map<std::string, std::string> map = {{"a.", "1."}, {"a.b.", "2."}, {"a.b.c.", "3."}, {"b", "4"}};
    const struct {
        const char* input;
        const char* expected;
    } cases[] = {
        {"a.b.c.d", "3.d"}, {"a.b.x", "2.x"}, {"a.x", "1.x"}, {"bb", "4b"}, {"c.a.", "c.a."}, {"", ""},
    };
    for (const auto& c : cases) {
        // A fresh copy for each row, since the helper rewrites the string it is given.
        std::string name = c.input;
        replace_with_prefix_map(name, map);
        EXPECT_EQ(name, c.expected) << c.input;
    }
}

// Each predicate accepts its own prefixes at the start of the name, optionally behind one lora.
// prefix. They test the name as it stands and do not convert it first: diffusion_model.x is
// refused by all three, although conversion would put model. in front of that prefix.
TEST(ComponentPredicates, AcceptPrefixesAndTheirLoraForms) {
    const struct {
        const char* name;
        // No row has more than one of these set, so a name belongs to one component or to none.
        // The near misses fix the limits of the LoRA form: xlora.vae.x does not begin with the
        // prefix, lora.lora.vae.x has it twice, and lora. alone leaves nothing to classify.
        bool cond, diffusion, first_stage;
    } cases[] = {
        {"vae.x", false, false, true},
        {"lora.vae.x", false, false, true},
        {"first_stage_model.x", false, false, true},
        {"xlora.vae.x", false, false, false},
        {"model.diffusion_model.x", false, true, false},
        {"lora.model.diffusion_model.x", false, true, false},
        {"diffusion_model.x", false, false, false},
        {"cond_stage_model.1.x", true, false, false},
        {"cond_stage_model.x", true, false, false},
        {"lora.conditioner.embedders.0.x", true, false, false},
        {"text_encoders.t5xxl.x", true, false, false},
        {"lora.lora.vae.x", false, false, false},
        {"lora.", false, false, false},
        {"", false, false, false},
    };
    for (const auto& c : cases) {
        // All three predicates run on every row, so a prefix added to the wrong one shows up as an
        // unexpected true and not only as a missing one.
        EXPECT_EQ(is_cond_stage_model_name(c.name), c.cond) << c.name;
        EXPECT_EQ(is_diffusion_model_name(c.name), c.diffusion) << c.name;
        EXPECT_EQ(is_first_stage_model_name(c.name), c.first_stage) << c.name;
    }
}

// Loader threads convert names together, possibly before any table exists.
// Each test runs in its own process under ctest, so this is the first use.
TEST(ConvertTensorNameThreads, ConcurrentFirstUseGivesTheSameNames) {
    // The names mix families and components, so the threads' first calls go through many different
    // rules and not just one. The checks at the end address entries by position, so inserting or
    // reordering rows here means adjusting those indexes.
    const std::vector<std::pair<std::string, SDVersion>> inputs = {
        {"model.diffusion_model.transformer_blocks.7.attn.to_k.weight", VERSION_SD3},
        {"model.diffusion_model.single_transformer_blocks.9.proj_mlp.bias", VERSION_FLUX},
        {"model.diffusion_model.double_blocks.5.img_attn_qkv.weight", VERSION_HUNYUAN_VIDEO},
        {"model.diffusion_model.layers.4.attention.to_v.bias", VERSION_Z_IMAGE},
        {"model.1.sub.17.RDB3.conv2.0.weight", VERSION_ESRGAN},
        {"unet.up_blocks.1.resnets.2.conv_shortcut.weight", VERSION_SD1},
        {"unet.up_blocks.0.upsamplers.0.conv.weight", VERSION_SDXL},
        {"vae.decoder.mid_block.attentions.0.to_out.0.weight", VERSION_SD1},
        {"vae.decoder.up_blocks.1.resnets.0.conv_shortcut.weight", VERSION_WAN2},
        {"cond_stage_model.model.transformer.resblocks.7.attn.in_proj_weight", VERSION_SD2},
        {"ip_adapter.77.to_k_ip.weight", VERSION_SDXL},
        {"pmid.qformer_perceiver.perceiver_resampler.layers.3.1.3.weight", VERSION_SDXL},
        {"lora.lora_unet_down_blocks_1_attentions_0_transformer_blocks_0_attn2_to_k.lora_up.weight", VERSION_SD1},
    };
    const int kThreads = 8;
    // Sized in full before the first thread starts and not resized afterwards. Each thread then
    // appends only to its own inner vector, which is why no lock is needed around the results.
    std::vector<std::vector<std::string>> results(kThreads);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The index t is captured by value because the loop changes it while earlier threads are
        // already running; by reference, threads could write to the wrong slot. The other captured
        // variables are taken by reference and outlive the threads, which are joined below.
        threads.emplace_back([&, t] {
            ready.fetch_add(1);
            // Holds each thread back until all eight have counted themselves in. Without this wait
            // the first thread could finish its whole list before the last one exists, and the
            // first use would not be concurrent at all.
            while (ready.load() < kThreads) {
            }
            for (const auto& in : inputs) {
                results[t].push_back(convert_tensor_name(in.first, in.second));
            }
        });
    }
    for (auto& th : threads) {
        // Joining has to come before results is read. It waits for the threads to finish and makes
        // their writes visible to this one.
        th.join();
    }
    // The serial reference is computed only after the threads are done. Computed earlier, it would
    // already have made the first call for each name, and the threads would no longer be testing
    // first use.
    std::vector<std::string> serial;
    for (const auto& in : inputs) {
        serial.push_back(convert_tensor_name(in.first, in.second));
    }
    for (int t = 0; t < kThreads; ++t) {
        // Compares whole vectors, so a missing entry or a changed order fails as well as a wrong
        // name.
        EXPECT_EQ(results[t], serial) << "thread " << t;
    }
    // and the serial results are real conversions
    EXPECT_EQ(serial[0], "model.diffusion_model.joint_blocks.7.x_block.attn.qkv.weight.1");
    // Agreement between the threads and the serial run would also hold if conversion returned its
    // input unchanged, so a few results are compared with fixed names. Here
    // model.1.sub.17.RDB3.conv2.0.weight keeps its block number 17, while RDB3 becomes lower case
    // and the .0 after conv2 is dropped.
    EXPECT_EQ(serial[4], "body.17.rdb3.conv2.weight");
    // For VERSION_SDXL the first up block covers output blocks 0 to 2, and its upsampler belongs
    // to the last of them. There it is entry 2, after the residual block at 0 and the attention at
    // 1.
    EXPECT_EQ(serial[6], "model.diffusion_model.output_blocks.2.2.conv.weight");
}

}  // namespace
