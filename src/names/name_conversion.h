#pragma once
// Tensor-name conversion: every name a model file, LoRA file or extension file
// stores is rewritten onto the names the engine's networks are built with.
//
// All functions are pure string mappings. Their lookup tables are built once,
// on first use, under a thread-safe one-time initialisation and only read
// afterwards, so any number of loader threads may convert names at once.
#include <functional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "loading/model_version.h"

// Component prefixes, in search order (first match wins).
extern const std::vector<std::string> first_stage_model_prefix_vec;
extern const std::vector<std::string> diffuison_model_prefix_vec;
extern const std::vector<std::string> cond_stage_model_prefix_vec;

// The engine name of `name` for a model set of `version`; a name that no rule
// touches comes back unchanged. Converting a converted name gives it back.
std::string convert_tensor_name(std::string name, SDVersion version);

// Turns the "_" separators of an underscore-joined LoRA key into "." while
// keeping the "_" inside the known multi-word segment names.
std::string convert_sep_to_dot(std::string name);

// The names of one LoRA file converted for one loaded model. A key in an
// underscore form ("lora_unet_…", "lora_te1_…", "lycoris_…") has lost the
// dots between its module names; convert_tensor_name puts them back by a
// list of words it keeps whole, which cannot hold every module a trainer
// adapts ("time_embedding_linear_1", "label_emb_0_0",
// "joint_blocks_0_x_block_attn_qkv"). Where that reading adapts no weight of
// the model, the key is read again with each run of its words either split
// or kept whole where the kept run is a segment of a name the model or the
// converters have, and the first reading that adapts a weight of the model
// is taken; a key that names none keeps the plain reading.
class LoraNameMatcher {
public:
    // weights: the names of the model's weights; adapts: whether a converted
    // key ("lora." + weight name [+ part] + ending) adapts one of them.
    LoraNameMatcher(SDVersion version, const std::set<std::string>& weights,
                    std::function<bool(const std::string&)> adapts);
    std::string convert(const std::string& name) const;

private:
    SDVersion version_;
    std::set<std::string> words_;
    std::function<bool(const std::string&)> adapts_;
};

// For each pair in order: the first occurrence of pair.first in `name` is
// replaced by pair.second. Every pair is tried on the result of the previous.
void replace_with_name_map(std::string& name, const std::vector<std::pair<std::string, std::string>>& pairs);
// The first pair (in list order) whose text begins `name` has that prefix replaced.
void replace_with_prefix_map(std::string& name, const std::vector<std::pair<std::string, std::string>>& pairs);
// The longest key that begins `name` is replaced by its value.
void replace_with_prefix_map(std::string& name, const std::unordered_map<std::string, std::string>& map);

// Component filters used to split one LoRA file among the parts of a model set.
bool is_cond_stage_model_name(const std::string& name);
bool is_diffusion_model_name(const std::string& name);
bool is_first_stage_model_name(const std::string& name);

// IP-Adapter attention-layer index -> UNet transformer block it patches.
const std::unordered_map<int, std::string>& ip_adapter_index_map(SDVersion version);

// Text encoders.
std::string convert_cond_stage_model_name(std::string name, const std::string& prefix);
std::string convert_open_clip_to_hf_clip_name(std::string name);
// True for a stored name of an OpenCLIP projection ("model.text_projection",
// "model.visual.proj" after any component prefix). OpenCLIP applies these
// as x·P, so the file holds the transpose of the linear weight the engine's
// towers multiply by; such a tensor is read transposed. Decided by name and
// layout: the text projection is square and its shape tells nothing.
bool stores_open_clip_projection(const std::string& stored_name);
std::string convert_qwen3_vl_vision_name(std::string name);

// Autoencoders.
std::string convert_first_stage_model_name(std::string name, const std::string& prefix, SDVersion version);
std::string convert_diffusers_vae_to_original_sd1(std::string name);
// wan2_2: the layout of "Wan 2.2 TI2V" (residual stages of their own).
std::string convert_diffusers_to_original_wan_vae(std::string name, bool wan2_2 = false);
std::string convert_diffusers_to_original_hunyuan_video_vae(std::string name);

// Diffusion models.
std::string convert_diffusion_model_name(std::string name, const std::string& prefix, SDVersion version);
std::string convert_diffusers_unet_to_original_sd1(std::string name);
std::string convert_diffusers_unet_to_original_sdxl(std::string name);
std::string convert_diffusers_controlnet_to_original_sd1(std::string name);
std::string convert_diffusers_controlnet_to_original_sdxl(std::string name);
std::string convert_diffusers_dit_to_original_sd3(std::string name);
std::string convert_diffusers_dit_to_original_flux(std::string name);
std::string convert_hunyuan_video_to_original_flux(std::string name);
std::string convert_diffusers_dit_to_original_lumina2(std::string name);
std::string convert_diffusers_dit_to_original_krea2(std::string name);
// Qwen Image keeps the diffusers names; only the flattened "lora_unet_"
// names of the timestep embedder's layers ("linear_1" read as a number)
// need their underscore back.
std::string convert_qwen_image_lora_name(std::string name);
std::string convert_diffusers_dit_to_original_ideogram4(std::string name);
std::string convert_diffusers_cosmos_to_anima(std::string name);
std::string convert_other_dit_to_original_anima(std::string name);

// Upscaler and PhotoMaker.
std::string convert_esrgan_tensor_name(std::string name);
std::string convert_pmid_name(const std::string& name);
std::string convert_pmid_v2_name(const std::string& name);
