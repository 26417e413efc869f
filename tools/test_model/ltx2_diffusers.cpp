/*
 * Turns a list of checkpoint-named tensors into a diffusers folder tree. The writer first scans
 * the whole list for two facts the renaming depends on: whether a bandwidth-extension generator is
 * present, and how many stages the video encoder has. A second pass asks ltx2_diffusers_name for a
 * folder and a name per tensor; it picks a branch by prefix and leaves the part after the prefix
 * to small string helpers. The renamed copies gather in a map keyed by folder, and writing starts
 * once the entire list has been named.
 */
#include "test_model/ltx2_diffusers.h"

#include <filesystem>
#include <map>
#include <utility>

#include "core/platform/util.h"
#include "test_model/llm.h"

namespace qd_test {
namespace {

// compare clamps its range to the end of s, so an s shorter than p yields false instead of
// throwing.
bool starts(const std::string& s, const std::string& p) { return s.compare(0, p.size(), p) == 0; }

// First occurrence replaced.
std::string swap(std::string s, const std::string& from, const std::string& to) {
    const size_t at = s.find(from);
    if (at != std::string::npos) s.replace(at, from.size(), to);
    return s;
}

// Replaces the first listed head that begins s; true when one did.
bool swap_head(std::string& s, const std::vector<std::pair<std::string, std::string>>& heads) {
    // Stops at the first hit, so a new head is not matched again against later entries; s is
    // unchanged when nothing matches.
    for (const auto& h : heads) {
        if (starts(s, h.first)) {
            s = h.second + s.substr(h.first.size());
            return true;
        }
    }
    return false;
}

// The leading dots restrict these swaps to names inside some scope:
// "transformer_blocks.0.scale_shift_table_a2v_ca_video" becomes
// "transformer_blocks.0.video_a2v_cross_attn_scale_shift_table", while a top-level
// "scale_shift_table" passes through.
std::string attention_parts(std::string s) {
    s = swap(s, ".q_norm.", ".norm_q.");
    s = swap(s, ".k_norm.", ".norm_k.");
    s = swap(s, ".scale_shift_table_a2v_ca_video", ".video_a2v_cross_attn_scale_shift_table");
    return swap(s, ".scale_shift_table_a2v_ca_audio", ".audio_a2v_cross_attn_scale_shift_table");
}

// "<index>.<rest>" -> index and rest; -1 when s does not start with digits.
long leading_index(const std::string& s, std::string& rest) {
    const size_t dot = s.find('.');
    if (dot == 0 || dot == std::string::npos) return -1;
    // Checking the digits first keeps std::stol from seeing text it cannot parse.
    // "12.conv1.weight" gives 12 and "conv1.weight"; on -1, rest is left as it was.
    for (size_t i = 0; i < dot; ++i) {
        if (s[i] < '0' || s[i] > '9') return -1;
    }
    rest = s.substr(dot + 1);
    return std::stol(s.substr(0, dot));
}

std::string video_vae_name(const std::string& s, int stages) {
    if (s == "per_channel_statistics.mean-of-means") return "latents_mean";
    if (s == "per_channel_statistics.std-of-means") return "latents_std";
    // The empty name tells the caller that this statistic has no diffusers counterpart, and the
    // writer then drops it.
    if (starts(s, "per_channel_statistics.")) return "";
    std::string rest;
    // The checkpoint numbers stages and downsamplers in one sequence, stages even and downsamplers
    // odd. With stages = 4, block 2 becomes down_blocks.1, block 3 becomes
    // down_blocks.1.downsamplers.0, and block 8 is the mid block, so that test has to come before
    // the even case.
    if (starts(s, "encoder.down_blocks.")) {
        const long k = leading_index(s.substr(20), rest);
        rest = swap(rest, "res_blocks.", "resnets.");
        if (k == 2 * stages) return "encoder.mid_block." + rest;
        if (k % 2 == 0) return "encoder.down_blocks." + std::to_string(k / 2) + "." + rest;
        return "encoder.down_blocks." + std::to_string(k / 2) + ".downsamplers.0." + rest;
    }
    // The decoder sequence starts with the mid block, which shifts the pairing: block 1 is the
    // upsampler of up_blocks.0 and block 2 holds its residual blocks, hence k / 2 - 1 for even k.
    if (starts(s, "decoder.up_blocks.")) {
        const long k = leading_index(s.substr(18), rest);
        rest = swap(rest, "res_blocks.", "resnets.");
        if (k == 0) return "decoder.mid_block." + rest;
        if (k % 2 == 1) return "decoder.up_blocks." + std::to_string(k / 2) + ".upsamplers.0." + rest;
        return "decoder.up_blocks." + std::to_string(k / 2 - 1) + "." + rest;
    }
    if (starts(s, "decoder.last_time_embedder.")) return "decoder.time_embedder." + s.substr(27);
    if (s == "decoder.last_scale_shift_table") return "decoder.scale_shift_table";
    return s;
}

std::string generator_name(std::string s) {
    // These match at the start of the name only, so the same words deeper in a name stay as they
    // are.
    swap_head(s, {{"conv_pre.", "conv_in."},
                  {"ups.", "upsamplers."},
                  {"resblocks.", "resnets."},
                  {"act_post.", "act_out."},
                  {"conv_post.", "conv_out."}});
    return swap(s, "downsample.lowpass.filter", "downsample.filter");
}

}  // namespace

LTX2DiffusersName ltx2_diffusers_name(const std::string& n, bool bwe, int encoder_stages) {
    const std::string diffusion = "model.diffusion_model.";
    // The connectors share the diffusion prefix, so they must be picked out before the general
    // transformer branch below takes them.
    for (const char* stream : {"video", "audio"}) {
        const std::string head = diffusion + stream + "_embeddings_connector.";
        if (starts(n, head)) {
            std::string rest = swap(n.substr(head.size()), "transformer_1d_blocks.", "transformer_blocks.");
            return {"connectors", std::string(stream) + "_connector." + attention_parts(rest)};
        }
    }
    if (starts(n, diffusion)) {
        std::string s = n.substr(diffusion.size());
        // A renamed head ends the work on that name; attention_parts runs just for names outside
        // this list, such as those of the transformer blocks.
        if (!swap_head(s, {{"audio_patchify_proj.", "audio_proj_in."},
                           {"patchify_proj.", "proj_in."},
                           {"audio_prompt_adaln_single.", "audio_prompt_adaln."},
                           {"prompt_adaln_single.", "prompt_adaln."},
                           {"audio_adaln_single.", "audio_time_embed."},
                           {"adaln_single.", "time_embed."},
                           {"av_ca_video_scale_shift_adaln_single.", "av_cross_attn_video_scale_shift."},
                           {"av_ca_a2v_gate_adaln_single.", "av_cross_attn_video_a2v_gate."},
                           {"av_ca_audio_scale_shift_adaln_single.", "av_cross_attn_audio_scale_shift."},
                           {"av_ca_v2a_gate_adaln_single.", "av_cross_attn_audio_v2a_gate."}})) {
            s = attention_parts(s);
        }
        return {"transformer", s};
    }
    std::string s = n;
    if (swap_head(s, {{"text_embedding_projection.video_aggregate_embed.", "video_text_proj_in."},
                      {"text_embedding_projection.audio_aggregate_embed.", "audio_text_proj_in."},
                      {"text_embedding_projection.projection.", "text_proj_in."}})) {
        return {"connectors", s};
    }
    if (starts(n, "text_encoders.llm.model.")) {
        // Gemma3ForConditionalGeneration as transformers saves it: the block
        // norms under the names of where they sit (the writer stores every
        // norm for a (1 + w) scale).
        return {"text_encoder", gemma3_transformers_norm_name("language_model.model." + n.substr(24))};
    }
    if (starts(n, "first_stage_model.")) {
        const std::string d = video_vae_name(n.substr(18), encoder_stages);
        // An empty name must also clear the folder, because the writer looks at the folder to find
        // tensors without a counterpart.
        return {d.empty() ? "" : "vae", d};
    }
    if (n == "audio_vae.per_channel_statistics.mean-of-means") return {"audio_vae", "latents_mean"};
    if (n == "audio_vae.per_channel_statistics.std-of-means") return {"audio_vae", "latents_std"};
    if (starts(n, "audio_vae.")) return {"audio_vae", n.substr(10)};
    if (starts(n, "vocoder.mel_stft.")) return {"vocoder", n.substr(8)};
    for (const char* g : {"vocoder.vocoder.", "vocoder.bwe_generator."}) {
        const std::string head = g;
        if (starts(n, head)) {
            const std::string inner = generator_name(n.substr(head.size()));
            // substr(8) cuts the outer "vocoder.", so "vocoder.vocoder.conv_pre.weight" becomes
            // "vocoder.conv_in.weight" in a pair and plain "conv_in.weight" for a lone generator.
            return {"vocoder", bwe ? head.substr(8) + inner : inner};
        }
    }
    return {"", ""};
}

bool write_ltx2_diffusers_folder(const std::string& dir, const std::vector<TestModelTensor>& tensors,
                                 std::string* error) {
    bool bwe   = false;
    int stages = 0;
    for (const TestModelTensor& t : tensors) {
        if (starts(t.name, "vocoder.bwe_generator.")) bwe = true;
        const std::string head = "first_stage_model.encoder.down_blocks.";
        std::string rest;
        if (starts(t.name, head)) {
            const long k = leading_index(t.name.substr(head.size()), rest);
            // The highest index is the mid block at 2 * stages, so the largest k / 2 is the stage
            // count: indices 0 to 8 give 4. Without encoder tensors it stays 0, which is harmless
            // as the decoder names don't use it.
            if (k >= 0 && k / 2 > stages) stages = static_cast<int>(k / 2);
        }
    }
    std::map<std::string, std::vector<TestModelTensor>> folders;
    // Taken by value, since name, value source and offset are edited below and the caller's list
    // is const.
    for (TestModelTensor t : tensors) {
        const LTX2DiffusersName d = ltx2_diffusers_name(t.name, bwe, stages);
        if (d.folder.empty()) {
            if (starts(t.name, "first_stage_model.per_channel_statistics.")) continue;  // not stored
            if (error) *error = "no diffusers name for '" + t.name + "'";
            return false;
        }
        // Has to happen before the rename: it pins the fixture values to the checkpoint name and
        // shape. A value name that is already set is kept.
        if (t.value_name.empty()) {
            t.value_name  = t.name;
            t.value_shape = t.torch_shape;
        }
        // Removes the folded-in 1, so an offset of 1 becomes 0. The test uses the new name, after
        // the block norms have been renamed.
        if (d.folder == "text_encoder" && ends_with(d.name, "norm.weight")) t.value_offset -= 1.0f;
        t.name = d.name;
        folders[d.folder].push_back(std::move(t));
    }
    for (const auto& f : folders) {
        const std::filesystem::path sub = std::filesystem::path(dir) / f.first;
        // A directory that already exists leaves ec clear, so writing into an existing folder
        // works. A failure here or in the write below leaves the folders already written in place.
        std::error_code ec;
        std::filesystem::create_directories(sub, ec);
        if (ec) {
            if (error) *error = "cannot create " + sub.string() + ": " + ec.message();
            return false;
        }
        const char* stem = f.first == "text_encoder" ? "model.safetensors" : "diffusion_pytorch_model.safetensors";
        if (!write_tensor_file((sub / stem).string(), TestModelFormat::Safetensors, f.second, error)) return false;
    }
    return true;
}

}  // namespace qd_test
