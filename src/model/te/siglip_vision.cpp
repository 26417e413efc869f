/*
 * Recognises a SigLIP image tower from its tensor names and shapes, builds it from CLIP blocks and
 * turns one picture into a feature vector per patch. The runner's constructor derives the sizes
 * from the weights and creates the model only if they are consistent; the other methods check for
 * that model. A picture goes through preprocess, which fixes channels, size and value range, and
 * then through compute, which accepts only the prepared square. Resizing runs on the host in 8-bit
 * integer arithmetic.
 */
#include "model/te/siglip_vision.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/tensor/tensor_ops.h"
#include "core/platform/util.h"
#include "model/te/clip.h"

namespace {

// Layers past this are taken for a damaged name rather than a real tower.
constexpr int32_t kMaxLayers = 4096;

// Returns a pointer into the map rather than a copy, or null for a missing name. It stays valid
// only while the entry remains in the map.
const TensorStorage* find(const OrderedMap<std::string, TensorStorage>& map, const std::string& name) {
    auto it = map.find(name);
    return it == map.end() ? nullptr : &it->second;
}

// Antialiased bicubic resampling of one axis in 8-bit fixed point, as the
// image processor of the published towers computes it (its features were
// learnt on such images, and the image-to-video pipelines feed them so):
// support 2 (widened by the shrink factor), the cubic with a = -0.5,
// weights normalised per output pixel, then scaled to 16-bit integers at
// the largest precision that keeps them below 2^15, sums rounded by adding
// half a unit and shifted down, clamped to 0 .. 255.
struct AxisWeights {
    std::vector<int64_t> first;  // first input pixel of each output pixel
    std::vector<int64_t> count;  // input pixels of each output pixel
    std::vector<int32_t> w;      // ksize weights per output pixel
    // ksize is the stride between the weight runs in w, the same for each output pixel. Where
    // count is smaller, the rest of the run is zero.
    int64_t ksize   = 0;
    int precision   = 0;
};

// The kernel is 1 at distance 0 and 0 at distances 1 and 2, where its pieces meet. In between it
// gives 0.5625 at 0.5 and -0.0625 at 1.5; these negative lobes sharpen edges and are why resampled
// sums can leave the 8-bit range.
double cubic_half(double x) {
    constexpr double A = -0.5;
    x = std::fabs(x);
    if (x < 1.0) return ((A + 2) * x - (A + 3)) * x * x + 1;
    if (x < 2.0) return ((A * x - 5 * A) * x + 8 * A) * x - 4 * A;
    return 0.0;
}

AxisWeights axis_weights(int64_t in, int64_t out) {
    AxisWeights a;
    const double scale    = static_cast<double>(in) / static_cast<double>(out);
    // When shrinking, the kernel is stretched so that it averages over the input pixels an output
    // pixel covers. Going from 8 to 4 pixels gives scale 2, support 4 and ksize 9; enlarging keeps
    // support 2 and ksize 5.
    const double support  = scale >= 1.0 ? 2.0 * scale : 2.0;
    const double invscale = scale >= 1.0 ? 1.0 / scale : 1.0;
    a.ksize               = static_cast<int64_t>(std::ceil(support)) * 2 + 1;
    a.first.resize(out);
    a.count.resize(out);
    std::vector<double> wf(static_cast<size_t>(out * a.ksize), 0.0);
    double wmax = 0.0;
    for (int64_t i = 0; i < out; i++) {
        const double center = scale * (static_cast<double>(i) + 0.5);
        // Pixel centres lie at half positions. In the 8 to 4 case output 0 has its centre at 1.0,
        // so the window from -2 to 5 is cut to 0 .. 4 and n is 5.
        const int64_t lo    = std::max<int64_t>(static_cast<int64_t>(center - support + 0.5), 0);
        const int64_t n = std::clamp<int64_t>(std::min<int64_t>(static_cast<int64_t>(center + support + 0.5), in) - lo,
                                              0, a.ksize);
        double* w    = wf.data() + i * a.ksize;
        double total = 0.0;
        for (int64_t j = 0; j < n; j++) {
            w[j] = cubic_half((static_cast<double>(j + lo) - center + 0.5) * invscale);
            total += w[j];
        }
        // Windows cut at the border, and sampled kernels in general, don't sum to exactly 1.
        // Dividing by the total keeps a flat area at its level up to the edge.
        if (total != 0.0) {
            for (int64_t j = 0; j < n; j++) {
                w[j] /= total;
                wmax = std::max(wmax, w[j]);
            }
        }
        a.first[i] = lo;
        a.count[i] = n;
    }
    // Stops at the last precision whose largest weight still fits 16 signed bits. With wmax = 1 a
    // shift of 15 would reach 32768, so the result is 14 and a weight of 1 is stored as 16384;
    // wmax = 0.5 allows 15.
    for (a.precision = 0; a.precision < 22; a.precision++) {
        if (static_cast<int64_t>(0.5 + wmax * static_cast<double>(int64_t(1) << (a.precision + 1))) >= (1 << 15)) {
            break;
        }
    }
    a.w.resize(wf.size());
    const double unit = static_cast<double>(int64_t(1) << a.precision);
    for (size_t j = 0; j < wf.size(); j++) {
        const double v = wf[j] * unit;
        // The cast truncates toward zero, so the half is added with the sign of the value: -2.7
        // becomes -3.2 and then -3, where adding 0.5 would give -2.
        a.w[j]         = static_cast<int16_t>(v < 0 ? v - 0.5 : v + 0.5);
    }
    return a;
}

// img [W, H, C] 8-bit levels -> [out_w, H, C] (axis 0) or [W, out_h, C]
// (axis 1).
std::vector<uint8_t> resample_axis(const std::vector<uint8_t>& img, int64_t W, int64_t H, int64_t C, int axis,
                                   int64_t out) {
    // One routine serves both axes: only the start offset and the step between neighbours differ.
    // The stored planes have x fastest, so stepping down a column means stepping W entries.
    const int64_t in = axis == 0 ? W : H, OW = axis == 0 ? out : W, OH = axis == 0 ? H : out;
    const int64_t step = axis == 0 ? 1 : W;  // between neighbours along the axis
    const AxisWeights a = axis_weights(in, out);
    std::vector<uint8_t> res(static_cast<size_t>(OW * OH * C));
    for (int64_t c = 0; c < C; c++) {
        for (int64_t y = 0; y < OH; y++) {
            for (int64_t x = 0; x < OW; x++) {
                const int64_t i    = axis == 0 ? x : y;
                const int64_t base = axis == 0 ? (y + H * c) * W + a.first[i] : (a.first[i] * W + x) + W * H * c;
                const int32_t* w   = a.w.data() + i * a.ksize;
                // Starting from half a unit makes the truncating shift below round to the nearest
                // level.
                int64_t sum        = int64_t(1) << (a.precision - 1);
                for (int64_t j = 0; j < a.count[i]; j++) {
                    sum += static_cast<int64_t>(img[base + j * step]) * w[j];
                }
                const int64_t v = sum >> a.precision;
                // Near strong edges the negative weights push sums below 0 or above 255. Without
                // the clamp the cast to 8 bits would wrap them to the opposite end of the range.
                res[(y * OW + x) + OW * OH * c] = static_cast<uint8_t>(std::clamp<int64_t>(v, 0, 255));
            }
        }
    }
    return res;
}

// image [W, H, C, 1] in [0, 1] -> [s, s, C, 1] in [0, 1]: rounded to 8-bit
// levels, resampled along the width, then along the height, each pass
// rounded to 8 bits (a pass is skipped where the size already fits).
sd::Tensor<float> resize_8bit(const sd::Tensor<float>& image, int64_t s) {
    // Width and height are scaled independently, so a picture that isn't square is stretched to s
    // x s rather than cropped or padded.
    const int64_t W = image.shape()[0], H = image.shape()[1], C = image.shape()[2];
    std::vector<uint8_t> img(static_cast<size_t>(W * H * C));
    for (size_t i = 0; i < img.size(); i++) {
        img[i] = static_cast<uint8_t>(std::lround(std::clamp(image.data()[i], 0.f, 1.f) * 255.f));
    }
    int64_t w = W, h = H;
    if (w != s) {
        img = resample_axis(img, w, h, C, 0, s);
        // The second pass uses w as its row stride, so it has to be the new width by then.
        w   = s;
    }
    if (h != s) {
        img = resample_axis(img, w, h, C, 1, s);
        h   = s;
    }
    sd::Tensor<float> out({s, s, C, 1});
    for (size_t i = 0; i < img.size(); i++) {
        out.data()[i] = static_cast<float>(img[i]) / 255.f;
    }
    return out;
}

}  // namespace

// The missing class embedding is what separates this tower from a CLIP one with the same patch
// embedding name. prefix is joined directly to the names, so it must already end in a dot.
bool is_siglip_vision(const OrderedMap<std::string, TensorStorage>& tensor_storage_map, const std::string& prefix) {
    return find(tensor_storage_map, prefix + "embeddings.patch_embedding.weight") != nullptr &&
           find(tensor_storage_map, prefix + "embeddings.class_embedding") == nullptr;
}

// Returns an empty string on success and otherwise the reason. Fields are filled in as the checks
// proceed, so after a failure the config may be partly set and shouldn't be used.
std::string SiglipVisionConfig::detect_from_weights(const OrderedMap<std::string, TensorStorage>& map,
                                                    const std::string& prefix) {
    const TensorStorage* patch = find(map, prefix + "embeddings.patch_embedding.weight");
    const TensorStorage* pos   = find(map, prefix + "embeddings.position_embedding.weight");
    if (patch == nullptr || pos == nullptr) {
        return "no patch or position embedding";
    }
    // ne lists the fastest axis first, so the kernel appears here as [p, p, 3, width], the reverse
    // of the order in the message.
    if (patch->n_dims != 4 || patch->ne[0] != patch->ne[1] || patch->ne[2] != 3 || patch->ne[0] < 1 ||
        patch->ne[3] < 1) {
        return "the patch kernel is not [width, 3, p, p]";
    }
    patch_size  = static_cast<int32_t>(patch->ne[0]);
    hidden_size = patch->ne[3];
    if (pos->n_dims != 2 || pos->ne[0] != hidden_size) {
        return "the position table is not [positions, " + std::to_string(hidden_size) + "]";
    }
    // The image side follows from the number of positions: 729 gives a grid of 27, and with patch
    // 14 an image of 378. Squaring the rounded root again rejects counts such as 730, and the
    // upper bound keeps the size within 32 bits.
    const int64_t grid = static_cast<int64_t>(std::llround(std::sqrt(static_cast<double>(pos->ne[1]))));
    if (grid < 1 || grid * grid != pos->ne[1] || grid * patch_size > 65536) {
        return "the position table does not hold a square grid of patches";
    }
    image_size = static_cast<int32_t>(grid * patch_size);
    // The weights don't state the head count, so it is derived from the width, trying heads of 72
    // first: 1152 gives 16 heads, and 768, not divisible by 72, gives 12 heads of 64. A width that
    // both divide, such as 576, takes 72 and gets 8.
    num_heads  = hidden_size % 72 == 0 ? hidden_size / 72 : (hidden_size % 64 == 0 ? hidden_size / 64 : 0);
    if (num_heads == 0) {
        return "width " + std::to_string(hidden_size) + " is not a whole number of heads of 72 or 64";
    }
    // Layers: the highest numbered "encoder.layers.N." plus one, every one
    // of them present.
    const std::string layers = prefix + "encoder.layers.";
    int32_t count = 0;
    for (const auto& kv : map) {
        if (!starts_with(kv.first, layers)) continue;
        const std::string rest = kv.first.substr(layers.size());
        const size_t dot       = rest.find('.');
        // Accepts one to four digits followed by a dot. The length limit also keeps atoi from
        // overflowing, as the largest number it can see is 9999.
        if (dot == 0 || dot == std::string::npos || dot > 4 ||
            rest.find_first_not_of("0123456789") != dot) {
            return "layer name '" + kv.first + "' has no layer number";
        }
        const int32_t i = std::atoi(rest.substr(0, dot).c_str());
        if (i >= kMaxLayers) {
            return "layer number " + std::to_string(i) + " is out of range";
        }
        count = std::max(count, i + 1);
    }
    if (count == 0) {
        return "no encoder layers";
    }
    num_layers = count;
    // Taking the highest number alone would hide a gap, so the layers from 0 up must each have the
    // first feed-forward matrix. Layer 0 sets intermediate_size and the later ones have to match
    // it.
    for (int32_t i = 0; i < num_layers; i++) {
        const TensorStorage* fc1 = find(map, layers + std::to_string(i) + ".mlp.fc1.weight");
        if (fc1 == nullptr || fc1->ne[0] != hidden_size || (i > 0 && fc1->ne[1] != intermediate_size)) {
            return "layer " + std::to_string(i) + " has no feed-forward of the tower's sizes";
        }
        intermediate_size = fc1->ne[1];
    }
    return "";
}

SiglipVisionModel::SiglipVisionModel(const SiglipVisionConfig& c) : config(c) {
    // The block names repeat the name parts that detect_from_weights searches below the prefix, so
    // renaming one would separate the model from its weights.
    blocks["embeddings"] = std::make_shared<CLIPVisionEmbeddings>(c.hidden_size, 3, c.patch_size, c.image_size,
                                                                  false, true);
    blocks["encoder"]    = std::make_shared<CLIPEncoder>(c.num_layers, c.hidden_size, c.num_heads,
                                                         c.intermediate_size, false, 2, 1e-6f);
    blocks["post_layernorm"] = std::make_shared<LayerNorm>(c.hidden_size, 1e-6f);
}

// The final norm is applied to the whole token sequence and nothing is pooled, so the caller gets
// one vector per patch.
ggml_tensor* SiglipVisionModel::forward(GGMLRunnerContext* ctx, ggml_tensor* pixel_values) {
    ggml_tensor* x = child<CLIPVisionEmbeddings>("embeddings")->forward(ctx, pixel_values);
    x              = child<CLIPEncoder>("encoder")->forward(ctx, x, nullptr, 0, "siglip_vision");
    return child<LayerNorm>("post_layernorm")->forward(ctx, x);
}

SiglipVisionRunner::SiglipVisionRunner(ggml_backend_t backend,
                                       const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                                       const std::string& prefix, std::shared_ptr<RunnerWeightManager> weight_manager)
    : GGMLRunner(backend, std::move(weight_manager)), prefix(prefix) {
    // Detection wants the prefix with its trailing dot, while init takes it without. If detection
    // fails the constructor returns with model still null and the reason in config.error.
    config.error = config.detect_from_weights(tensor_storage_map, prefix + ".");
    if (!config.error.empty()) {
        LOG_ERROR("siglip vision: %s", config.error.c_str());
        return;
    }
    LOG_INFO("siglip vision: width %lld, %d layers, %lld heads, %d x %d images in patches of %d",
             (long long)config.hidden_size, config.num_layers, (long long)config.num_heads, config.image_size,
             config.image_size, config.patch_size);
    model = std::make_shared<SiglipVisionModel>(config);
    model->init(params_ctx, tensor_storage_map, prefix);
}

void SiglipVisionRunner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& p) {
    if (model) {
        model->get_param_tensors(tensors, p);
    }
}

// Returns an empty tensor if there is no model, since the target size is unknown then, or if the
// image has no usable channel axis.
sd::Tensor<float> SiglipVisionRunner::preprocess(const sd::Tensor<float>& image) const {
    const auto& shape = image.shape();
    if (!model || image.empty() || shape.size() < 3 || shape[2] < 1) {
        return {};
    }
    sd::Tensor<float> rgb = image.reshape({shape[0], shape[1], shape[2], 1});
    if (shape[2] != 3) {
        // Grey repeats its one channel; extra channels (alpha) are dropped.
        sd::Tensor<float> out({shape[0], shape[1], 3, 1});
        const int64_t plane = shape[0] * shape[1];
        for (int64_t c = 0; c < 3; c++) {
            // With fewer than three channels the first one fills red, green and blue, so the
            // second channel of a two-channel picture is ignored; with four, the first three are
            // kept.
            const int64_t from = shape[2] >= 3 ? c : 0;
            for (int64_t i = 0; i < plane; i++) out.data()[c * plane + i] = rgb.data()[from * plane + i];
        }
        rgb = std::move(out);
    }
    const int64_t s      = config.image_size;
    // A picture already of the right size skips the resize and with it the clamping and rounding
    // to 8-bit levels, so its values pass on at full precision.
    sd::Tensor<float> px = shape[0] == s && shape[1] == s ? rgb : resize_8bit(rgb, s);
    for (int64_t i = 0; i < px.numel(); i++) {
        // Maps 0 .. 1 to -1 .. 1, so 0.5 becomes 0. compute doesn't repeat this step and expects
        // values already in that range.
        px.data()[i] = px.data()[i] * 2.f - 1.f;
    }
    return px;
}

ggml_cgraph* SiglipVisionRunner::build_graph(const sd::Tensor<float>& pixel_values_host) {
    ggml_cgraph* gf           = new_graph_custom(GGML_DEFAULT_GRAPH_SIZE * 4);
    ggml_tensor* pixel_values = make_input(pixel_values_host);
    GGMLRunnerContext rctx    = get_context();
    ggml_build_forward_expand(gf, model->forward(&rctx, pixel_values));
    return gf;
}

// Accepts [s, s, 3] with or without a trailing axis of 1 and returns [hidden_size, tokens], or an
// empty tensor on failure. The shape is checked here because the position table fits a single grid
// size and isn't interpolated.
sd::Tensor<float> SiglipVisionRunner::compute(int n_threads, const sd::Tensor<float>& pixel_values) {
    if (!model) {
        LOG_ERROR("siglip vision: the tower was not built from its weights");
        return {};
    }
    const auto& shape = pixel_values.shape();
    const int64_t s   = config.image_size;
    if (shape.size() < 3 || shape.size() > 4 || shape[0] != s || shape[1] != s || shape[2] != 3 ||
        (shape.size() == 4 && shape[3] != 1)) {
        LOG_ERROR("siglip vision: the input must be one %lld x %lld image with 3 channels", (long long)s,
                  (long long)s);
        return {};
    }
    const sd::Tensor<float> px = pixel_values.reshape({s, s, 3, 1});
    auto result = GGMLRunner::compute<float>([&]() { return build_graph(px); }, n_threads, true, true, true, false);
    if (!result || result->empty()) {
        return {};
    }
    // The division is exact, as image_size was derived as grid * patch_size: 378 / 14 = 27, so 729
    // tokens.
    const int64_t tokens = (s / config.patch_size) * (s / config.patch_size);
    return result->reshape({config.hidden_size, tokens});
}
