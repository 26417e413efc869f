/*
 * Lists the tensors of a two-stream transformer, video at width D and audio at width A, with sizes
 * and optional parts taken from the spec. Lambdas for linear layers, timestep modulation,
 * attention and feed-forward append to one shared list, which gets its prefix and its f16 choice
 * at the end. The widths passed to these lambdas are what tie the streams together.
 */
#include "test_model/ltxav.h"

#include "test_model/network_set.h"

#include <utility>

namespace qd_test {

std::vector<TestModelTensor> ltxav_test_tensors(const LTXAVTestSpec& s, const std::string& prefix) {
    std::vector<std::pair<std::string, std::vector<int64_t>>> e;
    const int64_t D = s.video_width, A = s.audio_width;
    auto linear = [&](const std::string& name, int64_t in, int64_t out) {
        e.push_back({name + ".weight", {out, in}});
        e.push_back({name + ".bias", {out}});
    };
    // The last layer emits count vectors of width d at once, so count has to agree with the rows
    // of the tables it modulates.
    auto adaln = [&](const std::string& name, int64_t d, int64_t count) {
        linear(name + ".emb.timestep_embedder.linear_1", 256, d);
        linear(name + ".emb.timestep_embedder.linear_2", d, d);
        linear(name + ".linear", d, d * count);
    };
    // q is the width of the querying stream and also of the result; kv is the width of the
    // context. Both norms have the inner width as they act on projected queries and keys. The gate
    // yields one value per head.
    auto attention = [&](const std::string& name, int64_t q, int64_t kv, int64_t inner, bool gated) {
        linear(name + ".to_q", q, inner);
        linear(name + ".to_k", kv, inner);
        linear(name + ".to_v", kv, inner);
        e.push_back({name + ".q_norm.weight", {inner}});
        e.push_back({name + ".k_norm.weight", {inner}});
        if (gated) linear(name + ".to_gate_logits", q, s.heads);
        linear(name + ".to_out.0", inner, q);
    };
    auto ff = [&](const std::string& name, int64_t d) {
        linear(name + ".net.0.proj", d, 4 * d);
        linear(name + ".net.2", 4 * d, d);
    };
    // Used both for the shared modulation and for each block's own table, so the two stay in step.
    const int64_t rows = s.prompt_modulation ? 9 : 6;
    linear("patchify_proj", s.channels, D);
    linear("audio_patchify_proj", s.audio_features, A);
    adaln("adaln_single", D, rows);
    adaln("audio_adaln_single", A, rows);
    if (s.prompt_modulation) {
        adaln("prompt_adaln_single", D, 2);
        adaln("audio_prompt_adaln_single", A, 2);
    }
    // Four scale and shift rows plus one gate row per stream add up to the 5 rows of the a2v_ca
    // tables in each block.
    adaln("av_ca_video_scale_shift_adaln_single", D, 4);
    adaln("av_ca_a2v_gate_adaln_single", D, 1);
    adaln("av_ca_audio_scale_shift_adaln_single", A, 4);
    adaln("av_ca_v2a_gate_adaln_single", A, 1);
    if (s.connector_layers > 0) {
        // Each connector runs at the width of its own stream, since its output is the context of
        // attn2 or audio_attn2 there.
        for (const auto& c : {std::make_pair(std::string("video_embeddings_connector"), D),
                              std::make_pair(std::string("audio_embeddings_connector"), A)}) {
            e.push_back({c.first + ".learnable_registers", {s.registers, c.second}});
            for (int j = 0; j < s.connector_layers; j++) {
                const std::string b = c.first + ".transformer_1d_blocks." + std::to_string(j) + ".";
                attention(b + "attn1", c.second, c.second, c.second, s.gated);
                ff(b + "ff", c.second);
            }
        }
    }
    for (int i = 0; i < s.layers; i++) {
        const std::string b = "transformer_blocks." + std::to_string(i) + ".";
        attention(b + "attn1", D, D, D, s.gated);
        attention(b + "audio_attn1", A, A, A, s.gated);
        attention(b + "attn2", D, D, D, s.gated);
        attention(b + "audio_attn2", A, A, A, s.gated);
        // Both cross-stream attentions work at the audio width. With the default widths,
        // audio_to_video_attn takes 16-wide queries to 8 and its output back to 16, while
        // video_to_audio_attn brings 16-wide keys and values down to 8.
        attention(b + "audio_to_video_attn", D, A, A, s.gated);
        attention(b + "video_to_audio_attn", A, D, A, s.gated);
        ff(b + "ff", D);
        ff(b + "audio_ff", A);
        e.push_back({b + "scale_shift_table", {rows, D}});
        e.push_back({b + "audio_scale_shift_table", {rows, A}});
        if (s.prompt_modulation) {
            e.push_back({b + "prompt_scale_shift_table", {2, D}});
            e.push_back({b + "audio_prompt_scale_shift_table", {2, A}});
        }
        e.push_back({b + "scale_shift_table_a2v_ca_video", {5, D}});
        e.push_back({b + "scale_shift_table_a2v_ca_audio", {5, A}});
    }
    e.push_back({"scale_shift_table", {2, D}});
    e.push_back({"audio_scale_shift_table", {2, A}});
    linear("proj_out", D, s.channels);
    linear("audio_proj_out", A, s.audio_features);

    return prefixed_test_tensors(e, prefix, s.f16);
}

}  // namespace qd_test
