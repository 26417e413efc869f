// Context setup for IP-Adapter: the CLIP vision tower that reads the
// request's image, then the image projection runner over the adapter's
// "ip_adapter.image_proj." weights, registered with the diffusion model.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "setup/context_setup_families.h"
#include "core/graph/runner_registration.h"
#include "core/platform/util.h"
#include "setup/engine_context.h"
#include "model/adapter/ip_adapter.h"
#include "model/te/clip.h"
#include "names/name_conversion.h"

namespace sd {
namespace setup {

namespace {

// Every UNet cross-attention branch reads the image tokens through to_k_ip
// and to_v_ip: their input width must be the tokens' width, or the UNet
// graph could not be built at the first step.
bool ip_branches_fit(const String2TensorStorage& tensors, int64_t token_width, const char* path) {
    int branches = 0;
    for (const auto& e : tensors) {
        if (!ends_with(e.first, ".to_k_ip.weight") && !ends_with(e.first, ".to_v_ip.weight")) {
            continue;
        }
        ++branches;
        if (e.second.ne[0] != token_width) {
            LOG_ERROR("IP-Adapter '%s': '%s' reads %lld-wide tokens, the image projection gives %lld", path,
                      e.first.c_str(), static_cast<long long>(e.second.ne[0]), static_cast<long long>(token_width));
            return false;
        }
    }
    if (branches == 0) {
        LOG_WARN("IP-Adapter '%s' has no cross-attention weights (to_k_ip) for this model; the image does not "
                 "reach it",
                 path);
    }
    return true;
}

// Every cross-attention layer of the UNet that the adapter files number
// needs both of its branches: without them the layer would run without the
// image, silently. The first missing key is named as the file names it.
bool ip_branches_complete(const String2TensorStorage& tensors, SDVersion version, const char* path) {
    const auto& table = ip_adapter_index_map(version);
    std::vector<int> indices;
    indices.reserve(table.size());
    for (const auto& e : table) {
        indices.push_back(e.first);
    }
    std::sort(indices.begin(), indices.end());
    for (int index : indices) {
        const std::string layer = "model.diffusion_model." + table.at(index) + ".attn2.";
        if (tensors.find(layer + "to_k.weight") == tensors.end()) {
            continue;  // a layer this model does not have
        }
        for (const char* branch : {"to_k_ip", "to_v_ip"}) {
            if (tensors.find(layer + branch + ".weight") == tensors.end()) {
                LOG_ERROR("IP-Adapter '%s' lacks 'ip_adapter.%d.%s.weight' (the image branch of %s): the file is "
                          "incomplete or made for another model",
                          path, index, branch, (layer + branch).c_str());
                return false;
            }
        }
    }
    return true;
}

}  // namespace

bool create_ip_adapter(FamilySetup& s) {
    RuviduZodizodudGGML& sd = s.sd;
    const char* path = s.params.ip_adapter_path != nullptr ? s.params.ip_adapter_path : "";
    if (!create_clip_vision(s)) {
        return false;
    }
    auto runner = std::make_shared<IPAdapter::IPAdapterRunner>(sd.backend_for(SD_BACKEND_MODULE_DIFFUSION),
                                                               s.tensors, "ip_adapter", sd.model_manager);
    if (!runner->valid()) {
        LOG_ERROR("IP-Adapter '%s' cannot be used: %s", path, runner->error.c_str());
        return false;
    }
    // The projection reads the tower's pooled embedding (simple form) or its
    // hidden states (resampler): their width must be the projection's input.
    const CLIPVisionModelProjection& tower = *sd.clip_vision->vision_model;
    const int64_t tower_width = runner->use_resampler ? tower.hidden_size : tower.projection_dim;
    if (tower_width != runner->sizes.input_width()) {
        LOG_ERROR("IP-Adapter '%s' projects %lld-wide image embeddings, the CLIP vision tower gives %lld", path,
                  static_cast<long long>(runner->sizes.input_width()), static_cast<long long>(tower_width));
        return false;
    }
    if (!ip_branches_complete(s.tensors, sd.version, path) ||
        !ip_branches_fit(s.tensors, runner->sizes.token_width(), path)) {
        return false;
    }
    sd.ip_adapter = runner;
    return sd.register_runner_params("IP-Adapter", runner, SD_BACKEND_MODULE_DIFFUSION, nullptr);
}

}  // namespace setup
}  // namespace sd

bool RuviduZodizodudGGML::register_runner_params(const std::string& desc,
                                                 const std::shared_ptr<IPAdapter::IPAdapterRunner>& component,
                                                 SDBackendModule module, uint64_t* counter) {
    if (!component) {
        return true;
    }
    return register_target(sd::prefixed_runner_target(desc, component.get()), module, counter);
}
