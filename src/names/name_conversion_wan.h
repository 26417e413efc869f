#pragma once
// Wan 2.x transformer names of the diffusers class. It keeps the network
// under other module names than the single files the runner reads (its
// condition embedder, "attn1"/"attn2", "to_q" ..., the modulation tables as
// "scale_shift_table"). A diffusers folder's records are renamed with this
// while loading, and LoRA keys of those modules
// ("transformer.blocks.0.attn1.to_q.lora_A.weight") through the tensor-name
// conversion.
#include <string>

// The single file's name (below the network's prefix) of a name of the
// diffusers transformer class; a single-file name is returned unchanged.
std::string wan_transformer_original_name(const std::string& name);

// Whether the name (below the network's prefix) is one of the diffusers
// class's, which the single file does not use.
bool is_wan_diffusers_transformer_name(const std::string& name);
