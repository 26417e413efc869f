#pragma once
// Image upscaling with an ESRGAN-family checkpoint: a self-contained context
// with its own backends and weight manager, tiling for large images, and
// the C functions over an opaque handle.
#include <cstdint>
#include <memory>
#include <string>

#include "core/tensor/tensor.h"
#include "ggml.h"
#include "ruvidu-zodizodud.h"

class ModelManager;
class ESRGAN;
class SDBackendManager;

class UpscalerGGML {
public:
    std::shared_ptr<SDBackendManager> backend_manager;
    std::shared_ptr<ModelManager> model_manager;
    std::shared_ptr<ESRGAN> esrgan_upscaler;
    ggml_type wtype = GGML_TYPE_F16;
    int n_threads;
    bool direct;
    int tile_size;  // in input pixels; 0 or less never tiles
    uint64_t max_graph_vram_bytes = 0;
    bool stream_layers_enabled    = false;
    std::string backend_spec;
    std::string params_backend_spec;
    // Residency mode the weights were registered with (0 disk, 1 resident).
    int registered_mode = -1;

    UpscalerGGML(int n_threads, bool direct, int tile_size, std::string backend_spec,
                 std::string params_backend_spec);
    ~UpscalerGGML();
    UpscalerGGML(const UpscalerGGML&)            = delete;
    UpscalerGGML& operator=(const UpscalerGGML&) = delete;

    bool load_from_file(const std::string& path, int n_threads);
    // [W, H, C, N] in [0, 1] -> [W*s, H*s, C, N]; empty on failure.
    sd::Tensor<float> upscale_tensor(const sd::Tensor<float>& input);
    // The output size follows the model's scale; upscale_factor is not used.
    // An image without data on failure.
    sd_image_t upscale(sd_image_t input_image, uint32_t upscale_factor);
    int scale() const;
    void set_max_graph_vram_bytes(uint64_t bytes);
    void set_stream_layers_enabled(bool enabled);
};

#ifdef __cplusplus
extern "C" {
#endif

typedef struct upscaler_ctx_t upscaler_ctx_t;

// NULL when the path is NULL, memory is short or loading fails; NULL
// placement strings count as empty.
SD_API upscaler_ctx_t* new_upscaler_ctx(const char* esrgan_path, bool direct, int n_threads, int tile_size,
                                        const char* backend, const char* params_backend);
// 1 on success (one image handed to *output when output is given; release it
// with free_sd_images(image, 1)), 0 on failure.
SD_API int upscale(upscaler_ctx_t* ctx, sd_image_t input_image, uint32_t upscale_factor, sd_image_t** output,
                   int* output_count);
// The model's scale; 1 without a loaded model.
SD_API int get_upscale_factor(upscaler_ctx_t* ctx);
SD_API void free_upscaler_ctx(upscaler_ctx_t* ctx);

#ifdef __cplusplus
}
#endif
