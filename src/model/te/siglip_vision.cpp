#include "model/te/siglip_vision.h"

#include <cmath>
#include <cstdlib>

#include "core/tensor_ops.h"
#include "core/util.h"
#include "model/te/clip.h"

namespace {

// Layers past this are taken for a damaged name rather than a real tower.
constexpr int32_t kMaxLayers = 4096;

const TensorStorage* find(const OrderedMap<std::string, TensorStorage>& map, const std::string& name) {
    auto it = map.find(name);
    return it == map.end() ? nullptr : &it->second;
}

}  // namespace

bool is_siglip_vision(const OrderedMap<std::string, TensorStorage>& tensor_storage_map, const std::string& prefix) {
    return find(tensor_storage_map, prefix + "embeddings.patch_embedding.weight") != nullptr &&
           find(tensor_storage_map, prefix + "embeddings.class_embedding") == nullptr;
}

std::string SiglipVisionConfig::detect_from_weights(const OrderedMap<std::string, TensorStorage>& map,
                                                    const std::string& prefix) {
    const TensorStorage* patch = find(map, prefix + "embeddings.patch_embedding.weight");
    const TensorStorage* pos   = find(map, prefix + "embeddings.position_embedding.weight");
    if (patch == nullptr || pos == nullptr) {
        return "no patch or position embedding";
    }
    if (patch->n_dims != 4 || patch->ne[0] != patch->ne[1] || patch->ne[2] != 3 || patch->ne[0] < 1 ||
        patch->ne[3] < 1) {
        return "the patch kernel is not [width, 3, p, p]";
    }
    patch_size  = static_cast<int32_t>(patch->ne[0]);
    hidden_size = patch->ne[3];
    if (pos->n_dims != 2 || pos->ne[0] != hidden_size) {
        return "the position table is not [positions, " + std::to_string(hidden_size) + "]";
    }
    const int64_t grid = static_cast<int64_t>(std::llround(std::sqrt(static_cast<double>(pos->ne[1]))));
    if (grid < 1 || grid * grid != pos->ne[1] || grid * patch_size > 65536) {
        return "the position table does not hold a square grid of patches";
    }
    image_size = static_cast<int32_t>(grid * patch_size);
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
    blocks["embeddings"] = std::make_shared<CLIPVisionEmbeddings>(c.hidden_size, 3, c.patch_size, c.image_size,
                                                                  false, true);
    blocks["encoder"]    = std::make_shared<CLIPEncoder>(c.num_layers, c.hidden_size, c.num_heads,
                                                         c.intermediate_size, false, 2, 1e-6f);
    blocks["post_layernorm"] = std::make_shared<LayerNorm>(c.hidden_size, 1e-6f);
}

ggml_tensor* SiglipVisionModel::forward(GGMLRunnerContext* ctx, ggml_tensor* pixel_values) {
    ggml_tensor* x = child<CLIPVisionEmbeddings>("embeddings")->forward(ctx, pixel_values);
    x              = child<CLIPEncoder>("encoder")->forward(ctx, x, nullptr, 0, "siglip_vision");
    return child<LayerNorm>("post_layernorm")->forward(ctx, x);
}

SiglipVisionRunner::SiglipVisionRunner(ggml_backend_t backend,
                                       const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                                       const std::string& prefix, std::shared_ptr<RunnerWeightManager> weight_manager)
    : GGMLRunner(backend, std::move(weight_manager)), prefix(prefix) {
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
            const int64_t from = shape[2] >= 3 ? c : 0;
            for (int64_t i = 0; i < plane; i++) out.data()[c * plane + i] = rgb.data()[from * plane + i];
        }
        rgb = std::move(out);
    }
    const int64_t s      = config.image_size;
    const bool shrinking = shape[0] > s || shape[1] > s;
    sd::Tensor<float> px = sd::ops::interpolate(rgb, {s, s, 3, 1}, sd::ops::InterpolateMode::Bicubic, false, shrinking);
    for (int64_t i = 0; i < px.numel(); i++) {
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
    const int64_t tokens = (s / config.patch_size) * (s / config.patch_size);
    return result->reshape({config.hidden_size, tokens});
}
