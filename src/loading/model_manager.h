#pragma once
// Where every weight lives: params storage (a buffer or a file mapping),
// staged copies on the computing backend, and how long each stays.
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/graph/runner_weight_manager.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "model/adapter/lora_model.h"
#include "loading/model_loader.h"

class ModelManager : public RunnerWeightManager {
public:
    enum ResidencyMode { Disk = 0, Resident = 1 };

    struct TensorState {
        std::string name;
        ggml_tensor* tensor = nullptr;
        std::string desc;
        ResidencyMode mode = Resident;
        ggml_backend_t compute_backend = nullptr;
        ggml_backend_t params_backend = nullptr;
        bool row_split = false;
        bool params_follow_compute = false;
        bool validated = false;
        ggml_op op = GGML_OP_NONE;
        int32_t active_uses = 0;
        bool loaded = false;
        bool staged = false;
        int64_t applied_lora_generation = -1;
    };

    struct ParamsStorageBlock {
        ggml_backend_buffer_t buffer = nullptr;
        std::vector<MmapTensorStore> mappings;
        std::vector<TensorState*> states;
    };

    struct ComputeStagingBlock {
        ggml_backend_t backend = nullptr;
        ggml_backend_buffer_t buffer = nullptr;
        ggml_context* ctx = nullptr;
        std::vector<std::pair<TensorState*, ggml_tensor*>> entries;
    };

    struct LoraSpec {
        std::string path;
        float multiplier = 1.0f;
        bool is_high_noise = false;
        std::string tensor_prefix;
        bool required = false;
        bool operator==(const LoraSpec& o) const {
            return path == o.path && multiplier == o.multiplier && is_high_noise == o.is_high_noise &&
                   tensor_prefix == o.tensor_prefix && required == o.required;
        }
    };

    using StateSet = std::unordered_set<const TensorState*>;

    ModelLoader loader;
    std::list<std::unique_ptr<TensorState>> tensor_states;
    std::map<std::string, TensorState*> states_by_name;
    std::list<std::unique_ptr<ParamsStorageBlock>> params_blocks;
    std::list<std::unique_ptr<ComputeStagingBlock>> staging_blocks;
    std::map<ggml_backend_t, ggml_backend_buffer_type_t> split_buffer_types;
    bool row_split_lora_warned = false;
    std::set<std::string> common_ignore_prefixes;
    std::vector<LoraSpec> loras;
    SDVersion lora_version = VERSION_COUNT;
    uint64_t lora_generation = 0;
    // (generation, index in loras) of the files whose unmatched tensors
    // have been reported.
    std::set<std::pair<uint64_t, size_t>> lora_unmatched_reported;
    int32_t n_threads = 0;
    bool enable_mmap = false;
    bool mmap_copy_on_write = false;
    // Creates the LoRA models of a merge; empty uses the process-wide one.
    LoraModelFactory lora_model_factory;

    ModelManager() = default;
    ~ModelManager() override;
    ModelManager(const ModelManager&) = delete;
    ModelManager& operator=(const ModelManager&) = delete;

    // Registration and validation.
    bool register_param_tensors(const std::string& desc, std::map<std::string, ggml_tensor*> tensors,
                                ResidencyMode mode, ggml_backend_t compute_backend, ggml_backend_t params_backend,
                                uint64_t* bytes = nullptr, bool row_split = false, bool params_follow_compute = false,
                                const std::map<ggml_tensor*, ggml_op>* ops = nullptr);
    bool unregister_param_tensors(const std::string& desc, uint64_t* bytes = nullptr);
    bool validate_registered_tensors();
    bool validate_tensor(TensorState* state);
    void set_common_ignore_tensors(std::set<std::string> prefixes) { common_ignore_prefixes = std::move(prefixes); }
    bool should_ignore(const TensorState* state) const;
    bool should_ignore(const std::string& name) const;  // under a common ignore prefix
    static bool is_optional_missing_tensor(const std::string& name);
    std::set<std::string> tensor_names() const;
    // The records of the loaded files that lie in the part of a registered
    // network (the dotted head shared by all the names one network
    // registered, "model.diffusion_model." say) among the weights it reads,
    // and that no network registered: one more block of a run of numbered
    // blocks it reads, one more tensor of a module it reads. They would
    // change nothing. Left out: records no network reads by design (the
    // loader's unused names, the common ignore prefixes, the optional
    // tensors, saved buffers, CLIP projections; see unread_by_design), a
    // module the network does not have at all, and every record outside
    // such a part (EMA copies, training state, the parts of networks the
    // request does not build). Sorted by name.
    std::vector<std::string> unread_network_tensors() const;
    // Warns once per file holding such records: how many and the first names.
    void warn_unread_network_tensors() const;

    // Buffer types.
    void set_split_buffer_type(ggml_backend_t backend, ggml_backend_buffer_type_t buft);
    static bool tensor_shape_supports_split_buffer(const ggml_tensor* tensor);
    ggml_backend_buffer_type_t split_buffer_type_for(const TensorState* state) const;
    ggml_backend_buffer_type_t params_buffer_type_for(const TensorState* state) const;
    bool can_mmap_storage(const TensorState* state) const;

    // Residency (the runner-facing interface).
    bool assign_compute_backend(const std::vector<ggml_tensor*>& tensors, ggml_backend_t backend) override;
    bool prepare_params(const std::vector<ggml_tensor*>& tensors) override;
    void release_compute_backend_params(const std::vector<ggml_tensor*>& tensors) override;
    void release_params_backend_params(const std::vector<ggml_tensor*>& tensors) override;
    void forget_params(const std::vector<ggml_tensor*>& tensors) override;

    bool load_all_params_eagerly();
    bool resolve_required_tensor_states(const std::vector<ggml_tensor*>& tensors,
                                        std::vector<TensorState*>& states) const;
    bool load_tensors_to_params_backend(const std::vector<TensorState*>& states);
    bool load_tensors(const std::vector<TensorState*>& states);
    bool stage_tensors_to_compute_backend(const std::vector<TensorState*>& states);
    bool mmap_params(const std::vector<TensorState*>& states, std::vector<ParamsStorageBlock*>& new_blocks);
    bool alloc_params_buffers(const std::vector<TensorState*>& states, std::vector<ParamsStorageBlock*>& new_blocks);
    void finish_compute_backend_usage(const std::vector<TensorState*>& states);
    // Immediate-mode LoRAs.
    void set_loras(std::vector<LoraSpec> specs, SDVersion version);
    void reset_lora_applied_params();
    // Merges the LoRA list into the given prepared weights; true while no
    // LoRA list is set. On false no weight of the failing backend group is
    // marked as carrying the list, and data that already received part of
    // the list is put back to its unmerged values.
    bool apply_loras_to_params(const std::vector<TensorState*>& states);
    bool restore_unmerged(const std::vector<TensorState*>& states);

    // Block primitives.
    void free_params_storage_block(ParamsStorageBlock* block);
    void free_compute_staging_block(ComputeStagingBlock* block);
    void release_compute_staging_blocks(bool force, const StateSet* only = nullptr);
    void release_params_storage_blocks(bool force, const StateSet* only = nullptr);
    void erase_params_storage_block(ParamsStorageBlock* block);
    void release_all();
};

// Bytes of the distinct non-null tensors of the map.
uint64_t estimate_tensors_size(const std::map<std::string, ggml_tensor*>& tensors);

// Whether the device can run op on the tensor placed in a buffer of buft.
bool device_supports_param_op(ggml_backend_dev_t dev, ggml_tensor* tensor, ggml_op op,
                              ggml_backend_buffer_type_t buft);
