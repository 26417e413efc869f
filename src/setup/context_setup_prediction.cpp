// Prediction kind and denoiser of a freshly set-up context: the checkpoint's
// own noise schedule, the choice of eps, v, EDM-v or a flow kind, and the
// trial run that tells SD 2.x v-prediction checkpoints from eps ones.
#include <chrono>
#include <cmath>
#include <optional>

#include "setup/context_setup_internal.h"
#include "core/tensor/tensor.h"
#include "core/platform/util.h"
#include "setup/engine_context.h"
#include "model/diffusion/unet/unet.h"
#include "loading/model_loader.h"
#include "runtime/denoiser.h"

namespace sd {
namespace setup {

// Settles how a checkpoint's output is to be read and which denoiser goes with it. A prediction
// given by the caller is taken as it is; otherwise the model version, marker tensors in the file
// or, for SD 2.x, a trial run of the diffusion model decide, so that model must exist before the
// choice is made. The trial's mean of output minus input comes here: -1.2 says v-prediction, while
// -1.0 exactly or 0.1 says eps. Separately, a noise schedule stored in the file replaces the
// member table only if it passes its checks.
bool probe_says_v_prediction(double mean_difference) {
    return mean_difference < -1.0;
}

}  // namespace setup
}  // namespace sd

// The member is cleared first and filled last, so each early return leaves it empty; an empty
// table means the file gave no usable schedule, not that loading failed.
void RuviduZodizodudGGML::load_alphas_cumprod(ModelLoader& loader) {
    alphas_cumprod.clear();
    if (loader.tensor_storage_map.find("alphas_cumprod") == loader.tensor_storage_map.end()) {
        return;
    }
    std::vector<float> values;
    if (!loader.load_float_tensor("alphas_cumprod", values, n_threads, use_mmap)) {
        return;
    }
    // The table needs one value per timestep, so a shorter or longer one is dropped whole rather
    // than cut or padded.
    if (values.size() != static_cast<size_t>(TIMESTEPS)) {
        LOG_WARN("ignore alphas_cumprod from model file: expected %d values, got %zu", TIMESTEPS, values.size());
        return;
    }
    // Each value must lie in (0, 1]: 1.0 passes, 0.0 does not, and one bad entry discards the
    // whole table. NaN compares false with both bounds, hence the separate finite test.
    for (float v : values) {
        if (!std::isfinite(v) || v <= 0.0f || v > 1.0f) {
            LOG_WARN("ignore invalid alphas_cumprod from model file");
            return;
        }
    }
    alphas_cumprod = std::move(values);
    LOG_DEBUG("loaded alphas_cumprod from model file");
}

// Returns 1 for v-prediction, 0 for eps and -1 when the trial gives no answer. The cast also
// yields null for an absent model, so that case ends in -1 too.
int RuviduZodizodudGGML::is_using_v_parameterization_for_sd2(bool is_inpaint) {
    auto* unet = dynamic_cast<UNetModelRunner*>(diffusion_model.get());
    if (unet == nullptr) {
        return -1;
    }
    // Constant inputs make the trial repeatable: no random numbers enter it. The context is 1024
    // wide, the text width of SD 2.x, so this probe does not suit UNets of another width.
    auto x = sd::Tensor<float>::full({8, 8, 4, 1}, 0.5f);
    auto context = sd::Tensor<float>::full({1024, 2, 1, 1}, 0.5f);
    auto timesteps = sd::Tensor<float>::full({1}, 999.0f);
    sd::Tensor<float> c_concat;
    // Inpainting UNets take five more input channels beside the four of x; for the others the
    // tensor stays empty.
    if (is_inpaint) {
        c_concat = sd::Tensor<float>::zeros({8, 8, 5, 1});
    }
    const auto start = std::chrono::steady_clock::now();
    // The optional form of the call: a graph that produced no prediction is
    // reported here instead of stopping the process.
    std::optional<sd::Tensor<float>> out =
        unet->compute(n_threads, x, timesteps, context, c_concat, sd::Tensor<float>(), -1, {}, 1.0f,
                      sd::Tensor<float>(), 1.0f);
    const double elapsed =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / 1000.0;
    LOG_DEBUG("check is_using_v_parameterization_for_sd2, taking %.2fs", elapsed);
    // Called before the result is checked, so the runner is also told it is done when the trial
    // failed.
    unet->runner_done();
    // The loop below indexes the output by the input's element count, so a differing size must be
    // turned away here.
    if (!out.has_value() || out->numel() != x.numel()) {
        return -1;
    }
    // Summed in double and averaged over 8 * 8 * 4 = 256 elements. An output of -0.7 throughout
    // against the input of 0.5 gives -1.2, hence 1; an output equal to the input gives 0, hence 0.
    double sum = 0.0;
    for (int64_t i = 0; i < x.numel(); i++) {
        sum += static_cast<double>(out->data()[i]) - static_cast<double>(x.data()[i]);
    }
    const double mean = x.numel() > 0 ? sum / static_cast<double>(x.numel()) : 0.0;
    return sd::setup::probe_says_v_prediction(mean) ? 1 : 0;
}

namespace {

// The flow kind a transformer family takes when the prediction is automatic,
// with its default flow shift; PREDICTION_COUNT for the eps families.
int automatic_flow_kind(SDVersion version, ModelLoader& loader, float* shift) {
    // The shift is written only for the SD3 and Flux flow kinds. The other returns leave the
    // caller's value alone, so the caller has to initialise it.
    switch (version) {
        case VERSION_SD3:
        case VERSION_LINGBOT_VIDEO:
        case VERSION_QWEN_IMAGE:
        case VERSION_QWEN_IMAGE_LAYERED:
        case VERSION_ANIMA:
        case VERSION_HIDREAM_O1:
        case VERSION_Z_IMAGE:
            *shift = 3.0f;
            return SD3_FLOW_PRED;
        case VERSION_WAN2:
        case VERSION_WAN2_2_I2V:
        case VERSION_WAN2_2_TI2V:
            *shift = 5.0f;
            return SD3_FLOW_PRED;
        case VERSION_HUNYUAN_VIDEO:
            *shift = 7.0f;
            return SD3_FLOW_PRED;
        case VERSION_MINIMAX_H3:
            *shift = 12.0f;
            return SD3_FLOW_PRED;
        case VERSION_BOOGU_IMAGE:
            *shift = 3.16f;
            return SD3_FLOW_PRED;
        case VERSION_ERNIE_IMAGE:
            *shift = 4.0f;
            return SD3_FLOW_PRED;
        case VERSION_PID:
            *shift = 1.5f;
            return SD3_FLOW_PRED;
        case VERSION_IDEOGRAM4:
            *shift = 1.0f;
            return SD3_FLOW_PRED;
        case VERSION_MAGE_FLOW:
            *shift = 6.0f;
            return SD3_FLOW_PRED;
        case VERSION_FLUX:
        case VERSION_FLUX_FILL:
        case VERSION_FLUX_CONTROLS:
        case VERSION_FLEX_2:
        case VERSION_CHROMA_RADIANCE:
        case VERSION_FLUX2:
        case VERSION_FLUX2_KLEIN:
        case VERSION_LTXAV:
        case VERSION_OVIS_IMAGE:
        case VERSION_LENS:
        case VERSION_LONGCAT_IMAGE:
        case VERSION_KREA2: {
            *shift = 1.0f;
            // One matching tensor name is enough to mark a model with a guidance input:
            // VERSION_FLUX gets 1.15 with it and 1.0 without.
            for (const auto& entry : loader.tensor_storage_map) {
                if (starts_with(entry.first, "model.diffusion_model.guidance_in.in_layer.weight")) {
                    *shift = 1.15f;
                    break;
                }
            }
            // These versions have fixed shifts, which override whatever the guidance search found.
            if (version == VERSION_LONGCAT_IMAGE) {
                *shift = 3.0f;
            } else if (version == VERSION_LENS) {
                *shift = 1.83f;
            } else if (version == VERSION_LTXAV) {
                *shift = 2.37f;
            } else if (version == VERSION_KREA2) {
                *shift = 1.15f;
            }
            return FLUX_FLOW_PRED;
        }
        case VERSION_MINIT2I:
            return MINIT2I_FLOW_PRED;
        case VERSION_SEFI_IMAGE:
            return SEFI_FLOW_PRED;
        default:
            return PREDICTION_COUNT;
    }
}

}  // namespace

// On false the denoiser has not been replaced. An explicit prediction skips the family switch, and
// with it the trial run and the write to default_flow_shift.
bool RuviduZodizodudGGML::choose_prediction(int prediction, ModelLoader& loader) {
    const auto holds = [&](const char* name) {
        return loader.tensor_storage_map.find(name) != loader.tensor_storage_map.end();
    };
    int kind = prediction;
    // PREDICTION_COUNT, the enum's end marker, doubles as the request for an automatic choice.
    if (kind == PREDICTION_COUNT) {
        // automatic, by family
        switch (version) {
            case VERSION_SD2:
            case VERSION_SD2_INPAINT:
            case VERSION_SD2_TINY_UNET:
            case VERSION_SDXS_09: {
                const int v = is_using_v_parameterization_for_sd2(version == VERSION_SD2_INPAINT);
                if (v < 0) {
                    LOG_ERROR("could not tell v-prediction from eps-prediction: the diffusion model produced no "
                              "prediction in its trial run");
                    return false;
                }
                kind = v == 1 ? V_PRED : EPS_PRED;
                break;
            }
            case VERSION_SDXL:
            case VERSION_SDXL_INPAINT:
            case VERSION_SDXL_PIX2PIX:
            case VERSION_SDXL_VEGA:
            case VERSION_SDXL_SSD1B:
                // The order matters when a file holds both markers: edm_vpred.sigma_max wins over
                // v_pred.
                if (holds("edm_vpred.sigma_max")) {
                    kind = EDM_V_PRED;
                } else if (holds("v_pred")) {
                    kind = V_PRED;
                } else {
                    kind = EPS_PRED;
                }
                break;
            default: {
                // Infinity stays in place when the family sets no shift, so default_flow_shift
                // then holds a non-finite value instead of a usable number.
                float shift = INFINITY;
                kind = automatic_flow_kind(version, loader, &shift);
                if (kind == PREDICTION_COUNT) {
                    // The UNet families left (and SVD) are eps models.
                    kind = EPS_PRED;
                }
                default_flow_shift = shift;
                break;
            }
        }
    }
    switch (kind) {
        // No assignment here: the CompVisDenoiser made in the context's constructor serves eps
        // models.
        case EPS_PRED:
            LOG_INFO("running in eps-prediction mode");
            break;
        case V_PRED:
            LOG_INFO("running in v-prediction mode");
            denoiser = std::make_shared<CompVisVDenoiser>();
            break;
        case EDM_V_PRED:
            LOG_INFO("running in v-prediction EDM mode");
            // sd_get_default_scheduler recognises this denoiser by its type and answers with the
            // exponential scheduler.
            denoiser = std::make_shared<EDMVDenoiser>();
            break;
        case SD3_FLOW_PRED:
            // The automatic choice gives LTXAV the Flux flow kind, so this branch is reached only
            // when the caller asks for SD3 flow explicitly; both ways end in the same denoiser.
            if (version == VERSION_LTXAV) {
                LOG_INFO("running in LTXAV FLOW mode");
                denoiser = std::make_shared<FluxFlowDenoiser>();
            } else {
                LOG_INFO("running in FLOW mode");
                // The 3.0 is the same for every version here; the family's own shift, such as 5.0
                // for WAN, travels in default_flow_shift.
                denoiser = std::make_shared<DiscreteFlowDenoiser>(3.0f);
            }
            break;
        case FLUX_FLOW_PRED:
            LOG_INFO("running in Flux FLOW mode");
            denoiser = std::make_shared<FluxFlowDenoiser>();
            break;
        case SEFI_FLOW_PRED:
            LOG_INFO("running in SeFi-Image dual-time FLOW mode");
            denoiser = std::make_shared<SefiFlowDenoiser>();
            break;
        case MINIT2I_FLOW_PRED:
            LOG_INFO("running in MiniT2I FLOW mode");
            denoiser = std::make_shared<MiniT2IFlowDenoiser>();
            break;
        default:
            LOG_ERROR("Unknown predition type %i", kind);
            return false;
    }
    return true;
}
