// The language-model conditioner's vision paths: reference images sized for
// the tower, encoded and spliced at their image tokens, and the MiniMax-H3
// media blocks (pictures, two-frame video blocks, audio markers) with their
// deepstack embeddings, grids and token types.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "conditioning/llm_embedder.h"
#include "core/tensor/image.h"
#include "core/tensor/tensor_ops.h"
#include "core/platform/util.h"

namespace {

// These markers become part of the text that is tokenized, so a change in their spelling also
// moves the token positions recorded for the embeddings.
const char* const kVisionStart = "<|vision_start|>";
const char* const kVisionEnd   = "<|vision_end|>";
const char* const kImagePad    = "<|image_pad|>";

// Builds n image tokens in a row, one for each embedding column that will be laid over them. The
// reserve counts 13 characters per token, the length of kImagePad. n must not be negative, as the
// cast would turn it into a huge size.
std::string image_pads(int64_t n) {
    std::string s;
    s.reserve(static_cast<size_t>(n) * 13);
    for (int64_t i = 0; i < n; i++) s += kImagePad;
    return s;
}

// Largest multiple of f not above x, but at least f: with f = 28, 100 gives 84 and 10 gives 28.
int64_t snap_down(double x, int64_t f) {
    return std::max<int64_t>(f, f * static_cast<int64_t>(std::floor(x / static_cast<double>(f))));
}
// Nearest multiple of f, at least f: with f = 28, 100 gives 112, since 100 / 28 is about 3.57.
int64_t snap_round(double x, int64_t f) {
    return std::max<int64_t>(f, f * static_cast<int64_t>(std::round(x / static_cast<double>(f))));
}
// Smallest multiple of f not below x. It needs no lower bound of f, since any positive x already
// rounds up to at least one step.
int64_t snap_up(double x, int64_t f) {
    return f * static_cast<int64_t>(std::ceil(x / static_cast<double>(f)));
}

// A picture as [W, H, C, 1]; false for anything else or an empty one.
bool as_picture(const sd::Tensor<float>& image, sd::Tensor<float>* out) {
    const std::vector<int64_t>& s = image.shape();
    if (image.empty() || !(s.size() == 3 || (s.size() == 4 && s[3] == 1))) return false;
    // A failed check leaves *out untouched, so callers may read it only after a true result.
    if (s[0] < 1 || s[1] < 1 || s[2] < 1) return false;
    *out = image.reshape({s[0], s[1], s[2], 1});
    return true;
}

}  // namespace

// Fits the sides a and b into the limits while roughly keeping their ratio. out_a and out_b are
// read as well as written: the caller fills them with rounded sides first, and they stay as they
// are when no limit applies or when the input is refused with false.
bool LLMEmbedder::resize_image_dims(int64_t a, int64_t b, int64_t& out_a, int64_t& out_b, int64_t f,
                                    int64_t min_value, int64_t max_value, RefImageResizeMode mode) {
    if (a < 1 || b < 1 || f < 1) {
        return false;
    }
    const double da = static_cast<double>(a), db = static_cast<double>(b);
    const double m  = std::max(da, db);
    // Equal limits mean a target, not a range, so pictures are scaled up or down to it. With f =
    // 28 and a target area of 147456, 512x1024 scales by about 0.53 to 271.5x543.1 and rounds to
    // 280x532.
    if (min_value > 0 && min_value == max_value) {
        double s = 0;
        if (mode == RefImageResizeMode::AREA) {
            s = std::sqrt(static_cast<double>(min_value) / (da * db));
        } else if (mode == RefImageResizeMode::LONGEST_SIDE) {
            s = static_cast<double>(min_value) / m;
        } else {
            return true;
        }
        out_a = snap_round(da * s, f);
        out_b = snap_round(db * s, f);
        return true;
    }
    // The test uses the area of the already rounded sides, since that is what would be encoded,
    // but the scale comes from the true sides so that rounding errors do not add up.
    if (mode == RefImageResizeMode::AREA) {
        const double area = static_cast<double>(out_a) * static_cast<double>(out_b);
        if (max_value > 0 && area > static_cast<double>(max_value)) {
            // Rounding down after the shrink keeps the result within the maximum unless a side is
            // held at f. With f = 28 and a maximum of 313600, 400x800 arrives as 392x812, which is
            // too large, and leaves as 392x784.
            const double s = std::sqrt(da * db / static_cast<double>(max_value));
            out_a          = snap_down(da / s, f);
            out_b          = snap_down(db / s, f);
        } else if (min_value > 0 && area < static_cast<double>(min_value)) {
            // Rounding up makes sure the minimum is reached. With f = 28 and a minimum of 3136,
            // 30x40 arrives as 28x28, scales to about 48.5x64.7 and leaves as 56x84.
            const double s = std::sqrt(static_cast<double>(min_value) / (da * db));
            out_a          = snap_up(da * s, f);
            out_b          = snap_up(db * s, f);
        }
    } else if (mode == RefImageResizeMode::LONGEST_SIDE) {
        // Unlike the area mode, this compares the longest true side, not the rounded one. With f =
        // 28 and a maximum of 384, 1000x600 scales to 384x230.4 and becomes 364x224.
        if (max_value > 0 && static_cast<double>(max_value) < m) {
            const double s = static_cast<double>(max_value) / m;
            out_a          = snap_down(da * s, f);
            out_b          = snap_down(db * s, f);
        } else if (std::max(m, 0.0) < static_cast<double>(min_value)) {
            const double s = static_cast<double>(min_value) / m;
            out_a          = snap_up(da * s, f);
            out_b          = snap_up(db * s, f);
        }
    }
    return true;
}

// Makes one label per pair of frames, showing the mean of their two times. Frames without a given
// time count as half a second apart.
std::vector<std::string> minimax_video_block_labels(size_t frame_count, const std::vector<float>& frame_times) {
    std::vector<std::string> out;
    auto time_of = [&](size_t i) {
        return i < frame_times.size() ? static_cast<double>(frame_times[i]) : static_cast<double>(i) * 0.5;
    };
    for (size_t j = 0; j < frame_count; j += 2) {
        // An odd last frame is paired with itself. Three frames without times give a second label
        // from frame 2 alone, "<1.0 seconds>". With no frames the loop never starts, so the
        // subtraction cannot wrap.
        const size_t j2 = std::min(j + 1, frame_count - 1);
        char buf[64];
        std::snprintf(buf, sizeof(buf), "<%.1f seconds>", (time_of(j) + time_of(j2)) / 2.0);
        out.emplace_back(buf);
    }
    return out;
}

// Marks text tokens with 1 and vision tokens with 0. Each entry's first value must be the position
// of its first image token within the same sequence that n_tokens measures.
sd::Tensor<int> minimax_token_types(const LLM::HostEmbeds& image_embeds, int64_t n_tokens) {
    std::vector<int> types(static_cast<size_t>(std::max<int64_t>(n_tokens, 0)), 1);
    for (const auto& e : image_embeds) {
        const int64_t n     = e.second.dim() >= 2 ? e.second.shape()[1] : 0;
        // The range takes in the start marker before the image tokens and the end marker after
        // them. An entry at 5 with 4 embeddings clears positions 4 to 9. Both ends are clipped to
        // the sequence.
        const int64_t begin = std::max<int64_t>(e.first - 1, 0);
        const int64_t end   = std::min<int64_t>(e.first + n + 1, n_tokens);
        for (int64_t i = begin; i < end; i++) types[static_cast<size_t>(i)] = 0;
    }
    // The length is read before the vector is moved into the tensor.
    const int64_t n = static_cast<int64_t>(types.size());
    return sd::Tensor<int>({n}, std::move(types));
}

// Sizes, encodes and appends each reference image in turn, recording where its image tokens start.
// params.ref_images must not be null. On failure out may already hold the blocks of earlier
// images, so the caller must not use it then.
bool LLMEmbedder::build_reference_blocks(int n_threads, const ConditionerParams& params,
                                         const std::string& text_so_far, LLMVisionPrompt* out, std::string* error) {
    const LLM::LLMVisionConfig& v = llm->config.vision;
    // Side in pixels of the square that the tower merges into one token; both sides of a picture
    // have to be multiples of it.
    const int64_t f               = static_cast<int64_t>(v.patch_size) * v.spatial_merge_size;
    const RefImageParams& rp      = params.ref_image_params;
    const RefImageResizeMode mode = rp.vlm_resize_mode;
    const bool area               = mode == RefImageResizeMode::AREA;
    auto fail = [&](const std::string& why) {
        if (error) *error = why;
        return false;
    };
    // Whole prefixes are encoded again for each picture instead of adding up counts of pieces,
    // because text on both sides of a seam can form different tokens when joined.
    auto count_ids = [&](const std::string& text) {
        return static_cast<int>(tokenizer->encode(text, nullptr).size());
    };
    int prev_index = 0;
    int64_t prev_n = 0;
    for (size_t k = 0; k < params.ref_images->size(); k++) {
        sd::Tensor<float> image;
        if (!as_picture((*params.ref_images)[k], &image)) {
            return fail("reference image " + std::to_string(k) + " is empty or not one picture");
        }
        const int64_t W = image.shape()[0], H = image.shape()[1];
        // The version's default limits where the request gives none.
        int64_t def_min = 0, def_max = 0;
        // Decides whether the first rounding holds each side at f or lets a very small side fall
        // to 0.
        bool snap       = true;
        switch (version) {
            case VERSION_LINGBOT_VIDEO:
                // Here the limits are counted in patch groups: 4 to 16384 groups by area, or 2 to
                // 128 groups along the longest side.
                def_min = area ? 4 * f * f : 2 * f;
                def_max = area ? 16384 * f * f : 128 * f;
                break;
            case VERSION_QWEN_IMAGE:
            case VERSION_QWEN_IMAGE_LAYERED:
            case VERSION_LONGCAT_IMAGE:
                // The area limits are the squares of the side limits: 384 x 384 = 147456 and 560 x
                // 560 = 313600.
                def_min = area ? 147456 : 384;
                def_max = area ? 313600 : 560;
                snap    = false;
                break;
            case VERSION_MAGE_FLOW:
                // A negative minimum switches off enlarging in both modes of resize_image_dims.
                def_min = -1;
                def_max = area ? 147456 : 384;
                snap    = false;
                break;
            case VERSION_BOOGU_IMAGE:
                def_min = area ? 147456 : 384;
                // Equal limits select the fixed target in resize_image_dims, so small pictures are
                // enlarged as well as large ones reduced. A request that overrides just one limit
                // turns this back into a range.
                def_max = def_min;
                break;
            default:  // Krea2
                def_min = area ? 147456 : 384;
                def_max = area ? 1048576 : 1024;
                break;
        }
        // Each limit is replaced on its own, so a request may set one and keep the version's
        // default for the other.
        const int64_t min_value = rp.vlm_min_size > 0 ? rp.vlm_min_size : def_min;
        const int64_t max_value = rp.vlm_max_size > 0 ? rp.vlm_max_size : def_max;
        auto initial = [&](int64_t x) {
            return snap ? snap_round(static_cast<double>(x), f)
                        : f * static_cast<int64_t>(std::round(static_cast<double>(x) / static_cast<double>(f)));
        };
        int64_t h = initial(H), w = initial(W);
        if (version == VERSION_LINGBOT_VIDEO && std::min(W, H) * 200 < std::max(W, H)) {
            LOG_WARN("LingBotVideo image aspect ratio is very large: %dx%d", static_cast<int>(W), static_cast<int>(H));
        }
        resize_image_dims(H, W, h, w, f, min_value, max_value, mode);
        // Can happen only where snap is false: with f = 28 a 10-pixel side rounds to 0, and it
        // stays 0 if no limit makes resize_image_dims compute it again.
        if (h < f || w < f) {
            return fail("reference image " + std::to_string(k) + " of " + std::to_string(W) + "x" +
                        std::to_string(H) + " is smaller than one " + std::to_string(f) +
                        "-pixel patch group of the vision tower");
        }
        LOG_DEBUG(version == VERSION_LINGBOT_VIDEO ? "resize LingBotVideo ref image %d from %dx%d to %dx%d"
                                                   : "resize conditioner ref image %d from %dx%d to %dx%d",
                  static_cast<int>(k), static_cast<int>(H), static_cast<int>(W), static_cast<int>(h),
                  static_cast<int>(w));
        // Width goes first here, whereas resize_image_dims was given the height first.
        sd::Tensor<float> pre = sd::clip_preprocess(image, static_cast<int>(w), static_cast<int>(h));
        sd::Tensor<float> embed = pre.empty() ? sd::Tensor<float>() : llm->encode_image(n_threads, pre);
        if (embed.empty()) {
            return fail("reference image " + std::to_string(k) + " could not be encoded by the vision tower");
        }
        const int64_t n = embed.shape()[1];
        std::string label;
        int index = 0;
        switch (version) {
            case VERSION_QWEN_IMAGE:
            case VERSION_QWEN_IMAGE_LAYERED:
            case VERSION_MAGE_FLOW:
                label = std::string(version == VERSION_MAGE_FLOW ? "Image " : "Picture ") + std::to_string(k + 1) +
                        ": " + kVisionStart;
                // These versions do not count tokens: the first index is fixed at 70, and later
                // ones add the previous image's tokens plus 7, so 196 tokens put the second at
                // 273. text_so_far has no influence, so the index does not follow a change in the
                // prompt head or label.
                index = k == 0 ? 70 : prev_index + static_cast<int>(prev_n) + 7;
                break;
            case VERSION_KREA2:
                label = "Picture " + std::to_string(k + 1) + ": " + kVisionStart;
                // The counted prefix ends with the start marker, so the count is the position of
                // the first image token. It includes the blocks of earlier pictures with all their
                // image tokens.
                index = count_ids(text_so_far + out->blocks + label);
                break;
            default:
                label = kVisionStart;
                index = count_ids(text_so_far + out->blocks + label);
                break;
        }
        // The number of image tokens must equal the embedding count n, or the embeddings would
        // spill over the text that follows.
        out->blocks += label + image_pads(n) + kVisionEnd;
        out->image_embeds.emplace_back(index, std::move(embed));
        prev_index = index;
        prev_n     = n;
    }
    return true;
}

namespace {

// A MiniMax-H3 frame: sides rounded to the patch group, bounded by pixel
// area, nearest sampling, values mapped to [-1, 1].
bool minimax_frame(const sd::Tensor<float>& frame, int64_t f, sd::Tensor<float>* out) {
    sd::Tensor<float> image;
    if (!as_picture(frame, &image)) return false;
    const int64_t W = image.shape()[0], H = image.shape()[1], C = image.shape()[2];
    int64_t h = snap_round(static_cast<double>(H), f), w = snap_round(static_cast<double>(W), f);
    // The limits are 56 x 56 and 3584 x 3584 pixels of area. as_picture has already ruled out
    // sides below 1.
    LLMEmbedder::resize_image_dims(H, W, h, w, f, 3136, 12845056, RefImageResizeMode::AREA);
    sd::Tensor<float> r = sd::ops::interpolate(image, {w, h, C, 1}, sd::ops::InterpolateMode::Nearest);
    // Clamping comes first so that out-of-range samples cannot leave [-1, 1]: 0.5 becomes 0 and
    // 1.7 becomes 1.
    for (float& x : r.values()) x = 2.0f * std::min(std::max(x, 0.0f), 1.0f) - 1.0f;
    *out = std::move(r);
    return true;
}

}  // namespace

// Uses the media items if there are any and falls back to the plain reference images otherwise;
// with neither it succeeds and adds nothing. Positions are counted from the start of out->blocks,
// not from the start of a whole prompt. On failure out may be partly filled.
bool LLMEmbedder::build_minimax_media(int n_threads, const ConditionerParams& params, LLMVisionPrompt* out,
                                      std::string* error) {
    const LLM::LLMVisionConfig& v = llm->config.vision;
    const int64_t f               = static_cast<int64_t>(v.patch_size) * v.spatial_merge_size;
    auto fail = [&](const std::string& why) {
        if (error) *error = why;
        return false;
    };
    // Appends one vision output set (main + three deepstack) as a block.
    auto splice = [&](std::vector<sd::Tensor<float>> outputs, int64_t height, int64_t width,
                      const std::string& what) -> bool {
        if (outputs.size() != 4) {
            return fail(what + " gave " + std::to_string(outputs.size()) +
                        " vision outputs, the MiniMax-H3 encoder needs 4 (image_outputs.size() == 4)");
        }
        // The start marker must be appended before counting, so that the index points at the first
        // image token.
        out->blocks += kVisionStart;
        const int index = static_cast<int>(tokenizer->encode(out->blocks, nullptr).size());
        const int64_t n = outputs[0].shape()[1];
        if (out->deepstack_embeds.empty()) out->deepstack_embeds.resize(3);
        // The same index goes into each of the three deepstack lists and into image_embeds, which
        // keeps the four lists parallel, entry by entry. n was read above because the outputs are
        // moved away here.
        for (size_t i = 0; i < 3; i++) out->deepstack_embeds[i].emplace_back(index, std::move(outputs[i + 1]));
        out->image_embeds.emplace_back(index, std::move(outputs[0]));
        LLM::ImageGrid grid;
        grid.index   = index;
        grid.size    = static_cast<int32_t>(n);
        // Grid sides are in single patches, not merged groups: a 448-pixel side with patch_size 16
        // gives 28.
        grid.patch_h = static_cast<int32_t>(height / v.patch_size);
        grid.patch_w = static_cast<int32_t>(width / v.patch_size);
        out->grids.push_back(grid);
        out->blocks += image_pads(n) + kVisionEnd;
        return true;
    };
    auto picture = [&](const sd::Tensor<float>& frame, const std::string& what) -> bool {
        sd::Tensor<float> pre;
        if (!minimax_frame(frame, f, &pre)) return fail(what + " is empty or not one picture");
        std::vector<sd::Tensor<float>> outputs = llm->encode_image_outputs(n_threads, pre);
        if (outputs.empty()) return fail(what + " could not be encoded by the vision tower");
        return splice(std::move(outputs), pre.shape()[1], pre.shape()[0], what);
    };

    if (params.media_items != nullptr && !params.media_items->empty()) {
        // Each kind has its own numbering from 1, so picture, audio, picture reads Picture 1,
        // Audio 1, Picture 2.
        int pictures = 0, videos = 0, audios = 0;
        for (size_t i = 0; i < params.media_items->size(); i++) {
            const MiniMaxH3PresentationItem& item = (*params.media_items)[i];
            const std::string what = "media item " + std::to_string(i);
            if (item.kind == 2) {
                // Audio adds only this text marker, with no image tokens, embeddings or grid.
                out->blocks += "<Audio " + std::to_string(++audios) + ">: ";
            } else if (item.kind == 0) {
                if (item.frames.size() != 1) {
                    return fail(what + " is a picture with " + std::to_string(item.frames.size()) +
                                " frames; a picture holds exactly one (item.frames.size() == 1)");
                }
                out->blocks += "<Picture " + std::to_string(++pictures) + ">: ";
                if (!picture(item.frames[0], what)) return false;
            } else {
                if (item.frames.empty()) {
                    return fail(what + " is a video without frames (!item.frames.empty())");
                }
                out->blocks += "<Video " + std::to_string(++videos) + ">: ";
                const std::vector<std::string> labels =
                    minimax_video_block_labels(item.frames.size(), item.frame_times);
                // j steps over frames and b over blocks, in the same stride as
                // minimax_video_block_labels, so labels[b] always exists: five frames give j = 0,
                // 2, 4 and b = 0, 1, 2. Each block gets its own time label and vision markers
                // under the one video heading.
                for (size_t j = 0, b = 0; j < item.frames.size(); j += 2, b++) {
                    const size_t j2 = std::min(j + 1, item.frames.size() - 1);
                    out->blocks += labels[b];
                    sd::Tensor<float> first, second;
                    if (!minimax_frame(item.frames[j], f, &first) || !minimax_frame(item.frames[j2], f, &second) ||
                        first.shape()[2] != second.shape()[2]) {
                        return fail(what + " frame " + std::to_string(j) + " or " + std::to_string(j2) +
                                    " is empty, not one picture or has another channel count");
                    }
                    const int64_t w = first.shape()[0], h = first.shape()[1], c = first.shape()[2];
                    // Both frames share one tensor, so a second frame of another size is resampled
                    // to the size of the first.
                    if (second.shape()[0] != w || second.shape()[1] != h) {
                        second = sd::ops::interpolate(second, {w, h, c, 1}, sd::ops::InterpolateMode::Nearest);
                    }
                    // [w, h, c, 1] twice -> [w, h, 2, c, 1]
                    const int64_t plane = w * h;
                    std::vector<float> block(static_cast<size_t>(plane * 2 * c));
                    // The time axis lies inside the channel axis, so planes alternate between the
                    // frames: channel 0 of the first, channel 0 of the second, then channel 1 of
                    // each. With three channels the second frame's last plane lands at plane 5.
                    for (int64_t ch = 0; ch < c; ch++) {
                        std::copy(first.data() + ch * plane, first.data() + (ch + 1) * plane,
                                  block.begin() + (ch * 2) * plane);
                        std::copy(second.data() + ch * plane, second.data() + (ch + 1) * plane,
                                  block.begin() + (ch * 2 + 1) * plane);
                    }
                    std::vector<sd::Tensor<float>> outputs = llm->encode_video_block_outputs(
                        n_threads, sd::Tensor<float>({w, h, 2, c, 1}, std::move(block)));
                    if (outputs.empty()) return fail(what + " could not be encoded by the vision tower");
                    if (!splice(std::move(outputs), h, w, what)) return false;
                }
            }
        }
        return true;
    }
    if (params.ref_images != nullptr) {
        for (size_t k = 0; k < params.ref_images->size(); k++) {
            out->blocks += "<Picture " + std::to_string(k + 1) + ">: ";
            if (!picture((*params.ref_images)[k], "reference image " + std::to_string(k))) return false;
        }
    }
    return true;
}
