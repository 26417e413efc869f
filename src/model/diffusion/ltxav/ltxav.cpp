/*
 * Predicts the denoised output of a video latent and, when one is supplied, an audio latent,
 * running both token streams through the same stack of transformer blocks. The network's sizes are
 * read from the weight tensors into a config, and a config that carries an error leaves the runner
 * without a model. A call enters at LTXAVRunner::compute, which checks the inputs; build_graph
 * then separates video from audio, fills the rotary tables and calls LTXAVModel::forward. There
 * the latents become tokens, the text is cut and extended for each stream, the blocks update both
 * streams, and two output heads restore the latent layouts. Audio travels packed behind the video
 * channels on the way in and on the way out, so the splitting and packing code must agree on one
 * layout. The rotary tables live in runner members and must have one row per token and head, in
 * the token order that the model's reshapes produce.
 */
#include "model/diffusion/ltxav/ltxav.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "core/graph/ggml_graph_cut.h"
#include "core/platform/util.h"
#include "model/common/rope.h"
#include "model/diffusion/dit.h"

namespace LTXV {

namespace {

// Gives null for a missing name, which the configuration code uses both to keep a field's default
// and to detect optional parts of the network.
const TensorStorage* find_tensor(const OrderedMap<std::string, TensorStorage>& map, const std::string& name) {
    auto it = map.find(name);
    return it == map.end() ? nullptr : &it->second;
}

// Frequencies f_i = theta^(i / (n - 1)) * pi / 2, computed in double and
// rounded once, so that the high frequencies (up to theta * pi / 2) carry
// no more than the one rounding of their float value.
std::vector<float> frequency_ladder(int64_t n, double theta) {
    // A negative count is clamped to zero and gives an empty ladder, and a single frequency uses
    // exponent 0 because i / (n - 1) would divide by zero. With n = 3 and theta = 10000 the
    // exponents are 0, 0.5 and 1, so the ladder is 1, 100 and 10000 times pi / 2.
    std::vector<float> f((size_t)std::max<int64_t>(n, 0));
    for (int64_t i = 0; i < n; i++) {
        const double e = n == 1 ? 0.0 : (double)i / (double)(n - 1);
        f[(size_t)i]   = (float)(std::pow(theta, e) * 1.5707963267948966);
    }
    return f;
}

// Maps 0 .. max_pos linearly onto -1 .. 1: coordinate 5 with max_pos 20 becomes 5 / 20 * 2 - 1 =
// -0.5. Coordinates beyond max_pos are not clamped and land above 1.
float fraction(float coord, float max_pos) { return coord / max_pos * 2.f - 1.f; }

// Turns rows of dim / 2 angles per token into the final table. With several heads each token row
// is first cut into one row per head, so the matrices are built for dim / num_heads. An empty
// split of non-empty rows means the widths do not divide, and is passed on as an empty table;
// having no rows at all is not treated as that failure.
std::vector<float> table_from_rows(const std::vector<std::vector<float>>& rows, int dim, int num_heads) {
    if (num_heads < 2) {
        return build_rope_matrix_from_frequencies(rows, dim);
    }
    const auto split = split_frequencies_by_heads(rows, dim, num_heads);
    if (split.empty() && !rows.empty()) {
        return {};
    }
    return build_rope_matrix_from_frequencies(split, dim / num_heads);
}

}  // namespace

// ---------------------------------------------------------------- configuration

std::pair<int64_t, int64_t> heads_for_width(int64_t w, int64_t g) {
    // Picks {heads, head width} for a stream of width w, where g is the head count read from the
    // gate tensor, or 0 without one. A gate count that divides the width wins, so w = 4096 with g
    // = 32 gives {32, 128}. Without a gate, 32 heads are assumed whenever they divide the width.
    if (g >= 1 && w % g == 0) return {g, w / g};
    if (g <= 0 && w % 32 == 0) return {32, w / 32};
    // Reached when neither rule above fits. Head widths are tried from large to small and taken if
    // they leave 8 to 64 heads: w = 2000 without a gate is not a multiple of 32, 128 or 96, but
    // 2000 / 80 = 25, so the answer is {25, 80}.
    for (int64_t d : {128, 96, 80, 64, 48, 40, 32}) {
        if (w % d == 0 && w / d >= 8 && w / d <= 64) return {w / d, d};
    }
    // This division may drop a remainder, so the product can differ from w. The heads_fit check in
    // detect_from_weights refuses such a pair.
    return {32, w / 32};
}

LTXAVConfig LTXAVConfig::detect_from_weights(const OrderedMap<std::string, TensorStorage>& map,
                                             const std::string& prefix) {
    LTXAVConfig c;
    const std::string p = prefix + ".";
    auto get            = [&](const std::string& suffix) { return find_tensor(map, p + suffix); };
    // CrossAttention creates its gate projection with one output per head, so the length of the
    // gate's bias is the head count. A network without gates gives 0, which makes heads_for_width
    // fall back on the width alone.
    auto gate_len       = [&](const std::string& suffix) -> int64_t {
        const TensorStorage* t = get(suffix);
        return t == nullptr ? 0 : t->ne[0];
    };
    // In ggml's dimension order a linear weight has its input width in ne[0] and its output width
    // in ne[1], so one projection tells both the latent channels and the stream width.
    if (const TensorStorage* t = get("patchify_proj.weight")) {
        c.in_channels = t->ne[0];
        c.hidden_size = t->ne[1];
        auto h        = heads_for_width(c.hidden_size, gate_len("transformer_blocks.0.attn1.to_gate_logits.bias"));
        c.num_attention_heads = h.first;
        c.attention_head_dim  = h.second;
    }
    if (const TensorStorage* t = get("audio_patchify_proj.weight")) {
        c.audio_in_channels  = t->ne[0];
        // The output width starts out equal to the input width and is replaced further down if the
        // file has an audio output projection.
        c.audio_out_channels = t->ne[0];
        c.audio_hidden_size  = t->ne[1];
        auto h = heads_for_width(c.audio_hidden_size, gate_len("transformer_blocks.0.audio_attn1.to_gate_logits.bias"));
        c.audio_num_attention_heads = h.first;
        c.audio_attention_head_dim  = h.second;
    }
    if (const TensorStorage* t = get("proj_out.weight")) c.out_channels = t->ne[1];
    if (const TensorStorage* t = get("audio_proj_out.weight")) c.audio_out_channels = t->ne[1];
    if (const TensorStorage* t = get("transformer_blocks.0.attn2.to_k.weight")) c.cross_attention_dim = t->ne[0];
    if (const TensorStorage* t = get("transformer_blocks.0.audio_attn2.to_k.weight")) {
        c.audio_cross_attention_dim = t->ne[0];
    }
    c.prompt_modulation    = get("transformer_blocks.0.prompt_scale_shift_table") != nullptr;
    // One gate found on either stream turns gating on for both, because the block constructor
    // passes the same flag to its video and audio attentions. The self-attention flag also decides
    // the gates of the two audio-video attentions.
    c.gated_self_attention = get("transformer_blocks.0.attn1.to_gate_logits.weight") != nullptr ||
                             get("transformer_blocks.0.audio_attn1.to_gate_logits.weight") != nullptr;
    c.gated_cross_attention = get("transformer_blocks.0.attn2.to_gate_logits.weight") != nullptr ||
                              get("transformer_blocks.0.audio_attn2.to_gate_logits.weight") != nullptr;

    // The layer count is the highest block index plus one, whatever order the map is in: names
    // with indices 0, 5 and 2 give 6. The prefix test skips tensors of other networks that share
    // the map, and the comparison of 19 characters demands that the rest of the name begins with
    // "transformer_blocks.".
    int64_t layers = 0;
    bool beyond    = false;
    for (const auto& kv : map) {
        if (kv.first.compare(0, p.size(), p) != 0) continue;
        const int64_t i = DiT::block_index(kv.first.substr(p.size()), "transformer_blocks.", DiT::kMaxBlockIndex,
                                           &beyond);
        if (i >= 0 && kv.first.compare(p.size(), 19, "transformer_blocks.") == 0) layers = std::max(layers, i + 1);
    }
    c.num_layers = layers;

    // Fills one text connector from its tensors. Without the first block's query projection it
    // returns early and the defaults stay, so no connector is built. The layer count follows the
    // same highest-index rule as the main blocks, and an index out of range sets the same flag,
    // which is why both connector calls must come before that flag is examined.
    auto connector = [&](const std::string& name, Connector& k) {
        const TensorStorage* q = get(name + ".transformer_1d_blocks.0.attn1.to_q.weight");
        if (q == nullptr) return;
        k.present     = true;
        k.hidden_size = q->ne[1];
        auto h = heads_for_width(k.hidden_size, gate_len(name + ".transformer_1d_blocks.0.attn1.to_gate_logits.bias"));
        k.num_heads = h.first;
        k.head_dim  = h.second;
        int64_t n   = 0;
        const std::string cp = p + name + ".";
        for (const auto& kv : map) {
            if (kv.first.compare(0, cp.size(), cp) != 0) continue;
            const int64_t i = DiT::block_index(kv.first.substr(cp.size()), "transformer_1d_blocks.",
                                               DiT::kMaxBlockIndex, &beyond);
            if (i >= 0) n = std::max(n, i + 1);
        }
        k.num_layers = n;
        if (const TensorStorage* r = get(name + ".learnable_registers")) k.num_registers = r->ne[1];
        k.gated = get(name + ".transformer_1d_blocks.0.attn1.to_gate_logits.weight") != nullptr;
    };
    connector("video_embeddings_connector", c.video_connector);
    connector("audio_embeddings_connector", c.audio_connector);
    LOG_DEBUG("ltxav: num_layers = %lld, hidden_size = %lld, num_attention_heads = %lld, audio_hidden_size = %lld, "
              "audio_num_attention_heads = %lld",
              (long long)c.num_layers, (long long)c.hidden_size, (long long)c.num_attention_heads,
              (long long)c.audio_hidden_size, (long long)c.audio_num_attention_heads);

    // Weights the network cannot run are refused here, before any graph.
    auto fail = [&](const std::string& why) {
        // Keeps the first reason and ignores later ones, so the order of the checks below decides
        // which message is reported.
        if (c.error.empty()) c.error = "ltxav: " + why;
    };
    if (beyond) fail("a block index in the file is out of range");
    if (get("patchify_proj.weight") == nullptr || get("audio_patchify_proj.weight") == nullptr) {
        fail("the file has no \"patchify_proj\" and \"audio_patchify_proj\" input projections");
    }
    if (c.num_layers == 0) fail("the file has no \"transformer_blocks.\" tensors: no network to run");
    // A stream must divide exactly into heads of even width, since the rotary code turns pairs of
    // values and hands each head an equal share of width / 2 pairs. Width 4096 with 32 heads
    // passes: 32 * 128 = 4096, 128 is even and 2048 % 32 = 0. Width 96 with 32 heads is refused
    // because a head would be 3 wide.
    auto heads_fit = [&](const char* what, int64_t width, int64_t heads, int64_t head_dim) {
        if (heads <= 0 || head_dim <= 0 || head_dim % 2 != 0 || heads * head_dim != width ||
            (width / 2) % heads != 0) {
            fail(std::string(what) + ": width " + std::to_string(width) + " does not split into " +
                 std::to_string(heads) + " heads of even width");
        }
    };
    heads_fit("video stream", c.hidden_size, c.num_attention_heads, c.attention_head_dim);
    heads_fit("audio stream", c.audio_hidden_size, c.audio_num_attention_heads, c.audio_attention_head_dim);
    // The audio<->video attentions rotate with tables of the audio context
    // width split over the audio heads.
    heads_fit("audio-video attention", c.audio_cross_attention_dim, c.audio_num_attention_heads,
              c.audio_attention_head_dim);
    // The packed input is cut at in_channels and the packed result carries out_channels before its
    // audio, so equal counts keep the two layouts the same.
    if (c.in_channels != c.out_channels) {
        fail("the video prediction (" + std::to_string(c.out_channels) + " channels) does not match the latent (" +
             std::to_string(c.in_channels) + ")");
    }
    // An audio token is one audio frame with its channels and bins flattened together: 8 channels
    // of 16 bins would need projections that are 128 wide. LTXAVModel::forward does this
    // flattening and undoes it at the end.
    const int64_t audio_features = c.audio_latent_channels * c.audio_mel_bins;
    if (c.audio_in_channels != audio_features || c.audio_out_channels != audio_features) {
        fail("audio tokens must carry " + std::to_string(audio_features) + " features (" +
             std::to_string(c.audio_latent_channels) + " channels of " + std::to_string(c.audio_mel_bins) +
             " bins)");
    }
    // Registers are required because the padded text length is rounded by dividing by their
    // number, and a count of zero would fail there.
    for (const Connector* k : {&c.video_connector, &c.audio_connector}) {
        if (!k->present) continue;
        if (k->num_layers == 0 || k->num_registers <= 0) fail("a text connector has no layers or registers");
        heads_fit("text connector", k->hidden_size, k->num_heads, k->head_dim);
    }
    return c;
}

// ---------------------------------------------------------------- rotary tables

std::vector<float> build_rope_matrix_from_frequencies(const std::vector<std::vector<float>>& rows, int dim) {
    // Writes one 2x2 rotation per pair of values, in the order cos, -sin, sin, cos, so a row takes
    // P * 4 floats and an angle of pi / 2 gives 0, -1, 1, 0. Where a row has fewer than P angles
    // the rest become identity matrices, which leave their pairs unrotated. Extra angles are
    // ignored.
    const int P = dim / 2;
    if (P <= 0) return {};
    std::vector<float> out(rows.size() * (size_t)P * 4, 0.f);
    for (size_t r = 0; r < rows.size(); r++) {
        float* o = out.data() + r * (size_t)P * 4;
        for (int i = 0; i < P; i++) {
            float s = 0.f, c = 1.f;
            if ((size_t)i < rows[r].size()) {
                s = std::sin(rows[r][(size_t)i]);
                c = std::cos(rows[r][(size_t)i]);
            }
            o[4 * i + 0] = c;
            o[4 * i + 1] = -s;
            o[4 * i + 2] = s;
            o[4 * i + 3] = c;
        }
    }
    return out;
}

// Cuts the angles of each token into consecutive runs, one per head. With inner_dim = 8 and 2
// heads, the row [a, b, c, d] of token t becomes row 2t = [a, b] and row 2t + 1 = [c, d]. The head
// index varies fastest, which is the order CrossAttention::forward gets when it views heads as
// extra positions.
std::vector<std::vector<float>> split_frequencies_by_heads(const std::vector<std::vector<float>>& rows,
                                                           int inner_dim, int num_heads) {
    if (num_heads <= 0 || inner_dim % num_heads != 0 || (inner_dim / 2) % num_heads != 0) return {};
    const int half = inner_dim / 2;
    const int per  = half / num_heads;
    std::vector<std::vector<float>> out(rows.size() * (size_t)num_heads, std::vector<float>((size_t)per, 0.f));
    for (size_t t = 0; t < rows.size(); t++) {
        // A row of the wrong length voids the whole result, since copying a run from it could read
        // past its end.
        if ((int)rows[t].size() != half) return {};
        for (int h = 0; h < num_heads; h++) {
            std::copy(rows[t].begin() + (size_t)h * per, rows[t].begin() + (size_t)(h + 1) * per,
                      out[t * (size_t)num_heads + (size_t)h].begin());
        }
    }
    return out;
}

// Rotary table for tokens on one axis: each coordinate is mapped to -1 .. 1 and multiplied by
// every frequency. With max_pos = 20, coordinate 5 gives -0.5, so its first angle is -0.5 * pi /
// 2. A width that the heads do not divide gives an empty table.
std::vector<float> build_1d_rope_matrix_from_coords(const std::vector<float>& coords, int dim, int num_heads,
                                                    float theta, float max_pos) {
    if (num_heads <= 0 || dim % num_heads != 0) return {};
    const int P                    = dim / 2;
    const std::vector<float> ladder = frequency_ladder(P, theta);
    std::vector<std::vector<float>> rows(coords.size(), std::vector<float>((size_t)P, 0.f));
    for (size_t t = 0; t < coords.size(); t++) {
        const float v = fraction(coords[t], max_pos);
        for (int i = 0; i < P; i++) rows[t][(size_t)i] = ladder[(size_t)i] * v;
    }
    return table_from_rows(rows, dim, num_heads);
}

// Table for the text connectors, where the position is simply the token index. The angles stay in
// double until the final conversion to float, unlike the coordinate version, which multiplies two
// rounded floats; at angles of several thousand radians the two can differ visibly, so they are
// not interchangeable.
std::vector<float> build_1d_rope_matrix(int64_t n_tokens, int dim, int num_heads) {
    if (num_heads <= 0 || dim % num_heads != 0) return {};
    const int P = dim / 2;
    std::vector<double> ladder((size_t)P);
    for (int i = 0; i < P; i++) {
        // The exponential climbs from 1 to about 10000 over the P steps, and a lone frequency
        // again avoids dividing by zero.
        const double e      = P == 1 ? 0.0 : (double)i / (double)(P - 1);
        ladder[(size_t)i] = std::exp(e * 9.210340371976184) * 1.5707963267948966;
    }
    std::vector<std::vector<float>> rows((size_t)n_tokens, std::vector<float>((size_t)P, 0.f));
    for (int64_t t = 0; t < n_tokens; t++) {
        // Token 0 maps to -1, token 1024 to -0.5 and token 2048 to 0. The divisor is fixed and
        // does not depend on n_tokens, so a token keeps its angles when the text is padded to
        // another length.
        const double v = (double)t * (1.0 / 4096.0) * 2.0 - 1.0;
        for (int i = 0; i < P; i++) rows[(size_t)t][(size_t)i] = (float)(ladder[(size_t)i] * v);
    }
    return table_from_rows(rows, dim, num_heads);
}

// Gives each latent cell its place in the decoded video: time in seconds, height and width in
// units of the autoencoder's scale factors. A cell spans an interval, and the config chooses
// between its start and its middle.
VideoCoords video_grid_coords(const LTXAVConfig& c, int64_t W, int64_t H, int64_t T, float frame_rate) {
    VideoCoords vc;
    const int64_t n = W * H * T;
    vc.t.resize((size_t)n);
    vc.h.resize((size_t)n);
    vc.w.resize((size_t)n);
    vc.t_mid.resize((size_t)n);
    const float st = (float)c.vae_scale_t, sh = (float)c.vae_scale_h, sw = (float)c.vae_scale_w;
    // With causal_fix the first latent frame covers a single video frame. For a time scale of 8
    // the bounds of latent frames 0, 1, 2 are max(0 + 1 - 8, 0) = 0, then 1, then 9, so frame 1
    // spans video frames 1 to 9; at 24 frames per second that is 0.042 to 0.375 seconds.
    auto time_bound = [&](int64_t frame) {
        float b = (float)frame * st;
        if (c.causal_fix) b = std::max(b + 1.f - st, 0.f);
        return b / frame_rate;
    };
    auto pick = [&](float s, float e) { return c.use_middle_indices ? (s + e) / 2.f : s; };
    for (int64_t t = 0; t < T; t++) {
        const float ts = time_bound(t), te = time_bound(t + 1);
        for (int64_t h = 0; h < H; h++) {
            for (int64_t w = 0; w < W; w++) {
                // Width varies fastest, then height, then time. This is the token order that
                // LTXAVModel::forward gets by flattening [W, H, T], so changing either alone would
                // give tokens the positions of others.
                const size_t i = (size_t)(w + W * (h + H * t));
                vc.t[i]        = pick(ts, te);
                // The middle is stored whatever use_middle_indices says, because the audio-video
                // attention tables are built from the middles on both sides.
                vc.t_mid[i]    = (ts + te) / 2.f;
                vc.h[i]        = pick((float)h * sh, (float)(h + 1) * sh);
                vc.w[i]        = pick((float)w * sw, (float)(w + 1) * sw);
            }
        }
    }
    return vc;
}

// Reads caller-supplied positions instead of deriving them from the grid. The layout is [start or
// end, axis, token] with the axes in the order time, height, width. The values are used unscaled,
// without frame rate or causal shift, so they must already be in the units video_grid_coords
// produces. A wrong shape yields empty vectors, which compute takes as the sign of an invalid
// input.
VideoCoords video_position_coords(const LTXAVConfig& c, const sd::Tensor<float>& pos, int64_t n_tokens) {
    VideoCoords vc;
    const std::vector<int64_t>& s = pos.shape();
    if (!((s.size() == 3 || (s.size() == 4 && s[3] == 1)) && s[0] == 2 && s[1] == 3 && s[2] == n_tokens)) {
        return vc;
    }
    vc.t.resize((size_t)n_tokens);
    vc.h.resize((size_t)n_tokens);
    vc.w.resize((size_t)n_tokens);
    vc.t_mid.resize((size_t)n_tokens);
    const float* d = pos.data();
    for (int64_t i = 0; i < n_tokens; i++) {
        auto at = [&](int axis) {
            // For token 1 on axis 2 the start is at 2 * (2 + 3 * 1) = 10 and the end at 11.
            const float start = d[(size_t)(0 + 2 * (axis + 3 * i))];
            const float end   = d[(size_t)(1 + 2 * (axis + 3 * i))];
            return std::make_pair(start, end);
        };
        auto pick = [&](std::pair<float, float> v) { return c.use_middle_indices ? (v.first + v.second) * 0.5f : v.first; };
        vc.t[(size_t)i]     = pick(at(0));
        vc.h[(size_t)i]     = pick(at(1));
        vc.w[(size_t)i]     = pick(at(2));
        vc.t_mid[(size_t)i] = (at(0).first + at(0).second) * 0.5f;
    }
    return vc;
}

// Shares the dim / 2 angles of a token among three axes. For dim = 4096 there are n = 682
// frequencies per axis and P = 2048 angles, of which 3 * 682 = 2046 are used, leaving pad = 2. The
// padding comes first and stays at angle 0, an identity rotation.
std::vector<float> build_video_rope_matrix(const LTXAVConfig& c, const VideoCoords& vc, int dim, int num_heads) {
    if (c.max_pos.size() != 3 || num_heads <= 0 || dim % num_heads != 0) return {};
    const int n   = dim / 6;
    const int P   = dim / 2;
    const int pad = P - 3 * n;
    const std::vector<float> ladder = frequency_ladder(n, c.rope_theta);
    std::vector<std::vector<float>> rows(vc.t.size(), std::vector<float>((size_t)P, 0.f));
    for (size_t t = 0; t < vc.t.size(); t++) {
        const float v[3] = {fraction(vc.t[t], (float)c.max_pos[0]), fraction(vc.h[t], (float)c.max_pos[1]),
                            fraction(vc.w[t], (float)c.max_pos[2])};
        for (int i = 0; i < n; i++) {
            // Time, height and width alternate within each frequency, and the frequencies rise
            // along the row. When the row is later cut into heads, the first heads therefore get
            // the low frequencies and the last ones the high frequencies.
            for (int k = 0; k < 3; k++) rows[t][(size_t)(pad + 3 * i + k)] = ladder[(size_t)i] * v[k];
        }
    }
    return table_from_rows(rows, dim, num_heads);
}

// Time span of audio frame j, on the same axis as the video times. Frame 0 is shortened: its start
// would be -3 steps and is clamped to 0, its end is 1 step, or 0.01. Frame 1 runs from 0.01 to
// 0.05 and frame 2 from 0.05 to 0.09, so neighbours meet without a gap.
std::pair<float, float> audio_frame_interval(int64_t j) {
    const float start = (float)std::max<int64_t>(4 * j + 1 - 4, 0) * 160.f / 16000.f;
    const float end   = (float)(4 * (j + 1) + 1 - 4) * 160.f / 16000.f;
    return {start, end};
}

// ---------------------------------------------------------------- blocks

ggml_tensor* modulate(ggml_context* g, ggml_tensor* x, ggml_tensor* shift, ggml_tensor* scale) {
    // Computes x * (1 + scale) + shift, so zero shift and scale leave x as it is. The arguments
    // are shift first, then scale, which matters at the calls that read tables stored the other
    // way round.
    return ggml_add(g, ggml_add(g, x, ggml_mul(g, x, scale)), shift);
}

// Queries come from one width and keys and values from another, and both are projected to heads *
// dim_head. That inner width need not equal query_dim: the audio-video attentions work at the
// audio head layout even when the video stream supplies the queries, and the last projection
// returns to query_dim.
CrossAttention::CrossAttention(int64_t query_dim, int64_t context_dim, int64_t heads, int64_t dim_head, bool gated)
    : heads(heads), dim_head(dim_head) {
    const int64_t inner = heads * dim_head;
    blocks["to_q"]      = std::make_shared<Linear>(query_dim, inner, true);
    blocks["to_k"]      = std::make_shared<Linear>(context_dim, inner, true);
    blocks["to_v"]      = std::make_shared<Linear>(context_dim, inner, true);
    blocks["q_norm"]    = std::make_shared<RMSNorm>(inner, 1e-5f);
    blocks["k_norm"]    = std::make_shared<RMSNorm>(inner, 1e-5f);
    if (gated) blocks["to_gate_logits"] = std::make_shared<Linear>(query_dim, heads, true);
    blocks["to_out.0"] = std::make_shared<Linear>(inner, query_dim, true);
}

// A null context means self-attention. A null pe skips rotation altogether, as the text attentions
// do, and a null k_pe lets the keys share the query table, which suits self-attention where both
// have the same tokens.
ggml_tensor* CrossAttention::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* context, ggml_tensor* pe,
                                     ggml_tensor* k_pe) {
    ggml_context* g = ctx->ggml_ctx;
    ggml_tensor* c  = context != nullptr ? context : x;
    ggml_tensor* q  = child<RMSNorm>("q_norm")->forward(ctx, child<Linear>("to_q")->forward(ctx, x));
    ggml_tensor* k  = child<RMSNorm>("k_norm")->forward(ctx, child<Linear>("to_k")->forward(ctx, c));
    ggml_tensor* v  = child<Linear>("to_v")->forward(ctx, c);
    // Each (token, head) pair has its own table row: the heads are viewed as
    // extra positions of one-head rows.
    auto rotate = [&](ggml_tensor* t, ggml_tensor* table) {
        // The table must hold heads * L rows for this tensor: 10 tokens with 32 heads need 320.
        // The reshape relies on the heads lying next to each other within a token, so it has to
        // happen before any permutation for the attention itself.
        const int64_t L = t->ne[1], N = t->ne[2];
        ggml_tensor* r  = ggml_reshape_4d(g, ggml_cont(g, t), dim_head, 1, heads * L, N);
        r               = Rope::apply_rope(g, r, table, false);
        return ggml_reshape_3d(g, r, heads * dim_head, L, N);
    };
    if (pe != nullptr) {
        q = rotate(q, pe);
        k = rotate(k, k_pe != nullptr ? k_pe : pe);
    }
    const bool bf16 = bf16_projections({"to_q", "to_k"});
    ggml_tensor* y  = ggml_ext_attention_ext(g, ctx->backend, q, k, v, heads, nullptr, false, ctx->flash_attn_enabled,
                                             1.f, bf16);
    // Scales the output of each head per query token by 2 * sigmoid(logit), a factor between 0 and
    // 2. A logit of 0 gives exactly 1 and leaves the head as it was. The logits come from the
    // query input x, and the shape [1, heads, Lq, N] lets one factor spread over the dim_head
    // values of its head.
    if (blocks.count("to_gate_logits")) {
        ggml_tensor* gl = child<Linear>("to_gate_logits")->forward(ctx, x);  // [heads, Lq, N]
        gl              = ggml_scale(g, ggml_sigmoid(g, ggml_cont(g, gl)), 2.f);
        gl              = ggml_reshape_4d(g, gl, 1, heads, gl->ne[1], gl->ne[2]);
        const int64_t Lq = y->ne[1], N = y->ne[2];
        y = ggml_mul(g, ggml_reshape_4d(g, ggml_cont(g, y), dim_head, heads, Lq, N), gl);
        y = ggml_reshape_3d(g, y, heads * dim_head, Lq, N);
    }
    return child<Linear>("to_out.0")->forward(ctx, y);
}

namespace {

// Expands each timestep to 256 sinusoidal features and projects them to the stream width. The
// result is returned without a final activation, because AdaLayerNormSingle needs it both
// activated and raw.
class TimestepMLP : public GGMLBlock {
public:
    explicit TimestepMLP(int64_t width) {
        blocks["linear_1"] = std::make_shared<Linear>(256, width, true, true);
        blocks["linear_2"] = std::make_shared<Linear>(width, width, true, true);
    }
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* t) {
        ggml_context* g = ctx->ggml_ctx;
        ggml_tensor* e  = ggml_ext_timestep_embedding(g, t, 256, 10000, 1.f);
        e               = ggml_silu(g, child<Linear>("linear_1")->forward(ctx, e));
        return child<Linear>("linear_2")->forward(ctx, e);
    }
};

}  // namespace

// Produces count modulation rows of width dim from one timestep embedding, laid end to end in a
// single vector. The count must match the rows of the learned table it is added to, since
// table_rows reshapes it by that table's size.
AdaLayerNormSingle::AdaLayerNormSingle(int64_t dim, int count) : dim(dim), count(count) {
    blocks["emb.timestep_embedder"] = std::make_shared<TimestepMLP>(dim);
    blocks["linear"]                = std::make_shared<Linear>(dim, dim * count, true, true);
}

// The first result is [dim * count, T] and feeds the blocks; the second is the plain [dim, T]
// embedding, which the output heads use. T is the number of timesteps, either one for the whole
// stream or one per token.
std::pair<ggml_tensor*, ggml_tensor*> AdaLayerNormSingle::forward(GGMLRunnerContext* ctx, ggml_tensor* t) {
    ggml_tensor* e = child<TimestepMLP>("emb.timestep_embedder")->forward(ctx, t);
    return {child<Linear>("linear")->forward(ctx, ggml_silu(ctx->ggml_ctx, e)), e};
}

// The child names are the keys under which the weights are looked up, so they have to follow the
// tensor names in the file.
GeluFeedForward::GeluFeedForward(int64_t dim, int64_t mult) {
    blocks["net.0.proj"] = std::make_shared<Linear>(dim, dim * mult, true);
    blocks["net.2"]      = std::make_shared<Linear>(dim * mult, dim, true);
}

ggml_tensor* GeluFeedForward::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_tensor* h = child<Linear>("net.0.proj")->forward(ctx, x);
    h              = ggml_ext_gelu_precise(ctx->ggml_ctx, ggml_cont(ctx->ggml_ctx, h));
    return child<Linear>("net.2")->forward(ctx, h);
}

// Both audio-video attentions use the audio head count and head width, in either direction. That
// is why one pair of rotary tables serves both, with the query and key roles swapped.
BasicAVTransformerBlock::BasicAVTransformerBlock(const LTXAVConfig& c)
    : dim(c.hidden_size), audio_dim(c.audio_hidden_size), prompt_modulation(c.prompt_modulation) {
    const int64_t D = c.hidden_size, A = c.audio_hidden_size;
    const int64_t Hv = c.num_attention_heads, Ha = c.audio_num_attention_heads;
    const int64_t dv = c.attention_head_dim, da = c.audio_attention_head_dim;
    const bool gs = c.gated_self_attention, gc = c.gated_cross_attention;
    blocks["attn1"]               = std::make_shared<CrossAttention>(D, D, Hv, dv, gs);
    blocks["audio_attn1"]         = std::make_shared<CrossAttention>(A, A, Ha, da, gs);
    blocks["attn2"]               = std::make_shared<CrossAttention>(D, c.cross_attention_dim, Hv, dv, gc);
    blocks["audio_attn2"]         = std::make_shared<CrossAttention>(A, c.audio_cross_attention_dim, Ha, da, gc);
    blocks["audio_to_video_attn"] = std::make_shared<CrossAttention>(D, A, Ha, da, gs);
    blocks["video_to_audio_attn"] = std::make_shared<CrossAttention>(A, D, Ha, da, gs);
    blocks["ff"]                  = std::make_shared<GeluFeedForward>(D);
    blocks["audio_ff"]            = std::make_shared<GeluFeedForward>(A);
}

// Creates the learned tables that the timestep rows are added to. Rows 0 to 2 are shift, scale and
// gate of the self-attention, 3 to 5 those of the feed-forward, and 6 to 8, present with prompt
// modulation, those of the text attention. A table missing from the file is still created, as F32.
void BasicAVTransformerBlock::init_params(ggml_context* ctx, const OrderedMap<std::string, TensorStorage>& map,
                                          std::string prefix) {
    const int rows = prompt_modulation ? 9 : 6;
    auto add       = [&](const std::string& name, int64_t width, int64_t count) {
        const std::string full = prefix + name;
        const ggml_type type =
            map.find(full) != map.end() ? ggml_ext_lookup_weight_type(map, full) : GGML_TYPE_F32;
        params[name] = ggml_new_tensor_2d(ctx, type, width, count);
    };
    add("scale_shift_table", dim, rows);
    add("audio_scale_shift_table", audio_dim, rows);
    if (prompt_modulation) {
        add("prompt_scale_shift_table", dim, 2);
        add("audio_prompt_scale_shift_table", audio_dim, 2);
    }
    // Five rows: four for shift and scale in the two exchange directions and a fifth for the gate.
    // The gate has its own timestep embedder, so the two parts are sliced apart before use.
    add("scale_shift_table_a2v_ca_video", dim, 5);
    add("scale_shift_table_a2v_ca_audio", audio_dim, 5);
}

// The file may store a table in another type; casting it here lets table_rows add it to F32
// modulations in full precision.
ggml_tensor* BasicAVTransformerBlock::table(ggml_context* g, const std::string& name) {
    ggml_tensor* t = params.at(name);
    return t->type == GGML_TYPE_F32 ? t : ggml_cast(g, t, GGML_TYPE_F32);
}

namespace {

// Rows first .. first + n - 1 of (table [d, count] + mod [d * count, T] or [d, T]), each [d, T].
std::vector<ggml_tensor*> table_rows(ggml_context* g, ggml_tensor* tab, ggml_tensor* mod, int first, int n) {
    // Adds the timestep rows to the learned rows and returns the requested ones separately. With a
    // null mod the learned table is used alone and T is 1. A result of [d, 1] broadcasts over the
    // tokens it modulates, while [d, T] with one timestep per token gives each token its own
    // values.
    const int64_t d = tab->ne[0], count = tab->ne[1];
    ggml_tensor* sum = ggml_reshape_3d(g, ggml_cont(g, tab), d, count, 1);
    if (mod != nullptr) {
        // A d-wide modulation (the output head's embedding) is shared by all rows.
        const int64_t k = mod->ne[0] == d ? 1 : count;
        ggml_tensor* m  = ggml_reshape_3d(g, ggml_cont(g, mod), d, k, mod->ne[1]);
        // ggml_add broadcasts its second operand to the shape of the first, so a single-row m must
        // be widened to count rows before the learned table can be added to it.
        if (k == 1) m = ggml_repeat(g, m, ggml_new_tensor_3d(g, GGML_TYPE_F32, d, count, mod->ne[1]));
        sum = ggml_add(g, m, sum);
    }
    std::vector<ggml_tensor*> out;
    for (int j = first; j < first + n; j++) {
        // Row j is not contiguous in the sum, which stores count rows for each timestep. The view
        // therefore starts j rows in and steps by nb[2] from one timestep to the next, and
        // ggml_cont packs the result.
        out.push_back(ggml_cont(g, ggml_view_2d(g, sum, d, sum->ne[2], sum->nb[2], (size_t)j * sum->nb[1])));
    }
    return out;
}

// A view on the same data without a copy. It gives table_rows a table whose row count agrees with
// the embedder: four rows for shift and scale, one for the gate.
ggml_tensor* table_slice(ggml_context* g, ggml_tensor* tab, int first, int n) {
    return ggml_view_2d(g, tab, tab->ne[0], n, tab->nb[1], (size_t)first * tab->nb[1]);
}

ggml_tensor* rms(ggml_context* g, ggml_tensor* x) { return ggml_rms_norm(g, x, 1e-6f); }

}  // namespace

std::vector<ggml_tensor*> BasicAVTransformerBlock::ada_values(ggml_context* g, const std::string& name,
                                                              ggml_tensor* mod, int first, int n) {
    return table_rows(g, table(g, name), mod, first, n);
}

// Returns the change to add to x, not the new x; the caller adds it. Without prompt modulation
// this is plain attention over the normalized stream. With it, rows 6 to 8 of the stream's table
// shift, scale and gate the result, and a two-row table modulates the text, which is not
// normalized first.
ggml_tensor* BasicAVTransformerBlock::text_attention(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* context,
                                                     bool audio, ggml_tensor* mod, ggml_tensor* prompt_mod) {
    ggml_context* g = ctx->ggml_ctx;
    auto* attn      = child<CrossAttention>(audio ? "audio_attn2" : "attn2");
    if (!prompt_modulation) {
        return attn->forward(ctx, rms(g, x), context, nullptr, nullptr);
    }
    auto r = ada_values(g, audio ? "audio_scale_shift_table" : "scale_shift_table", mod, 6, 3);
    // Without a prompt modulation input the fixed table still modulates the
    // text, as the networks were trained.
    auto p = ada_values(g, audio ? "audio_prompt_scale_shift_table" : "prompt_scale_shift_table", prompt_mod, 0, 2);
    ggml_tensor* c = LTXV::modulate(g, context, p[0], p[1]);
    return ggml_mul(g, attn->forward(ctx, LTXV::modulate(g, rms(g, x), r[0], r[1]), c, nullptr, nullptr), r[2]);
}

// Each stream first attends to itself and then to its text. The streams then exchange information,
// and the feed-forward layers come last, so the video feed-forward already sees what came from the
// audio. Every step adds its result to the stream. Without audio, the audio steps and the exchange
// are skipped and ha is returned as it came.
std::pair<ggml_tensor*, ggml_tensor*> BasicAVTransformerBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* hv,
                                                                       ggml_tensor* ha, ggml_tensor* cv,
                                                                       ggml_tensor* ca, const BlockModulation& m,
                                                                       const RopeInputs& pe) {
    ggml_context* g = ctx->ggml_ctx;
    {
        auto r = ada_values(g, "scale_shift_table", m.video, 0, 3);
        ggml_tensor* y =
            child<CrossAttention>("attn1")->forward(ctx, LTXV::modulate(g, rms(g, hv), r[0], r[1]), nullptr, pe.video, nullptr);
        hv = ggml_add(g, hv, ggml_mul(g, y, r[2]));
    }
    hv = ggml_add(g, hv, text_attention(ctx, hv, cv, false, m.video, m.video_prompt));
    const bool with_audio = ha != nullptr && ggml_nelements(ha) > 0 && ha->ne[1] > 0;
    if (with_audio) {
        auto r = ada_values(g, "audio_scale_shift_table", m.audio, 0, 3);
        ggml_tensor* y = child<CrossAttention>("audio_attn1")
                             ->forward(ctx, LTXV::modulate(g, rms(g, ha), r[0], r[1]), nullptr, pe.audio, nullptr);
        ha = ggml_add(g, ha, ggml_mul(g, y, r[2]));
        ha = ggml_add(g, ha, text_attention(ctx, ha, ca, true, m.audio, m.audio_prompt));

        // Both exchange directions read these two copies, taken before either stream is updated,
        // so the video-to-audio pass does not see the audio information just added to the video.
        ggml_tensor* nv = rms(g, hv);
        ggml_tensor* na = rms(g, ha);
        ggml_tensor* tv = table(g, "scale_shift_table_a2v_ca_video");
        ggml_tensor* ta = table(g, "scale_shift_table_a2v_ca_audio");
        // rows: 0 scale and 1 shift of the audio-to-video pass, 2 scale and 3
        // shift of the video-to-audio pass, 4 the gate
        auto V = table_rows(g, table_slice(g, tv, 0, 4), m.video_cross, 0, 4);
        // Here the scale precedes the shift, unlike in the other tables, hence the reversed
        // indices in the modulate calls below: V[1], V[0] for shift, scale. Each pass modulates
        // the queries from one stream's table and the keys and values from the other's.
        auto A = table_rows(g, table_slice(g, ta, 0, 4), m.audio_cross, 0, 4);
        // The slice has a single row and the gate embedder a single output row, so index 0 is the
        // gate itself.
        ggml_tensor* gv = table_rows(g, table_slice(g, tv, 4, 1), m.a2v_gate, 0, 1)[0];
        ggml_tensor* ga = table_rows(g, table_slice(g, ta, 4, 1), m.v2a_gate, 0, 1)[0];
        ggml_tensor* a2v = child<CrossAttention>("audio_to_video_attn")
                               ->forward(ctx, LTXV::modulate(g, nv, V[1], V[0]), LTXV::modulate(g, na, A[1], A[0]),
                                         pe.video_cross, pe.audio_cross);
        // The rotary tables trade places with respect to the call above: the audio tokens are now
        // the queries and need the audio table first. With the order unchanged, the row counts
        // would not match the tokens unless the streams had equal lengths.
        ggml_tensor* v2a = child<CrossAttention>("video_to_audio_attn")
                               ->forward(ctx, LTXV::modulate(g, na, A[3], A[2]), LTXV::modulate(g, nv, V[3], V[2]),
                                         pe.audio_cross, pe.video_cross);
        hv = ggml_add(g, hv, ggml_mul(g, a2v, gv));
        ha = ggml_add(g, ha, ggml_mul(g, v2a, ga));

        auto f = ada_values(g, "audio_scale_shift_table", m.audio, 3, 3);
        ggml_tensor* y2 = child<GeluFeedForward>("audio_ff")->forward(ctx, LTXV::modulate(g, rms(g, ha), f[0], f[1]));
        ha              = ggml_add(g, ha, ggml_mul(g, y2, f[2]));
    }
    auto f         = ada_values(g, "scale_shift_table", m.video, 3, 3);
    ggml_tensor* y = child<GeluFeedForward>("ff")->forward(ctx, LTXV::modulate(g, rms(g, hv), f[0], f[1]));
    hv             = ggml_add(g, hv, ggml_mul(g, y, f[2]));
    return {hv, ha};
}

// ---------------------------------------------------------------- text connector

namespace {

// Holds the weights of one connector layer and has no forward of its own;
// Embeddings1DConnector::forward reaches into its children and adds the residuals.
class TransformerBlock1D : public GGMLBlock {
public:
    explicit TransformerBlock1D(const LTXAVConfig::Connector& c) {
        blocks["attn1"] = std::make_shared<CrossAttention>(c.hidden_size, c.hidden_size, c.num_heads, c.head_dim,
                                                           c.gated);
        blocks["ff"]    = std::make_shared<GeluFeedForward>(c.hidden_size);
    }
};

}  // namespace

Embeddings1DConnector::Embeddings1DConnector(const LTXAVConfig::Connector& c) : cfg(c) {
    for (int64_t j = 0; j < c.num_layers; j++) {
        blocks["transformer_1d_blocks." + std::to_string(j)] = std::make_shared<TransformerBlock1D>(c);
    }
}

// The registers are one learned vector of text width per row. With no registers nothing is
// allocated, and padded_length then returns the length unchanged, so forward does not look them
// up.
void Embeddings1DConnector::init_params(ggml_context* ctx, const OrderedMap<std::string, TensorStorage>& map,
                                        std::string prefix) {
    if (cfg.num_registers <= 0) return;
    const std::string full = prefix + "learnable_registers";
    const ggml_type type   = map.find(full) != map.end() ? ggml_ext_lookup_weight_type(map, full) : GGML_TYPE_F32;
    params["learnable_registers"] = ggml_new_tensor_2d(ctx, type, cfg.hidden_size, cfg.num_registers);
}

// Raises the length to at least 1024 and then rounds up to a multiple of the register count. With
// 128 registers, 300 tokens become 1024, and 1100 become (1100 + 127) / 128 = 9 groups, or 1152.
// LTXAVRunner::build_graph repeats this formula to size the rotary table, so the two must be
// changed together.
int64_t Embeddings1DConnector::padded_length(int64_t L) const {
    if (cfg.num_registers <= 0) return L;
    const int64_t R = cfg.num_registers;
    return (std::max<int64_t>(L, 1024) + R - 1) / R * R;
}

// Fills the text up to the padded length with learned registers, then runs the connector layers,
// each normalizing its input and adding its result. The output keeps the input width but may be
// longer, and is normalized once more at the end.
ggml_tensor* Embeddings1DConnector::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe) {
    ggml_context* g = ctx->ggml_ctx;
    const int64_t L = x->ne[1], P = padded_length(L);
    if (P > L) {
        ggml_tensor* reg = params.at("learnable_registers");
        if (reg->type != GGML_TYPE_F32) reg = ggml_cast(g, reg, GGML_TYPE_F32);
        // The registers are tiled from position 0 and the part covered by text is cut away, so
        // position i receives register i % R: with 128 registers and 300 text tokens the first
        // filler is register 300 - 256 = 44. Tiling needs P to be a multiple of the register
        // count, which padded_length ensures.
        ggml_tensor* rep = ggml_repeat(g, reg, ggml_new_tensor_3d(g, GGML_TYPE_F32, cfg.hidden_size, P, x->ne[2]));
        ggml_tensor* tail =
            ggml_view_3d(g, rep, cfg.hidden_size, P - L, x->ne[2], rep->nb[1], rep->nb[2], (size_t)L * rep->nb[1]);
        x = ggml_concat(g, x, ggml_cont(g, tail), 1);
    }
    for (int64_t j = 0; j < cfg.num_layers; j++) {
        auto* b = child<TransformerBlock1D>("transformer_1d_blocks." + std::to_string(j));
        x       = ggml_add(g, x, b->child<CrossAttention>("attn1")->forward(ctx, rms(g, x), nullptr, pe, nullptr));
        x       = ggml_add(g, x, b->child<GeluFeedForward>("ff")->forward(ctx, rms(g, x)));
    }
    return rms(g, x);
}

// ---------------------------------------------------------------- network

ContextPlan plan_context(const LTXAVConfig& c, int64_t n, int64_t L, bool with_audio) {
    // Decides from the shape of the text context, n wide and L tokens long, which columns feed
    // each stream and whether a connector still has to run. The runner and the model both call it,
    // and they must pass the same arguments, or a connector would run without its rotary table.
    ContextPlan p;
    const int64_t combined = c.cross_attention_dim + c.audio_cross_attention_dim;
    bool through           = true;  // not yet through the connectors
    if (n == combined) {
        p.video_offset = 0;
        p.video_width  = c.cross_attention_dim;
        p.audio_offset = c.cross_attention_dim;
        p.audio_width  = c.audio_cross_attention_dim;
        // A connector with registers gives at least 1024 tokens, so a combined context of that
        // length is taken as already processed and is not sent through again. A shorter one still
        // has to pass.
        through        = L < 1024;
    } else if (n == 2 * c.caption_channels) {
        p.video_offset = 0;
        p.video_width  = c.caption_channels;
        p.audio_offset = c.caption_channels;
        p.audio_width  = c.caption_channels;
    } else {
        // Any other width is handed whole to both streams. Whether it fits is not decided here;
        // compute compares the planned widths with what the text attentions expect.
        p.video_width = n;
        p.audio_width = n;
    }
    // Clearing the audio part also keeps the audio connector from running, since its condition
    // asks for audio as well.
    if (!with_audio) p.audio_offset = p.audio_width = 0;
    // A connector runs only on a slice of exactly its own width. When the widths differ the text
    // goes to the blocks directly, without an error at this point.
    p.video_connector = through && c.video_connector.present && p.video_width == c.video_connector.hidden_size;
    p.audio_connector = through && with_audio && c.audio_connector.present &&
                        p.audio_width == c.audio_connector.hidden_size;
    return p;
}

LTXAVModel::LTXAVModel(const LTXAVConfig& cfg) : config(cfg) {
    const LTXAVConfig& c = config;
    // Must equal the row count chosen in BasicAVTransformerBlock::init_params, because the
    // embedder's output is reshaped to that table's size.
    const int rows       = c.prompt_modulation ? 9 : 6;
    const int64_t D = c.hidden_size, A = c.audio_hidden_size;
    blocks["patchify_proj"]       = std::make_shared<Linear>(c.in_channels, D, true, true);
    blocks["audio_patchify_proj"] = std::make_shared<Linear>(c.audio_in_channels, A, true, true);
    blocks["adaln_single"]        = std::make_shared<AdaLayerNormSingle>(D, rows);
    blocks["audio_adaln_single"]  = std::make_shared<AdaLayerNormSingle>(A, rows);
    if (c.prompt_modulation) {
        blocks["prompt_adaln_single"]       = std::make_shared<AdaLayerNormSingle>(D, 2);
        blocks["audio_prompt_adaln_single"] = std::make_shared<AdaLayerNormSingle>(A, 2);
    }
    // The outputs of 4 and 1 rows correspond to the slices of the five-row exchange tables in the
    // block. The gate's embedder is separate because it receives a differently scaled timestep.
    blocks["av_ca_video_scale_shift_adaln_single"] = std::make_shared<AdaLayerNormSingle>(D, 4);
    blocks["av_ca_a2v_gate_adaln_single"]          = std::make_shared<AdaLayerNormSingle>(D, 1);
    blocks["av_ca_audio_scale_shift_adaln_single"] = std::make_shared<AdaLayerNormSingle>(A, 4);
    blocks["av_ca_v2a_gate_adaln_single"]          = std::make_shared<AdaLayerNormSingle>(A, 1);
    if (c.video_connector.present) {
        blocks["video_embeddings_connector"] = std::make_shared<Embeddings1DConnector>(c.video_connector);
    }
    if (c.audio_connector.present) {
        blocks["audio_embeddings_connector"] = std::make_shared<Embeddings1DConnector>(c.audio_connector);
    }
    for (int64_t i = 0; i < c.num_layers; i++) {
        blocks["transformer_blocks." + std::to_string(i)] = std::make_shared<BasicAVTransformerBlock>(c);
    }
    blocks["norm_out"]       = std::make_shared<LayerNorm>(D, 1e-6f, false, false);
    blocks["proj_out"]       = std::make_shared<Linear>(D, c.out_channels, true, true);
    blocks["audio_norm_out"] = std::make_shared<LayerNorm>(A, 1e-6f, false, false);
    blocks["audio_proj_out"] = std::make_shared<Linear>(A, c.audio_out_channels, true, true);
}

// The two output tables have two rows, shift and then scale, and are read by the head lambda at
// the end of forward.
void LTXAVModel::init_params(ggml_context* ctx, const OrderedMap<std::string, TensorStorage>& map,
                             std::string prefix) {
    auto add = [&](const std::string& name, int64_t width) {
        const std::string full = prefix + name;
        const ggml_type type   = map.find(full) != map.end() ? ggml_ext_lookup_weight_type(map, full) : GGML_TYPE_F32;
        params[name]           = ggml_new_tensor_2d(ctx, type, width, 2);
    };
    add("scale_shift_table", config.hidden_size);
    add("audio_scale_shift_table", config.audio_hidden_size);
}

// Cuts the text into its video and audio parts and runs the planned connectors. The audio result
// is null without audio, and both are null without a context.
std::pair<ggml_tensor*, ggml_tensor*> LTXAVModel::preprocess_contexts(GGMLRunnerContext* ctx, ggml_tensor* context,
                                                                      const RopeInputs& pe, bool with_audio) {
    if (context == nullptr) return {nullptr, nullptr};
    ggml_context* g     = ctx->ggml_ctx;
    const ContextPlan p = plan_context(config, context->ne[0], context->ne[1], with_audio);
    // A slice that covers the full width returns the context itself, so both streams may share one
    // tensor and no copy is added to the graph.
    auto slice          = [&](int64_t offset, int64_t width) {
        if (offset == 0 && width == context->ne[0]) return context;
        return ggml_ext_slice(g, context, 0, offset, offset + width);
    };
    ggml_tensor* cv = slice(p.video_offset, p.video_width);
    ggml_tensor* ca = with_audio ? slice(p.audio_offset, p.audio_width) : nullptr;
    if (p.video_connector) {
        cv = child<Embeddings1DConnector>("video_embeddings_connector")->forward(ctx, cv, pe.video_connector);
    }
    if (p.audio_connector) {
        ca = child<Embeddings1DConnector>("audio_embeddings_connector")->forward(ctx, ca, pe.audio_connector);
    }
    return {cv, ca};
}

std::pair<ggml_tensor*, ggml_tensor*> LTXAVModel::forward(GGMLRunnerContext* ctx, ggml_tensor* vx, ggml_tensor* ax,
                                                          ggml_tensor* timestep, ggml_tensor* audio_timestep,
                                                          ggml_tensor* context, const RopeInputs& pe) {
    ggml_context* g      = ctx->ggml_ctx;
    const LTXAVConfig& c = config;
    const int64_t W = vx->ne[0], H = vx->ne[1], T = vx->ne[2], n_tok = W * H * T;
    const int64_t Fa = ax != nullptr ? ax->ne[1] : 0;

    // Flattens [W, H, T, C] to [n_tok, C] and transposes it, since the projection expects the
    // features of a token to be contiguous. The output side applies the same two steps in reverse.
    ggml_tensor* hv = ggml_cont(g, ggml_transpose(g, ggml_reshape_2d(g, vx, n_tok, c.in_channels)));
    hv              = child<Linear>("patchify_proj")->forward(ctx, ggml_reshape_3d(g, hv, c.in_channels, n_tok, 1));
    ggml_tensor* ha = nullptr;
    if (ax != nullptr && ggml_nelements(ax) > 0 && Fa > 0) {
        // Brings the channels next to the bins, so that the reshape joins all values of one audio
        // frame into a token, bins varying fastest. Reshaping without the permute would mix values
        // of different frames.
        ggml_tensor* a = ggml_cont(g, ggml_permute(g, ax, 0, 2, 1, 3));  // [F, Cl, Fa, 1]
        a              = ggml_reshape_3d(g, a, ax->ne[0] * ax->ne[2], Fa, 1);
        ha             = child<Linear>("audio_patchify_proj")->forward(ctx, a);
    }
    const bool with_audio = ha != nullptr;
    auto contexts         = preprocess_contexts(ctx, context, pe, with_audio);
    ggml_tensor* cv       = contexts.first;
    ggml_tensor* ca       = contexts.second != nullptr ? ggml_cont(g, contexts.second) : cv;

    // Every embedder was trained on timesteps in the 0..1000 range; the
    // sampling loop passes sigmas.
    const float ts   = c.timestep_scale_multiplier;
    // Without a timestep of its own, the audio follows the video's.
    ggml_tensor* ta  = audio_timestep != nullptr ? audio_timestep : timestep;
    // The factor is applied before the sinusoidal embedding: with a multiplier of 1000 a sigma of
    // 0.5 is embedded as 500.
    auto embed       = [&](const char* name, ggml_tensor* t, float factor) {
        return child<AdaLayerNormSingle>(name)->forward(ctx, ggml_scale(g, t, factor));
    };
    BlockModulation m;
    auto main_v = embed("adaln_single", timestep, ts);
    auto main_a = embed("audio_adaln_single", ta, ts);
    m.video     = main_v.first;
    m.audio     = main_a.first;
    if (c.prompt_modulation) {
        m.video_prompt = embed("prompt_adaln_single", timestep, ts).first;
        m.audio_prompt = embed("audio_prompt_adaln_single", ta, ts).first;
    }
    if (with_audio) {
        // The video side of the audio<->video exchange follows the audio
        // stream's time, repeated over the video tokens when it is one value.
        ggml_tensor* L = ta;
        // The video side needs its modulation per video token when the video has one timestep per
        // token. With 960 video timesteps and a single audio value, that value is repeated 960
        // times; equal lengths are used as they are.
        if (ta->ne[0] != timestep->ne[0]) L = ggml_repeat(g, ta, timestep);
        const float gate = c.av_ca_timestep_scale_multiplier;
        m.video_cross    = embed("av_ca_video_scale_shift_adaln_single", L, ts).first;
        m.a2v_gate       = embed("av_ca_a2v_gate_adaln_single", L, gate).first;
        m.audio_cross    = embed("av_ca_audio_scale_shift_adaln_single", ta, ts).first;
        m.v2a_gate       = embed("av_ca_v2a_gate_adaln_single", ta, gate).first;
    }

    sd::ggml_graph_cut::mark_graph_cut(hv, "ltxav.prelude", "vx");
    if (ha != nullptr) sd::ggml_graph_cut::mark_graph_cut(ha, "ltxav.prelude", "ax");
    for (int64_t i = 0; i < c.num_layers; i++) {
        auto r = child<BasicAVTransformerBlock>("transformer_blocks." + std::to_string(i))
                     ->forward(ctx, hv, ha, cv, ca, m, pe);
        hv = r.first;
        ha = r.second;
        const std::string group = "ltxav.transformer_blocks." + std::to_string(i);
        sd::ggml_graph_cut::mark_graph_cut(hv, group, "vx");
        if (ha != nullptr) sd::ggml_graph_cut::mark_graph_cut(ha, group, "ax");
    }

    // Uses the raw timestep embedding, the second result of AdaLayerNormSingle, not the projected
    // rows. It is one stream width wide, so table_rows adds the same embedding to both the shift
    // and the scale row.
    auto head = [&](ggml_tensor* h, const char* table, ggml_tensor* emb, const char* norm, const char* proj) {
        ggml_tensor* tab = params.at(table);
        if (tab->type != GGML_TYPE_F32) tab = ggml_cast(g, tab, GGML_TYPE_F32);
        auto r = table_rows(g, tab, emb, 0, 2);  // shift, scale
        h      = LTXV::modulate(g, child<LayerNorm>(norm)->forward(ctx, h), r[0], r[1]);
        return child<Linear>(proj)->forward(ctx, h);
    };
    ggml_tensor* ov = head(hv, "scale_shift_table", main_v.second, "norm_out", "proj_out");  // [out, n_tok, 1]
    ov              = ggml_reshape_4d(g, ggml_cont(g, ggml_transpose(g, ggml_reshape_2d(g, ov, ov->ne[0], n_tok))),
                                      W, H, T, c.out_channels);
    ggml_tensor* oa = nullptr;
    if (with_audio) {
        oa = head(ha, "audio_scale_shift_table", main_a.second, "audio_norm_out", "audio_proj_out");
        // Undoes the audio flattening: the tokens become [F, Cl, Fa] and the permute returns them
        // to [F, Fa, Cl], the layout of the audio input.
        oa = ggml_reshape_4d(g, oa, ax->ne[0], ax->ne[2], Fa, 1);
        oa = ggml_cont(g, ggml_permute(g, oa, 0, 2, 1, 3));  // [F, Fa, Cl, 1]
    }
    return {ov, oa};
}

// ---------------------------------------------------------------- runner

LTXAVRunner::LTXAVRunner(ggml_backend_t backend, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                         const std::string& prefix, std::shared_ptr<RunnerWeightManager> weight_manager)
    : DiffusionModelRunner(backend, prefix, std::move(weight_manager)) {
    // On a configuration error the constructor logs it and returns before creating the model. The
    // pointer then stays null, and get_param_tensors registers nothing.
    config = LTXAVConfig::detect_from_weights(tensor_storage_map, prefix);
    if (!config.error.empty()) {
        LOG_ERROR("%s", config.error.c_str());
        return;
    }
    model = std::make_shared<LTXAVModel>(config);
    model->init(params_ctx, tensor_storage_map, prefix);
}

void LTXAVRunner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& p) {
    if (model) model->get_param_tensors(tensors, p);
}

// Separates a packed latent [W, H, T, C] into video and audio. The first in_channels channels are
// video; the audio values follow as one flat run, with possible filler at the end. For a 16 x 16 x
// 4 latent a channel holds 1024 values, so 25 audio frames of 8 channels and 16 bins, 3200 values,
// occupy 4 channels with 896 left over. On failure both parts are empty and the reason goes to
// error; an empty input gives two empty parts and no reason.
std::pair<sd::Tensor<float>, sd::Tensor<float>> LTXAVRunner::split_av_latents(const sd::Tensor<float>& x,
                                                                               int audio_length,
                                                                               std::string* error) const {
    auto fail = [&](const std::string& why) {
        if (error != nullptr) *error = why;
        return std::pair<sd::Tensor<float>, sd::Tensor<float>>{};
    };
    if (x.empty()) return {};
    const std::vector<int64_t>& s = x.shape();
    if (!(s.size() == 4 || (s.size() == 5 && s[4] == 1))) {
        return fail("the packed latent must be [W, H, T, C] (got " + sd::tensor_shape_to_string(s) + ")");
    }
    const int64_t plane = s[0] * s[1] * s[2];
    const int64_t total = s[3];
    if (total < config.in_channels) {
        return fail("the packed latent has " + std::to_string(total) + " channels, the network needs " +
                    std::to_string(config.in_channels));
    }
    const size_t nv = (size_t)(plane * config.in_channels);
    sd::Tensor<float> video({s[0], s[1], s[2], config.in_channels},
                            std::vector<float>(x.data(), x.data() + nv));
    // Without a requested audio length, extra channels are ignored and the call is treated as
    // video only.
    if (audio_length <= 0 || total == config.in_channels) {
        return {std::move(video), sd::Tensor<float>()};
    }
    const int64_t needed = (int64_t)audio_length * config.audio_latent_channels * config.audio_mel_bins;
    const int64_t packed = (total - config.in_channels) * plane;
    // Checked before the copy below, which would otherwise read past the end of the latent.
    if (needed > packed) {
        return fail("the packed latent holds " + std::to_string(packed) + " audio values, " +
                    std::to_string(audio_length) + " audio frames need " + std::to_string(needed));
    }
    sd::Tensor<float> audio({config.audio_mel_bins, (int64_t)audio_length, config.audio_latent_channels, 1},
                            std::vector<float>(x.data() + nv, x.data() + nv + (size_t)needed));
    return {std::move(video), std::move(audio)};
}

// Builds the graph for one call. No error can be reported from here, so compute has to validate
// the shapes beforehand. A separate audio latent takes precedence over audio packed into x. The
// split latents and the rotary tables are stored in members, so their memory remains after this
// function returns.
ggml_cgraph* LTXAVRunner::build_graph(const sd::Tensor<float>& x, const sd::Tensor<float>& timesteps,
                                      const sd::Tensor<float>& context, const sd::Tensor<float>& audio_latent,
                                      const sd::Tensor<float>& audio_timesteps, int audio_length, float frame_rate,
                                      const sd::Tensor<float>& video_positions) {
    auto split = split_av_latents(x, audio_length, nullptr);
    kept_video = std::move(split.first);
    kept_audio = audio_latent.empty() ? std::move(split.second) : audio_latent;

    ggml_cgraph* gf   = new_graph_custom(102400);
    ggml_context* g   = compute_ctx;
    ggml_tensor* vx   = make_input(kept_video);
    ggml_tensor* ax   = kept_audio.empty() ? nullptr : make_input(kept_audio);
    ggml_tensor* t    = make_input(timesteps);
    ggml_tensor* at   = audio_timesteps.empty() ? nullptr : make_input(audio_timesteps);
    ggml_tensor* ctxt = context.empty() ? nullptr : make_input(context);

    const float fps = frame_rate > 0.f ? frame_rate : 24.f;  // NaN fails the comparison too
    const LTXAVConfig& c = config;
    const int64_t W = vx->ne[0], H = vx->ne[1], T = vx->ne[2], n_tok = W * H * T;
    const VideoCoords vc = video_positions.empty() ? video_grid_coords(c, W, H, T, fps)
                                                   : video_position_coords(c, video_positions, n_tok);
    RopeInputs pe;
    // Derives the row count from the data: a width of 4096 with 32 heads and 100 tokens gives
    // 819200 floats, and 819200 / 4 / 64 = 3200 rows, one per token and head. The dimensions 2, 2,
    // pairs, rows mirror the order in which build_rope_matrix_from_frequencies writes.
    auto table_input = [&](std::vector<float>& data, int64_t head_dim, const char* name) {
        const int64_t rows = (int64_t)data.size() / 4 / (head_dim / 2);
        ggml_tensor* in    = ggml_new_tensor_4d(g, GGML_TYPE_F32, 2, 2, head_dim / 2, rows);
        ggml_set_name(in, name);
        set_input_data(in, data.data());
        return in;
    };
    video_pe = build_video_rope_matrix(c, vc, (int)c.hidden_size, (int)c.num_attention_heads);
    pe.video = table_input(video_pe, c.attention_head_dim, "ltxav_video_pe");
    // Emptied first so that a video-only call does not keep the tables of an earlier call with
    // audio.
    audio_pe.clear();
    video_cross_pe.clear();
    audio_cross_pe.clear();
    const int64_t Ta = ax != nullptr ? ax->ne[1] : 0;
    if (Ta > 0) {
        // Two sets of times: the self-attention follows use_middle_indices, while the exchange
        // with the video always takes the middles, to match t_mid on the video side.
        std::vector<float> self_t((size_t)Ta), mid_t((size_t)Ta);
        for (int64_t j = 0; j < Ta; j++) {
            const auto iv     = audio_frame_interval(j);
            mid_t[(size_t)j]  = (iv.first + iv.second) / 2.f;
            self_t[(size_t)j] = c.use_middle_indices ? mid_t[(size_t)j] : iv.first;
        }
        // Both exchange tables divide by the same maximum, the larger of the two streams' limits,
        // so that the same moment gets the same angles on both sides. With limits of 20 and 20,
        // second 5 is -0.5 for video and audio alike; different divisors would break this
        // alignment.
        const float cross_max = (float)std::max(c.max_pos[0], c.audio_max_pos[0]);
        audio_pe = build_1d_rope_matrix_from_coords(self_t, (int)c.audio_hidden_size, (int)c.audio_num_attention_heads,
                                                    c.rope_theta, (float)c.audio_max_pos[0]);
        // The video table is built at the audio context width and audio head count, since that is
        // the layout in which the exchange attentions compute.
        video_cross_pe = build_1d_rope_matrix_from_coords(vc.t_mid, (int)c.audio_cross_attention_dim,
                                                          (int)c.audio_num_attention_heads, c.rope_theta, cross_max);
        audio_cross_pe = build_1d_rope_matrix_from_coords(mid_t, (int)c.audio_cross_attention_dim,
                                                          (int)c.audio_num_attention_heads, c.rope_theta, cross_max);
        pe.audio       = table_input(audio_pe, c.audio_attention_head_dim, "ltxav_audio_pe");
        pe.video_cross = table_input(video_cross_pe, c.audio_attention_head_dim, "ltxav_video_cross_pe");
        pe.audio_cross = table_input(audio_cross_pe, c.audio_attention_head_dim, "ltxav_audio_cross_pe");
    }
    video_connector_pe.clear();
    audio_connector_pe.clear();
    if (ctxt != nullptr) {
        const ContextPlan p = plan_context(c, ctxt->ne[0], ctxt->ne[1], Ta > 0);
        // The table covers the padded length, not the incoming one, as the registers take
        // positions too. The expression must agree with Embeddings1DConnector::padded_length, and
        // its division relies on the register check in detect_from_weights.
        auto connector_table = [&](const LTXAVConfig::Connector& k, std::vector<float>& data, const char* name) {
            const int64_t L = (std::max<int64_t>(ctxt->ne[1], 1024) + k.num_registers - 1) / k.num_registers *
                              k.num_registers;
            data = build_1d_rope_matrix(L, (int)k.hidden_size, (int)k.num_heads);
            return table_input(data, k.head_dim, name);
        };
        if (p.video_connector) {
            pe.video_connector = connector_table(c.video_connector, video_connector_pe, "ltxav_video_connector_pe");
        }
        if (p.audio_connector) {
            pe.audio_connector = connector_table(c.audio_connector, audio_connector_pe, "ltxav_audio_connector_pe");
        }
    }

    GGMLRunnerContext rctx = get_context();
    auto out               = model->forward(&rctx, vx, ax, t, at, ctxt, pe);
    ggml_tensor* result    = out.first;
    // Appends the audio prediction to the video as extra channels, the layout split_av_latents
    // reads. The values are padded with zeros to fill whole channels: 3200 values with 1024 per
    // channel leave 128 over, so pad = 896 and 4 channels are added.
    if (out.second != nullptr && ggml_nelements(out.second) > 0 && out.second->ne[1] > 0) {
        const int64_t e   = ggml_nelements(out.second);
        const int64_t pad = (n_tok - e % n_tok) % n_tok;
        ggml_tensor* a    = ggml_reshape_1d(g, out.second, e);
        if (pad > 0) a = ggml_pad(g, a, (int)pad, 0, 0, 0);
        a      = ggml_reshape_4d(g, a, W, H, T, (e + pad) / n_tok);
        result = ggml_concat(g, result, a, 3);
    }
    ggml_build_forward_expand(gf, result);
    return gf;
}

// Validates a call, builds and runs the graph, and restores the caller's shape. A failed check
// logs its reason and returns an empty tensor before any graph is built, which build_graph depends
// on because it ignores split errors.
sd::Tensor<float> LTXAVRunner::compute(int n_threads, const DiffusionParams& params) {
    static const char* tag = "ltxav";
    if (!check_network_call(tag, params, ok(), config.error)) {
        return {};
    }
    const LTXAVDiffusionExtra* extra = std::get_if<LTXAVDiffusionExtra>(&params.extra);
    if (extra == nullptr) {
        LOG_ERROR("%s: the call carries no audio-video parameters", tag);
        return {};
    }
    // An image request hands the network one frame as [W, H, C, 1]; its
    // values are already laid out as the one-frame video [W, H, 1, C] (a
    // video latent never has a single channel, so the two cannot be confused).
    const sd::Tensor<float>& given = *params.x;
    const bool image_latent        = given.dim() == 4 && given.shape()[3] == 1;
    const sd::Tensor<float> x =
        image_latent ? given.reshape({given.shape()[0], given.shape()[1], 1, given.shape()[2]}) : given;
    std::string why;
    // This split serves to check the latent and to learn the token count and whether audio is
    // packed in; build_graph repeats it for the data it keeps.
    auto split = split_av_latents(x, extra->audio_length, &why);
    if (!why.empty()) {
        LOG_ERROR("%s: %s", tag, why.c_str());
        return {};
    }
    const int64_t n_tok = split.first.shape()[0] * split.first.shape()[1] * split.first.shape()[2];
    const sd::Tensor<float>& audio_latent = sd::tensor_or_empty(extra->audio_latent);
    if (!audio_latent.empty()) {
        const auto& s = audio_latent.shape();
        // Comparing the element count with the product of the first three dimensions forces any
        // further dimensions to be 1.
        if (!(s.size() >= 3 && s[0] == config.audio_mel_bins && s[2] == config.audio_latent_channels &&
              audio_latent.numel() == s[0] * s[1] * s[2])) {
            LOG_ERROR("%s: the audio latent must be [%lld, frames, %lld]", tag, (long long)config.audio_mel_bins,
                      (long long)config.audio_latent_channels);
            return {};
        }
    }
    const int64_t nt = params.timesteps->numel();
    // A single timestep is broadcast over the video tokens, and one per token modulates them
    // individually. Any other count could not be combined with the token stream.
    if (nt != 1 && nt != n_tok) {
        LOG_ERROR("%s: %lld timesteps for %lld video tokens (one, or one per token)", tag, (long long)nt,
                  (long long)n_tok);
        return {};
    }
    const sd::Tensor<float>& audio_t = sd::tensor_or_empty(extra->audio_timesteps);
    if (!audio_t.empty() && audio_t.numel() != 1 && audio_t.numel() != nt) {
        LOG_ERROR("%s: the audio timesteps must be one value or as many as the video timesteps", tag);
        return {};
    }
    if (params.context == nullptr || params.context->empty() || params.context->shape()[0] <= 0) {
        LOG_ERROR("%s: a call needs a text context", tag);
        return {};
    }
    const sd::Tensor<float>& ctx_in = *params.context;
    const int64_t width             = ctx_in.shape()[0];
    const bool with_audio = !audio_latent.empty() || !split.second.empty();
    // Plans the text exactly as the graph will, to learn which widths reach the attentions. A
    // connector returns the width it receives, so comparing the planned widths is enough whether
    // or not one runs. The audio width counts only when there is audio.
    const ContextPlan plan = plan_context(config, width, ctx_in.numel() / width, with_audio);
    const bool video_ok    = plan.video_width == config.cross_attention_dim;
    const bool audio_ok = !with_audio || plan.audio_width == config.audio_cross_attention_dim;
    if (ctx_in.numel() % width != 0 || !video_ok || !audio_ok) {
        LOG_ERROR("%s: a text context of width %lld does not fit the network (video %lld, audio %lld)", tag,
                  (long long)width, (long long)config.cross_attention_dim, (long long)config.audio_cross_attention_dim);
        return {};
    }
    const sd::Tensor<float> context = ctx_in.reshape({width, ctx_in.numel() / width});
    const sd::Tensor<float>& positions = sd::tensor_or_empty(extra->video_positions);
    // The conversion is run just for its shape check, and empty coordinates mean it was refused.
    // The grid is used when no positions are given.
    if (!positions.empty() && video_position_coords(config, positions, n_tok).t.empty()) {
        LOG_ERROR("%s: video positions must be [2, 3, %lld]", tag, (long long)n_tok);
        return {};
    }
    const sd::Tensor<float> flat_t = params.timesteps->reshape({nt});
    const sd::Tensor<float> flat_at = audio_t.empty() ? sd::Tensor<float>() : audio_t.reshape({audio_t.numel()});
    auto result = GGMLRunner::compute<float>(
        [&]() {
            return build_graph(x, flat_t, context, audio_latent, flat_at, extra->audio_length, extra->frame_rate,
                               positions);
        },
        n_threads);
    sd::Tensor<float> out = restore_trailing_singleton_dims<float>(std::move(result), x.dim());
    // Reverses the reshape made for image requests, from [W, H, 1, C] back to [W, H, C, 1]. The
    // channel count is taken from the result, so audio channels appended by the graph are kept.
    if (image_latent && out.dim() == 4) {
        const std::vector<int64_t> s = out.shape();
        out                          = out.reshape({s[0], s[1], s[3], 1});
    }
    return out;
}

}  // namespace LTXV
