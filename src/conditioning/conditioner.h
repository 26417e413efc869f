#pragma once
// Prompt conditioners: the record a diffusion network takes from the
// conditioning stage, the input of one conditioning call, the interface
// every family's conditioner implements, and the CLIP conditioner of the
// UNet families with textual-inversion words.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/tensor/ordered_map.h"
#include "core/tensor/tensor.h"
#include "model/diffusion/model.h"
#include "loading/model_version.h"
#include "core/tensor/tensor_storage.h"
#include "tokenizers/clip_tokenizer.h"

class WeightAdapter;
class RunnerWeightManager;

// Where one reference input sits in a packed token sequence; carried, never
// read, by the conditioning stage.
struct MiniMaxH3ReferenceBlock;
struct MiniMaxH3PresentationItem;

struct SDCondition {
    sd::Tensor<float> context;
    sd::Tensor<float> pooled;
    sd::Tensor<float> c_concat;
    sd::Tensor<int> target_input_ids;
    sd::Tensor<float> target_input_weights;
    sd::Tensor<int> input_ids;
    sd::Tensor<int> input_pos;
    sd::Tensor<int> token_types;
    sd::Tensor<int> extra_ids;
    std::vector<std::pair<int, sd::Tensor<float>>> image_embeds;
    std::vector<sd::Tensor<float>> ref_latents;
    std::vector<sd::Tensor<float>> extra_tensors;
    // Filled by the video families only; kept opaque here so that the record
    // stays a plain value.
    std::shared_ptr<const std::vector<MiniMaxH3ReferenceBlock>> extra_values;
    std::vector<sd::Tensor<float>> byt5_hidden_states;

    SDCondition() = default;
    SDCondition(const SDCondition&) = default;
    SDCondition& operator=(const SDCondition&) = default;
    SDCondition(SDCondition&& other) noexcept;
    SDCondition& operator=(SDCondition&& other) noexcept;
    ~SDCondition() = default;

    // No tensor holds an element (extra_values is not examined).
    bool empty() const;
};

struct ConditionerParams {
    std::string text;
    int clip_skip = -1;
    int width = -1;
    int height = -1;
    bool zero_embedding = false;
    const std::vector<sd::Tensor<float>>* ref_images = nullptr;
    const std::vector<MiniMaxH3PresentationItem>* media_items = nullptr;
    RefImageParams ref_image_params;
    // Asked between encoder runs (one per prompt chunk); true stops the
    // encoding with an empty record. Unset: never stops.
    std::function<bool()> cancelled;
};

class Conditioner {
public:
    virtual ~Conditioner() = default;
    // An encoder run that fails gives an empty record with the reason logged.
    virtual SDCondition get_learned_condition(int n_threads, const ConditionerParams& params) = 0;
    virtual void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) = 0;
    virtual void get_param_tensor_ops(std::map<ggml_tensor*, ggml_op>& /*ops*/) {}
    virtual void set_max_graph_vram_bytes(uint64_t bytes) = 0;
    virtual void set_stream_layers_enabled(bool /*enabled*/) {}
    virtual void set_runtime_backends(const std::vector<ggml_backend_t>& /*backends*/) {}
    virtual void set_graph_cut_layer_split_enabled(bool /*enabled*/) {}
    virtual void set_graph_cut_layer_split_backend_vram_limits(const std::vector<uint64_t>& /*limits*/) {}
    virtual void get_layer_split_param_tensors(std::map<std::string, ggml_tensor*>& /*tensors*/) {}
    virtual void set_flash_attention_enabled(bool enabled) = 0;
    virtual void set_weight_adapter(const std::shared_ptr<WeightAdapter>& adapter) = 0;
    virtual void runner_done() = 0;
    // True when the record's pooled slot holds an additive text mask (0 for
    // a token, -inf for padding) instead of a pooled vector.
    virtual bool pooled_is_text_mask() const { return false; }

    // Width of the records an encoder of the set gives, and its name. A
    // width of 0: no such record, or one that takes the network's width.
    struct GivenWidth {
        int64_t width = 0;
        std::string encoder;
    };
    // Of the per-token text context and of the pooled vector; checked
    // against the network's at context set-up.
    virtual GivenWidth context_width() const { return {}; }
    virtual GivenWidth pooled_width() const { return {}; }
    // The network's widths (0: not taken), for the zero records that stand
    // in for an absent optional encoder.
    virtual void set_network_widths(int64_t /*context*/, int64_t /*pooled*/) {}
};

// Token weights on encoder hidden states [features, tokens, ...], keeping the
// mean of the values. All-1.0 weights leave the tensor untouched.
sd::Tensor<float> apply_token_weights(sd::Tensor<float> hidden_states, const std::vector<float>& weights);

// The size vector of the SDXL family: 256 numbers per value (cosines then
// sines over 128 frequencies).
std::vector<float> sdxl_size_embedding(float value);

// One CLIP text tower as the conditioner drives it. The engine's runner
// sits behind it; tests put scripted encoders in its place.
class CLIPTextEncoder {
public:
    virtual ~CLIPTextEncoder() = default;
    virtual int hidden_size() const = 0;
    // Hidden states [hidden, 77, 1], or the pooled vector when pooled is
    // set; empty when the run fails.
    virtual sd::Tensor<float> encode(int n_threads, const sd::Tensor<int>& ids, int custom_rows,
                                     const float* custom_row_data, uint64_t pooled_index, bool pooled,
                                     int clip_skip) = 0;
    // The graph runner behind the encoder, for the setting operations; null
    // for encoders without one.
    virtual GGMLRunner* runner() { return nullptr; }
    virtual void get_param_tensors(std::map<std::string, ggml_tensor*>& /*tensors*/, const std::string& /*prefix*/) {}
};

enum class CLIPFamily { SD1, SD2, SDXL, SVD, NONE };
CLIPFamily clip_family_of(SDVersion version);

class FrozenCLIPEmbedderWithCustomWords : public Conditioner {
public:
    static constexpr int kChunkLen = 77;
    static constexpr int kBosId = 49406;
    static constexpr int kEosId = 49407;
    static constexpr int kVocabSize = 49408;

    SDVersion version;
    CLIPTokenizer tokenizer;
    std::shared_ptr<CLIPTextEncoder> text_runner;
    std::shared_ptr<CLIPTextEncoder> text_runner_2;
    std::map<std::string, std::string> embedding_files;
    std::vector<float> custom_rows;
    int custom_row_count = 0;
    std::vector<float> custom_rows_2;
    int custom_row_count_2 = 0;
    std::map<std::string, std::pair<int, int>> loaded_embeddings;

    // Builds the text encoders of the version's family from the model's
    // weights (needs the engine's CLIP runner in the build; without it the
    // encoders stay absent and conditioning logs an error).
    FrozenCLIPEmbedderWithCustomWords(ggml_backend_t backend, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                                      const std::map<std::string, std::string>& embeddings, SDVersion version,
                                      std::shared_ptr<RunnerWeightManager> weight_manager);
    // Uses the given encoders (either may be null).
    FrozenCLIPEmbedderWithCustomWords(SDVersion version, const std::map<std::string, std::string>& embeddings,
                                      std::shared_ptr<CLIPTextEncoder> text_runner,
                                      std::shared_ptr<CLIPTextEncoder> text_runner_2);

    std::pair<std::vector<int>, std::vector<float>> tokenize(const std::string& text, size_t length, size_t limit,
                                                             bool allow_chunking);
    std::vector<int> convert_token_to_id(std::string word);

    SDCondition get_learned_condition(int n_threads, const ConditionerParams& params) override;
    // The hidden states of the towers side by side (none given while a
    // tower of the family is absent).
    GivenWidth context_width() const override;
    SDCondition get_learned_condition_common(int n_threads, const std::vector<int>& ids,
                                             const std::vector<float>& weights, int clip_skip, int width, int height,
                                             bool zero_embedding, const std::function<bool()>& cancelled = {});

    // Replaces a word by the rows of its embedding file; false when the file
    // gives no rows for the first encoder.
    bool load_embedding(const std::string& word, const std::string& path, std::vector<int32_t>& ids);

    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) override;
    void set_max_graph_vram_bytes(uint64_t bytes) override;
    void set_stream_layers_enabled(bool enabled) override;
    void set_runtime_backends(const std::vector<ggml_backend_t>& backends) override;
    void set_graph_cut_layer_split_enabled(bool enabled) override;
    void set_graph_cut_layer_split_backend_vram_limits(const std::vector<uint64_t>& limits) override;
    void set_flash_attention_enabled(bool enabled) override;
    void set_weight_adapter(const std::shared_ptr<WeightAdapter>& adapter) override;
    void runner_done() override;

private:
    void register_embeddings(const std::map<std::string, std::string>& embeddings);
    template <typename Fn>
    void for_each_runner(Fn&& fn);
    on_new_token_cb_t word_callback();
};
