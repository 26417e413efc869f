/*
 * Copies the loader's tensor records into the plain records of the automatic fit and hands them to
 * the overload that does the calculation.
 */
#include "loading/backend_fit_loader.h"

#include "core/tensor/tensor_storage.h"

namespace sd {
namespace backend_fit {

std::vector<TensorRecord> records_of(const ModelLoader& loader, ggml_type wtype) {
    std::vector<TensorRecord> out;
    for (const auto& kv : loader.tensor_storage_map) {
        const TensorStorage& ts = kv.second;
        if (is_unused_tensor(ts.name)) {
            continue;
        }
        TensorRecord r;
        r.name           = ts.name;
        r.type           = ts.type;
        r.requested_type = ts.requested_type;
        for (int d = 0; d < 5; ++d) {
            r.ne[d] = ts.ne[d];
        }
        // GGML_TYPE_COUNT stands for no requested type, and then no record is marked. Otherwise
        // the loader's own rule decides, so the fit and the loader agree on which tensors may
        // change type.
        r.convert = wtype != GGML_TYPE_COUNT && loader.tensor_should_be_converted(ts, wtype);
        out.push_back(std::move(r));
    }
    return out;
}

bool derive_backend_specs(const ModelLoader& loader,
                          ggml_type wtype,
                          ggml_graph_cut::MaxVramAssignment& max_vram,
                          std::string& runtime,
                          std::string& params) {
    return derive_backend_specs(records_of(loader, wtype), wtype, max_vram, runtime, params);
}

}  // namespace backend_fit
}  // namespace sd
