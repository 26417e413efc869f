// ControlNet in an engine context: creating the runner for the context's
// UNet, registering its weights, and loading or unloading one into a context
// that is already set up.
//
// A failed load leaves the loaded ControlNet in place: the new file is opened
// on its own loader, its runner is built and checked against the UNet and
// against the file's tensors before anything of the loaded one is touched.
// Its records join the shared loader only under the runner's own parameter
// names, and never over a record of the main model.
#include <map>
#include <memory>
#include <set>
#include <string>

#include "core/graph/runner_registration.h"
#include "core/platform/util.h"
#include "setup/engine_context.h"
#include "model/diffusion/unet/control.h"
#include "model/diffusion/unet/unet.h"
#include "loading/model_loader.h"
#include "loading/model_manager.h"

namespace {
const char* const kControlNetDesc = "ControlNet";

// Parameters of the runner that the records lack or hold in another shape,
// as "name" or "name (shape differs)".
std::vector<std::string> missing_tensors(const std::map<std::string, ggml_tensor*>& params,
                                         const String2TensorStorage& records) {
    std::vector<std::string> missing;
    for (const auto& kv : params) {
        auto it = records.find(kv.first);
        if (it == records.end()) {
            missing.push_back(kv.first);
            continue;
        }
        for (int d = 0; d < GGML_MAX_DIMS; d++) {
            if (it->second.ne[d] != kv.second->ne[d]) {
                missing.push_back(kv.first + " (shape differs)");
                break;
            }
        }
    }
    return missing;
}

// Whether the records hold any parameter of the runner under its own name.
bool holds_control_net_tensors(ControlNet& control, const ModelLoader& loader) {
    std::map<std::string, ggml_tensor*> params;
    control.get_param_tensors(params, control.prefix);
    for (const auto& kv : params) {
        if (loader.tensor_storage_map.find(kv.first) != loader.tensor_storage_map.end()) {
            return true;
        }
    }
    return false;
}

// The first tensor name (in name order) that the file at path brought into
// the loader; empty when the loader does not know the file.
std::string first_tensor_of_file(const ModelLoader& loader, const std::string& path) {
    for (size_t i = 0; i < loader.file_paths.size(); i++) {
        if (loader.file_paths[i] != path) {
            continue;
        }
        for (const auto& kv : loader.tensor_storage_map) {
            if (kv.second.file_index == i) {
                return kv.first;
            }
        }
    }
    return "";
}
}  // namespace

std::shared_ptr<ControlNet> RuviduZodizodudGGML::create_control_net_runner(const ModelLoader& loader,
                                                                           const std::string& path,
                                                                           std::string* why) {
    if (std::dynamic_pointer_cast<UNetModelRunner>(diffusion_model) == nullptr) {
        *why = std::string("ControlNet needs a UNet model; '") + model_version_to_str[version] + "' has none";
        return nullptr;
    }
    auto control = std::make_shared<ControlNet>(backend_for(SD_BACKEND_MODULE_CONTROLNET),
                                                params_backend_for(SD_BACKEND_MODULE_CONTROLNET),
                                                loader.tensor_storage_map, version, "", model_manager);
    if (!holds_control_net_tensors(*control, loader)) {
        // Laid out from defaults alone, the runner would be refused later for
        // a width the file never stated; the file's naming is what is wrong.
        *why = "no ControlNet tensors in a known layout for '" + std::string(model_version_to_str[version]) +
               "': the file holds neither the original names "
               "('input_hint_block.0.weight', 'zero_convs.0.0.weight', ..., bare or under 'control_model.') nor "
               "diffusers' ControlNetModel names ('controlnet_cond_embedding.conv_in.weight', "
               "'controlnet_down_blocks.0.weight', ...)";
        const std::string first = first_tensor_of_file(loader, path);
        if (!first.empty()) {
            *why += "; its first tensor is '" + first + "'";
        }
        return nullptr;
    }
    if (control_net_conv_direct) {
        LOG_INFO("Using Conv2d direct in the control net");
        control->conv2d_direct_enabled = true;
    }
    return control;
}

bool RuviduZodizodudGGML::control_net_fits_unet(const ControlNet& control, std::string* why) {
    auto unet = std::dynamic_pointer_cast<UNetModelRunner>(diffusion_model);
    std::string mismatch;
    const ControlNetConfig& config = control.control_net->config;
    if (unet != nullptr && config.in_channels != get_latent_channel()) {
        *why = "the ControlNet takes latents of " + std::to_string(config.in_channels) + " channels, the UNet of '" +
               std::string(model_version_to_str[version]) + "' and its autoencoder use " +
               std::to_string(get_latent_channel());
        return false;
    }
    if (unet == nullptr || !control_layout_fits_unet(config, unet->unet_config, &mismatch)) {
        *why = "the ControlNet does not fit the UNet of '" + std::string(model_version_to_str[version]) + "': " +
               mismatch;
        return false;
    }
    return true;
}

bool RuviduZodizodudGGML::register_runner_params(const std::string& desc, const std::shared_ptr<ControlNet>& component,
                                                 SDBackendModule module, uint64_t* counter) {
    if (!component) {
        return true;
    }
    return register_target(sd::prefixed_runner_target(desc, component.get()), module, counter);
}

bool RuviduZodizodudGGML::load_control_net_from_file(const std::string& path) {
    if (path.empty()) {
        LOG_ERROR("sd_ctx_load_control_net: empty path");
        return false;
    }
    if (model_manager == nullptr) {
        LOG_ERROR("sd_ctx_load_control_net: model_manager not initialized");
        return false;
    }
    auto candidate = std::make_unique<ModelLoader>();
    candidate->version = version;  // names convert for the main model's family
    if (!candidate->init_from_file(path, "") || !candidate->convert_tensors_name()) {
        LOG_ERROR("sd_ctx_load_control_net: failed to load '%s'", path.c_str());
        return false;
    }
    if (!ensure_backend_pair(SD_BACKEND_MODULE_CONTROLNET)) {
        LOG_ERROR("sd_ctx_load_control_net: control_net backend unavailable");
        return false;
    }

    std::string why;
    std::shared_ptr<ControlNet> control = create_control_net_runner(*candidate, path, &why);
    if (control == nullptr) {
        LOG_ERROR("sd_ctx_load_control_net: %s", why.c_str());
        return false;
    }
    std::map<std::string, ggml_tensor*> params;
    control->get_param_tensors(params, control->prefix);
    const std::vector<std::string> missing = missing_tensors(params, candidate->tensor_storage_map);
    if (!missing.empty()) {
        std::string list;
        for (size_t i = 0; i < missing.size() && i < 8; i++) {
            list += (i ? ", '" : "'") + missing[i] + "'";
        }
        LOG_ERROR("sd_ctx_load_control_net: %zu tensors missing in '%s': %s%s", missing.size(), path.c_str(),
                  list.c_str(), missing.size() > 8 ? ", ..." : "");
        LOG_ERROR("sd_ctx_load_control_net: registered tensors validation failed");
        return false;
    }
    if (!control_net_fits_unet(*control, &why)) {
        LOG_ERROR("sd_ctx_load_control_net: %s", why.c_str());
        return false;
    }
    std::set<std::string> current;
    if (control_net != nullptr) {
        std::map<std::string, ggml_tensor*> old;
        control_net->get_param_tensors(old, control_net->prefix);
        for (const auto& kv : old) {
            current.insert(kv.first);
        }
    }
    for (const auto& kv : params) {
        if (model_manager->loader.tensor_storage_map.count(kv.first) != 0 && current.count(kv.first) == 0) {
            LOG_ERROR("sd_ctx_load_control_net: '%s' of '%s' would replace a tensor of the loaded model",
                      kv.first.c_str(), path.c_str());
            return false;
        }
    }

    if (control_net != nullptr) {
        if (!model_manager->unregister_param_tensors(kControlNetDesc, &control_net_params_bytes)) {
            return false;
        }
        control_net.reset();
        control_net_params_bytes = 0;
    }
    const uint64_t file_index = model_manager->loader.add_file_path(path);
    for (const auto& kv : params) {
        TensorStorage record = candidate->tensor_storage_map.find(kv.first)->second;
        record.file_index = file_index;
        for (StoredPiece& piece : record.pieces) {
            piece.file_index = file_index;
        }
        model_manager->loader.add_tensor_storage(record);
    }
    control_net = control;
    if (!register_runner_params(kControlNetDesc, control_net, SD_BACKEND_MODULE_CONTROLNET,
                                &control_net_params_bytes)) {
        LOG_ERROR("sd_ctx_load_control_net: register_runner_params failed");
        control_net.reset();
        control_net_params_bytes = 0;
        return false;
    }
    if (!model_manager->validate_registered_tensors()) {
        LOG_ERROR("sd_ctx_load_control_net: registered tensors validation failed");
        unload_control_net();
        return false;
    }
    LOG_INFO("sd_ctx_load_control_net: loaded '%s' (%.2f MB)", path.c_str(),
             static_cast<double>(control_net_params_bytes) / 1024.0 / 1024.0);
    return true;
}

bool RuviduZodizodudGGML::unload_control_net() {
    if (control_net == nullptr) {
        return true;
    }
    if (model_manager != nullptr &&
        !model_manager->unregister_param_tensors(kControlNetDesc, &control_net_params_bytes)) {
        // Some of its weights are in use by a running graph: keep it.
        return false;
    }
    control_net.reset();
    control_net_params_bytes = 0;
    return true;
}
