/*
 * Enlarges RGB images with an ESRGAN network and exposes this through a small set of C functions.
 * A load builds the backends, then the weight loader, then the runner that executes the network,
 * and finally registers the runner's tensors with the weight manager. An upscale checks the image,
 * turns it into a tensor, runs it whole or in tiles, and converts the result back to pixels.
 * Settings are kept in the object as well as in the runner, so they can be set before a load and
 * survive a reload. The C functions turn exceptions from loading and upscaling into plain failure
 * results.
 */
#include "pipeline/upscaler.h"

#include <cstdlib>
#include <map>
#include <new>

#include "core/graph/ggml_extend_backend.h"
#include "core/graph/graph_cut_runner.h"
#include "core/tensor/image.h"
#include "core/tensor/tiling.h"
#include "core/platform/util.h"
#include "model/upscaler/esrgan.h"
#include "loading/model_manager.h"

// Only stores the settings. Backends and weights are created in load_from_file, so a new object
// reports a scale of 1 and upscale_tensor returns an empty tensor.
UpscalerGGML::UpscalerGGML(int n_threads, bool direct, int tile_size, std::string backend_spec,
                           std::string params_backend_spec)
    : n_threads(n_threads),
      direct(direct),
      tile_size(tile_size),
      backend_spec(std::move(backend_spec)),
      params_backend_spec(std::move(params_backend_spec)) {}

UpscalerGGML::~UpscalerGGML() {
    // The manager clears the runner's tensors when it goes, so it goes first;
    // the backends both use go last.
    model_manager.reset();
    esrgan_upscaler.reset();
    backend_manager.reset();
}

int UpscalerGGML::scale() const { return esrgan_upscaler ? esrgan_upscaler->config.scale : 1; }

// The stored copy lets load_from_file apply the limit to a runner that does not exist yet; a
// runner already loaded gets it at once.
void UpscalerGGML::set_max_graph_vram_bytes(uint64_t bytes) {
    max_graph_vram_bytes = bytes;
    if (esrgan_upscaler) {
        esrgan_upscaler->set_max_graph_vram_bytes(bytes);
    }
}

// The wish is recorded even when it cannot be honoured now, because load_from_file calls this
// again for each new runner and the backend count is checked afresh there.
void UpscalerGGML::set_stream_layers_enabled(bool enabled) {
    stream_layers_enabled = enabled;
    if (!esrgan_upscaler) {
        return;
    }
    if (enabled && esrgan_upscaler->runtime_backends.size() > 1) {
        LOG_WARN("%s: --stream-layers is not supported with multiple runtime backends; ignoring", "esrgan");
        return;
    }
    esrgan_upscaler->set_stream_layers_enabled(enabled);
}

// Returns true only once the weights are registered and validated. A false return can leave some
// members already built, so the caller should discard the object, as new_upscaler_ctx does. The
// threads argument serves loading; compute uses the n_threads given to the constructor.
bool UpscalerGGML::load_from_file(const std::string& path, int threads) {
    ggml_log_set(sd_ggml_log_forward, nullptr);
    sd::install_graph_cut_runner_hooks();

    // A second load replaces everything of the first (weights before the
    // runner that owns their tensors).
    model_manager.reset();
    esrgan_upscaler.reset();
    // Stays -1 until registration succeeds, so a load that stops earlier does not keep the mode of
    // the previous model.
    registered_mode = -1;
    backend_manager = std::make_shared<SDBackendManager>();
    std::string error;
    if (!backend_manager->init(backend_spec.c_str(), params_backend_spec.c_str(), nullptr, &error)) {
        LOG_ERROR("upscaler backend config failed: %s", error.c_str());
        return false;
    }
    ggml_backend_t runtime = backend_manager->runtime_backend(SD_BACKEND_MODULE_UPSCALER);
    if (runtime == nullptr) {
        LOG_ERROR("failed to initialize %s backend", "upscaler");
        return false;
    }
    ggml_backend_t params = backend_manager->params_backend(SD_BACKEND_MODULE_UPSCALER);
    if (params == nullptr) {
        LOG_ERROR("failed to initialize %s params backend", "upscaler");
        return false;
    }

    model_manager            = std::make_shared<ModelManager>();
    model_manager->n_threads = threads;
    model_manager->loader.set_n_threads(threads);
    if (!model_manager->loader.init_from_file_and_convert_name(path, "", VERSION_ESRGAN)) {
        LOG_ERROR("init model loader from file failed: '%s'", path.c_str());
        return false;
    }
    model_manager->loader.set_wtype_override(wtype, "");
    LOG_INFO("Upscaler weight type: %s", ggml_type_name(wtype));

    esrgan_upscaler = std::make_shared<ESRGAN>(runtime, model_manager->loader.tensor_storage_map, model_manager);
    // The constructor has no return value, so a missing network is how a failure to build it from
    // the file's tensor metadata shows. It must be tested before the network is dereferenced
    // below.
    if (!esrgan_upscaler->network) {
        LOG_ERROR("init esrgan model from metadata failed: '%s'", path.c_str());
        return false;
    }
    esrgan_upscaler->set_max_graph_vram_bytes(max_graph_vram_bytes);
    // Passing the stored flag through the setter, not straight to the runner, keeps the check for
    // multiple runtime backends in force.
    set_stream_layers_enabled(stream_layers_enabled);
    if (direct) {
        esrgan_upscaler->conv2d_direct_enabled = true;
    }

    std::map<std::string, ggml_tensor*> tensors;
    esrgan_upscaler->network->get_param_tensors(tensors);
    // The residency mode follows the params backend: Disk when that backend is the disk, Resident
    // otherwise.
    const bool disk = backend_manager->params_backend_is_disk(SD_BACKEND_MODULE_UPSCALER);
    const ModelManager::ResidencyMode mode = disk ? ModelManager::Disk : ModelManager::Resident;
    if (!model_manager->register_param_tensors("ESRGAN", tensors, mode, runtime, params)) {
        LOG_ERROR("register esrgan tensors with model manager failed");
        return false;
    }
    registered_mode = static_cast<int>(mode);
    return model_manager->validate_registered_tensors();
}

// An empty tensor is the failure signal, both from the runner and to the caller. Without a loaded
// runner it returns before scale() or the runner is used.
sd::Tensor<float> UpscalerGGML::upscale_tensor(const sd::Tensor<float>& input) {
    if (!esrgan_upscaler) {
        LOG_ERROR("esrgan compute failed");
        return {};
    }
    const int s = scale();
    sd::Tensor<float> result;
    // Tiling starts only when a side exceeds tile_size: with 128, a 128 x 128 input runs whole and
    // a 129 x 64 one is tiled. Zero or a negative tile_size turns tiling off.
    const bool tile = tile_size > 0 && input.dim() >= 2 && (input.shape()[0] > tile_size || input.shape()[1] > tile_size);
    if (tile) {
        auto on_tile = [&](const sd::Tensor<float>& t) -> sd::Tensor<float> {
            sd::Tensor<float> out = esrgan_upscaler->compute(n_threads, t);
            if (out.empty()) {
                LOG_ERROR("esrgan compute failed while processing a tile");
            }
            return out;
        };
        // The target size is the input size times the model scale, so 200 x 100 at scale 4 asks
        // for 800 x 400. The int casts rely on the size limit in upscale(); a direct caller must
        // keep to it too.
        result = sd::process_tiles_2d(input, static_cast<int>(input.shape()[0]) * s,
                                      static_cast<int>(input.shape()[1]) * s, s, tile_size, tile_size, 0.25f, false,
                                      false, on_tile, false);
    } else {
        result = esrgan_upscaler->compute(n_threads, input);
    }
    // Released once after the last tile, and ahead of the empty check so that a failed run gives
    // its buffer back as well.
    esrgan_upscaler->free_compute_buffer();
    if (result.empty()) {
        LOG_ERROR("esrgan compute failed");
        return {};
    }
    return result;
}

// The requested factor is ignored: the enlargement is fixed by the loaded model. A null data
// pointer in the result means failure; otherwise the pixels belong to the caller, who releases
// them with free.
sd_image_t UpscalerGGML::upscale(sd_image_t input_image, uint32_t /*upscale_factor*/) {
    sd_image_t none = {0, 0, 0, nullptr};
    const uint64_t s = static_cast<uint64_t>(scale());
    // The image comes from the caller: its fields are checked before any
    // size is computed from them.
    if (input_image.data == nullptr || input_image.width == 0 || input_image.height == 0) {
        LOG_ERROR("upscale needs an image with pixel data and a non-zero size");
        return none;
    }
    if (input_image.channel != 3) {
        LOG_ERROR("upscale needs a 3-channel image, got %u channels", input_image.channel);
        return none;
    }
    // Widened to 64 bits before multiplying, so a large width or height cannot wrap round and slip
    // under the limit below.
    const uint64_t out_w = static_cast<uint64_t>(input_image.width) * s;
    const uint64_t out_h = static_cast<uint64_t>(input_image.height) * s;
    // Each side must fit a signed int and the pixel count must fit 32 bits. At scale 4, 16000 x
    // 16000 gives 4,096,000,000 pixels and passes, while 20000 x 20000 gives 6,400,000,000 and is
    // refused. Testing the sides first also keeps the product within 64 bits.
    if (out_w > 0x7fffffffULL || out_h > 0x7fffffffULL || out_w * out_h > 0xffffffffULL) {
        LOG_ERROR("upscaled size %llu x %llu is too large", static_cast<unsigned long long>(out_w),
                  static_cast<unsigned long long>(out_h));
        return none;
    }
    LOG_INFO("upscaling from (%i x %i) to (%i x %i)", static_cast<int>(input_image.width),
             static_cast<int>(input_image.height), static_cast<int>(out_w), static_cast<int>(out_h));
    sd::Tensor<float> in = sd::sd_image_to_tensor(input_image);
    const int64_t start  = ggml_time_ms();
    sd::Tensor<float> out = upscale_tensor(in);
    if (out.empty()) {
        return none;
    }
    sd_image_t result = sd::tensor_to_sd_image(out, 0);
    LOG_INFO("input_image_tensor upscaled, taking %.2fs", static_cast<double>(ggml_time_ms() - start) / 1000.0);
    return result;
}

// ------------------------------------------------------------------ C functions

struct upscaler_ctx_t {
    UpscalerGGML* upscaler = nullptr;
};

// Returns a context with a loaded model, or null with everything released. The caller hands it
// back to free_upscaler_ctx.
upscaler_ctx_t* new_upscaler_ctx(const char* esrgan_path, bool direct, int n_threads, int tile_size,
                                 const char* backend, const char* params_backend) {
    if (esrgan_path == nullptr) {
        return nullptr;
    }
    // malloc does not run the member initializer of the struct, so the pointer is unset until the
    // assignment below.
    auto* ctx = static_cast<upscaler_ctx_t*>(std::malloc(sizeof(upscaler_ctx_t)));
    if (ctx == nullptr) {
        return nullptr;
    }
    // Null backend names become empty strings because std::string must not be built from a null
    // pointer.
    ctx->upscaler = new (std::nothrow)
        UpscalerGGML(n_threads, direct, tile_size, backend ? backend : "", params_backend ? params_backend : "");
    if (ctx->upscaler == nullptr) {
        std::free(ctx);
        return nullptr;
    }
    // Nothing may cross the C surface: a runner or host buffer that cannot
    // be had is a failed load.
    bool loaded = false;
    // An exception leaves loaded false, so it shares the cleanup below with an ordinary failure.
    // bad_alloc derives from std::exception and has to be caught first to get its own message.
    try {
        loaded = ctx->upscaler->load_from_file(esrgan_path, n_threads);
    } catch (const std::bad_alloc& e) {
        LOG_ERROR("upscaler load failed: insufficient memory (%s)", e.what());
    } catch (const std::exception& e) {
        LOG_ERROR("upscaler load failed: %s", e.what());
    }
    if (!loaded) {
        delete ctx->upscaler;
        std::free(ctx);
        return nullptr;
    }
    return ctx;
}

// Returns 1 on success and 0 on failure, with the outputs cleared up front so that every failure
// path leaves them null and zero. On success the caller owns both the record and its pixels, each
// released with free.
int upscale(upscaler_ctx_t* ctx, sd_image_t input_image, uint32_t upscale_factor, sd_image_t** output,
            int* output_count) {
    if (output != nullptr) {
        *output = nullptr;
    }
    if (output_count != nullptr) {
        *output_count = 0;
    }
    if (ctx == nullptr || ctx->upscaler == nullptr) {
        return 0;
    }
    auto* record = static_cast<sd_image_t*>(std::calloc(1, sizeof(sd_image_t)));
    if (record == nullptr) {
        return 0;
    }
    try {
        *record = ctx->upscaler->upscale(input_image, upscale_factor);
    } catch (const std::bad_alloc& e) {
        LOG_ERROR("upscale failed: insufficient memory (%s)", e.what());
        *record = sd_image_t{0, 0, 0, nullptr};
    } catch (const std::exception& e) {
        LOG_ERROR("upscale failed: %s", e.what());
        *record = sd_image_t{0, 0, 0, nullptr};
    }
    // Covers a refused image, a failed compute and a caught exception alike, since all of them
    // leave a null data pointer.
    if (record->data == nullptr) {
        std::free(record);
        return 0;
    }
    if (output_count != nullptr) {
        *output_count = 1;
    }
    if (output != nullptr) {
        *output = record;
    } else {
        // With no place to hand the record over, the result is dropped but still counts as
        // success. The pixels go first because their pointer is held in the record.
        std::free(record->data);
        std::free(record);
    }
    return 1;
}

// Gives 1 for a null context or one without a runner, the same neutral value as scale().
int get_upscale_factor(upscaler_ctx_t* ctx) {
    if (ctx == nullptr || ctx->upscaler == nullptr || !ctx->upscaler->esrgan_upscaler) {
        return 1;
    }
    return ctx->upscaler->scale();
}

// Accepts null. The upscaler came from new and the struct from malloc, so each needs its matching
// release, the upscaler first because the struct holds its pointer.
void free_upscaler_ctx(upscaler_ctx_t* ctx) {
    if (ctx == nullptr) {
        return;
    }
    delete ctx->upscaler;
    std::free(ctx);
}
