/*
 * Declares the CLIP text and vision towers as ggml blocks, together with the two runners that
 * execute them. On the text side CLIPTextModelRunner holds a CLIPTextModel and feeds it token ids,
 * optional extra embedding rows and the position to pool. On the vision side
 * FrozenCLIPVisionEmbedder holds a CLIPVisionModelProjection, which takes pixels and gives either
 * projected class tokens or hidden states. In both runners build_graph describes one run and
 * compute takes the same inputs and returns host tensors. Attention, MLP, layer and encoder blocks
 * are declared apart from the towers, with their sizes passed to the constructors.
 */
#pragma once
// The CLIP text transformer (ViT-L/14, ViT-H/14, ViT-bigG/14) and its runner.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/graph/ggml_extend.h"
#include "core/tensor/tensor.h"

// The underlying type is spelled out because clip_sizes_testing.h declares this enum ahead of its
// definition. Both declarations must name the same type, or a file that sees both stops compiling.
enum CLIPVersion : int {
    OPENAI_CLIP_VIT_L_14 = 0,
    OPEN_CLIP_VIT_H_14 = 1,
    OPEN_CLIP_VIT_BIGG_14 = 2,
};

// Sizes of one CLIP tower. The published sizes are fixed by `CLIPVersion`;
// tests may replace them (clip_sizes_testing.h) to run the same code at a
// small width.
struct CLIPSizes {
    // Multi-head attention splits hidden_size evenly over num_heads, so sizes put in for a test
    // must stay divisible: 768 over 12 heads gives 64 values per head.
    int32_t hidden_size;
    int32_t intermediate_size;
    int32_t num_heads;
    int32_t num_layers;
    int32_t projection_dim;
    bool gelu;  // GELU in the MLP; quick GELU otherwise
};

// Text and vision sizes of one version are separate records, and the testing header replaces them
// one at a time. Pick the accessor of the tower being built; the version alone does not say which
// is meant.
const CLIPSizes& clip_text_sizes(CLIPVersion version);
const CLIPSizes& clip_vision_sizes(CLIPVersion version);

// The names of the projections are constructor arguments with the usual q_proj, k_proj, v_proj and
// out_proj as defaults, so weights stored under other names need other arguments and no second
// class. A null mask is the default of forward.
class MultiheadAttention : public GGMLBlock {
public:
    int64_t embed_dim;
    int64_t n_head;
    bool fused_qkv;
    std::string q_name, k_name, v_name, in_proj_name, out_proj_name;

    MultiheadAttention(int64_t embed_dim, int64_t n_head, bool qkv_bias = true, bool out_bias = true,
                       bool fused_qkv = false, std::string q_name = "q_proj", std::string k_name = "k_proj",
                       std::string v_name = "v_proj", std::string in_proj_name = "in_proj",
                       std::string out_proj_name = "out_proj");
    ~MultiheadAttention() = default;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* mask = nullptr);
};

class CLIPMLP : public GGMLBlock {
public:
    bool use_gelu;
    bool tanh_gelu;
    // activation: 1 GELU, 2 tanh-approximated GELU, 0 quick GELU, -1 by
    // width (GELU at 1024 and 1280)
    CLIPMLP(int64_t d_model, int64_t intermediate_size, int activation = -1);
    ~CLIPMLP() = default;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

class CLIPLayer : public GGMLBlock {
public:
    int64_t d_model;
    int64_t n_head;
    int64_t intermediate_size;
    bool fused_qkv;
    CLIPLayer(int64_t d_model, int64_t n_head, int64_t intermediate_size, bool fused_qkv = false,
              int activation = -1, float norm_eps = 1e-5f);
    ~CLIPLayer() = default;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* mask = nullptr);
};

class CLIPEncoder : public GGMLBlock {
public:
    int32_t num_layers;
    CLIPEncoder(int32_t num_layers, int64_t d_model, int64_t n_head, int64_t intermediate_size,
                bool fused_qkv = false, int activation = -1, float norm_eps = 1e-5f);
    ~CLIPEncoder() = default;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* mask, int clip_skip,
                         const std::string& cut_prefix);
};

class CLIPEmbeddings : public GGMLBlock {
public:
    int64_t embed_dim;
    int64_t vocab_size;
    int64_t num_positions;
    bool f32_token_embedding;
    CLIPEmbeddings(int64_t embed_dim, int64_t vocab_size, int64_t num_positions, bool f32_token_embedding);
    ~CLIPEmbeddings() = default;
    void init_params(ggml_context* ctx, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                     std::string prefix) override;
    ggml_op param_usage_op(const std::string& name) const override;
};

class CLIPTextModel : public GGMLBlock {
public:
    CLIPVersion version = OPENAI_CLIP_VIT_L_14;
    int32_t vocab_size = 49408;
    int32_t n_token = 77;
    // These defaults agree with one another and have to be changed together: 768 wide over 12
    // heads is 64 per head, and the MLP width 3072 is 4 * 768.
    int32_t hidden_size = 768;
    int32_t intermediate_size = 3072;
    int32_t num_heads = 12;
    int32_t num_layers = 12;
    int32_t projection_dim = 1280;
    bool use_final_norm = true;

    // Marked explicit so that a bare CLIPVersion passed where a model is expected does not
    // silently build one.
    explicit CLIPTextModel(CLIPVersion version = OPENAI_CLIP_VIT_L_14, bool use_final_norm = true,
                           bool f32_token_embedding = false, bool fused_qkv = false);
    ~CLIPTextModel() = default;
    void init_params(ggml_context* ctx, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                     std::string prefix) override;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* input_ids, ggml_tensor* custom_table,
                         ggml_tensor* mask, uint64_t pooled_index, bool pooled, int clip_skip);
};

class CLIPTextModelRunner : public GGMLRunner {
public:
    std::shared_ptr<CLIPTextModel> model;
    // A member and not a local of build_graph, so the storage is still there after that call has
    // returned.
    std::vector<float> attention_mask;

    CLIPTextModelRunner(ggml_backend_t backend, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                        const std::string& prefix, CLIPVersion version = OPENAI_CLIP_VIT_L_14,
                        bool use_final_norm = true, bool f32_token_embedding = false,
                        std::shared_ptr<RunnerWeightManager> weight_manager = nullptr);
    ~CLIPTextModelRunner() override = default;

    std::string get_desc() override { return "clip"; }
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& prefix);
    // Width of the pooled vector: the projection's output, else the hidden
    // width.
    int64_t pooled_width() const;

    // custom_row_data is a bare pointer without a length. The caller answers for it holding
    // custom_rows full rows, since nothing in the signature can check that.
    ggml_cgraph* build_graph(const sd::Tensor<int>& input_ids, int custom_rows, const float* custom_row_data,
                             uint64_t pooled_index, bool pooled, int clip_skip);
    // Takes the graph inputs in the same order as build_graph, framed by the thread count and
    // three lifetime flags. By default both free flags are on, so a caller that wants to keep
    // buffers or weights for a following run has to say so.
    sd::Tensor<float> compute(int n_threads, const sd::Tensor<int>& input_ids, int custom_rows,
                              const float* custom_row_data, uint64_t pooled_index, bool pooled, int clip_skip,
                              bool finish_after = false, bool free_buffer_after = true,
                              bool free_weights_after = true);

private:
    std::string prefix_;
};

// ---------------------------------------------------------------- vision tower

class CLIPVisionEmbeddings : public GGMLBlock {
public:
    int64_t embed_dim;
    int32_t num_channels;
    int32_t patch_size;
    int32_t image_size;
    // At the default sizes 224 / 14 gives 16 patches per side, so 16 * 16 = 256 patches. The class
    // token adds one more position, which makes the 257 tokens of the hidden states; a tower
    // without it has 256.
    int32_t num_patches;
    int64_t num_positions;
    bool class_token;
    bool patch_bias;
    // Without the class token the tokens are the patches alone (SigLIP
    // towers, whose patch kernel also has a bias).
    CLIPVisionEmbeddings(int64_t embed_dim, int32_t num_channels = 3, int32_t patch_size = 14,
                         int32_t image_size = 224, bool class_token = true, bool patch_bias = false);
    ~CLIPVisionEmbeddings() = default;
    void init_params(ggml_context* ctx, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                     std::string prefix) override;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* pixel_values);
};

class CLIPVisionModel : public GGMLBlock {
public:
    int32_t num_channels = 3;
    int32_t patch_size = 14;
    int32_t image_size = 224;
    // Matches image_size and patch_size above: (224 / 14) squared plus the class token is 257. A
    // change to one of the three has to be carried through to the others.
    int32_t num_positions = 257;
    int32_t hidden_size;
    int32_t intermediate_size;
    int32_t num_heads;
    int32_t num_layers;

    explicit CLIPVisionModel(CLIPVersion version = OPENAI_CLIP_VIT_L_14, bool fused_qkv = false);
    // A tower whose sizes or activation differ from the version's record.
    explicit CLIPVisionModel(const CLIPSizes& sizes, bool fused_qkv = false);
    ~CLIPVisionModel() = default;
    // pixel_values [224, 224, 3, N]. Pooled: the post-normed class tokens
    // [hidden, N]; otherwise the encoder output of the chosen layer
    // [hidden, 257, N] without the post-norm.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* pixel_values, bool pooled, int clip_skip);
};

// Derives from UnaryBlock, so it can stand wherever a block with one input tensor is called
// through that interface. Its input is in_features wide and its output out_features wide.
class CLIPProjection : public UnaryBlock {
public:
    int64_t in_features;
    int64_t out_features;
    bool transpose_projection;
    CLIPProjection(int64_t in_features, int64_t out_features, bool transpose_projection = false);
    ~CLIPProjection() = default;
    void init_params(ggml_context* ctx, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                     std::string prefix) override;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

class CLIPVisionModelProjection : public GGMLBlock {
public:
    int32_t hidden_size;
    int32_t projection_dim;
    int32_t image_size = 224;
    CLIPVisionModelProjection(CLIPVersion version = OPENAI_CLIP_VIT_L_14, bool transpose_projection = false,
                              bool fused_qkv = false);
    CLIPVisionModelProjection(const CLIPSizes& sizes, bool transpose_projection, bool fused_qkv);
    ~CLIPVisionModelProjection() = default;
    // Takes the same arguments as CLIPVisionModel::forward, so the choice between pooled and
    // per-token output is made per call and not when the tower is built.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* pixel_values, bool pooled, int clip_skip);
};

class FrozenCLIPVisionEmbedder : public GGMLRunner {
public:
    std::shared_ptr<CLIPVisionModelProjection> vision_model;
    // A default member value, separate from the parameter of get_param_tensors, which has the same
    // name. In a definition that keeps that parameter name, a plain prefix means the argument and
    // the member needs this->.
    std::string prefix = "cond_stage_model.transformer";

    FrozenCLIPVisionEmbedder(ggml_backend_t backend, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                             std::shared_ptr<RunnerWeightManager> weight_manager = nullptr);
    ~FrozenCLIPVisionEmbedder() override = default;
    std::string get_desc() override { return "clip_vision"; }
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& prefix);

    ggml_cgraph* build_graph(const sd::Tensor<float>& pixel_values, bool pooled, int clip_skip);
    // Pooled: the projected embedding [projection_dim, N]; otherwise the
    // hidden states [hidden, 257, N]. Empty (with the reason logged) when the
    // image is not [224, 224, 3, N] or the run fails.
    sd::Tensor<float> compute(int n_threads, const sd::Tensor<float>& pixel_values, bool pooled, int clip_skip);
};
