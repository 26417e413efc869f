// Image <-> tensor conversion, CLIP preprocessing and the Canny preprocessor.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "core/tensor/image.h"
#include "runtime/preprocessing.h"

using sd::Tensor;
using Shape = std::vector<int64_t>;

namespace {

// Checks the path from interleaved byte images to planar float tensors and back, then the CLIP
// preprocessing and the Canny edge filter built on such images. make_image only wraps the caller's
// vector, so the vector must stay alive and keep its size while the image is in use. The Canny
// tests rely on this sharing, because the filter overwrites the pixels in place and the results
// are read from the same vector. Images that tensor_to_sd_image returns own their buffer instead,
// and the tests release it with std::free.
sd_image_t make_image(uint32_t w, uint32_t h, uint32_t c, std::vector<uint8_t>& storage) {
    return {w, h, c, storage.data()};
}

}  // namespace

TEST(ImageToTensor, LayoutAndNormalise) {
    std::vector<uint8_t> px = {0, 128, 255, 10, 20, 30};
    sd_image_t img = make_image(2, 1, 3, px);
    auto raw = sd::sd_image_to_tensor(img, -1, -1, false);
    ASSERT_EQ(raw.shape(), (Shape{2, 1, 3, 1}));
    // The tensor is planar with x running fastest: pixels (0, 128, 255) and (10, 20, 30) become
    // red 0, 10, then green 128, 20, then blue 255, 30.
    EXPECT_EQ(raw.values(), (std::vector<float>{0, 10, 128, 20, 255, 30}));
    auto norm = sd::sd_image_to_tensor(img, -1, -1, true);
    for (size_t i = 0; i < raw.values().size(); ++i) EXPECT_EQ(norm.values()[i], raw.values()[i] / 255.0f);
    // Asking for the size the image already has must leave the values unchanged, just as -1 does.
    auto same = sd::sd_image_to_tensor(img, 2, 1, false);
    EXPECT_EQ(same.values(), raw.values());
    auto up = sd::sd_image_to_tensor(img, 4, 2, false);
    ASSERT_EQ(up.shape(), (Shape{4, 2, 3, 1}));
    // Doubling the size repeats source pixels: output x = 3 comes from source x = 1, whose blue
    // value is 30.
    EXPECT_EQ(up.index({3, 1, 2, 0}), 30.0f);
    EXPECT_EQ(up.index({1, 0, 1, 0}), 128.0f);
    // An image without pixel data gives an empty tensor, not an exception.
    sd_image_t nodata = {2, 2, 3, nullptr};
    EXPECT_TRUE(sd::sd_image_to_tensor(nodata).empty());
}

TEST(TensorToImage, ByteConversionAndFrames) {
    Tensor<float> t({6, 1, 1, 1}, {-0.3f, 0.0f, 0.5f, 0.999f, 1.0f, 7.0f});
    sd_image_t img = sd::tensor_to_sd_image(t, 0);
    ASSERT_NE(img.data, nullptr);
    EXPECT_EQ(img.width, 6u);
    EXPECT_EQ(img.channel, 1u);
    // Values are clamped to 0..1, scaled and rounded by adding 0.5: 0.5 * 255 + 0.5 = 128, and
    // 0.999 gives 255.245, cut to 255.
    EXPECT_EQ(std::vector<uint8_t>(img.data, img.data + 6), (std::vector<uint8_t>{0, 0, 128, 255, 255, 255}));
    std::free(img.data);

    // Starts at a value other than 0, so the check proves that NaN was written as 0 and not
    // skipped.
    uint8_t nanbyte = 77;
    sd::preprocessing_tensor_frame_to_sd_image(Tensor<float>({1, 1, 1, 1}, {std::nanf("")}), 0, &nanbyte);
    EXPECT_EQ(nanbyte, 0);

    // 5-D [W, H, T, C, N]: frame 2 with 3 channels; element value encodes
    // frame and channel.
    Tensor<float> v(Shape{2, 2, 4, 3, 1});
    for (int64_t c = 0; c < 3; ++c)
        for (int64_t f = 0; f < 4; ++f)
            for (int64_t i = 0; i < 4; ++i) v.index({i % 2, i / 2, f, c, 0}) = (f * 3 + c) / 20.0f;
    sd_image_t fr = sd::tensor_to_sd_image(v, 2);
    EXPECT_EQ(fr.channel, 3u);
    // Pixels come back interleaved. Frame 2, channel 1 holds 7 / 20 = 0.35, and 0.35 * 255 + 0.5 =
    // 89.75 is cut to 89.
    for (uint32_t p = 0; p < 4; ++p)
        for (uint32_t c = 0; c < 3; ++c)
            EXPECT_EQ(fr.data[p * 3 + c], static_cast<uint8_t>((2 * 3 + c) / 20.0f * 255.0f + 0.5f));
    std::free(fr.data);

    // 4-D: frame index selects the batch image.
    Tensor<float> b(Shape{1, 1, 2, 2});
    // The batch axis varies slowest, so the last two values are the two channels of image 1.
    b.values() = {0.0f, 0.0f, 1.0f, 0.5f};
    uint8_t out[2];
    sd::preprocessing_tensor_frame_to_sd_image(b, 1, out);
    EXPECT_EQ(out[0], 255);
    EXPECT_EQ(out[1], 128);
}

TEST(TensorToImageDeathTest, BadFrameAborts) {
    Tensor<float> t(Shape{2, 2, 3, 1});
    uint8_t buf[12];
    // The batch extent is 1, so frame 1 is the first index out of range. The brackets are escaped
    // because the expected text is a regular expression.
    EXPECT_DEATH(sd::preprocessing_tensor_frame_to_sd_image(t, 1, buf), "frame_index >= 0 && frame_index < shape\\[3\\]");
}

TEST(ClipPreprocess, SizesCropAndNormalisation) {
    // A constant image keeps its value through resizing and cropping, which leaves only the
    // normalisation to be measured.
    auto full = Tensor<float>::full({1080, 1080, 3, 1}, 1.0f);
    auto r = sd::clip_preprocess(full, 224, 224);
    ASSERT_EQ(r.shape(), (Shape{224, 224, 3, 1}));
    const float means[3] = {0.48145466f, 0.4578275f, 0.40821073f};
    const float stds[3] = {0.26862954f, 0.26130258f, 0.27577711f};
    for (int c = 0; c < 3; ++c) EXPECT_FLOAT_EQ(r.index({5, 7, c, 0}), (1.0f - means[c]) / stds[c]);
    EXPECT_NEAR(r.index({0, 0, 0, 0}), 1.9303f, 1e-4);
    EXPECT_NEAR(r.index({0, 0, 1, 0}), 2.0749f, 1e-4);
    EXPECT_NEAR(r.index({0, 0, 2, 0}), 2.1459f, 1e-4);

    // 640 x 480 -> 298 x 224, crop from x0 = 37: mark the column that lands
    // at output column 0 (resized column 37 reads source 37 * 640 / 298 = 79).
    Tensor<float> img(Shape{640, 480, 3, 1});
    // The column is painted over the full height, so the vertical mapping cannot affect the
    // result.
    for (int64_t y = 0; y < 480; ++y)
        for (int64_t c = 0; c < 3; ++c) img.index({79, y, c, 0}) = 1.0f;
    auto crop = sd::clip_preprocess(img, 224, 224);
    ASSERT_EQ(crop.shape(), (Shape{224, 224, 3, 1}));
    EXPECT_FLOAT_EQ(crop.index({0, 100, 0, 0}), (1.0f - means[0]) / stds[0]);
    // Output column 1 is resized column 38, which reads source 38 * 640 / 298 = 81 and so misses
    // the marked column 79.
    EXPECT_FLOAT_EQ(crop.index({1, 100, 0, 0}), (0.0f - means[0]) / stds[0]);
}

TEST(ClipPreprocess, NonRgbImagesAreConverted) {
    for (int64_t ch : {1, 2, 4}) {
        Tensor<float> img(Shape{8, 8, ch, 1});
        // A plane has 8 * 8 = 64 values, so channel c starts at c * 64 and is filled with 0.1 * (c
        // + 1).
        for (int64_t c = 0; c < ch; ++c)
            for (int64_t i = 0; i < 64; ++i) img.values()[static_cast<size_t>(c * 64 + i)] = 0.1f * static_cast<float>(c + 1);
        auto r = sd::clip_preprocess(img, 4, 4);
        ASSERT_EQ(r.shape(), (Shape{4, 4, 3, 1}));
        const float means[3] = {0.48145466f, 0.4578275f, 0.40821073f};
        const float stds[3] = {0.26862954f, 0.26130258f, 0.27577711f};
        for (int64_t c = 0; c < 3; ++c) {
            // With fewer than three channels the first one feeds all three outputs, so the 0.2 of
            // a two-channel image is unused; with four, the last is dropped.
            const float src = ch >= 3 ? 0.1f * static_cast<float>(c + 1) : 0.1f;
            EXPECT_FLOAT_EQ(r.index({1, 2, c, 0}), (src - means[c]) / stds[c]) << ch;
        }
    }
    // No channels means nothing to convert, and the result is empty.
    EXPECT_TRUE(sd::clip_preprocess(Tensor<float>(Shape{8, 8, 0, 1}), 4, 4).empty());
}

// ------------------------------------------------------------------- Canny

TEST(Canny, UniformImageHasNoEdges) {
    for (bool inverse : {false, true}) {
        std::vector<uint8_t> px(16 * 16 * 3, 90);
        sd_image_t img = make_image(16, 16, 3, px);
        ASSERT_TRUE(preprocess_canny(img, 0.08f, 0.08f, 0.8f, 1.0f, inverse));
        // The output replaces the input pixels: 0 marks no edge, and inverse turns that into 255.
        for (uint8_t b : px) ASSERT_EQ(b, inverse ? 255 : 0);
    }
}

TEST(Canny, VerticalEdgeAllChannels) {
    // Left half dark, right half bright, RGBA: one vertical line of strong
    // edge pixels, written into all four channels.
    const uint32_t W = 20, H = 16;
    std::vector<uint8_t> px(W * H * 4);
    for (uint32_t y = 0; y < H; ++y)
        for (uint32_t x = 0; x < W; ++x)
            for (uint32_t c = 0; c < 4; ++c) px[(y * W + x) * 4 + c] = x < W / 2 ? 10 : 240;
    sd_image_t img = make_image(W, H, 4, px);
    ASSERT_TRUE(preprocess_canny(img, 0.08f, 0.08f, 0.8f, 1.0f, false));
    int edge_columns = 0;
    for (uint32_t x = 0; x < W; ++x) {
        // Row 8 is half way down, clear of the top and bottom borders. One channel is enough here,
        // since the loop below compares the four.
        const uint8_t v = px[(8 * W + x) * 4];
        if (v == 255) ++edge_columns;
        if (v != 0) {
            // The step lies between columns 9 and 10; edge pixels may appear up to two columns to
            // either side.
            EXPECT_GE(x, 8u);
            EXPECT_LE(x, 11u);
        }
    }
    EXPECT_GE(edge_columns, 1);
    for (uint32_t y = 0; y < H; ++y)
        for (uint32_t x = 0; x < W; ++x) {
            const uint8_t* p = &px[(y * W + x) * 4];
            EXPECT_TRUE(p[0] == p[1] && p[1] == p[2] && p[2] == p[3]);
            // The outer three columns and rows at the start and two at the end stay 0, which
            // leaves x from 3 to 17 and y from 3 to 13.
            if (x < 3 || x >= W - 2 || y < 3 || y >= H - 2) {
                EXPECT_EQ(p[0], 0);
            }
        }
}

TEST(Canny, GreyAndTinyImages) {
    // Grey images use their one channel; tiny images come out empty.
    std::vector<uint8_t> grey(20 * 16);
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t x = 0; x < 20; ++x) grey[y * 20 + x] = x < 10 ? 0 : 255;
    sd_image_t g = make_image(20, 16, 1, grey);
    ASSERT_TRUE(preprocess_canny(g, 0.08f, 0.08f, 0.8f, 1.0f, false));
    int strong = 0;
    for (uint8_t b : grey) strong += b == 255;
    EXPECT_GT(strong, 0);

    std::vector<uint8_t> tiny(5 * 5 * 3);
    // The cast wraps modulo 256 (7 * 40 = 280 becomes 24), so the image is far from flat. The
    // zeros expected below come from its size: with borders of 3 and 2, a width of 5 has no inner
    // pixel.
    for (size_t i = 0; i < tiny.size(); ++i) tiny[i] = static_cast<uint8_t>(i * 40);
    sd_image_t t = make_image(5, 5, 3, tiny);
    ASSERT_TRUE(preprocess_canny(t, 0.08f, 0.08f, 0.8f, 1.0f, false));
    for (uint8_t b : tiny) EXPECT_EQ(b, 0);

    sd_image_t none = {4, 4, 0, nullptr};
    // Without channels or data the filter reports failure by its return value.
    EXPECT_FALSE(preprocess_canny(none, 0.08f, 0.08f, 0.8f, 1.0f, false));
}

TEST(Canny, ConvolveTensor) {
    Tensor<float> in({3, 2, 1, 1}, {1, 2, 3, 4, 5, 6});
    Tensor<float> k({2, 1, 1, 1}, {1, 10});  // out(x) = in(x) + 10 in(x + 1)
    auto o = sd::convolve_tensor(in, k, 0);
    ASSERT_EQ(o.shape(), (Shape{2, 2, 1, 1}));
    // The kernel is not flipped: 1 + 10 * 2 = 21, where a flipped one would give 12. Without
    // padding the width shrinks to 3 - 2 + 1 = 2.
    EXPECT_EQ(o.values(), (std::vector<float>{21, 32, 54, 65}));
    auto p = sd::convolve_tensor(in, k, 1);
    // Padding adds one cell on both sides of both axes: width 3 + 2 - 2 + 1 = 4 and height 2 + 2 -
    // 1 + 1 = 4. Output row 1 therefore reads input row 0.
    ASSERT_EQ(p.shape(), (Shape{4, 4, 1, 1}));
    EXPECT_EQ(p.index({0, 1, 0, 0}), 10.0f);  // in(-1) = 0, in(0) = 1
    EXPECT_EQ(p.index({3, 1, 0, 0}), 3.0f);   // in(2) = 3, in(3) = 0
    EXPECT_EQ(p.index({1, 0, 0, 0}), 0.0f);   // row -1 is padding
}
