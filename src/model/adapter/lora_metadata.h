#pragma once
// Alpha of low-rank pairs kept in a LoRA file's safetensors metadata rather
// than in ".alpha" tensors: peft's LoraConfig as JSON under the metadata key
// "lora_adapter_metadata", as diffusers' save_lora_weights writes it (each
// pipeline component's fields under "<component>.", such as
// "transformer.lora_alpha" or "text_encoder.alpha_pattern"; a single model
// saved on its own has them without a component).
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

extern const char* const kLoraAdapterMetadataKey;  // "lora_adapter_metadata"

// One down factor of the file: its name as stored ("<component>.<module>"
// + ".lora_A.weight" or another down ending) and its rank.
struct LoraDownFactor {
    std::string name;
    int64_t rank = 0;
};

// The alpha the saved config gives each down factor's pair, by factor name:
// the first "alpha_pattern" key that matches the module name as peft
// matches it (the key, a regular expression, matches the whole name or its
// end after a "."), else the component's "lora_alpha". With "use_rslora"
// the pair is scaled by alpha / sqrt(rank) instead of alpha / rank; the
// value returned is then the alpha that gives that scale divided by the
// rank. Factors of a component without a config, and names that are no
// down factor, are left out. Unreadable JSON gives an empty map and the
// reason in error.
std::unordered_map<std::string, float> lora_metadata_alphas(const std::string& metadata_json,
                                                            const std::vector<LoraDownFactor>& downs,
                                                            std::string* error);
