// The families the shape-mutation sweep knows: each one's whole tiny test set
// in one file (network, text encoders, autoencoder, as the generate tests
// write it) and the size records the set needs in force while it loads.
#include <string>
#include <vector>

#include "anima/anima_tiny_sizes.h"
#include "common/flux_small_widths.h"
#include "hidream_o1/tiny_config.h"
#include "hostile/shape_sweep.h"
#include "hunyuan/hunyuan_tiny_set.h"
#include "mage/mage_flow_tiny_sizes.h"
#include "pid/pid_tiny_sizes.h"
#include "model/diffusion/ideogram4/ideogram4.h"
#include "model/diffusion/lens/lens_sizes_testing.h"
#include "model/diffusion/pid.h"
#include "model/diffusion/ideogram4/ideogram4_sizes_testing.h"
#include "model/diffusion/wan/wan_sizes_testing.h"
#include "model/te/clip.h"
#include "model/te/clip_sizes_testing.h"
#include "model/vae/hunyuan_vae_sizes_testing.h"
#include "model/vae/minimax_h3_vae_sizes_testing.h"
#include "qwen_image/qwen_tiny_sizes.h"
#include "test_model/anima.h"
#include "test_model/boogu.h"
#include "test_model/clip_text.h"
#include "test_model/clip_vision.h"
#include "test_model/ernie_image.h"
#include "test_model/flux.h"
#include "test_model/hidream_o1.h"
#include "test_model/hunyuan_video.h"
#include "test_model/hunyuan_video_vae.h"
#include "test_model/ideogram4.h"
#include "test_model/krea2.h"
#include "test_model/lens.h"
#include "test_model/lingbot_video.h"
#include "test_model/llm.h"
#include "test_model/ltx_video_vae.h"
#include "test_model/ltxav.h"
#include "test_model/mage_vae.h"
#include "test_model/minimax_h3.h"
#include "test_model/minimax_h3_video_vae.h"
#include "test_model/minit2i.h"
#include "test_model/pid.h"
#include "test_model/qwen_image.h"
#include "test_model/sd3.h"
#include "test_model/sd2.h"
#include "test_model/sdxl.h"
#include "test_model/t5.h"
#include "test_model/tae.h"
#include "test_model/wan.h"
#include "test_model/wan_vae.h"
#include "test_model/z_image.h"

namespace qd_sweep {

namespace {

using qd_test::TestModelTensor;
using Tensors = std::vector<TestModelTensor>;

// The prefixes end in a dot because tensor names are joined straight onto them. Families whose
// network sits one level deeper spell out their own prefix.
const std::string kNet = "model.diffusion_model.";
const std::string kLLM = "text_encoders.llm.";

// Takes the list by value and moves its tensors out. The order of the append calls is the set's
// file order, which decides the case indices and which tensor of a kind is met first.
void append(Tensors& to, Tensors from) {
    for (auto& t : from) to.push_back(std::move(t));
}

// A language-model text encoder of the given architecture with the
// tokenizer's full vocabulary; hidden/layers 0 keep the writer's defaults.
Tensors llm(const char* arch, int64_t vocab, int64_t hidden = 0, int layers = 0, bool f16 = false) {
    // f16 is assigned even when false, unlike hidden and layers, where 0 leaves the spec's own
    // value alone.
    qd_test::LLMTestSpec s;
    s.arch  = arch;
    s.vocab = vocab;
    if (hidden > 0) s.hidden = hidden;
    if (layers > 0) s.layers = layers;
    s.f16 = f16;
    return qd_test::llm_test_tensors(s, kLLM);
}

// The WAN 2.1 autoencoder at its published widths, the one the flow
// families with a WAN latent take from a single file.
bool wan21_vae(Tensors& out, std::string* error) {
    // The set builders call this last, with the network and text encoder already in out, and pass
    // its result on as their own, so a fixture that cannot be read fails the whole set.
    return qd_test::wan_vae_tensors(std::string(qd_test::test_model_fixtures_dir()) + "/wan_vae/wan21_full/tensors.txt",
                                    qd_test::WanVaeLayout::Single, true, out, error);
}

// The SD 1.x set's KL autoencoder with 16 latent channels and no quant
// convolutions, as the flow families with that autoencoder take it.
bool kl16_vae(Tensors& out, std::string* error) {
    return qd_test::kl16_test_vae_tensors(qd_test::test_model_fixtures_dir(), out, error);
}

bool flux_set(bool chroma, Tensors& out, std::string* error) {
    // One block of each sort is enough, since the sweep takes one tensor per kind and repeated
    // blocks with the same names would add no cases.
    qd_test::FluxTestSpec spec;
    spec.double_blocks = 1;
    spec.single_blocks = 1;
    // The two flags go together: the Chroma form of the set is built without the guidance input.
    if (chroma) {
        spec.chroma   = true;
        spec.guidance = false;
    }
    return qd_test::flux_set_tensors(spec, qd_test::test_model_fixtures_dir(), out, error);
}

bool z_image_set(Tensors& out, std::string* error) {
    out = qd_test::z_image_test_tensors({}, kNet);
    // Layers stay at the writer's default through the 0; only the width, 64, and half precision
    // are chosen here.
    append(out, llm("qwen3", 151936, 64, 0, true));
    return kl16_vae(out, error);
}

// The error parameter has no name because nothing in this builder reports a failure; the result is
// true whatever happens.
bool minit2i_set(Tensors& out, std::string*) {
    out = qd_test::minit2i_test_tensors({}, "model.diffusion_model.model.net.");
    append(out, qd_test::t5_test_tensors(qd_test::T5TestSpec{}, "text_encoders.t5xxl.transformer."));
    return true;
}

bool qwen_image_set(Tensors& out, std::string* error) {
    out = qd_test::qwen_image_test_tensors(qd_test::qwen_image_tiny_spec(2), kNet);
    append(out, llm("qwen2.5vl", 152064));
    // The network and encoder are put in first, so the autoencoder's tensors have the highest case
    // indices.
    return wan21_vae(out, error);
}

bool mage_set(Tensors& out, std::string*) {
    out = qd_test::qwen_image_test_tensors(qd_test::mage_flow_tiny_spec(2), kNet);
    append(out, llm("qwen3vl", 151936));
    append(out, qd_test::mage_vae_test_tensors("first_stage_model.", true));
    return true;
}

bool boogu_set(Tensors& out, std::string* error) {
    const qd_test::BooguTestSpec spec;
    out = qd_test::boogu_test_tensors(spec, kNet);
    // The encoder's width is taken from the network's spec, so the text features fit its caption
    // input. A fixed number here would break the unchanged set as soon as cap_dim moved.
    append(out, llm("qwen3vl", 151936, spec.cap_dim, 2));
    return qd_test::kl_vae_tensors(qd_test::test_model_fixtures_dir(), 16, out, error);
}

// Both the tensors and the size record come from this one spec. If they were built from different
// specs, the unmutated model would no longer match the sizes in force.
qd_test::AnimaTestSpec anima_spec() {
    qd_test::AnimaTestSpec s;
    s.adapter_vocab = 32128;
    return s;
}

bool anima_set(Tensors& out, std::string* error) {
    out = qd_test::anima_test_tensors(anima_spec(), "model.diffusion_model.net.");
    append(out, llm("qwen3", 151936, 32));
    return wan21_vae(out, error);
}

void anima_sizes() { qd_test::set_anima_tiny_sizes(anima_spec()); }

bool ernie_image_set(Tensors& out, std::string* error) {
    return qd_test::ernie_image_set_tensors({}, qd_test::test_model_fixtures_dir(), out, error);
}

bool hidream_o1_set(Tensors& out, std::string*) {
    // One call gives the complete checkpoint, so no encoder or autoencoder is appended as in most
    // of the other sets.
    out = qd_test::hidream_o1_checkpoint_tensors({});
    return true;
}

void hidream_o1_sizes() {
    // The engine is handed a pointer, not a value, so the config must outlive this function; being
    // static, it lasts for the rest of the child.
    static const HiDreamO1::HiDreamO1Config config = qd_test::hidream_o1_tiny_config();
    HiDreamO1::set_config_for_testing(&config);
}

bool ideogram4_set(Tensors& out, std::string* error) {
    const qd_test::Ideogram4TestSpec spec;
    out = qd_test::ideogram4_test_tensors(spec, kNet);
    // Layers count from 0, so reaching layer 36 takes 37 of them. The width follows the spec's
    // text_unit, as the network's text input does.
    append(out, llm("qwen3vl", 151936, spec.text_unit, 37));  // the stacked taps reach layer 36
    return qd_test::folded_vae_test_tensors(qd_test::test_model_fixtures_dir(), out, error);
}

// Uses a default spec, the same one ideogram4_set builds its tensors from; a field changed in one
// place has to change in the other.
void ideogram4_sizes() { ideogram4_sizes_testing::set_config(qd_test::Ideogram4TestSpec{}.config()); }

bool krea2_set(Tensors& out, std::string* error) {
    out = qd_test::krea2_test_tensors({}, kNet);
    // Nine layers at width 32 are asked for by hand, and this family has no size hook, so the
    // network and encoder must fit what the engine takes without one.
    append(out, llm("qwen3vl", 151936, 32, 9));
    return wan21_vae(out, error);
}

bool wan_set(const qd_test::WanTestSpec& spec, Tensors& out, std::string* error) {
    qd_test::T5TestSpec t5;
    t5.umt5 = true;
    t5.f16  = true;
    // The text encoder goes in before the network here, the reverse of most sets, so its tensors
    // come first among the cases.
    out     = qd_test::t5_test_tensors(t5, "text_encoders.t5xxl.transformer.");
    append(out, qd_test::wan_test_tensors(spec, kNet));
    return wan21_vae(out, error);
}

// Image to video: 16 latent plus 20 condition channels in, the image
// projector, and the vision tower in the same file under the engine's names.
bool wan_i2v_set(Tensors& out, std::string* error) {
    qd_test::WanTestSpec spec;
    spec.in_dim          = 36;
    spec.image_embedding = true;
    // On failure out is left partly filled, so callers must look at the result before using the
    // tensors.
    if (!wan_set(spec, out, error)) return false;
    // The vision tower uses the same spec that wan_i2v_sizes turns into its size record; the two
    // have to stay in step.
    append(out, qd_test::clip_vision_test_tensors(qd_test::wan_clip_vision_spec(), "cond_stage_model.transformer."));
    return true;
}

// Declared ahead because wan_i2v_sizes, just below, builds on it.
void wan_sizes();

void wan_i2v_sizes() {
    // The image-to-video family needs the transformer sizes as well as those of the vision tower.
    // Its spec differs from the default only in in_dim and image_embedding, neither of which the
    // shared record holds.
    wan_sizes();
    const CLIPSizes vision = qd_test::clip_vision_test_sizes(qd_test::wan_clip_vision_spec());
    clip_sizes_testing::set_vision(OPEN_CLIP_VIT_H_14, vision);
}

void wan_sizes() {
    const qd_test::WanTestSpec spec;
    wan_sizes_testing::Sizes s;
    // The two depths are kept one apart, so a set with spec.layers blocks matches the small depth
    // and not the large one: 2 layers would give 2 and 3.
    s.small_layers = spec.layers;
    s.large_layers = spec.layers + 1;
    s.dim          = spec.dim;
    s.ffn_dim      = spec.ffn_dim;
    s.heads        = spec.heads;
    s.text_dim     = spec.text_dim;
    wan_sizes_testing::set_sizes(s);
}

bool hunyuan_video_set(Tensors& out, std::string*) {
    out = qd_test::hunyuan_video_test_tensors(qd_test::hunyuan_tiny_transformer_spec(), kNet);
    append(out, llm("qwen2.5vl", 152064));
    // The channel list comes from the same function that hunyuan_video_sizes installs, which keeps
    // the autoencoder's tensors and the engine's expected widths equal.
    append(out, qd_test::hunyuan_video_vae_test_tensors(qd_test::hunyuan_tiny_vae_channels(), "first_stage_model."));
    return true;
}

void hunyuan_video_sizes() { hunyuan_vae_sizes_testing::set_block_channels(qd_test::hunyuan_tiny_vae_channels()); }

bool lingbot_video_set(Tensors& out, std::string* error) {
    out = qd_test::lingbot_video_test_tensors({}, kNet);
    // The spec is filled in directly instead of through llm, because the helper below takes the
    // spec itself and adds both the encoder and the autoencoder.
    qd_test::LLMTestSpec s;
    s.arch  = "qwen3vl";
    s.vocab = 151936;
    return qd_test::append_llm_and_wan21_vae(out, s, error);
}

TestModelTensor ltx_projection(const std::string& name, std::vector<int64_t> shape) {
    TestModelTensor t;
    t.name        = "text_embedding_projection." + name;
    // The shape is copied here and moved into value_shape further down; the order matters, as the
    // parameter is empty after the move.
    t.torch_shape = shape;
    t.value_name  = t.name;
    t.value_shape = std::move(shape);
    return t;
}

// Transformer, a six-layer Gemma 3 with the full vocabulary (448 stacked
// features), the dual projection to the video and audio text widths, and
// the video autoencoder.
bool ltx_set(Tensors& out, std::string*) {
    const qd_test::LTXAVTestSpec spec;
    out = qd_test::ltxav_test_tensors(spec, kNet);
    append(out, llm("gemma3_12b", 262208, 0, 6));
    // This number depends on the encoder above: another layer count or width changes how many
    // features are stacked, and the second dimension of both projection weights must follow.
    // PyTorch keeps linear weights as [out, in], so the stacked size comes last.
    const int64_t stacked = 448;
    out.push_back(ltx_projection("video_aggregate_embed.weight", {spec.video_width, stacked}));
    out.push_back(ltx_projection("video_aggregate_embed.bias", {spec.video_width}));
    out.push_back(ltx_projection("audio_aggregate_embed.weight", {spec.audio_width, stacked}));
    out.push_back(ltx_projection("audio_aggregate_embed.bias", {spec.audio_width}));
    append(out, qd_test::ltx_video_vae_test_tensors("first_stage_model.", false));
    return true;
}

bool minimax_h3_set(Tensors& out, std::string*) {
    qd_test::MiniMaxH3TestSpec spec;
    spec.text_dim = 64;  // the tiny text encoder's width
    out           = qd_test::minimax_h3_test_tensors(spec, kNet);
    // hidden is left at 0, so the encoder has the writer's default width, and text_dim above has
    // to equal it.
    append(out, llm("qwen3vl", 151936));
    append(out, qd_test::minimax_h3_video_vae_test_tensors(qd_test::minimax_h3_vae_test_sizes(), "first_stage_model."));
    return true;
}

// Installs the sizes that the set's video autoencoder was written with; both sides call the same
// function.
void minimax_h3_sizes() { minimax_h3_vae_sizes_testing::set_sizes(qd_test::minimax_h3_vae_test_sizes()); }

// SD 2.x: the shared SD 2.x set (tools/test_model/sd2.h).
bool sd2_set(Tensors& out, std::string* error) { return qd_test::sd2_test_tensors(out, error); }

void sd2_sizes() { qd_test::sd2_install_clip_sizes(); }

// PiD: the network through its size record, a two-layer Gemma 2 with the
// full vocabulary, the 16-channel autoencoder that gives the low-quality
// latent. Requests bring a reference image.
bool pid_set(Tensors& out, std::string* error) {
    out = qd_test::pid_test_tensors({}, "model.diffusion_model.net.");
    // Width 64 and half precision are set here, while the layer count stays with the writer's
    // default.
    append(out, llm("gemma2_2b", 256000, 64, 0, true));
    return kl16_vae(out, error);
}

void pid_sizes() {
    // Static for the same reason as the HiDream O1 config: the engine gets its address and reads
    // it during the load.
    static const Pid::PixelDiTConfig sizes = qd_test::pid_tiny_sizes();
    Pid::set_sizes_for_testing(&sizes);
}

bool lens_set(Tensors& out, std::string* error) {
    return qd_test::lens_set_tensors(qd_test::test_model_fixtures_dir(), out, error);
}

// The width is a constant shared with the writer of the set, so the encoder's record and the
// file's tensors cannot drift apart.
void lens_sizes() { lens_sizes_testing::set_text_hidden_size(qd_test::kLensSetTextWidth); }

// The standalone tiny autoencoder (4 latent channels, with its encoder),
// taken beside the SD 1.x set.
bool tae_set(Tensors& out, std::string*) {
    out = qd_test::taesd_tensors(4, false, true);
    // Tensors with two or more axes are stored in half precision, the rest are not: a [64, 4, 3,
    // 3] convolution weight is, its [64] bias is not.
    for (TestModelTensor& t : out) t.f16 = t.torch_shape.size() >= 2;
    return true;
}

// Used twice in the table: as a family of its own and as the unchanged companion model of the tiny
// autoencoder.
bool sd1_set(Tensors& out, std::string* error) {
    return qd_test::test_model_tensors(qd_test::test_model_fixtures_dir(), out, error);
}

// An ESRGAN upscaler at scale 2 with one block.
bool esrgan_set(Tensors& out, std::string*) {
    // The scale of 2 goes with the factor of 2 that upscale_request asks for; change them
    // together.
    out = qd_test::esrgan_tensors(2, 1, qd_test::EsrganLayout::RRDBNet);
    return true;
}

bool sdxl_set(Tensors& out, std::string* error) {
    return qd_test::sdxl_test_tensors(qd_test::test_model_fixtures_dir(), out, error);
}

bool sd3_set(Tensors& out, std::string* error) { return qd_test::sd3_test_tensors({}, out, error); }

// Only the bigG text tower gets a tiny size record here; the set's other parts go without one.
void sd3_sizes() { clip_sizes_testing::set_text(OPEN_CLIP_VIT_BIGG_14, qd_test::sd3_clip_g_sizes()); }

// Sizes of a set made of a tiny-size guard object: kept for the child's life.
template <typename Guard>
void hold_sizes() {
    // A plain local would be destroyed on return and end the guard before the load. The static one
    // is built on the first call, and since the child leaves through _exit, its destructor does
    // not run there. Each Guard type has its own instance.
    static Guard guard;
}

}  // namespace

const std::vector<Family>& families() {
    // Built once, on the first call, and not changed afterwards, so pointers to its entries stay
    // valid for the jobs that hold them. A row gives name, set builder, size hook, width, height,
    // then request and companion; a row that stops early keeps Request::Image and no companion. A
    // nullptr hook becomes an empty function, which run_child tests before calling. Sizes are
    // installed by the child, so building this table changes no engine state.
    static const std::vector<Family> all = {
        {"sd1", sd1_set, nullptr, 64, 64},
        {"sd2", sd2_set, sd2_sizes, 64, 64},
        {"sdxl", sdxl_set, qd_test::sdxl_install_clip_sizes, 64, 64},
        {"sd3", sd3_set, sd3_sizes, 64, 64},
        {"flux", [](Tensors& out, std::string* e) { return flux_set(false, out, e); }, qd_test::set_flux_small_widths,
         64, 48},
        {"chroma", [](Tensors& out, std::string* e) { return flux_set(true, out, e); },
         qd_test::set_flux_small_widths, 64, 48},
        {"minit2i", minit2i_set, nullptr, 64, 48},
        {"z_image", z_image_set, nullptr, 64, 64},
        {"qwen_image", qwen_image_set, hold_sizes<qd_test::QwenImageTinySizes>, 64, 64},
        {"mage", mage_set, hold_sizes<qd_test::MageFlowTinySizes>, 64, 64},
        {"boogu", boogu_set, nullptr, 64, 64},
        {"anima", anima_set, anima_sizes, 64, 64},
        {"ernie_image", ernie_image_set, nullptr, 64, 64},
        {"hidream_o1", hidream_o1_set, hidream_o1_sizes, 64, 64},
        {"ideogram4", ideogram4_set, ideogram4_sizes, 64, 64},
        {"krea2", krea2_set, nullptr, 64, 64},
        {"lens", lens_set, lens_sizes, 64, 64},
        {"pid", pid_set, pid_sizes, 32, 32, Request::ImageWithReference},
        {"wan", [](Tensors& out, std::string* e) { return wan_set({}, out, e); }, wan_sizes, 64, 64, Request::Video},
        {"wan_i2v", wan_i2v_set, wan_i2v_sizes, 64, 64, Request::VideoFromImage},
        {"hunyuan_video", hunyuan_video_set, hunyuan_video_sizes, 64, 64, Request::Video},
        {"lingbot_video", lingbot_video_set, nullptr, 64, 64, Request::Video},
        {"ltx", ltx_set, nullptr, 64, 64},
        {"minimax_h3", minimax_h3_set, minimax_h3_sizes, 64, 64, Request::Video},
        {"tae", tae_set, nullptr, 64, 64, Request::TinyAutoencoder, sd1_set},
        {"esrgan", esrgan_set, nullptr, 64, 64, Request::Upscale},
    };
    return all;
}

const Family* find_family(const std::string& name) {
    // The match is exact, including case, and an unknown name gives a null pointer that the caller
    // has to check.
    for (const Family& f : families()) {
        if (f.name == name) return &f;
    }
    return nullptr;
}

}  // namespace qd_sweep
