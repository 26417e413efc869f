#pragma once
// Pieces of context setup that live apart from the setup sequence: the
// conditioner (built by the conditioning library) and the pure decisions
// that tests check on their own.
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "ggml-backend.h"
#include "loading/model_loader.h"
#include "loading/model_version.h"
#include "ruvidu-zodizodud.h"

class Conditioner;
class RunnerWeightManager;

namespace sd {
namespace setup {

// The CLIP conditioner of the UNet families; empty (with the reason logged)
// when this build has none.
std::shared_ptr<Conditioner> create_clip_conditioner(ggml_backend_t backend, const String2TensorStorage& tensors,
                                                     const std::map<std::string, std::string>& embeddings,
                                                     SDVersion version,
                                                     std::shared_ptr<RunnerWeightManager> weight_manager);
void set_conditioner_max_graph_vram_bytes(Conditioner& conditioner, uint64_t bytes);
void set_conditioner_flash_attention(Conditioner& conditioner, bool enabled);
void detach_conditioner_weight_adapter(Conditioner& conditioner);

// Whether LoRAs are merged into the weights (true) or applied at run time.
// mode: the lora_apply_mode value as stored (any other value: at run time).
bool decide_lora_apply_immediately(int mode, const WeightTypeStat& all_tensors, bool int8_tensorwise,
                                   bool stream_layers, ggml_backend_t diffusion_runtime,
                                   ggml_backend_t diffusion_params, bool row_split_active);

// Mean of (prediction - x) of the v-prediction probe; v-prediction when
// below -1.
bool probe_says_v_prediction(double mean_difference);

}  // namespace setup
}  // namespace sd
