#pragma once
// One loaded LoRA-family adapter file, as the weight manager sees it when it
// merges adapters into the weights ("immediately" apply mode). The adapter
// library provides the implementation and installs a factory; the manager
// creates one model per adapter file and compute backend, loads it, applies
// it to the weights computing on that backend and drops it again.
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "loading/model_version.h"

class LoraModel {
public:
    // Keeps the adapter tensors whose (prefixed, converted) names it accepts;
    // an empty filter keeps every tensor.
    using TensorFilter = std::function<bool(const std::string&)>;

    virtual ~LoraModel() = default;

    // Reads the file's tensors onto the model's backend. False when the file
    // could not be opened or its tensors could not be registered or loaded.
    virtual bool load_from_file(int n_threads, const TensorFilter& filter) = 0;

    // Number of adapter tensors loaded by load_from_file (0 when the filter
    // kept nothing).
    virtual size_t loaded_tensor_count() const = 0;

    // Writes weight + multiplier * difference into every target it can match
    // (by the targets' names; model_tensors holds the names of every weight
    // of the model) and leaves the others unchanged. False when the merge
    // computation failed; the targets may then hold partial results.
    virtual bool apply(std::map<std::string, ggml_tensor*> targets, const std::set<std::string>& model_tensors,
                       SDVersion version, int n_threads) = 0;

    // The adapter's tensors whose weight is none of model_tensors (the names
    // of every weight of the model): they are applied to nothing.
    virtual std::vector<std::string> tensors_without_target(const std::set<std::string>& model_tensors) const {
        (void)model_tensors;
        return {};
    }

    // The adapter's tensors whose weight is held by the model but lies in a
    // layer the model's networks never run (see lora_names_on_unrun_layers).
    virtual std::vector<std::string> tensors_on_unrun_layers(const std::set<std::string>& model_tensors,
                                                             SDVersion version) const {
        (void)model_tensors;
        (void)version;
        return {};
    }

    float multiplier = 1.0f;
};

// What a LoRA model is created from.
struct LoraModelSource {
    std::string id;           // file path, "|high_noise|" in front for a high-noise adapter
    std::string file_path;    // the adapter file
    std::string name_prefix;  // "lora." (+ "model.high_noise_") put in front of its tensor names
    SDVersion version = VERSION_COUNT;  // family whose naming the tensor names are converted to
    ggml_backend_t backend = nullptr;   // runtime and params backend of the model
    // The names of the weights of the model the file is for, against which
    // its names are read; null reads them without the model.
    const std::set<std::string>* model_tensors = nullptr;
};

// Creates a LoRA model; a model whose file cannot be opened is still created
// and fails in load_from_file. Null when no model can be created at all.
using LoraModelFactory = std::function<std::unique_ptr<LoraModel>(const LoraModelSource&)>;

// The process-wide factory used by weight managers that have none of their
// own; empty until the adapter library installs one.
void set_lora_model_factory(LoraModelFactory factory);
LoraModelFactory get_lora_model_factory();

// Warns about the named adapter tensors of the file: how many, what of
// them ("<what>: 'first', ..."), and the first few names; nothing when
// names is empty.
void warn_lora_tensors(const std::string& file_path, const std::vector<std::string>& names, const std::string& what);
// The same for tensors that are not applied, and why.
void warn_lora_tensors_not_applied(const std::string& file_path, const std::vector<std::string>& names,
                                   const char* reason);
inline void warn_lora_tensors_without_target(const std::string& file_path, const std::vector<std::string>& names) {
    warn_lora_tensors_not_applied(file_path, names, "match no weight of the model");
}
// Said once per file and LoRA list in both apply modes.
inline void warn_lora_tensors_on_unrun_layers(const std::string& file_path, const std::vector<std::string>& names) {
    warn_lora_tensors(file_path, names,
                      "adapt the last layer of a text encoder that this model reads up to the layer before (at the "
                      "default clip skip), and change nothing there");
}
