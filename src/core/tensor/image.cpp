/*
 * Moves pixels between interleaved 8-bit images and planar float tensors, and turns an image
 * tensor into CLIP input. In a tensor the width runs fastest and each channel is a plane of its
 * own, so the loops translate between the two index formulas element by element.
 * tensor_to_sd_image only allocates the buffer and leaves the conversion to
 * preprocessing_tensor_frame_to_sd_image. clip_preprocess works on tensors from start to end and
 * leaves its input unchanged.
 */
#include "core/tensor/image.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/tensor/tensor_ops.h"
#include "core/platform/util.h"

namespace sd {

Tensor<float> sd_image_to_tensor(sd_image_t image, int target_width, int target_height, bool normalise) {
    const int64_t W = image.width, H = image.height, C = image.channel;
    // Null data is accepted when the image has no elements, since the copy loops then never read
    // px.
    if (image.data == nullptr && W * H * C > 0) {
        LOG_ERROR("image of %dx%dx%d has no pixel data", static_cast<int>(W), static_cast<int>(H), static_cast<int>(C));
        return {};
    }
    Tensor<float> t({W, H, C, 1});
    float* d = t.data();
    const uint8_t* px = image.data;
    for (int64_t y = 0; y < H; ++y) {
        for (int64_t x = 0; x < W; ++x) {
            const uint8_t* p = px + (y * W + x) * C;
            for (int64_t c = 0; c < C; ++c) {
                const float v = static_cast<float>(p[c]);
                // In a 4x2 RGB image, channel 2 of pixel (1, 1) is read from byte (1 * 4 + 1) * 3
                // + 2 = 17 and stored at element 1 + 4 * (1 + 2 * 2) = 21.
                d[x + W * (y + H * c)] = normalise ? v / 255.0f : v;
            }
        }
    }
    if (target_width >= 0 && target_height >= 0 && (target_width != W || target_height != H)) {
        t = ops::interpolate(t, {target_width, target_height, C, 1}, ops::InterpolateMode::Nearest, false, false);
    }
    return t;
}

namespace {

inline uint8_t to_byte(float v) {
    if (v <= 0.0f) return 0;
    if (v >= 1.0f) return 255;
    if (!(v == v)) return 0;  // NaN
    return static_cast<uint8_t>(v * 255.0f + 0.5f);
}

}  // namespace

// image_data must have room for W * H * C bytes, and a frame_index outside the tensor trips an
// assertion.
void preprocessing_tensor_frame_to_sd_image(const Tensor<float>& tensor, int frame_index, uint8_t* image_data) {
    const auto& shape = tensor.shape();
    GGML_ASSERT(shape.size() == 4 || shape.size() == 5);
    GGML_ASSERT(image_data != nullptr);
    const int64_t W = shape[0], H = shape[1];
    int64_t C;
    int64_t frame_stride;  // elements between one channel's plane and the next
    int64_t base;
    // In a 4-D tensor the channels of one image are adjacent planes, so the base skips whole
    // images of W * H * C elements.
    if (shape.size() == 4) {
        GGML_ASSERT(frame_index >= 0 && frame_index < shape[3]);
        C = shape[2];
        frame_stride = W * H;
        base = int64_t(frame_index) * W * H * C;
    } else {
        GGML_ASSERT(frame_index >= 0 && frame_index < shape[2]);
        C = shape[3];
        const int64_t T = shape[2];
        // In a 5-D tensor each channel holds all T frames in a row, so the next channel of the
        // same frame lies T planes on. With W = H = 2 and T = 3, frame 1 starts at element 4 and
        // its channel 2 at 4 + 2 * 12 = 28.
        frame_stride = W * H * T;
        base = int64_t(frame_index) * W * H;
    }
    const float* d = tensor.data();
    for (int64_t y = 0; y < H; ++y) {
        for (int64_t x = 0; x < W; ++x) {
            uint8_t* p = image_data + (y * W + x) * C;
            for (int64_t c = 0; c < C; ++c) {
                p[c] = to_byte(d[base + c * frame_stride + y * W + x]);
            }
        }
    }
}

sd_image_t tensor_to_sd_image(const Tensor<float>& tensor, int frame_index) {
    const auto& shape = tensor.shape();
    GGML_ASSERT(shape.size() == 4 || shape.size() == 5);
    const int64_t W = shape[0], H = shape[1];
    const int64_t C = shape.size() == 4 ? shape[2] : shape[3];
    // At least one byte is requested, because malloc(0) may return null and would then trip the
    // assertion for an empty frame.
    uint8_t* data = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(std::max<int64_t>(W * H * C, 1))));
    GGML_ASSERT(data != nullptr);
    preprocessing_tensor_frame_to_sd_image(tensor, frame_index, data);
    return {static_cast<uint32_t>(W), static_cast<uint32_t>(H), static_cast<uint32_t>(C), data};
}

Tensor<float> clip_preprocess(const Tensor<float>& image_in, int target_width, int target_height) {
    GGML_ASSERT(image_in.dim() == 4);
    GGML_ASSERT(image_in.shape()[3] == 1);
    GGML_ASSERT(target_width > 0 && target_height > 0);
    const int64_t channels = image_in.shape()[2];
    if (channels < 1 || image_in.shape()[0] < 1 || image_in.shape()[1] < 1) {
        LOG_ERROR("clip image preprocessing needs a non-empty image, got shape %s",
                  tensor_shape_to_string(image_in.shape()).c_str());
        return {};
    }
    // Vision towers take RGB: grey (and grey + alpha) repeats its first
    // channel, extra channels such as alpha are dropped.
    Tensor<float> rgb;
    // Points at the input or at the converted copy, so a three-channel image is not duplicated.
    // rgb is declared outside the branch because it must outlive it.
    const Tensor<float>* image = &image_in;
    if (channels != 3) {
        const int64_t plane = image_in.shape()[0] * image_in.shape()[1];
        rgb = Tensor<float>({image_in.shape()[0], image_in.shape()[1], 3, 1});
        for (int64_t c = 0; c < 3; ++c) {
            const int64_t src_c = channels >= 3 ? c : 0;
            std::memcpy(rgb.data() + c * plane, image_in.data() + src_c * plane, static_cast<size_t>(plane) * sizeof(float));
        }
        image = &rgb;
    }
    const int64_t W = image->shape()[0], H = image->shape()[1];
    // The larger ratio makes both sides reach the target. For 640x480 to 224x224 the ratios are
    // 0.35 and about 0.467, so the width becomes 298 and the crop starts at x0 = (298 - 224) / 2 =
    // 37.
    const float s = std::max(static_cast<float>(target_width) / static_cast<float>(W),
                             static_cast<float>(target_height) / static_cast<float>(H));
    int64_t sw = static_cast<int64_t>(static_cast<float>(W) * s);
    int64_t sh = static_cast<int64_t>(static_cast<float>(H) * s);
    // Truncating the float product can leave a side just under its target, and the crop below
    // would then read past the resized rows.
    sw = std::max<int64_t>(sw, target_width);
    sh = std::max<int64_t>(sh, target_height);
    Tensor<float> resized = ops::interpolate(*image, {sw, sh, 3, 1}, ops::InterpolateMode::Nearest, false, false);
    const int64_t x0 = std::max<int64_t>(0, (sw - target_width) / 2);
    const int64_t y0 = std::max<int64_t>(0, (sh - target_height) / 2);
    Tensor<float> cropped({target_width, target_height, 3, 1});
    for (int64_t c = 0; c < 3; ++c) {
        for (int64_t y = 0; y < target_height; ++y) {
            const float* src = resized.data() + (c * sh + y0 + y) * sw + x0;
            float* dst = cropped.data() + (c * target_height + y) * target_width;
            for (int64_t x = 0; x < target_width; ++x) {
                dst[x] = std::min(1.0f, std::max(0.0f, src[x]));
            }
        }
    }
    // The 1x1x3x1 shape broadcasts one mean and one deviation over each channel plane. A red value
    // of 1.0 ends as (1 - 0.4815) / 0.2686, about 1.93.
    Tensor<float> means({1, 1, 3, 1}, {0.48145466f, 0.4578275f, 0.40821073f});
    Tensor<float> stds({1, 1, 3, 1}, {0.26862954f, 0.26130258f, 0.27577711f});
    return (std::move(cropped) - means) / stds;
}

}  // namespace sd
