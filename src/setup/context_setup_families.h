#pragma once
// Per-family steps of context setup. Each model family creates its own
// conditioner and diffusion runner(s), and the families with an autoencoder
// of their own create it, in a source file of the family's (one
// context_setup_<family>.cpp each), so that wiring one family never touches
// another's.
//
// Every function returns false (or an empty pointer) after logging why.
#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "ggml-backend.h"
#include "loading/model_loader.h"
#include "loading/model_version.h"
#include "ruvidu-zodizodud.h"

class RuviduZodizodudGGML;
class VAE;
class AudioVAERunner;
class DiffusionModelRunner;
class Conditioner;

namespace sd {
namespace setup {

// What a family's creation step may read and set. The step stores what it
// creates in the context's fields (cond_stage_model, diffusion_model,
// high_noise_diffusion_model, clip_vision); registration, budgets, flash
// attention and validation stay with the setup sequence.
struct FamilySetup {
    RuviduZodizodudGGML& sd;
    const sd_ctx_params_t& params;
    ModelLoader& loader;
    // The loader's records after name conversion.
    const String2TensorStorage& tensors;
    // The settings' model arguments ("key=value" items), null read as empty.
    std::string model_args;
    ggml_backend_t te_backend        = nullptr;
    ggml_backend_t diffusion_backend = nullptr;
};

// A version handed to a set-up step that has none for it: a programming
// error, logged; always false.
bool no_setup_for(SDVersion version);

// Display name of a version, "unknown" outside the table.
const char* family_name(SDVersion version);

// ---- the sequence's own steps (context_setup.cpp)
// Setup step 20: dispatches to the family's creation function below.
bool create_family_components(FamilySetup& s);
// Setup step 20, after creation: the widths the conditioner's encoders give
// against those the network takes (false, logged with both components and
// both widths, on a mismatch); then hands the network's widths to the
// conditioner for the records of an absent encoder.
bool check_conditioner_widths(Conditioner& cond, const DiffusionModelRunner& network, SDVersion version);
// The latent channels the network predicts (where its weights give them)
// against the autoencoder's latent channels for the version; a mismatch
// logs both components and both counts and gives false.
bool check_latent_channels(const DiffusionModelRunner& network, const char* network_role, VAE& autoencoder,
                           int64_t autoencoder_channels, SDVersion version);
// The version whose autoencoder the set uses: PiD's format override, else
// the detected version (an override outside -1..3 warns and counts as auto).
SDVersion resolve_vae_version(SDVersion version, int vae_format);
// Setup step 25: first-stage autoencoder and optional preview autoencoder,
// registered as "VAE" and "preview VAE".
bool create_autoencoders(FamilySetup& s, bool tae_opened, bool preview_only, uint64_t* vae_bytes);
// Names and prefixes the weight validation does not report.
std::set<std::string> validation_ignore_set(SDVersion version, bool tae_replaces_vae,
                                            const std::set<std::string>& extension_ignore, bool has_audio_vae);

// ---- CLIP vision tower (context_setup_clip_vision.cpp)
// Creates the context's CLIP vision tower when still absent and registers it
// as "CLIP vision" for the CLIP-vision module (no byte counter).
bool create_clip_vision(FamilySetup& s);
// The SigLIP tower when the files hold one under the vision-tower prefix
// (HunyuanVideo image to video); false when its weights make no tower.
bool create_siglip_vision(FamilySetup& s);
// Switches flash attention on the context's vision tower, when there is one.
void set_clip_vision_flash_attention(RuviduZodizodudGGML& sd, bool enabled);

// ---- conditioner and diffusion runner(s), by version (setup step 20)
bool create_unet_components(FamilySetup& s);              // 0-14, 46
bool create_sd3_components(FamilySetup& s);               // 15
bool create_flux_components(FamilySetup& s);              // 16-20, 29, 30, 36, 40, 43
bool create_wan_components(FamilySetup& s);               // 21-23 (with CLIP vision for I2V)
bool create_lingbot_video_components(FamilySetup& s);     // 24
bool create_qwen_image_components(FamilySetup& s);        // 25, 26
bool create_lens_components(FamilySetup& s);              // 38
bool create_hunyuan_video_components(FamilySetup& s);     // 27
bool create_anima_components(FamilySetup& s);             // 28
bool create_ltxav_components(FamilySetup& s);             // 31
bool create_minimax_h3_components(FamilySetup& s);        // 32
bool create_hidream_o1_components(FamilySetup& s);        // 33
bool create_z_image_components(FamilySetup& s);           // 34
bool create_boogu_image_components(FamilySetup& s);       // 35
bool create_ernie_image_components(FamilySetup& s);       // 37
bool create_minit2i_components(FamilySetup& s);           // 39
bool create_pid_components(FamilySetup& s);               // 41
bool create_ideogram4_components(FamilySetup& s);         // 42
bool create_krea2_components(FamilySetup& s);             // 44
bool create_mage_flow_components(FamilySetup& s);         // 45

// Families conditioned by the LLM embedder (Z-Image, Ernie Image, Krea2,
// Ideogram 4, Boogu Image): the runner is built first, so that sizes no
// network can be built with fail the load with the runner's message before
// the text encoder is created. runner_built is the runner's own ok().
bool install_llm_family(FamilySetup& s, bool enable_vision, bool runner_built,
                        std::shared_ptr<DiffusionModelRunner> runner);
template <typename Runner>
bool install_llm_family(FamilySetup& s, bool enable_vision, const std::shared_ptr<Runner>& runner) {
    return install_llm_family(s, enable_vision, runner->ok(), runner);
}

// ---- first-stage autoencoders of the families with their own (setup step 25)
// vae_version: the detected version, or PiD's override.
std::shared_ptr<VAE> create_wan_vae(FamilySetup& s, SDVersion vae_version);  // 21-26, 28, 44
std::shared_ptr<VAE> create_ltx_video_vae(FamilySetup& s);                   // 31
std::shared_ptr<VAE> create_minimax_h3_video_vae(FamilySetup& s);            // 32
std::shared_ptr<VAE> create_mage_vae(FamilySetup& s);                        // 45
std::shared_ptr<VAE> create_hunyuan_video_vae(FamilySetup& s, SDVersion vae_version);  // 27
// The tiny autoencoder for a version (image or video form).
std::shared_ptr<VAE> create_tae(FamilySetup& s, bool decode_only);

// ---- audio autoencoders (setup step 26)
std::shared_ptr<AudioVAERunner> create_ltx_audio_vae(FamilySetup& s);
std::shared_ptr<AudioVAERunner> create_minimax_h3_audio_vae(FamilySetup& s);
// Registers an audio autoencoder's weights as "audio VAE" for the VAE module.
bool register_audio_vae(FamilySetup& s, const std::shared_ptr<AudioVAERunner>& audio_vae, uint64_t* counter);

// ---- optional components (setup steps 23, 28, 29)
// ControlNet from the opened ControlNet file; registers it as "ControlNet".
bool create_control_net(FamilySetup& s);
// CLIP vision tower (when still absent) and IP-Adapter; registers both.
bool create_ip_adapter(FamilySetup& s);
// Creates the generation extensions (PhotoMaker, then PuLID), keeps the
// enabled ones in the context, registers their weights into *counter and
// adds what they want ignored to *ignore.
bool create_extensions(FamilySetup& s, uint64_t* counter, std::set<std::string>* ignore);

}  // namespace setup
}  // namespace sd
