#pragma once
// LoRA-family adapter files (LoRA, LoCon, LoHa and LoKr, the last three
// also with Tucker cores, and full differences): one loaded file as a
// runner of its own, the weight differences it contributes, its merge into
// stored weights, and the run-time stack that every layer of a network
// consults while its graph is built.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/graph/ggml_extend.h"
#include "model/adapter/lora_model.h"
#include "core/graph/weight_adapter.h"
#include "loading/model_version.h"

class ModelManager;

// One loaded adapter file. Its tensors live on `params_backend`, owned by a
// private weight manager; keys are "lora." + engine weight name (+ "." +
// part index for a slice of a fused weight) + a form suffix (".lora_down",
// ".hada_w1_a", ".lokr_w2", ".diff", ".alpha", ...).
class GGMLLoraModel : public LoraModel, public GGMLRunner {
public:
    std::string lora_id;
    std::unordered_map<std::string, ggml_tensor*> lora_tensors;
    // Stored weight in host memory -> merged tensor of the merge graph, for
    // weights the merge computes on another device.
    std::map<ggml_tensor*, ggml_tensor*> host_to_merged_tensors;
    std::set<std::string> applied_lora_tensors;
    std::set<std::string> skipped_lora_tensors;
    std::set<std::string> warned_model_tensors;
    // Weights whose run-time output was completed with zero rows (a LoRA
    // covering part of a fused layer), each logged once.
    std::set<std::string> padded_model_tensors;
    // Alpha of pairs that have no ".alpha" tensor, from the adapter config in
    // the file's metadata, under the ".alpha" key the tensor would have.
    std::unordered_map<std::string, float> metadata_alphas;
    std::string file_path;
    std::shared_ptr<ModelManager> model_manager;
    ggml_backend_t params_backend = nullptr;
    bool load_failed           = false;
    bool tensors_preprocessed  = false;

    // name_prefix: "" or "model.high_noise_"; the loader puts "lora." in
    // front of it. model_tensors: the names of the weights of the model the
    // file is for, against which its underscore-form keys are read (see
    // lora_name_converter); none reads them by the plain conversion.
    GGMLLoraModel(const std::string& id, ggml_backend_t backend, const std::string& file_path,
                  const std::string& name_prefix, SDVersion version, ggml_backend_t params_backend,
                  const std::set<std::string>* model_tensors = nullptr);
    ~GGMLLoraModel() override;

    std::string get_desc() override { return "lora"; }

    bool load_from_file(int n_threads, const TensorFilter& filter) override;
    size_t loaded_tensor_count() const override { return lora_tensors.size(); }
    bool apply(std::map<std::string, ggml_tensor*> targets, const std::set<std::string>& model_tensors,
               SDVersion version, int n_threads) override;

    // Moves the separate q/k/v adapters of the second text encoder onto the
    // parts of its fused in_proj weight and bias. Acts once per model.
    void preprocess_lora_tensors(const std::set<std::string>& model_tensor_names);

    std::vector<std::string> tensors_without_target(const std::set<std::string>& model_tensors) const override;
    std::vector<std::string> tensors_on_unrun_layers(const std::set<std::string>& model_tensors,
                                                     SDVersion version) const override;
    // Tensors of lora_tensors that adapt a layer the model never runs: they
    // are reported once when the file is applied (as in the merge), not as
    // unused after each run.
    std::set<std::string> unrun_layer_tensors;

    // The difference (F32, weight-shaped, times multiplier) for the weight of
    // that name, or null. with_lora false admits only the full and LoHa forms
    // (the run-time stack applies LoRA and LoKr to activations).
    ggml_tensor* get_weight_diff(const std::string& name, ggml_backend_t backend, ggml_context* ctx,
                                 ggml_tensor* weight, bool with_lora);
    // weight_rows: the output rows of the weight, when known (0 if not).
    ggml_tensor* get_lora_weight_diff(const std::string& name, ggml_context* ctx, ggml_backend_t backend,
                                      int64_t weight_rows = 0);
    ggml_tensor* get_raw_weight_diff(const std::string& name, ggml_context* ctx, ggml_backend_t backend);
    ggml_tensor* get_loha_weight_diff(const std::string& name, ggml_context* ctx, ggml_backend_t backend);
    ggml_tensor* get_lokr_weight_diff(const std::string& name, ggml_context* ctx, ggml_backend_t backend);

    // What the file adds to the output of a linear or convolution layer,
    // computed from the layer input x (LoRA, LoCon and LoKr forms); null when
    // it has nothing for the layer or what it has does not fit.
    ggml_tensor* get_out_diff(ggml_context* ctx, ggml_backend_t backend, ggml_tensor* x, ggml_tensor* w,
                              WeightAdapter::ForwardParams params, const std::string& weight_name);

    struct Stats {
        size_t total = 0, applied = 0, skipped = 0;
    };
    Stats application_stats() const;
    // Logs the applied / skipped counts; verbose also names every tensor
    // that was neither applied nor skipped, with its type and shape.
    void log_application_stats(bool verbose) const;

    // The tensors of one LoRA / LoCon part of a weight (null where absent)
    // and the names they and the part's scalars are stored under.
    struct LoraPart {
        std::string up_name, mid_name, down_name, scale_name, alpha_name;
        ggml_tensor* up   = nullptr;
        ggml_tensor* mid  = nullptr;
        ggml_tensor* down = nullptr;
    };
    // The parts of the weight's LoRA form when the merge on the CPU adds
    // them straight into its rows (plain pairs that cover the rows exactly,
    // a writable F16 or F32 weight); empty when the merge forms the whole
    // difference instead.
    std::vector<LoraPart> row_merge_parts(const std::string& name, const ggml_tensor* weight) const;

private:
    LoraPart find_lora_part(const std::string& name, int index) const;
    // Rows of zeros that stand for part index of a fused weight when the
    // file has no tensors for it but a plain low-rank pair for a later part
    // (as wide as the first pair given, or, where that would not fit the
    // weight_rows of the weight, an equal share of the rows the given pairs
    // leave); 0 when the part is present or ends the parts.
    int64_t lora_gap_rows(const std::string& name, int index, int64_t weight_rows) const;
    // Marks the part's tensors (and the scalar used) as applied; returns the
    // factor its product is scaled by (multiplier x scale or alpha / rank).
    float record_lora_part(const LoraPart& p);
    // Adds the parts of row_merge_parts into the weight's rows, one node
    // pair per part.
    void merge_lora_rows(ggml_context* ctx, ggml_backend_t backend, ggml_cgraph* gf, ggml_tensor* weight,
                         const std::vector<LoraPart>& parts);

    ggml_tensor* find(const std::string& key) const;
    // alpha / rank (or the ".scale" value) of a LoRA part: ".scale", else
    // ".alpha", else the alpha of the file's adapter config, else 1. used
    // receives the name of the scalar tensor read, if any.
    float lora_part_scale(const std::string& scale_name, const std::string& alpha_name, int64_t rank,
                          std::string* used) const;
    // Reads the adapter config of the file's metadata (the loader still
    // holding the names as stored) into metadata_alphas.
    void read_metadata_alphas(const std::function<std::string(const std::string&, SDVersion)>& convert,
                              SDVersion version, const std::string& name_prefix);
    ggml_tensor* scalar_tensor(const std::string& key) const;
    // Warns once per weight name about an adapter that does not fit it.
    void warn_incompatible(const std::string& weight_name, const std::string& message);
    void skip_names(const std::vector<std::string>& names);
};

// The run-time stack of one model part: every loaded file that has tensors
// for that part, applied in order.
class MultiLoraAdapter : public WeightAdapter {
public:
    std::vector<std::shared_ptr<GGMLLoraModel>> lora_models;

    explicit MultiLoraAdapter(std::vector<std::shared_ptr<GGMLLoraModel>> models) : lora_models(std::move(models)) {}

    ggml_tensor* patch_weight(ggml_context* ctx, ggml_backend_t backend, ggml_tensor* weight,
                              const std::string& name) override;
    ggml_tensor* forward_with_lora(ggml_context* ctx, ggml_backend_t backend, ggml_tensor* x, ggml_tensor* w,
                                   ggml_tensor* b, const std::string& prefix, ForwardParams params) override;
    ggml_tensor* add_lora_to_output(ggml_context* ctx, ggml_backend_t backend, ggml_tensor* x, ggml_tensor* w,
                                    ggml_tensor* out, const std::string& prefix, ForwardParams params) override;
    size_t get_extra_graph_size() override;
};

// The LoRA tensor names (converted, before the fused text-encoder renaming)
// whose weight is none of model_tensors once that renaming is done.
std::vector<std::string> lora_names_without_target(const std::vector<std::string>& lora_names,
                                                   const std::set<std::string>& model_tensors);
// The LoRA tensor names (converted, before the fused text-encoder renaming)
// whose weight lies in a layer that the model holds but never runs: the last
// layer of a text encoder of which the family reads only the hidden state
// before it (CLIP-L of the SDXL family, the text encoder of the SD 2.x
// family, at their default clip skip of 2; SDXL's CLIP-G also gives the
// pooled output of its last layer).
std::vector<std::string> lora_names_on_unrun_layers(const std::vector<std::string>& lora_names, SDVersion version,
                                                    const std::set<std::string>& model_tensors);
// Converts a LoRA file's names for the model whose weights are
// model_tensors: convert_tensor_name, with each underscore-form key that
// adapts none of them read again against the model's real names
// (LoraNameMatcher), a fused text encoder's q, k and v counting as its
// in_proj.
std::function<std::string(const std::string&, SDVersion)> lora_name_converter(
    const std::set<std::string>& model_tensors);
// Rank of a low-rank factor: the extent of its rank axis (the last of two
// or of four axes), so a rank-1 factor [in, 1] has rank 1.
int64_t lora_factor_rank(const ggml_tensor* factor);

// Installs the process-wide factory through which weight managers create
// LoRA models for merging. Idempotent.
void install_lora_model_factory();
