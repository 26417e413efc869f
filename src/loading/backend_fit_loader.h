#pragma once
// Automatic fit over a model loader's tensor records.
#include <string>

#include "core/graph/backend_fit.h"
#include "loading/model_loader.h"

namespace sd {
namespace backend_fit {

// The records of the loader in insertion order, unused names left out, with
// the loader's answer whether each may be converted to `wtype`.
std::vector<TensorRecord> records_of(const ModelLoader& loader, ggml_type wtype);

bool derive_backend_specs(const ModelLoader& loader,
                          ggml_type wtype,
                          ggml_graph_cut::MaxVramAssignment& max_vram,
                          std::string& runtime,
                          std::string& params);

}  // namespace backend_fit
}  // namespace sd
