// diffusers' names of the LTX audio-video components onto the checkpoint
// layout. diffusers renames the transformer's embedders and tables, puts the
// text connectors and the text projection in a component of their own, counts
// the video autoencoder's stages with their samplers inside (the checkpoint
// numbers samplers and residual stages alike), keeps the audio statistics as
// latents_mean / latents_std and names the vocoder's layers after its own
// modules.
#include "names/name_conversion_ltx2.h"

#include <cstdlib>
#include <string_view>

#include "names/name_conversion_tables.h"

using names::has_prefix;
using names::PairList;

const LTX2FolderEntry kLTX2FolderEntries[6] = {
    {"transformer", "diffusion_pytorch_model", LTX2FolderPart::transformer, true},
    {"connectors", "diffusion_pytorch_model", LTX2FolderPart::connectors, true},
    {"text_encoder", "model", LTX2FolderPart::text_encoder, false},
    {"vae", "diffusion_pytorch_model", LTX2FolderPart::video_vae, false},
    {"audio_vae", "diffusion_pytorch_model", LTX2FolderPart::audio_vae, false},
    {"vocoder", "diffusion_pytorch_model", LTX2FolderPart::vocoder, false},
};

namespace {

const std::string kDiffusion = "model.diffusion_model.";

// The first row whose key begins `name` has it replaced; true when one did.
bool replace_head(std::string& name, const PairList& rows) {
    for (const auto& r : rows) {
        if (has_prefix(name, r.first)) {
            name.replace(0, r.first.size(), r.second);
            return true;
        }
    }
    return false;
}

// Attention norms and the cross-modal tables of a block, wherever they sit.
void convert_block_parts(std::string& name) {
    static const PairList inner = {
        {".norm_q.", ".q_norm."},
        {".norm_k.", ".k_norm."},
        {".video_a2v_cross_attn_scale_shift_table", ".scale_shift_table_a2v_ca_video"},
        {".audio_a2v_cross_attn_scale_shift_table", ".scale_shift_table_a2v_ca_audio"},
    };
    for (const auto& r : inner) {
        names::replace_first(name, r.first, r.second);
    }
}

}  // namespace

std::string ltx2_transformer_checkpoint_name(std::string name) {
    static const PairList heads = {
        {"audio_proj_in.", "audio_patchify_proj."},
        {"proj_in.", "patchify_proj."},
        {"audio_prompt_adaln.", "audio_prompt_adaln_single."},
        {"prompt_adaln.", "prompt_adaln_single."},
        {"audio_time_embed.", "audio_adaln_single."},
        {"time_embed.", "adaln_single."},
        {"av_cross_attn_video_scale_shift.", "av_ca_video_scale_shift_adaln_single."},
        {"av_cross_attn_video_a2v_gate.", "av_ca_a2v_gate_adaln_single."},
        {"av_cross_attn_audio_scale_shift.", "av_ca_audio_scale_shift_adaln_single."},
        {"av_cross_attn_audio_v2a_gate.", "av_ca_v2a_gate_adaln_single."},
    };
    if (!replace_head(name, heads)) {
        convert_block_parts(name);
    }
    return name;
}

namespace {

std::string connectors_name(std::string name) {
    static const PairList projections = {
        {"video_text_proj_in.", "text_embedding_projection.video_aggregate_embed."},
        {"audio_text_proj_in.", "text_embedding_projection.audio_aggregate_embed."},
        {"text_proj_in.", "text_embedding_projection.projection."},
    };
    if (replace_head(name, projections)) {
        return name;
    }
    static const PairList connectors = {
        {"video_connector.", "video_embeddings_connector."},
        {"audio_connector.", "audio_embeddings_connector."},
    };
    if (!replace_head(name, connectors)) {
        return name;
    }
    names::replace_first(name, ".transformer_blocks.", ".transformer_1d_blocks.");
    convert_block_parts(name);
    return kDiffusion + name;
}

// The index after `head` and the text after its dot; false when `name` does
// not continue `head` with a number and a dot.
bool split_index(std::string_view name, std::string_view head, long& index, std::string_view& rest) {
    if (!has_prefix(name, head)) {
        return false;
    }
    name.remove_prefix(head.size());
    const size_t dot = name.find('.');
    if (dot == 0 || dot == std::string_view::npos || dot > 6) {
        return false;
    }
    index = 0;
    for (size_t i = 0; i < dot; ++i) {
        if (name[i] < '0' || name[i] > '9') {
            return false;
        }
        index = index * 10 + (name[i] - '0');
    }
    rest = name.substr(dot + 1);
    return true;
}

std::string video_vae_body(const std::string& name, int encoder_stages) {
    if (name == "latents_mean") return "per_channel_statistics.mean-of-means";
    if (name == "latents_std") return "per_channel_statistics.std-of-means";
    long i = 0;
    std::string_view rest;
    // Encoder: stage i's residual blocks are checkpoint block 2i, its
    // downsampler 2i + 1, and the middle block follows the last sampler.
    if (split_index(name, "encoder.down_blocks.", i, rest)) {
        if (has_prefix(rest, "resnets.")) {
            return "encoder.down_blocks." + std::to_string(2 * i) + ".res_blocks." +
                   std::string(rest.substr(8));
        }
        if (has_prefix(rest, "downsamplers.0.")) {
            return "encoder.down_blocks." + std::to_string(2 * i + 1) + "." + std::string(rest.substr(15));
        }
        return name;
    }
    if (has_prefix(name, "encoder.mid_block.resnets.")) {
        return "encoder.down_blocks." + std::to_string(2 * encoder_stages) + ".res_blocks." + name.substr(26);
    }
    // Decoder: the middle block is checkpoint block 0; stage i's upsampler
    // is 2i + 1 and its residual blocks (with their time embedder) 2i + 2.
    if (has_prefix(name, "decoder.mid_block.resnets.")) {
        return "decoder.up_blocks.0.res_blocks." + name.substr(26);
    }
    if (has_prefix(name, "decoder.mid_block.")) {
        return "decoder.up_blocks.0." + name.substr(18);
    }
    if (split_index(name, "decoder.up_blocks.", i, rest)) {
        if (has_prefix(rest, "upsamplers.0.")) {
            return "decoder.up_blocks." + std::to_string(2 * i + 1) + "." + std::string(rest.substr(13));
        }
        const std::string stage = "decoder.up_blocks." + std::to_string(2 * i + 2) + ".";
        if (has_prefix(rest, "resnets.")) {
            return stage + "res_blocks." + std::string(rest.substr(8));
        }
        return stage + std::string(rest);
    }
    if (has_prefix(name, "decoder.time_embedder.")) {
        return "decoder.last_time_embedder." + name.substr(22);
    }
    if (name == "decoder.scale_shift_table") return "decoder.last_scale_shift_table";
    return name;
}

std::string audio_vae_name(const std::string& name) {
    if (name == "latents_mean") return "audio_vae.per_channel_statistics.mean-of-means";
    if (name == "latents_std") return "audio_vae.per_channel_statistics.std-of-means";
    return "audio_vae." + name;
}

// One generator's layer names (the base vocoder or the bandwidth extender).
std::string generator_name(std::string name) {
    static const PairList heads = {
        {"conv_in.", "conv_pre."}, {"upsamplers.", "ups."},       {"resnets.", "resblocks."},
        {"act_out.", "act_post."}, {"conv_out.", "conv_post."},
    };
    replace_head(name, heads);
    names::replace_first(name, "downsample.filter", "downsample.lowpass.filter");
    return name;
}

std::string vocoder_name(const std::string& name) {
    // The resampler's filter is computed, not read.
    if (has_prefix(name, "resampler.")) return "";
    if (has_prefix(name, "mel_stft.")) return "vocoder." + name;
    for (const char* g : {"vocoder.", "bwe_generator."}) {
        if (has_prefix(name, g)) {
            const size_t n = std::char_traits<char>::length(g);
            return "vocoder." + name.substr(0, n) + generator_name(name.substr(n));
        }
    }
    // A vocoder without bandwidth extension is the generator itself.
    return "vocoder.vocoder." + generator_name(name);
}

std::string text_encoder_name(const std::string& name) {
    // Both layouts of the conditional-generation class: the language model
    // under "model.language_model." (current) or "language_model.model."
    // (older); its vision tower, projector and output head are not read.
    for (const char* head : {"model.language_model.", "language_model.model."}) {
        if (has_prefix(name, head)) {
            return "text_encoders.llm.model." + name.substr(std::char_traits<char>::length(head));
        }
    }
    return "";
}

}  // namespace

std::string convert_diffusers_ltx2_name(LTX2FolderPart part, const std::string& name, int encoder_stages) {
    switch (part) {
        case LTX2FolderPart::transformer:
            return kDiffusion + ltx2_transformer_checkpoint_name(name);
        case LTX2FolderPart::connectors:
            return connectors_name(name);
        case LTX2FolderPart::video_vae:
            return "first_stage_model." + video_vae_body(name, encoder_stages);
        case LTX2FolderPart::audio_vae:
            return audio_vae_name(name);
        case LTX2FolderPart::vocoder:
            return vocoder_name(name);
        case LTX2FolderPart::text_encoder:
            return text_encoder_name(name);
    }
    return name;
}
