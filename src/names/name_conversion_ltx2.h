#pragma once
// Tensor names of the LTX audio-video components as diffusers folders store
// them (one folder per component), rewritten onto the checkpoint names the
// engine builds its networks with. The folder loader applies them per
// component; each is a pure string mapping.
#include <string>

enum class LTX2FolderPart { transformer, connectors, video_vae, audio_vae, vocoder, text_encoder };

// The engine name (with its component prefix) of the tensor `name` of a
// folder component, or "" for a tensor the engine never reads (Gemma's vision
// tower and output head, the vocoder's resampling filters). `encoder_stages`
// is the number of down blocks of the video encoder: its middle block comes
// after their samplers in the checkpoint's numbering.
std::string convert_diffusers_ltx2_name(LTX2FolderPart part, const std::string& name, int encoder_stages = 4);

// The checkpoint's name (below the network's prefix) of a name of the
// diffusers transformer; a checkpoint name is returned unchanged. LoRA keys
// of the diffusers modules take it too.
std::string ltx2_transformer_checkpoint_name(std::string name);

// The folder names in the order the loader reads them, with the file stem of
// each ("diffusion_pytorch_model" or "model").
struct LTX2FolderEntry {
    const char* folder;
    const char* stem;
    LTX2FolderPart part;
    bool required;
};
extern const LTX2FolderEntry kLTX2FolderEntries[6];
