// Image and video encoding of the LLM runner: pictures and frame blocks cut
// into patch rows in merge-group order, the tower's rotary table, window
// order and mask (Qwen 2.5-VL) or interpolated position table (Qwen 3-VL),
// and the run that returns the merged tokens and deepstack outputs.
#include <algorithm>
#include <string>

#include "core/platform/util.h"
#include "model/te/llm.h"

namespace LLM {

namespace {

// A positive n1 makes a matrix and n1 = 0 a plain vector, which is how index lists are made. The
// data pointers passed in come from vectors the callers receive by reference, so the numbers stay
// alive after the graph-building function that filled them has returned.
ggml_tensor* new_input(GGMLRunner* runner, ggml_context* g, ggml_type type, int64_t n0, int64_t n1, const void* data) {
    ggml_tensor* t = n1 > 0 ? ggml_new_tensor_2d(g, type, n0, n1) : ggml_new_tensor_1d(g, type, n0);
    runner->set_input_data(t, data);
    return t;
}

// An image [W, H, C, 1] as patch rows [C*2*P*P, N] in merge-group order,
// both time slots holding the same pixels.
ggml_tensor* image_patch_rows(ggml_context* g, ggml_tensor* image, int64_t P, int64_t m) {
    // W and H must be multiples of P * m, or the reshapes below no longer cover the image exactly;
    // encode_image_common asserts this before calling. For a 56x28 picture with P = 14 and m = 2
    // the grid is 4x2 patches and the merged grid 2x1, giving 8 rows.
    const int64_t W = image->ne[0], H = image->ne[1], C = image->ne[2];
    const int64_t grid_w = W / P, grid_h = H / P, gw = grid_w / m, gh = grid_h / m;
    // (x, pc, y, pr + grid_h * c) -> (x, y, pc, pr, c)
    ggml_tensor* t = ggml_reshape_4d(g, ggml_cont(g, image), P, grid_w, P, grid_h * C);
    // ggml_permute only changes strides, and ggml_reshape needs contiguous memory, so a ggml_cont
    // has to stand between a permute and the next reshape throughout this function.
    t              = ggml_cont(g, ggml_permute(g, t, 0, 2, 1, 3));
    // (x y, pc, pr, c) -> (x y, c, pc, pr)
    t = ggml_reshape_4d(g, t, P * P, grid_w, grid_h, C);
    // Channels move inside the patch indices, so that the values of one patch in its different
    // channels lie next to each other and the patch becomes one run of P * P * C floats.
    t = ggml_cont(g, ggml_permute(g, t, 0, 2, 3, 1));
    // (x y c, pin_col, gcol, pin_row, grow) -> (x y c, pin_col, pin_row, gcol, grow)
    const int64_t R = P * P * C;
    // Splitting the columns into gw groups of m and the rows into gh groups of m lets one swap of
    // the middle axes bring a merge group together. In the 4x2 grid the order becomes (0,0),
    // (0,1), (1,0), (1,1), then (0,2), (0,3), (1,2), (1,3) as (row, column).
    t               = ggml_reshape_4d(g, t, R * m, gw, m, gh);
    t               = ggml_cont(g, ggml_permute(g, t, 0, 2, 1, 3));
    const int64_t n = grid_w * grid_h;
    t               = ggml_reshape_4d(g, t, P * P, 1, C, n);
    // The time axis sits between pixels and channels, so a row reads channel, then time slot, then
    // y, then x. process_video_block_tensor writes the same order, which lets one patch embedding
    // take either source. With P = 14 and C = 3 a row holds 14 * 14 * 2 * 3 = 1176 values.
    t               = ggml_concat(g, t, t, 1);
    return ggml_reshape_2d(g, t, P * P * 2 * C, n);
}

// Rotary table of the patches (slot_of_group: window order, or null) into
// pe_vec, as an input [2, 2, head_dim/2, N].
ggml_tensor* rope_input(GGMLRunner* runner, ggml_context* g, const LLMVisionConfig& v, int64_t grid_h, int64_t grid_w,
                        const std::vector<int32_t>* slot_of_group, std::vector<float>& pe_vec) {
    // A patch takes head_dim / 2 matrices of 2x2, so 2 * head_dim floats. The default width 1280
    // with 16 heads gives head_dim 80, hence 40 matrices or 160 floats per patch.
    const int64_t head_dim = v.hidden_size / v.num_heads;
    pe_vec = vision_rope_table(vision_patch_positions(grid_h, grid_w, v.spatial_merge_size, slot_of_group), head_dim);
    ggml_tensor* pe = ggml_new_tensor_4d(g, GGML_TYPE_F32, 2, 2, head_dim / 2, grid_h * grid_w);
    runner->set_input_data(pe, pe_vec.data());
    return pe;
}

// Joins along the feature axis, so a token's main features are followed by its deepstack features
// and a single tensor can carry the whole result out of the run. split_outputs takes it apart
// again in the same order. The list must not be empty.
ggml_tensor* concat_outputs(ggml_context* g, const std::vector<ggml_tensor*>& outputs) {
    ggml_tensor* out = outputs[0];
    for (size_t i = 1; i < outputs.size(); i++) out = ggml_concat(g, out, outputs[i], 0);
    return out;
}

}  // namespace

// The limit counts patches for Qwen 2.5-VL, whose window mask has N x N entries and so grows with
// the square of the patch count. For Qwen 3-VL it counts merged tokens, so with a merge size of 2
// four times as many patches pass.
int64_t LLMRunner::max_vision_patches() const {
    return config.vision.arch == LLMVisionArch::QWEN2_5_VL
               ? kMaxTokens
               : kMaxTokens * config.vision.spatial_merge_size * config.vision.spatial_merge_size;
}

// Turns bad input into a logged message and an empty result, where the graph builders would stop
// the process on a GGML_ASSERT. Both public image paths and the video path call it first. error
// may be null when only the verdict matters.
bool LLMRunner::check_vision_input(const std::vector<int64_t>& shape, bool video_block, std::string* error) const {
    auto fail = [&](const std::string& why) {
        if (error) *error = why;
        return false;
    };
    const LLMVisionConfig& v = config.vision;
    if (!enable_vision) {
        return fail("the vision tower is not enabled for this text encoder");
    }
    // The rank is tested before any axis is indexed, and the later checks rely on it: past these
    // two tests shape[2], and for a block shape[3], are known to exist.
    if (!video_block && !(shape.size() == 3 || (shape.size() == 4 && shape[3] == 1))) {
        return fail("an image must be one picture [width, height, channels]");
    }
    if (video_block && !(shape.size() == 5 && shape[2] == v.temporal_patch_size && shape[4] == 1)) {
        return fail("a frame block must hold " + std::to_string(v.temporal_patch_size) +
                    " frames [width, height, frames, channels, 1]");
    }
    const int64_t channels = video_block ? shape[3] : shape[2];
    if (channels != v.in_channels) {
        return fail("the image has " + std::to_string(channels) + " channels, the vision tower takes " +
                    std::to_string(v.in_channels));
    }
    // A side must hold whole merge groups, not just whole patches. With patch 14 and merge 2 the
    // step is 28: 224x224 passes with 16 * 16 = 256 patches, while 238, which is 17 patches, is
    // refused.
    const int64_t f = static_cast<int64_t>(v.patch_size) * v.spatial_merge_size;
    const int64_t W = shape[0], H = shape[1];
    if (W <= 0 || H <= 0 || W % f != 0 || H % f != 0) {
        return fail("image of " + std::to_string(W) + "x" + std::to_string(H) + " is not a multiple of " +
                    std::to_string(f) + " pixels a side");
    }
    const int64_t patches = (W / v.patch_size) * (H / v.patch_size);
    if (patches > max_vision_patches()) {
        return fail("image of " + std::to_string(W) + "x" + std::to_string(H) + " has " + std::to_string(patches) +
                    " patches, more than the " + std::to_string(max_vision_patches()) + " the vision tower takes");
    }
    // Frame blocks need the table whatever the architecture, since their graph builder looks up
    // position embeddings unconditionally. Still images need it only for Qwen 3-VL.
    if ((video_block || v.arch == LLMVisionArch::QWEN3_VL) && v.num_position_embeddings <= 0) {
        return fail("the vision tower has no position table (pos_embed), which this input needs");
    }
    return true;
}

// Samples the learned table at the patch grid by looking up four corner embeddings per patch and
// adding them with bilinear weights. The result is [width, N] in merge-group order, the order of
// the patch rows it will be added to.
ggml_tensor* LLMRunner::build_patch_pos_embeds_common(GGMLRunner* runner, ggml_context* g,
                                                      GGMLRunnerContext* runner_ctx, VisionModel* tower,
                                                      int64_t grid_h, int64_t grid_w,
                                                      std::vector<int32_t> (&pos_embed_indices)[4],
                                                      std::vector<float> (&pos_embed_weights)[4]) {
    auto it = tower->blocks.find("pos_embed");
    GGML_ASSERT(it != tower->blocks.end() && "pos_embed != nullptr");
    const int64_t merge = tower->spatial_merge_size;
    GGML_ASSERT(grid_h % merge == 0 && grid_w % merge == 0 && "grid_h % merge_size == 0");
    PosEmbedTaps taps = vision_pos_embed_taps(grid_h, grid_w, merge, tower->num_grid_per_side);
    Embedding* table  = tower->child<Embedding>("pos_embed");
    const int64_t n   = grid_h * grid_w;
    ggml_tensor* sum  = nullptr;
    for (int c = 0; c < 4; c++) {
        // The vectors are moved into the caller's arrays before data() is taken, so the graph
        // inputs point at storage that outlives the local taps.
        pos_embed_indices[c] = std::move(taps.indices[c]);
        pos_embed_weights[c] = std::move(taps.weights[c]);
        ggml_tensor* idx     = new_input(runner, g, GGML_TYPE_I32, n, 0, pos_embed_indices[c].data());
        // The weights have shape [1, n], so ggml_mul broadcasts one scalar over the full embedding
        // width of its patch. A flat vector of n would be matched against the width axis instead.
        ggml_tensor* w       = new_input(runner, g, GGML_TYPE_F32, 1, n, pos_embed_weights[c].data());
        ggml_tensor* corner  = ggml_mul(g, table->forward(runner_ctx, idx), w);
        sum                  = sum == nullptr ? corner : ggml_add(g, sum, corner);
    }
    return sum;
}

// Builds the tower graph for one picture and returns the merged tokens. The vectors taken by
// reference back the graph inputs and must stay unchanged until the graph has run. When outputs is
// given it receives the merged tokens first, then any deepstack tensors.
ggml_tensor* LLMRunner::encode_image_common(GGMLRunner* runner, ggml_context* g, GGMLRunnerContext* runner_ctx,
                                            ggml_tensor* image, const LLMVisionConfig& v, VisionModel* tower,
                                            std::vector<int32_t>& window_index_vec,
                                            std::vector<int32_t>& window_inverse_index_vec,
                                            std::vector<float>& window_mask_vec, std::vector<float>& pe_vec,
                                            std::vector<int32_t> (&pos_embed_indices)[4],
                                            std::vector<float> (&pos_embed_weights)[4],
                                            std::vector<ggml_tensor*>* outputs) {
    const int64_t P = v.patch_size, m = v.spatial_merge_size;
    GGML_ASSERT(image->ne[1] % (P * m) == 0 && image->ne[0] % (P * m) == 0 &&
                "image->ne[1] % (vision_params.patch_size * vision_params.spatial_merge_size) == 0");
    const int64_t grid_h = image->ne[1] / P, grid_w = image->ne[0] / P;
    const int64_t gh = grid_h / m, gw = grid_w / m, n = grid_h * grid_w;
    ggml_tensor* rows = image_patch_rows(g, image, P, m);

    std::vector<ggml_tensor*> outs;
    if (v.arch == LLMVisionArch::QWEN3_VL) {
        // This path keeps plain merge-group order from end to end: patch rows, position embeddings
        // and rotary table agree without any reordering, which is why the tower gets null window
        // inputs and the rotary table null slots.
        ggml_tensor* pos = build_patch_pos_embeds_common(runner, g, runner_ctx, tower, grid_h, grid_w,
                                                         pos_embed_indices, pos_embed_weights);
        window_index_vec.resize(static_cast<size_t>(gh * gw));
        for (size_t i = 0; i < window_index_vec.size(); i++) window_index_vec[i] = static_cast<int32_t>(i);
        ggml_tensor* pe = rope_input(runner, g, v, grid_h, grid_w, nullptr, pe_vec);
        outs            = tower->forward_outputs(runner_ctx, rows, pe, nullptr, nullptr, nullptr, pos);
        if (outputs != nullptr) *outputs = outs;
        return outs[0];
    }
    // The window side goes from pixels to merged tokens: 112 / 14 / 2 = 4. A full window then
    // covers 4 * 4 merged tokens, or 64 patches, and windows at the right or bottom edge may be
    // smaller.
    const int64_t win = v.window_size / v.patch_size / v.spatial_merge_size;
    VisionWindows w   = vision_windows(gh, gw, win, m);
    window_index_vec         = std::move(w.index);
    window_inverse_index_vec = std::move(w.inverse);
    // The mask takes its blocks from the window sizes in window order, so it only fits patches
    // already rearranged by index. Moving index and inverse out of w above leaves w.sizes intact.
    window_mask_vec          = vision_window_mask(w.sizes, n);
    ggml_tensor* index   = new_input(runner, g, GGML_TYPE_I32, gh * gw, 0, window_index_vec.data());
    ggml_tensor* inverse = new_input(runner, g, GGML_TYPE_I32, gh * gw, 0, window_inverse_index_vec.data());
    ggml_tensor* mask    = new_input(runner, g, GGML_TYPE_F32, n, n, window_mask_vec.data());
    // The patch rows go in unordered and are rearranged inside the tower, but the rotary table is
    // built in window order here. The inverse is the right map for that, as it gives the slot of a
    // group; passing index would rotate patches by the positions of others.
    ggml_tensor* pe      = rope_input(runner, g, v, grid_h, grid_w, &window_inverse_index_vec, pe_vec);
    outs = tower->forward_outputs(runner_ctx, rows, pe, index, inverse, mask, nullptr);
    if (outputs != nullptr) *outputs = {outs[0]};
    return outs[0];
}

// Host-side counterpart of image_patch_rows for a block of T real frames: instead of repeating one
// picture, the time slots of a row hold successive frames. i runs over patches in merge-group
// order and picks the output row.
sd::Tensor<float> LLMRunner::process_video_block_tensor(const sd::Tensor<float>& frames, const LLMVisionConfig& v) {
    const std::vector<int64_t>& s = frames.shape();
    GGML_ASSERT(frames.dim() == 5 && "frames.dim() == 5");
    GGML_ASSERT(s[2] == v.temporal_patch_size && "frames.shape()[2] == vision_params.temporal_patch_size");
    GGML_ASSERT(s[3] == v.in_channels && "frames.shape()[3] == vision_params.in_channels");
    GGML_ASSERT(s[4] == 1 && "frames.shape()[4] == 1");
    const int64_t W = s[0], H = s[1], T = s[2], C = s[3];
    const int64_t P = v.patch_size, m = v.spatial_merge_size;
    const int64_t grid_h = H / P, grid_w = W / P, gh = grid_h / m, gw = grid_w / m;
    const int64_t row = C * T * P * P;
    sd::Tensor<float> out({row, grid_h * grid_w});
    const float* src = frames.data();
    float* dst       = out.data();
    int64_t i        = 0;
    for (int64_t gr = 0; gr < gh; gr++) {
        for (int64_t gc = 0; gc < gw; gc++) {
            for (int64_t p = 0; p < m * m; p++, i++) {
                // p counts through a group in raster order, so with m = 2, p = 3 is the patch one
                // down and one right of the group's corner.
                const int64_t pr = gr * m + p / m, pc = gc * m + p % m;
                float* r         = dst + i * row;
                for (int64_t c = 0; c < C; c++) {
                    for (int64_t t = 0; t < T; t++) {
                        for (int64_t y = 0; y < P; y++) {
                            // The source is stored x fastest, then y, frame and channel. With W =
                            // 56 and P = 14, line y = 3 of patch (row 1, column 2) in the first
                            // frame and channel starts at (14 + 3) * 56 + 28 = 980 and lands at
                            // offset 42 of its row.
                            const float* line = src + (((c * T + t) * H + pr * P + y) * W + pc * P);
                            std::copy(line, line + P, r + ((c * T + t) * P + y) * P);
                        }
                    }
                }
            }
        }
    }
    return out;
}

ggml_cgraph* LLMRunner::build_encode_video_block_outputs_graph(const sd::Tensor<float>& rows_host, int64_t grid_h,
                                                               int64_t grid_w) {
    // The node limit is fixed when the graph is created, so the nodes a weight adapter adds have
    // to be counted in beforehand.
    const size_t extra = weight_adapter ? weight_adapter->get_extra_graph_size() : 0;
    ggml_cgraph* gf    = new_graph_custom(65536 + extra);
    ggml_context* g    = compute_ctx;
    ggml_tensor* rows  = make_input(rows_host);
    GGMLRunnerContext rctx = get_context();
    VisionModel* tower     = llm->visual();
    ggml_tensor* pos = build_patch_pos_embeds_common(this, g, &rctx, tower, grid_h, grid_w, pos_embed_indices,
                                                     pos_embed_weights);
    const int64_t m = config.vision.spatial_merge_size;
    window_index_vec.resize(static_cast<size_t>((grid_h / m) * (grid_w / m)));
    for (size_t i = 0; i < window_index_vec.size(); i++) window_index_vec[i] = static_cast<int32_t>(i);
    ggml_tensor* pe = rope_input(this, g, config.vision, grid_h, grid_w, nullptr, pe_vec);
    // No window inputs are given, so a frame block keeps merge-group order, as the null slots of
    // the rotary table require.
    std::vector<ggml_tensor*> outs = tower->forward_outputs(&rctx, rows, pe, nullptr, nullptr, nullptr, pos);
    GGML_ASSERT(!outs.empty() && "!outputs.empty()");
    ggml_build_forward_expand(gf, concat_outputs(g, outs));
    return gf;
}

// Reverses concat_outputs: result k is the [hidden_size, n] slice of features k * hidden_size
// onward. A failed run or a width that doesn't match gives an empty list, so callers test for
// emptiness.
std::vector<sd::Tensor<float>> LLMRunner::split_outputs(std::optional<sd::Tensor<float>> combined) {
    if (!combined.has_value() || combined->empty()) {
        LOG_ERROR("%s: vision tower run failed", get_desc().c_str());
        return {};
    }
    const int64_t count = static_cast<int64_t>(config.vision.deepstack_layers.size()) + 1;
    const int64_t rows  = combined->shape()[0];
    const int64_t n     = combined->numel() / rows;
    // Catches a tower whose output width or number of deepstack mergers disagrees with the text
    // model; the copies below would otherwise read across token boundaries.
    if (rows != config.hidden_size * count) {
        LOG_ERROR("%s: vision tower gives %lld features per token, the text model takes %lld x %lld",
                  get_desc().c_str(), static_cast<long long>(rows), static_cast<long long>(count),
                  static_cast<long long>(config.hidden_size));
        return {};
    }
    std::vector<sd::Tensor<float>> out;
    const int64_t H = config.hidden_size;
    for (int64_t k = 0; k < count; k++) {
        std::vector<float> v(static_cast<size_t>(H * n));
        for (int64_t j = 0; j < n; j++) {
            // The slices are interleaved token by token. With H = 2048 and 3 deepstack layers a
            // token has 8192 features, so output 2 of token 5 starts at 5 * 8192 + 2 * 2048 =
            // 45056.
            const float* src = combined->data() + j * rows + k * H;
            std::copy(src, src + H, v.begin() + j * H);
        }
        out.emplace_back(std::vector<int64_t>{H, n}, std::move(v));
    }
    return out;
}

// Shared by the two image entry points. all_outputs decides whether the graph ends in the merged
// tokens alone or in their concatenation with the deepstack tensors, and so whether the result
// must go through split_outputs.
std::optional<sd::Tensor<float>> LLMRunner::run_image(int n_threads, const sd::Tensor<float>& image, bool all_outputs,
                                                     bool finish_after, bool free_buffer_after,
                                                     bool free_weights_after) {
    std::string error;
    if (!check_vision_input(image.shape(), false, &error)) {
        LOG_ERROR("%s: %s", get_desc().c_str(), error.c_str());
        return std::nullopt;
    }
    return GGMLRunner::compute<float>(
        [&]() {
            const size_t extra = weight_adapter ? weight_adapter->get_extra_graph_size() : 0;
            ggml_cgraph* gf    = new_graph_custom(65536 + extra);
            ggml_tensor* img   = make_input(image);
            GGMLRunnerContext rctx = get_context();
            std::vector<ggml_tensor*> outputs;
            ggml_tensor* merged = encode_image_common(this, compute_ctx, &rctx, img, config.vision, llm->visual(),
                                                      window_index_vec, window_inverse_index_vec, window_mask_vec,
                                                      pe_vec, pos_embed_indices, pos_embed_weights,
                                                      all_outputs ? &outputs : nullptr);
            if (all_outputs) {
                GGML_ASSERT(!outputs.empty() && "!outputs.empty()");
                merged = concat_outputs(compute_ctx, outputs);
            }
            ggml_build_forward_expand(gf, merged);
            return gf;
        },
        n_threads, finish_after, free_buffer_after, free_weights_after, false);
}

sd::Tensor<float> LLMRunner::encode_image(int n_threads, const sd::Tensor<float>& image, bool finish_after,
                                          bool free_buffer_after, bool free_weights_after) {
    auto result = run_image(n_threads, image, false, finish_after, free_buffer_after, free_weights_after);
    if (!result.has_value() || result->empty()) {
        LOG_ERROR("%s: vision tower run failed", get_desc().c_str());
        return {};
    }
    const int64_t features = result->shape()[0];
    // Drops any trailing axes and leaves [features, tokens]. A 224x224 image with patch 14 and
    // merge 2 gives 256 / 4 = 64 tokens.
    return result->reshape({features, result->numel() / features});
}

std::vector<sd::Tensor<float>> LLMRunner::encode_image_outputs(int n_threads, const sd::Tensor<float>& image,
                                                               bool finish_after, bool free_buffer_after,
                                                               bool free_weights_after) {
    return split_outputs(run_image(n_threads, image, true, finish_after, free_buffer_after, free_weights_after));
}

std::vector<sd::Tensor<float>> LLMRunner::encode_video_block_outputs(int n_threads, const sd::Tensor<float>& frames,
                                                                     bool finish_after, bool free_buffer_after,
                                                                     bool free_weights_after) {
    std::string error;
    if (!check_vision_input(frames.shape(), true, &error)) {
        LOG_ERROR("%s: %s", get_desc().c_str(), error.c_str());
        return {};
    }
    const int64_t grid_h = frames.shape()[1] / config.vision.patch_size;
    const int64_t grid_w = frames.shape()[0] / config.vision.patch_size;
    // The rows are cut once on the host and captured by reference in the builder, so this local
    // has to live until compute returns.
    sd::Tensor<float> rows = process_video_block_tensor(frames, config.vision);
    auto result            = GGMLRunner::compute<float>(
        [&]() { return build_encode_video_block_outputs_graph(rows, grid_h, grid_w); }, n_threads, finish_after,
        free_buffer_after, free_weights_after, false);
    return split_outputs(std::move(result));
}

}  // namespace LLM
