/*
 * Applies adapters (low-rank pairs, plain differences, LoHa and LoKr) to ggml weights, merged once
 * or added while the model runs. The GGMLLoraModel constructor reads the tensor list and converts
 * names, load_from_file then gives the tensors memory, and afterwards the graph builders find them
 * by key: "lora.", the weight, an optional part number, a form suffix. apply merges through
 * get_weight_diff or, on the CPU, straight into weight rows; MultiLoraAdapter stacks models and
 * combines get_weight_diff with get_out_diff, which sends the layer input through the factors. The
 * builders record applied and skipped names, from which application_stats counts.
 */
#include "model/adapter/lora.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "core/kernels/gemm/gemm_f16w.h"
#include "core/kernels/ggml_lora_merge.h"
#include "core/kernels/graph_backend.h"
#include "core/platform/util.h"
#include "loading/model_manager.h"
#include "model/adapter/lora_metadata.h"
#include "names/name_conversion.h"

// Declared ahead of its definition because the shape checks in the unnamed namespace below already
// need it; it stays outside that namespace and so has external linkage.
int64_t lora_factor_rank(const ggml_tensor* factor);

namespace {

// Text encoders kept in the OpenCLIP form, with q, k and v fused into one
// in_proj: SDXL's second encoder and SD 2.x's only one.
const char* const kFusedTextEncoders[] = {"cond_stage_model.1.transformer.text_model.encoder.layers",
                                          "cond_stage_model.transformer.text_model.encoder.layers"};

// The layer paths (ending in ".") of the fused text encoders the model has.
std::vector<std::string> fused_text_encoders(const std::set<std::string>& model_tensor_names) {
    std::vector<std::string> fused;
    for (const char* layers : kFusedTextEncoders) {
        // The in_proj weight of layer 0 stands for the whole encoder: if it is in the model, the
        // encoder is taken as fused. A model with separate q, k and v yields an empty list, and
        // the renaming then changes nothing.
        if (model_tensor_names.count(std::string(layers) + ".0.self_attn.in_proj.weight") != 0) {
            fused.push_back(std::string(layers) + ".");
        }
    }
    return fused;
}

// A LoRA key of a fused encoder's q, k or v projection renamed to the part
// of in_proj it adapts (q part 0, k part 1, v part 2); others unchanged.
std::string fused_text_encoder_key(std::string name, const std::vector<std::string>& fused) {
    static const std::pair<const char*, const char*> renames[] = {
        {"self_attn.q_proj.weight", "self_attn.in_proj.weight"},
        {"self_attn.q_proj.bias", "self_attn.in_proj.bias"},
        {"self_attn.k_proj.weight", "self_attn.in_proj.weight.1"},
        {"self_attn.k_proj.bias", "self_attn.in_proj.bias.1"},
        {"self_attn.v_proj.weight", "self_attn.in_proj.weight.2"},
        {"self_attn.v_proj.bias", "self_attn.in_proj.bias.2"},
    };
    for (const std::string& layers : fused) {
        // Searched for anywhere in the key, not just at its start, since LoRA keys carry "lora."
        // in front while the bare weight path may be passed as well.
        if (name.find(layers) == std::string::npos) {
            continue;
        }
        for (const auto& r : renames) {
            size_t pos = name.find(r.first);
            // The form suffix behind the match survives the replacement:
            // "...self_attn.k_proj.weight.lora_up" becomes
            // "...self_attn.in_proj.weight.1.lora_up". A renamed key contains none of the searched
            // patterns any more, so the remaining entries leave it alone and a second pass over it
            // is harmless.
            if (pos != std::string::npos) {
                name.replace(pos, std::string(r.first).size(), r.second);
            }
        }
        break;
    }
    return name;
}

// The weight a LoRA key adapts: "lora." and the form suffix taken off, and
// the part number of a slice of a fused weight.
std::string lora_target_weight(const std::string& key) {
    // Worked example: "lora.a.weight.1.lora_down" loses "lora.", then ".lora_down", and the digits
    // after ".weight" go last, which leaves "a.weight". A key without a dot comes back as it is.
    std::string name = key.compare(0, 5, "lora.") == 0 ? key.substr(5) : key;
    size_t dot = name.rfind('.');
    if (dot == std::string::npos) {
        return name;
    }
    name.resize(dot);
    dot = name.rfind('.');
    // The size test matters because all_of is true for an empty range, so a name ending in a dot
    // would otherwise count as having a part number.
    if (dot != std::string::npos && dot + 1 < name.size() &&
        std::all_of(name.begin() + (long)dot + 1, name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        const std::string before = name.substr(0, dot);
        // Digits are dropped just behind ".weight" or ".bias". A path such as "blocks.3" keeps its
        // number, because there it names a layer and not a slice.
        if (ends_with(before, ".weight") || ends_with(before, ".bias")) {
            name.resize(dot);
        }
    }
    return name;
}

// Part 0 carries no number, so an ordinary weight and the first slice of a fused one share the
// same key: "a.weight", then "a.weight.1", "a.weight.2". lora_target_weight undoes this numbering.
std::string part_key(const std::string& name, int index) {
    return index == 0 ? name : name + "." + std::to_string(index);
}

// The types accepted for alpha and scale values. load_from_file drops scalars of other types and
// scalar_tensor refuses them, so the two must keep using the same test.
bool scalar_type_readable(ggml_type type) {
    return type == GGML_TYPE_F32 || type == GGML_TYPE_F16 || type == GGML_TYPE_BF16 || type == GGML_TYPE_I32;
}

ggml_tensor* to_f32(ggml_context* ctx, ggml_backend_t backend, ggml_tensor* t) {
    // Null passes through, which lets callers widen an optional Tucker core without testing for
    // it. An F32 tensor is returned itself and not as a copy, so the result must not be written to
    // in place.
    if (t == nullptr || t->type == GGML_TYPE_F32) {
        return t;
    }
    // The matrix-product widening cannot view a block-quantised tensor as
    // one column; those are dequantised by a copy.
    if (ggml_is_quantized(t->type)) {
        return ggml_cast(ctx, t, GGML_TYPE_F32);
    }
    return ggml_ext_cast_f32(ctx, backend, t);
}

ggml_tensor* to_f16(ggml_context* ctx, ggml_tensor* t) {
    // As in to_f32, null stays null and a tensor already of the wanted type is handed back without
    // a copy.
    if (t == nullptr || t->type == GGML_TYPE_F16) {
        return t;
    }
    return ggml_cast(ctx, t, GGML_TYPE_F16);
}

// Appends d to the joined result along axis (the first part becomes it).
ggml_tensor* join_part(ggml_context* ctx, ggml_tensor* result, ggml_tensor* d, int axis) {
    if (result == nullptr) {
        return d;
    }
    return ggml_concat(ctx, result, d, axis);
}

// Whether a and b can be joined along axis (all other extents equal).
bool joinable(const ggml_tensor* a, const ggml_tensor* b, int axis) {
    // With nothing joined yet any part fits, since it becomes the result itself.
    if (a == nullptr) {
        return true;
    }
    for (int k = 0; k < 4; k++) {
        if (k != axis && a->ne[k] != b->ne[k]) {
            return false;
        }
    }
    return true;
}

// Appends one part's difference to the joined result along its last axis;
// false (result untouched) when the part's other extents do not match.
bool append_part(ggml_context* ctx, ggml_tensor*& result, ggml_tensor* d) {
    // ggml_n_dims ignores trailing extents of 1, so the axis follows from the result so far: two
    // [768, 768] parts join along axis 1 to [768, 1536], while two bias parts of [768] join along
    // axis 0 to [1536]. A result of a single row counts as one-dimensional and would grow along
    // axis 0, which row_merge_parts has to allow for.
    const int axis = result == nullptr ? 0 : ggml_n_dims(result) - 1;
    if (!joinable(result, d, axis)) {
        return false;
    }
    result = join_part(ctx, result, d, axis);
    return true;
}

// Difference of a low-rank pair with a Tucker core, laid out like the
// convolution weight [kw, kh, in, out]: down [.., in, r] (1x1), core
// [kw, kh, r, r'] (a convolution from r to r' channels), up [.., r', out].
ggml_tensor* tucker_diff(ggml_context* ctx, ggml_tensor* down, ggml_tensor* mid, ggml_tensor* up) {
    // Ranks come from the core, and in and out follow by dividing the element counts, so down and
    // up may be stored as matrices or as 1x1 convolutions. The divisions are exact only after
    // tucker_shapes_ok or lycoris_pair_shapes_ok has passed.
    const int64_t kw = mid->ne[0], kh = mid->ne[1], r = mid->ne[2], r2 = mid->ne[3];
    const int64_t in = ggml_nelements(down) / r;
    const int64_t out = ggml_nelements(up) / r2;
    ggml_tensor* down_t = ggml_cont(ctx, ggml_transpose(ctx, ggml_reshape_2d(ctx, ggml_ext_cont(ctx, down), in, r)));
    // core with its input rank innermost: [r, kw, kh, r']
    ggml_tensor* core = ggml_cont(ctx, ggml_permute(ctx, mid, 1, 2, 0, 3));
    // ggml_mul_mat sums over the first axis of both operands, so each contraction needs its rank
    // moved innermost first. With a 3x3 kernel, 320 inputs and r = r' = 16, this gives [144, 320].
    ggml_tensor* t = ggml_mul_mat(ctx, ggml_reshape_2d(ctx, core, r, kw * kh * r2), down_t);  // [kw*kh*r', in]
    // Splits the 144 into [9, 16, 320] and swaps the first two axes to [16, 9, 320], which puts r'
    // innermost for the product with up. The permuted view has to be made contiguous before it can
    // be reshaped.
    t = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_3d(ctx, t, kw * kh, r2, in), 1, 0, 2, 3));  // [r', kw*kh, in]
    // Sums over r'. In the example [16, 2880] times [16, 640] gives [2880, 640], whose memory
    // order is already kw, kh, in, out, so a reshape to [3, 3, 320, 640] is enough to finish.
    ggml_tensor* d = ggml_mul_mat(ctx, ggml_reshape_2d(ctx, t, r2, kw * kh * in),
                                  ggml_reshape_2d(ctx, ggml_ext_cont(ctx, up), r2, out));  // [kw*kh*in, out]
    return ggml_reshape_4d(ctx, d, kw, kh, in, out);
}

// Whether down / core / up of a Tucker pair chain.
bool tucker_shapes_ok(const ggml_tensor* down, const ggml_tensor* mid, const ggml_tensor* up) {
    // The up factor holds r' in its first extent when stored as a matrix [r', out] and in its
    // third when stored as a convolution [1, 1, r', out]. The divisibility tests guard the exact
    // divisions made in tucker_diff.
    return ggml_n_dims(mid) >= 3 && ggml_nelements(down) % mid->ne[2] == 0 && ggml_nelements(up) % mid->ne[3] == 0 &&
           lora_factor_rank(down) == mid->ne[2] &&
           (ggml_n_dims(up) <= 2 ? up->ne[0] : up->ne[2]) == mid->ne[3];
}

// A factor pair of LyCORIS's LoHa and LoKr forms, b [in, r] and a [r, out]
// (ggml order), optionally with a Tucker core t [kw, kh, r, r'] (stored
// [r', r, kh, kw] by PyTorch): a is then stored [out, r'], and the product
// contracts the core with b over r and with a over r' (a convolution from in
// to out channels with the core's kernel).
bool lycoris_pair_shapes_ok(ggml_tensor* b, ggml_tensor* a, ggml_tensor* t, std::string* reason) {
    if (t == nullptr) {
        return ggml_ext_merge_lora_shapes_ok(b, a, nullptr, reason);
    }
    // a's extents as transposed (its first two axes swapped) for the core
    const int64_t a_rank = ggml_n_dims(a) <= 2 ? a->ne[1] : a->ne[2];
    // The core's third extent must equal the rank of b and its fourth that of a. Since a is stored
    // with its first two axes swapped here, its rank is read from the second extent of a matrix.
    if (ggml_n_dims(t) >= 3 && ggml_nelements(b) % t->ne[2] == 0 && ggml_nelements(a) % t->ne[3] == 0 &&
        lora_factor_rank(b) == t->ne[2] && a_rank == t->ne[3]) {
        return true;
    }
    // The reason is optional, so a caller that just wants the verdict may pass null.
    if (reason != nullptr) {
        *reason = "Tucker core does not match its factor ranks";
    }
    return false;
}

// The pair's product laid out like the weight, from F32 tensors whose shapes
// passed lycoris_pair_shapes_ok.
ggml_tensor* lycoris_pair_product(ggml_context* ctx, ggml_tensor* b, ggml_tensor* a, ggml_tensor* t) {
    if (t == nullptr) {
        return ggml_ext_merge_lora(ctx, b, a, nullptr);
    }
    // With a core, a is stored as [out, r'], while tucker_diff expects the up layout [r', out];
    // without this transpose the last contraction would run over the output channels.
    return tucker_diff(ctx, b, t, ggml_cont(ctx, ggml_transpose(ctx, a)));
}

}  // namespace

// Reads the rank from the outermost extent of a down factor: [in, r] gives ne[1] and [kw, kh, in,
// r] gives ne[3]. ggml_n_dims drops trailing extents of 1, so a rank-1 factor [in, 1] reports one
// dimension; rounding an odd count up to the next even one finds the 1 again instead of returning
// in.
int64_t lora_factor_rank(const ggml_tensor* factor) {
    int n = ggml_n_dims(factor);
    if (n % 2 != 0) {
        n++;
    }
    return factor->ne[std::min(n, 4) - 1];
}

// ---------------------------------------------------------------- model

std::function<std::string(const std::string&, SDVersion)> lora_name_converter(
    const std::set<std::string>& model_tensors) {
    // The closure holds its data through shared pointers, so it does not depend on the caller's
    // set staying alive, and copies of the returned std::function share one matcher cache.
    auto weights = std::make_shared<const std::set<std::string>>(model_tensors);
    auto fused = std::make_shared<const std::vector<std::string>>(fused_text_encoders(model_tensors));
    auto matchers = std::make_shared<std::map<SDVersion, LoraNameMatcher>>();
    return [weights, fused, matchers](const std::string& name, SDVersion version) {
        // One matcher is built per version, on the first name converted for it, and reused
        // afterwards.
        auto it = matchers->find(version);
        if (it == matchers->end()) {
            // Tells the matcher whether a candidate key would land on a weight of this model. It
            // applies the same fused-encoder renaming and suffix stripping as the later lookups,
            // so a k_proj key counts as a hit when the model has just the fused in_proj.
            auto adapts = [weights, fused](const std::string& key) {
                return weights->count(lora_target_weight(fused_text_encoder_key(key, *fused))) != 0;
            };
            it = matchers->emplace(version, LoraNameMatcher(version, *weights, adapts)).first;
        }
        return it->second.convert(name);
    };
}

GGMLLoraModel::GGMLLoraModel(const std::string& id, ggml_backend_t backend, const std::string& path,
                             const std::string& name_prefix, SDVersion version, ggml_backend_t params,
                             const std::set<std::string>* model_tensors)
    : GGMLRunner(backend, nullptr), lora_id(id), file_path(path), params_backend(params) {
    // The model manager is kept both as model_manager, used for loading, and as the runner's
    // weight_manager.
    model_manager = std::make_shared<ModelManager>();
    weight_manager = model_manager;
    // The names are converted only after the adapter config of the file's
    // metadata has been matched against them as stored.
    ModelLoader& loader = model_manager->loader;
    // The caller's version is used only where the loader does not have one yet; VERSION_COUNT
    // stands for an unknown version on both sides.
    if (loader.version == VERSION_COUNT && version != VERSION_COUNT) {
        loader.version = version;
    }
    if (!loader.init_from_file(file_path, "lora." + name_prefix)) {
        // A constructor cannot return a status, so the failure is remembered here and
        // load_from_file reports it.
        load_failed = true;
        return;
    }
    // Without the model's tensor names an empty function is passed on; read_metadata_alphas then
    // falls back to convert_tensor_name.
    const auto convert = model_tensors != nullptr ? lora_name_converter(*model_tensors)
                                                  : std::function<std::string(const std::string&, SDVersion)>();
    read_metadata_alphas(convert, loader.version == VERSION_COUNT ? loader.get_sd_version() : loader.version,
                         name_prefix);
    if (!loader.convert_tensors_name(convert)) {
        load_failed = true;
    }
}

// Fills metadata_alphas from the adapter config in the safetensors metadata, keyed like the
// converted alpha tensors. It needs the names as stored, so it must run before
// convert_tensors_name changes the loader's map. When the config is absent or unreadable the map
// stays empty.
void GGMLLoraModel::read_metadata_alphas(const std::function<std::string(const std::string&, SDVersion)>& convert,
                                         SDVersion version, const std::string& name_prefix) {
    const ModelLoader& loader = model_manager->loader;
    auto it = loader.safetensors_metadata.find(kLoraAdapterMetadataKey);
    if (it == loader.safetensors_metadata.end()) {
        return;
    }
    const std::string prefix = "lora." + name_prefix;
    std::vector<LoraDownFactor> downs;
    for (const auto& entry : loader.tensor_storage_map) {
        const TensorStorage& record = entry.second;
        // Records without a dimension are passed over because the rank is read from the last
        // extent, at index n_dims - 1.
        if (entry.first.compare(0, prefix.size(), prefix) != 0 || record.n_dims < 1) {
            continue;
        }
        // Down factors are [rank, in] or [rank, in, kh, kw]: the rank is the
        // outermost extent.
        downs.push_back({entry.first.substr(prefix.size()), record.ne[record.n_dims - 1]});
    }
    std::string error;
    const auto alphas = lora_metadata_alphas(it->second, downs, &error);
    if (!error.empty()) {
        LOG_WARN("the adapter config in the metadata of '%s' cannot be read (%s); alpha is taken as the rank",
                 file_path.c_str(), error.c_str());
        return;
    }
    for (const auto& kv : alphas) {
        const std::string stored = prefix + kv.first;
        // Converted with the same function and version as the tensors themselves, since the
        // resulting key is only of use if it agrees with the loaded names.
        std::string key = convert ? convert(stored, version) : convert_tensor_name(stored, version);
        static const std::string down = ".lora_down";
        if (!ends_with(key, down)) {
            continue;
        }
        // Example: "lora.a.weight.lora_down" becomes "lora.a.weight.alpha", exactly the alpha name
        // that find_lora_part builds and lora_part_scale looks up. Keys that do not end in
        // ".lora_down" were left out just above.
        key.replace(key.size() - down.size(), down.size(), ".alpha");
        metadata_alphas[key] = kv.second;
    }
}

GGMLLoraModel::~GGMLLoraModel() {
    // The compute buffer goes first, then the plain pointers in lora_tensors, and the reference to
    // the manager behind those tensors last, so that no table still points at tensors whose
    // manager is gone.
    free_compute_buffer();
    lora_tensors.clear();
    model_manager.reset();
}

bool GGMLLoraModel::load_from_file(int n_threads, const TensorFilter& filter) {
    LOG_INFO("loading LoRA from '%s'", file_path.c_str());
    // A failure recorded by the constructor surfaces here, before anything is allocated.
    if (load_failed) {
        LOG_ERROR("init lora model loader from file failed: '%s'", file_path.c_str());
        return false;
    }
    model_manager->n_threads = n_threads;
    model_manager->loader.set_n_threads(n_threads);

    std::mutex mutex;
    std::unordered_map<std::string, TensorStorage> collected;
    // This pass just notes which tensors are wanted and gives the loader no destination; the
    // memory is arranged further down through the model manager. Returning true for a filtered
    // tensor means "carry on", not "taken". The lock allows calls from several loader threads.
    auto collect = [&](const TensorStorage& record, ggml_tensor** dst) -> bool {
        (void)dst;
        if (filter && !filter(record.name)) {
            return true;
        }
        std::lock_guard<std::mutex> lock(mutex);
        collected[record.name] = record;
        return true;
    };
    if (!model_manager->loader.load_tensors(collect, false, nullptr, false)) {
        LOG_ERROR("init lora model loader from file failed: '%s'", file_path.c_str());
        return false;
    }
    // A filter that leaves nothing over is a success: the model then has no tensors and its
    // lookups find nothing.
    if (collected.empty()) {
        return true;
    }

    // Sorted by name, so registration and the list given to prepare_params follow a fixed order
    // rather than that of the hash map.
    std::map<std::string, ggml_tensor*> ordered;
    for (const auto& entry : collected) {
        const TensorStorage& record = entry.second;
        const bool scalar = ends_with(record.name, ".alpha") || ends_with(record.name, ".scale");
        if (scalar && (!scalar_type_readable(record.type) || record.nelements() < 1)) {
            // A scale the engine cannot read would otherwise stop the graph
            // build; the layer keeps the default scale instead.
            LOG_WARN("skip LoRA scalar |%s| of type %s: only f32, f16, bf16 and i32 are supported",
                     record.name.c_str(), ggml_type_name(record.type));
            continue;
        }
        // A fifth extent of 1 adds no elements and is simply cut off by the clamp below; a larger
        // one cannot be expressed in ggml's four dimensions.
        if (record.n_dims > 4 && record.ne[4] != 1) {
            LOG_WARN("skip LoRA tensor |%s|: more than four dimensions", record.name.c_str());
            continue;
        }
        // Clamped to 1 through 4, so a scalar stored without dimensions becomes a one-element
        // tensor.
        int n_dims = std::max(1, std::min(4, (int)record.n_dims));
        ggml_tensor* t = ggml_new_tensor(params_ctx, record.type, n_dims, record.ne);
        ordered[record.name] = t;
        // Entered before registration, which is why the failure paths below clear lora_tensors
        // again: otherwise lookups would find tensors that never received data.
        lora_tensors[record.name] = t;
    }
    if (ordered.empty()) {
        return true;
    }
    if (!model_manager->register_param_tensors("LoRA", ordered, ModelManager::Resident, runtime_backend,
                                               params_backend)) {
        LOG_ERROR("lora model manager registration failed");
        lora_tensors.clear();
        return false;
    }
    if (!model_manager->validate_registered_tensors()) {
        LOG_ERROR("lora model manager registration failed");
        lora_tensors.clear();
        return false;
    }
    std::vector<ggml_tensor*> all;
    all.reserve(ordered.size());
    for (const auto& kv : ordered) {
        all.push_back(kv.second);
    }
    // Registration and validation come before this call, which is given the same tensors that were
    // registered.
    if (!model_manager->prepare_params(all)) {
        LOG_ERROR("lora model manager prepare params failed");
        lora_tensors.clear();
        return false;
    }
    params_tensor_set_dirty = true;
    LOG_DEBUG("finished loaded lora");
    return true;
}

void GGMLLoraModel::preprocess_lora_tensors(const std::set<std::string>& model_tensor_names) {
    // Runs once per model. The first call's tensor names decide the renaming, and later calls
    // return at once even if they bring a different set. For a model with a fused encoder it has
    // to come before the lookups by weight name.
    if (tensors_preprocessed) {
        return;
    }
    tensors_preprocessed = true;
    const std::vector<std::string> fused = fused_text_encoders(model_tensor_names);
    if (fused.empty()) {
        return;
    }
    // A new map is built because the keys themselves change; the tensors are shared, not copied.
    std::unordered_map<std::string, ggml_tensor*> renamed;
    for (const auto& kv : lora_tensors) {
        renamed[fused_text_encoder_key(kv.first, fused)] = kv.second;
    }
    lora_tensors = std::move(renamed);
    // The alphas must follow the same renaming, since lora_part_scale looks them up under the
    // alpha name of the renamed part.
    std::unordered_map<std::string, float> alphas;
    for (const auto& kv : metadata_alphas) {
        alphas[fused_text_encoder_key(kv.first, fused)] = kv.second;
    }
    metadata_alphas = std::move(alphas);
}

// Returns the LoRA names whose weight the model does not have, after the same renaming and
// stripping the lookups rely on. The sort gives a stable order even when the caller's names come
// from a hash map.
std::vector<std::string> lora_names_without_target(const std::vector<std::string>& lora_names,
                                                   const std::set<std::string>& model_tensors) {
    const std::vector<std::string> fused = fused_text_encoders(model_tensors);
    std::vector<std::string> out;
    for (const std::string& n : lora_names) {
        if (model_tensors.count(lora_target_weight(fused_text_encoder_key(n, fused))) == 0) {
            out.push_back(n);
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Returns the LoRA names that adapt the last layer of the encoder under
// "cond_stage_model.transformer" for SD 2.x and SDXL, the layer treated here as not run. Other
// versions yield an empty list, and so does a model with fewer than two such layers.
std::vector<std::string> lora_names_on_unrun_layers(const std::vector<std::string>& lora_names, SDVersion version,
                                                    const std::set<std::string>& model_tensors) {
    if (!sd_version_is_sd2(version) && !sd_version_is_sdxl(version)) {
        return {};
    }
    static const std::string layers = "cond_stage_model.transformer.text_model.encoder.layers.";
    long last = -1;
    // The set is sorted, so the keys with this prefix form one run starting at lower_bound. They
    // are sorted as text, with "10" before "2", so the highest layer has to be found with max and
    // is not simply the last key. strtol stops at the dot behind the number.
    for (auto it = model_tensors.lower_bound(layers); it != model_tensors.end() && starts_with(*it, layers); ++it) {
        last = std::max(last, std::strtol(it->c_str() + layers.size(), nullptr, 10));
    }
    if (last < 1) {
        return {};
    }
    // The closing dot keeps layer 1 from also matching layers 10 and 11.
    const std::string unrun = layers + std::to_string(last) + ".";
    const std::vector<std::string> fused = fused_text_encoders(model_tensors);
    std::vector<std::string> out;
    for (const std::string& n : lora_names) {
        const std::string weight = lora_target_weight(fused_text_encoder_key(n, fused));
        // The weight must exist in the model too; a name without a target is the business of
        // lora_names_without_target.
        if (starts_with(weight, unrun) && model_tensors.count(weight) != 0) {
            out.push_back(n);
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> GGMLLoraModel::tensors_on_unrun_layers(const std::set<std::string>& model_tensors,
                                                                SDVersion version) const {
    std::vector<std::string> names;
    names.reserve(lora_tensors.size());
    for (const auto& kv : lora_tensors) {
        names.push_back(kv.first);
    }
    return lora_names_on_unrun_layers(names, version, model_tensors);
}

std::vector<std::string> GGMLLoraModel::tensors_without_target(const std::set<std::string>& model_tensors) const {
    // The names as loaded: once preprocessed, a fused encoder's keys already
    // carry their in_proj part, which the renaming leaves as it is.
    std::vector<std::string> names;
    names.reserve(lora_tensors.size());
    for (const auto& kv : lora_tensors) {
        names.push_back(kv.first);
    }
    return lora_names_without_target(names, model_tensors);
}

ggml_tensor* GGMLLoraModel::find(const std::string& key) const {
    auto it = lora_tensors.find(key);
    return it == lora_tensors.end() ? nullptr : it->second;
}

ggml_tensor* GGMLLoraModel::scalar_tensor(const std::string& key) const {
    ggml_tensor* t = find(key);
    // Callers read the value while the graph is still being built, so the tensor needs a buffer
    // already. Anything unreadable counts as absent, and the caller falls back to its default
    // scale.
    if (t == nullptr || t->buffer == nullptr || !scalar_type_readable(t->type)) {
        return nullptr;
    }
    return t;
}

void GGMLLoraModel::warn_incompatible(const std::string& weight_name, const std::string& message) {
    // insert reports whether the name is new, so each weight is warned about at most once even
    // though graphs are built again and again.
    if (warned_model_tensors.insert(weight_name).second) {
        LOG_WARN("%s", message.c_str());
    }
}

void GGMLLoraModel::skip_names(const std::vector<std::string>& names) {
    for (const auto& n : names) {
        // Callers pass every name a part might have; those the file does not contain are dropped
        // here, which keeps the skipped count within the number of loaded tensors.
        if (lora_tensors.count(n)) {
            skipped_lora_tensors.insert(n);
        }
    }
}

// ---------------------------------------------------------------- weight differences

ggml_tensor* GGMLLoraModel::get_raw_weight_diff(const std::string& name, ggml_context* ctx, ggml_backend_t backend) {
    ggml_tensor* result = nullptr;
    // Parts are read in order until the first missing one. A part that does not fit ends the loop
    // as well, but the parts joined before it are still returned.
    for (int i = 0;; i++) {
        const std::string diff_name = "lora." + part_key(name, i) + ".diff";
        ggml_tensor* diff = find(diff_name);
        if (diff == nullptr) {
            break;
        }
        // Never in place: an F32 difference stored contiguous is the loaded
        // tensor itself, which every later graph reads again.
        ggml_tensor* d = ggml_ext_scale(ctx, ggml_ext_cont(ctx, to_f32(ctx, backend, diff)), multiplier, false);
        if (!append_part(ctx, result, d)) {
            skip_names({diff_name});
            break;
        }
        applied_lora_tensors.insert(diff_name);
    }
    return result;
}

GGMLLoraModel::LoraPart GGMLLoraModel::find_lora_part(const std::string& name, int index) const {
    LoraPart p;
    // Looks the tensors up without recording anything, so it also serves for probing. Missing
    // factors are null, while the names are filled in either way, for error lists and scale
    // lookups.
    const std::string base = "lora." + part_key(name, index);
    p.up_name    = base + ".lora_up";
    p.mid_name   = base + ".lora_mid";
    p.down_name  = base + ".lora_down";
    p.scale_name = base + ".scale";
    p.alpha_name = base + ".alpha";
    p.up         = find(p.up_name);
    p.mid        = find(p.mid_name);
    p.down       = find(p.down_name);
    return p;
}

// Returns how many zero rows stand in for slice index when the file leaves it out, or 0 when it is
// no gap, which tells the calling loop to stop. The answer depends on the later parts: without a
// complete pair behind it, a missing slice is simply the end.
int64_t GGMLLoraModel::lora_gap_rows(const std::string& name, int index, int64_t weight_rows) const {
    // A fused weight holds at most a handful of slices; a file adapting some
    // of them need not name the ones before.
    const int kMaxParts = 8;
    const LoraPart self = find_lora_part(name, index);
    // Even one factor on its own rules out a gap; the calling loop then ends at this incomplete
    // pair.
    if (self.down != nullptr || self.up != nullptr) {
        return 0;
    }
    // A slice adapted in another form is no gap.
    for (const char* form : {".lokr_w1", ".lokr_w1_a", ".hada_w1_a", ".diff"}) {
        if (find("lora." + part_key(name, index) + form) != nullptr) {
            return 0;
        }
    }
    bool later = false;
    for (int j = index + 1; j < kMaxParts && !later; j++) {
        const LoraPart p = find_lora_part(name, j);
        later = p.down != nullptr && p.up != nullptr;
    }
    if (!later) {
        return 0;
    }
    // Slices before the MLP input of a fused layer (q, k, v) are all as
    // wide: a missing one is taken as wide as the first plain pair given.
    // A file that adapts only the MLP input gives a pair wider than those
    // slices; where the gaps at its width would overrun the weight, they
    // share the rows the given pairs leave.
    int64_t width = 0, given_rows = 0;
    int gaps = 0, pending = 0;
    for (int j = 0; j < kMaxParts; j++) {
        const LoraPart p = find_lora_part(name, j);
        if (p.down == nullptr || p.up == nullptr) {
            // Missing slices are held as pending and count as gaps only once a given pair follows,
            // so those behind the last pair never enter the sum.
            pending++;
            continue;
        }
        // Widths can be read from ne[1] only for plain matrix pairs; with a Tucker core or a
        // convolution no gap is assumed.
        if (p.mid != nullptr || ggml_n_dims(p.up) > 2 || ggml_n_dims(p.down) > 2) {
            return 0;
        }
        if (width == 0) width = p.up->ne[1];
        given_rows += p.up->ne[1];
        gaps += pending;
        pending = 0;
    }
    // Example: a weight of 21504 rows (three slices of 3072 and one of 12288) with just the last
    // slice adapted. Width is 12288, and 12288 + 3 * 12288 exceeds 21504, so the three gaps share
    // 21504 - 12288 = 9216 rows, 3072 each. With weight_rows 0 this step is off and the plain
    // width is used.
    if (width > 0 && weight_rows > 0 && gaps > 0 && given_rows + gaps * width > weight_rows &&
        weight_rows > given_rows && (weight_rows - given_rows) % gaps == 0) {
        return (weight_rows - given_rows) / gaps;
    }
    return width;
}

// Marks the part's tensors as applied and returns multiplier times the part's own scale. It reads
// the rank from down, so it may be called only for a complete pair, and the callers do so after
// the shape check.
float GGMLLoraModel::record_lora_part(const LoraPart& p) {
    applied_lora_tensors.insert(p.up_name);
    applied_lora_tensors.insert(p.down_name);
    if (p.mid != nullptr) {
        applied_lora_tensors.insert(p.mid_name);
    }
    std::string used;
    const float s = lora_part_scale(p.scale_name, p.alpha_name, lora_factor_rank(p.down), &used);
    if (!used.empty()) {
        applied_lora_tensors.insert(used);
    }
    return multiplier * s;
}

// The first source found wins: a scale tensor taken as it is, an alpha tensor divided by the rank,
// an alpha from the metadata divided by the rank, else 1. Alpha 8 at rank 16 gives 0.5. The name
// of a tensor used is returned through used; a metadata alpha leaves it empty because no loaded
// tensor belongs to it.
float GGMLLoraModel::lora_part_scale(const std::string& scale_name, const std::string& alpha_name, int64_t rank,
                                     std::string* used) const {
    if (ggml_tensor* st = scalar_tensor(scale_name)) {
        *used = scale_name;
        return ggml_ext_backend_tensor_get_f32(st);
    }
    if (ggml_tensor* at = scalar_tensor(alpha_name)) {
        *used = alpha_name;
        return ggml_ext_backend_tensor_get_f32(at) / (float)rank;
    }
    auto it = metadata_alphas.find(alpha_name);
    if (it != metadata_alphas.end()) {
        return it->second / (float)rank;
    }
    return 1.f;
}

ggml_tensor* GGMLLoraModel::get_lora_weight_diff(const std::string& name, ggml_context* ctx, ggml_backend_t backend,
                                                int64_t weight_rows) {
    ggml_tensor* result = nullptr;
    int64_t gap_rows = 0;  // zero rows owed to missing slices before the next part
    for (int i = 0;; i++) {
        const LoraPart p = find_lora_part(name, i);
        if (p.down == nullptr || p.up == nullptr) {
            // Missing slices are summed up until the next given pair. The loop is sure to end,
            // because lora_gap_rows returns 0 as soon as no pair follows.
            const int64_t rows = lora_gap_rows(name, i, weight_rows);
            if (rows == 0) {
                break;
            }
            gap_rows += rows;
            continue;
        }
        if (gap_rows > 0) {
            // The zeros must be as wide as the part, down->ne[0], and come before it, so the part
            // lands on its own rows. If they open the weight, they become the start of the result.
            ggml_tensor* zeros = ggml_ext_full(ctx, 0.f, p.down->ne[0], gap_rows, 1, 1);
            if (!append_part(ctx, result, zeros)) {
                break;
            }
            gap_rows = 0;
        }
        const std::vector<std::string> names = {p.up_name, p.down_name, p.mid_name, p.scale_name, p.alpha_name};
        std::string reason;
        // The reason is filled in by the plain check alone, so a Tucker pair gets its text below.
        const bool shapes_ok = p.mid != nullptr ? tucker_shapes_ok(p.down, p.mid, p.up)
                                                : ggml_ext_merge_lora_shapes_ok(p.down, p.up, nullptr, &reason);
        if (!shapes_ok) {
            if (reason.empty()) reason = "LoRA mid does not match the up and down ranks";
            skip_names(names);
            warn_incompatible(name, sd_format("skip incompatible LoRA tensor |%s|: %s", name.c_str(), reason.c_str()));
            // One bad part drops the whole low-rank difference, since the slices behind it could
            // no longer be placed. get_weight_diff then goes on to the next form.
            return nullptr;
        }
        ggml_tensor* up = to_f32(ctx, backend, p.up);
        ggml_tensor* mid = to_f32(ctx, backend, p.mid);
        ggml_tensor* down = to_f32(ctx, backend, p.down);
        const float scale = record_lora_part(p);
        ggml_tensor* d = mid != nullptr ? tucker_diff(ctx, down, mid, up) : ggml_ext_merge_lora(ctx, down, up, nullptr);
        if (d == nullptr) {
            break;
        }
        // Scaling in place is fine here, unlike in get_raw_weight_diff: d is a fresh product and
        // not a loaded tensor.
        d = ggml_ext_scale(ctx, ggml_ext_cont(ctx, d), scale, true);
        if (!append_part(ctx, result, d)) {
            skip_names(names);
            break;
        }
    }
    return result;
}

// Returns the parts if together they cover the weight exactly, so that merge_lora_rows can add
// them without building a full difference, and an empty list otherwise. It records and warns about
// nothing; on an empty list the caller takes get_weight_diff.
std::vector<GGMLLoraModel::LoraPart> GGMLLoraModel::row_merge_parts(const std::string& name,
                                                                     const ggml_tensor* weight) const {
    if (!ggml_lora_merge_rows_writable(weight)) {
        return {};
    }
    // The conditions under which get_weight_diff takes the LoRA form, joins
    // every part along the output rows and adds it to the weight without
    // padding: the parts then cover the weight's rows (of K values each) one
    // after another. Anything else takes the general path, which also
    // reports what does not fit.
    std::vector<LoraPart> parts;
    int64_t K = 0, rows = 0;
    for (int i = 0;; i++) {
        LoraPart p = find_lora_part(name, i);
        // Gaps are not bridged here. A missing slice ends the list, the row total then falls short
        // of the weight, and the general path deals with it.
        if (p.down == nullptr || p.up == nullptr) {
            break;
        }
        if (p.mid != nullptr || !ggml_ext_merge_lora_shapes_ok(p.down, p.up, nullptr, nullptr)) {
            return {};
        }
        const int64_t rank = lora_factor_rank(p.down);
        const int64_t k = ggml_nelements(p.down) / rank, out = ggml_nelements(p.up) / rank;
        // A later part joins the rows only when the rows so far form a
        // matrix of more than one row (else it would join along the first
        // axis) of the same width.
        if (i > 0 && (k != K || rows < 2)) {
            return {};
        }
        K = k;
        rows += out;
        parts.push_back(std::move(p));
    }
    // Example: three parts of K = 768 with 768 rows each give 768 * 2304 values, which fits a
    // weight [768, 2304]. With just the first two, 768 * 1536 falls short and the list is refused.
    if (parts.empty() || K * rows != ggml_nelements(weight)) {
        return {};
    }
    return parts;
}

// Expects parts accepted by row_merge_parts for this same weight: the row offsets below are not
// checked again. The nodes write into the weight itself, so there is no result tensor to return.
void GGMLLoraModel::merge_lora_rows(ggml_context* ctx, ggml_backend_t backend, ggml_cgraph* gf, ggml_tensor* weight,
                                    const std::vector<LoraPart>& parts) {
    // F16 and F32 factors are read as stored; other types are widened first.
    auto factor = [&](ggml_tensor* t) { return t->type == GGML_TYPE_F16 ? t : to_f32(ctx, backend, t); };
    const size_t ts = ggml_type_size(weight->type);
    int64_t row = 0;
    for (const LoraPart& p : parts) {
        const int64_t rank = lora_factor_rank(p.down);
        const int64_t K = ggml_nelements(p.down) / rank, out = ggml_nelements(p.up) / rank;
        const float scale = record_lora_part(p);
        // The view starts row * K values into the weight. For an F16 weight with K = 768, the
        // second part at row 768 begins at 768 * 768 * 2 = 1179648 bytes.
        ggml_tensor* rows = ggml_view_2d(ctx, weight, K, out, K * ts, (size_t)(row * K) * ts);
        // Added to the graph here, because nothing later refers to these nodes and they would
        // otherwise not be computed.
        ggml_build_forward_expand(gf, ggml_lora_merge_rows(ctx, rows, factor(p.down), factor(p.up), scale));
        row += out;
    }
}

// The LoHa difference is the element-wise product of two low-rank products, w1 and w2, times the
// multiplier and alpha over rank. All four factors are required, while the two Tucker cores are
// optional and independent of each other.
ggml_tensor* GGMLLoraModel::get_loha_weight_diff(const std::string& name, ggml_context* ctx, ggml_backend_t backend) {
    ggml_tensor* result = nullptr;
    for (int i = 0;; i++) {
        const std::string base = "lora." + part_key(name, i);
        const std::string n_w1b = base + ".hada_w1_b", n_w1a = base + ".hada_w1_a", n_t1 = base + ".hada_t1";
        const std::string n_w2b = base + ".hada_w2_b", n_w2a = base + ".hada_w2_a", n_t2 = base + ".hada_t2";
        const std::string n_alpha = base + ".alpha";
        ggml_tensor* w1b = find(n_w1b);
        ggml_tensor* w1a = find(n_w1a);
        ggml_tensor* t1 = find(n_t1);
        ggml_tensor* w2b = find(n_w2b);
        ggml_tensor* w2a = find(n_w2a);
        ggml_tensor* t2 = find(n_t2);
        if (w1a == nullptr || w1b == nullptr || w2a == nullptr || w2b == nullptr) {
            break;
        }
        const std::vector<std::string> names = {n_w1b, n_w1a, n_t1, n_w2b, n_w2a, n_t2, n_alpha};
        // The rank that divides alpha is taken from the first pair.
        const int64_t rank = lora_factor_rank(w1b);
        std::string reason = "LoHa factors do not chain";
        if (!lycoris_pair_shapes_ok(w1b, w1a, t1, &reason) || !lycoris_pair_shapes_ok(w2b, w2a, t2, &reason)) {
            skip_names(names);
            warn_incompatible(name, sd_format("skip incompatible LoRA tensor |%s|: %s", name.c_str(), reason.c_str()));
            return nullptr;
        }
        ggml_tensor* w1 = lycoris_pair_product(ctx, to_f32(ctx, backend, w1b), to_f32(ctx, backend, w1a),
                                               to_f32(ctx, backend, t1));
        ggml_tensor* w2 = lycoris_pair_product(ctx, to_f32(ctx, backend, w2b), to_f32(ctx, backend, w2a),
                                               to_f32(ctx, backend, t2));
        // The shapes of the products are compared after building them, because two pairs can each
        // chain and still describe differently shaped weights. Nothing has been marked as applied
        // by then.
        if (w1 == nullptr || w2 == nullptr || !ggml_are_same_shape(w1, w2)) {
            skip_names(names);
            warn_incompatible(name, sd_format("skip incompatible LoRA tensor |%s|: LoHa pairs differ in shape",
                                              name.c_str()));
            return nullptr;
        }
        for (const std::string& n : {n_w1b, n_w1a, n_w2b, n_w2a}) {
            applied_lora_tensors.insert(n);
        }
        if (t1 != nullptr) applied_lora_tensors.insert(n_t1);
        if (t2 != nullptr) applied_lora_tensors.insert(n_t2);
        float s = 1.f;
        if (ggml_tensor* at = scalar_tensor(n_alpha)) {
            s = ggml_ext_backend_tensor_get_f32(at) / (float)rank;
            applied_lora_tensors.insert(n_alpha);
        }
        // Written over w1, which is a product made for this graph; the loaded factors stay as they
        // are for later graphs.
        ggml_tensor* d = ggml_mul_inplace(ctx, w1, w2);
        d = ggml_ext_scale(ctx, ggml_ext_cont(ctx, d), multiplier * s, true);
        if (!append_part(ctx, result, d)) {
            skip_names(names);
            break;
        }
    }
    return result;
}

// The LoKr difference is the Kronecker product of w1 and w2, each stored whole or as a low-rank
// pair, w2 optionally with a Tucker core.
ggml_tensor* GGMLLoraModel::get_lokr_weight_diff(const std::string& name, ggml_context* ctx, ggml_backend_t backend) {
    ggml_tensor* result = nullptr;
    for (int i = 0;; i++) {
        const std::string base = "lora." + part_key(name, i);
        const std::string n_w1 = base + ".lokr_w1", n_w1a = base + ".lokr_w1_a", n_w1b = base + ".lokr_w1_b";
        const std::string n_w2 = base + ".lokr_w2", n_w2a = base + ".lokr_w2_a", n_w2b = base + ".lokr_w2_b";
        const std::string n_t2 = base + ".lokr_t2", n_alpha = base + ".alpha";
        const std::vector<std::string> names = {n_w1, n_w1a, n_w1b, n_w2, n_w2a, n_w2b, n_t2, n_alpha};
        ggml_tensor* w1 = find(n_w1);
        ggml_tensor* w2 = find(n_w2);
        // A whole factor takes precedence: the pair names are looked up only where it is missing,
        // so at most one of the two forms is non-null from here on.
        ggml_tensor* w1a = w1 == nullptr ? find(n_w1a) : nullptr;
        ggml_tensor* w1b = w1 == nullptr ? find(n_w1b) : nullptr;
        ggml_tensor* w2a = w2 == nullptr ? find(n_w2a) : nullptr;
        ggml_tensor* w2b = w2 == nullptr ? find(n_w2b) : nullptr;
        ggml_tensor* t2 = w2 == nullptr ? find(n_t2) : nullptr;
        if ((w1 == nullptr && (w1a == nullptr || w1b == nullptr)) || (w2 == nullptr && (w2a == nullptr || w2b == nullptr))) {
            break;
        }
        std::string reason;
        if ((w1 == nullptr && !ggml_ext_merge_lora_shapes_ok(w1b, w1a, nullptr, &reason)) ||
            (w2 == nullptr && !lycoris_pair_shapes_ok(w2b, w2a, t2, &reason))) {
            skip_names(names);
            warn_incompatible(name, sd_format("skip incompatible LoRA tensor |%s|: %s", name.c_str(), reason.c_str()));
            return nullptr;
        }
        int64_t rank = 1;
        if (w1 != nullptr) {
            w1 = to_f32(ctx, backend, w1);
        } else {
            rank = lora_factor_rank(w1b);
            w1 = ggml_ext_merge_lora(ctx, to_f32(ctx, backend, w1b), to_f32(ctx, backend, w1a), nullptr);
        }
        if (w2 != nullptr) {
            w2 = to_f32(ctx, backend, w2);
        } else {
            // Overwrites a rank taken from the first factor, so with two pairs alpha is divided by
            // the rank of the second.
            rank = lora_factor_rank(w2b);
            w2 = lycoris_pair_product(ctx, to_f32(ctx, backend, w2b), to_f32(ctx, backend, w2a),
                                      to_f32(ctx, backend, t2));
        }
        // Asked of the table again because w1 has been replaced by the built product and no longer
        // tells which form the file held; the same goes for w2 below.
        if (find(n_w1) != nullptr) {
            applied_lora_tensors.insert(n_w1);
        } else {
            applied_lora_tensors.insert(n_w1a);
            applied_lora_tensors.insert(n_w1b);
        }
        if (find(n_w2) != nullptr) {
            applied_lora_tensors.insert(n_w2);
        } else {
            applied_lora_tensors.insert(n_w2a);
            applied_lora_tensors.insert(n_w2b);
            if (t2 != nullptr) applied_lora_tensors.insert(n_t2);
        }
        float s = 1.f;
        if (ggml_tensor* at = scalar_tensor(n_alpha)) {
            s = ggml_ext_backend_tensor_get_f32(at) / (float)rank;
            applied_lora_tensors.insert(n_alpha);
        }
        // With both factors whole, rank is still 1 and there is nothing to divide alpha by, so the
        // scale falls back to 1.
        if (rank == 1) {
            s = 1.f;
        }
        // A convolution's second factor carries the kernel axes; a
        // two-dimensional first factor [in1, out1] then scales the channel
        // axes, so it is laid out as [1, 1, in1, out1].
        if (ggml_n_dims(w2) > 2 && ggml_n_dims(w1) <= 2) {
            w1 = ggml_reshape_4d(ctx, ggml_ext_cont(ctx, w1), 1, 1, w1->ne[0], w1->ne[1]);
        }
        // The Kronecker product in two steps: nearest-neighbour enlargement repeats each value of
        // w1 over a block the size of w2, and the multiplication below then repeats w2 across the
        // blocks. With w1 [4, 4] and w2 [80, 160] the result is [320, 640], and entry (100, 200)
        // is w1(1, 1) * w2(20, 40).
        ggml_tensor* up = ggml_interpolate(ctx, ggml_ext_cont(ctx, w1), w1->ne[0] * w2->ne[0], w1->ne[1] * w2->ne[1],
                                           w1->ne[2] * w2->ne[2], w1->ne[3] * w2->ne[3], GGML_SCALE_MODE_NEAREST);
        ggml_tensor* d = ggml_mul(ctx, up, ggml_ext_cont(ctx, w2));
        d = ggml_ext_scale(ctx, d, multiplier * s, true);
        if (!append_part(ctx, result, d)) {
            skip_names(names);
            break;
        }
    }
    return result;
}

// Returns the difference shaped like the weight, or null if there is none or it does not fit. The
// forms are tried in a fixed order, low-rank pair, plain difference, LoHa, LoKr, and the first one
// that yields something is used alone. With with_lora false, the pair and LoKr forms are left for
// get_out_diff, which keeps them from being added twice.
ggml_tensor* GGMLLoraModel::get_weight_diff(const std::string& name, ggml_backend_t backend, ggml_context* ctx,
                                            ggml_tensor* weight, bool with_lora) {
    ggml_tensor* diff = nullptr;
    if (with_lora) {
        // Only a matrix can have missing slices filled in by sharing its rows; 0 switches that off
        // for other weights.
        diff = get_lora_weight_diff(name, ctx, backend, ggml_n_dims(weight) == 2 ? weight->ne[1] : 0);
    }
    if (diff == nullptr) {
        diff = get_raw_weight_diff(name, ctx, backend);
    }
    if (diff == nullptr) {
        diff = get_loha_weight_diff(name, ctx, backend);
    }
    if (diff == nullptr && with_lora) {
        diff = get_lokr_weight_diff(name, ctx, backend);
    }
    if (diff == nullptr) {
        return nullptr;
    }
    // Pads a difference covering the leading rows of a fused matrix. A [3072, 9216] difference for
    // a [3072, 21504] weight gets 12288 zero rows at its end, so the remaining slice is unchanged.
    if (ggml_nelements(diff) < ggml_nelements(weight) && ggml_n_dims(diff) == 2 && ggml_n_dims(weight) == 2 &&
        diff->ne[0] == weight->ne[0]) {
        LOG_WARN("pad for %s", name.c_str());
        ggml_tensor* zeros = ggml_ext_full(ctx, 0.f, diff->ne[0], weight->ne[1] - diff->ne[1], 1, 1);
        diff = ggml_concat(ctx, diff, zeros, 1);
    }
    // Equal element counts are enough, so a [1, 1, in, out] difference also serves an [in, out]
    // weight.
    if (ggml_nelements(diff) == ggml_nelements(weight)) {
        return ggml_reshape(ctx, ggml_ext_cont(ctx, diff), weight);
    }
    const std::string prefix = "lora." + name + ".";
    // The parts were marked as applied while the difference was built, before its size could be
    // compared. Adding them to the skipped set corrects that, since application_stats looks at
    // skipped first.
    for (const auto& n : applied_lora_tensors) {
        if (n.compare(0, prefix.size(), prefix) == 0) {
            skipped_lora_tensors.insert(n);
        }
    }
    // Part names continue with "." + index, which the prefix above covers.
    warn_incompatible(name, sd_format("skip incompatible LoRA tensor |%s|: model shape = [%lld, %lld, %lld, %lld], "
                                      "LoRA shape = [%lld, %lld, %lld, %lld]",
                                      name.c_str(), (long long)weight->ne[0], (long long)weight->ne[1],
                                      (long long)weight->ne[2], (long long)weight->ne[3], (long long)diff->ne[0],
                                      (long long)diff->ne[1], (long long)diff->ne[2], (long long)diff->ne[3]));
    return nullptr;
}

// ---------------------------------------------------------------- output difference

ggml_tensor* GGMLLoraModel::get_out_diff(ggml_context* ctx, ggml_backend_t backend, ggml_tensor* x, ggml_tensor* w,
                                         WeightAdapter::ForwardParams params, const std::string& weight_name) {
    // Computes what the low-rank and LoKr parts add to the layer's output by running x through the
    // factors, so no difference of the weight's full size is formed. The weight w serves for its
    // extents alone.
    const bool conv = params.op_type == WeightAdapter::op_type_t::OP_CONV2D;
    // A fused layer's parts lie side by side in the output: along the channels (axis 2) for a
    // convolution, along the features (axis 0) for a linear layer.
    const int out_axis = conv ? 2 : 0;
    const int64_t model_out = conv ? w->ne[3] : w->ne[1];
    const auto& cp = params.conv2d_params;
    ggml_tensor* result = nullptr;
    // Names are gathered here and count as applied only when the joined output has the model's
    // size at the end.
    std::vector<std::string> used;
    for (int i = 0;; i++) {
        const std::string base = "lora." + part_key(weight_name, i);
        const std::string n_w1 = base + ".lokr_w1", n_w1a = base + ".lokr_w1_a", n_w1b = base + ".lokr_w1_b";
        const std::string n_w2 = base + ".lokr_w2", n_w2a = base + ".lokr_w2_a", n_w2b = base + ".lokr_w2_b";
        const std::string n_t2 = base + ".lokr_t2", n_alpha = base + ".alpha", n_scale = base + ".scale";
        // Either form of the first factor marks the part as LoKr; without one the low-rank names
        // are tried below.
        if (find(n_w1) != nullptr || find(n_w1a) != nullptr) {
            ggml_tensor* w1 = find(n_w1);
            ggml_tensor* w1a = find(n_w1a);
            ggml_tensor* w1b = find(n_w1b);
            ggml_tensor* w2 = find(n_w2);
            ggml_tensor* w2a = find(n_w2a);
            ggml_tensor* w2b = find(n_w2b);
            ggml_tensor* t2 = w2 == nullptr ? find(n_t2) : nullptr;
            std::vector<std::string> names;
            for (const std::string& n : {n_w1, n_w1a, n_w1b, n_w2, n_w2a, n_w2b, n_t2, n_alpha}) {
                if (find(n) != nullptr) names.push_back(n);
            }
            std::string reason;
            if (t2 != nullptr) {
                // A second factor with a Tucker core enters whole: it is
                // the size of one Kronecker block, not of the weight.
                if (w2a == nullptr || w2b == nullptr) reason = "LoKr Tucker core without both of its factors";
                if (!reason.empty() || !lycoris_pair_shapes_ok(w2b, w2a, t2, &reason)) {
                    skip_names(names);
                    warn_incompatible(weight_name, sd_format("skip incompatible LoRA tensor |%s|: %s",
                                                             weight_name.c_str(), reason.c_str()));
                    // Goes on with the next part number instead of ending the loop. The size check
                    // after the loop decides whether what is left still fits the layer.
                    continue;
                }
                w2 = lycoris_pair_product(ctx, to_f32(ctx, backend, w2b), to_f32(ctx, backend, w2a),
                                          to_f32(ctx, backend, t2));
                // The second factor is now whole, so its pair is cleared to keep the checks and
                // the forward call from seeing both forms.
                w2a = w2b = nullptr;
            }
            if ((w1 == nullptr && !ggml_ext_merge_lora_shapes_ok(w1b, w1a, nullptr, &reason)) ||
                (w2 == nullptr && !ggml_ext_merge_lora_shapes_ok(w2b, w2a, nullptr, &reason)) ||
                !ggml_ext_lokr_shapes_ok(x, w1, w1a, w1b, w2, w2a, w2b, conv, &reason)) {
                skip_names(names);
                warn_incompatible(weight_name, sd_format("skip incompatible LoRA tensor |%s|: %s",
                                                         weight_name.c_str(), reason.c_str()));
                continue;
            }
            // For a convolution the second factor is used as a kernel and is brought to F16;
            // whichever of its forms is absent stays null.
            if (conv) {
                w2 = to_f16(ctx, w2);
                w2a = to_f16(ctx, w2a);
                w2b = to_f16(ctx, w2b);
            }
            int64_t rank = 1;
            // The rank of the second pair goes before that of the first, matching
            // get_lokr_weight_diff, so alpha weighs the same at run time as in a merge.
            if (find(n_w2b) != nullptr) {
                rank = lora_factor_rank(find(n_w2b));
            } else if (find(n_w1b) != nullptr) {
                rank = lora_factor_rank(find(n_w1b));
            }
            float s = 1.f;
            if (ggml_tensor* at = scalar_tensor(n_alpha); at != nullptr && rank != 1) {
                s = ggml_ext_backend_tensor_get_f32(at) / (float)rank;
            }
            ggml_tensor* c = ggml_ext_lokr_forward(ctx, backend, x, w1, w1a, w1b, w2, w2a, w2b, conv, cp,
                                                   s * multiplier);
            if (c == nullptr || !joinable(result, c, out_axis)) {
                skip_names(names);
                warn_incompatible(weight_name, sd_format("skip incompatible LoRA tensor |%s|: LoKr parts do not join",
                                                         weight_name.c_str()));
                continue;
            }
            result = join_part(ctx, result, c, out_axis);
            used.insert(used.end(), names.begin(), names.end());
            continue;
        }

        const std::string n_up = base + ".lora_up", n_mid = base + ".lora_mid", n_down = base + ".lora_down";
        ggml_tensor* up = find(n_up);
        ggml_tensor* mid = find(n_mid);
        ggml_tensor* down = find(n_down);
        if (down == nullptr || up == nullptr) {
            // A slice the file leaves out, before one it adapts: its rows of
            // the output get nothing.
            const int64_t rows = conv ? 0 : lora_gap_rows(weight_name, i, model_out);
            if (rows == 0) {
                break;
            }
            // The zeros take the other extents of x, so that they join the other parts' outputs
            // along the feature axis.
            ggml_tensor* zeros = ggml_ext_full(ctx, 0.f, rows, x->ne[1], x->ne[2], x->ne[3]);
            if (!joinable(result, zeros, out_axis)) {
                break;
            }
            result = join_part(ctx, result, zeros, out_axis);
            continue;
        }
        const int64_t rank = lora_factor_rank(down);
        bool fits;
        if (conv) {
            // Without a core the down kernel is the layer's kernel; with a
            // core, down is 1x1 and the core carries the kernel.
            const int64_t up_rank = ggml_n_dims(up) <= 2 ? up->ne[0] : up->ne[2];
            const ggml_tensor* kernel = mid != nullptr ? mid : down;
            // Example for a 3x3 layer from 320 to 640 channels at rank 16: down [3, 3, 320, 16]
            // with up [1, 1, 16, 640], or with a core down [1, 1, 320, 16], core [3, 3, 16, 16]
            // and the same up.
            fits = down->ne[2] == x->ne[2] && down->ne[2] == w->ne[2] && kernel->ne[0] == w->ne[0] &&
                   kernel->ne[1] == w->ne[1] && (mid == nullptr || (down->ne[0] == 1 && down->ne[1] == 1)) &&
                   (mid == nullptr ? up_rank == rank : (mid->ne[2] == rank && mid->ne[3] == up_rank));
        } else {
            // For a linear layer down is [in, r] and up is [r, out]; a middle matrix must lead
            // from down's rank to up's.
            fits = down->ne[0] == w->ne[0] && down->ne[0] == x->ne[0] &&
                   (mid == nullptr ? up->ne[0] == down->ne[1] : (mid->ne[0] == down->ne[1] && mid->ne[1] == up->ne[0]));
        }
        if (!fits) {
            std::vector<std::string> names = {n_down, n_up};
            if (mid != nullptr) names.push_back(n_mid);
            // Names the scalar that would have been used: the scale if the file has one, otherwise
            // the alpha.
            names.push_back(find(n_scale) != nullptr ? n_scale : n_alpha);
            skip_names(names);
            warn_incompatible(weight_name,
                              sd_format("skip incompatible LoRA tensor |%s|: model input dim = %lld, down shape = "
                                        "[%lld, %lld], up shape = [%lld, %lld]",
                                        weight_name.c_str(), (long long)(conv ? w->ne[2] : w->ne[0]),
                                        (long long)down->ne[0], (long long)down->ne[1], (long long)up->ne[0],
                                        (long long)up->ne[1]));
            continue;
        }
        std::string scale_used;
        const float s = lora_part_scale(n_scale, n_alpha, rank, &scale_used);
        ggml_tensor* h;
        if (conv) {
            // The factors serve as convolution kernels and are brought to F16; mid may be null and
            // stays so.
            up = to_f16(ctx, up);
            mid = to_f16(ctx, mid);
            down = to_f16(ctx, down);
            if (mid == nullptr) {
                h = ggml_ext_conv_2d(ctx, x, down, nullptr, cp.s0, cp.s1, cp.p0, cp.p1, cp.d0, cp.d1, cp.direct,
                                     cp.circular_x, cp.circular_y, cp.scale);
            } else {
                // The 1x1 down projection commutes with the layer's padding,
                // stride and dilation only when they are applied by the core.
                h = ggml_ext_conv_2d(ctx, x, down, nullptr, 1, 1, 0, 0, 1, 1, cp.direct, false, false, cp.scale);
                h = ggml_ext_conv_2d(ctx, h, mid, nullptr, cp.s0, cp.s1, cp.p0, cp.p1, cp.d0, cp.d1, cp.direct,
                                     cp.circular_x, cp.circular_y, cp.scale);
            }
            // The layer's stride, padding and dilation were already spent in the kernel step
            // above, so up runs with neutral settings; applying them twice would change the output
            // size.
            h = ggml_ext_conv_2d(ctx, h, up, nullptr, 1, 1, 0, 0, 1, 1, cp.direct, false, false, cp.scale);
        } else {
            const auto& lp = params.linear_params;
            h = ggml_ext_linear(ctx, x, down, nullptr, lp.force_prec_f32, lp.scale);
            if (mid != nullptr) {
                h = ggml_ext_linear(ctx, h, mid, nullptr, lp.force_prec_f32, lp.scale);
            }
            h = ggml_ext_linear(ctx, h, up, nullptr, lp.force_prec_f32, lp.scale);
        }
        // The scaling below works in place, so the values are laid out contiguously first.
        if (!ggml_is_contiguous(h)) {
            h = ggml_cont(ctx, h);
        }
        h = ggml_ext_scale(ctx, h, multiplier * s, true);
        if (!joinable(result, h, out_axis)) {
            skip_names({n_up, n_down, n_mid});
            break;
        }
        result = join_part(ctx, result, h, out_axis);
        used.push_back(n_up);
        used.push_back(n_down);
        if (find(n_mid) != nullptr) used.push_back(n_mid);
        if (!scale_used.empty()) used.push_back(scale_used);
    }
    if (result == nullptr) {
        return nullptr;
    }
    // Example: parts for q, k and v of 3072 each give 9216 output features in a layer of 21504, so
    // 12288 zeros are appended per position.
    if (!conv && result->ne[0] < model_out) {
        // Parts covering the leading rows of a fused linear (q, k and v of a
        // layer that also holds an MLP input): the other rows get nothing,
        // as the merge pads the weight difference with zero rows.
        if (padded_model_tensors.insert(weight_name).second) {
            LOG_WARN("pad for %s", weight_name.c_str());
        }
        ggml_tensor* zeros =
            ggml_ext_full(ctx, 0.f, model_out - result->ne[0], result->ne[1], result->ne[2], result->ne[3]);
        result = ggml_concat(ctx, result, zeros, 0);
    }
    if (result->ne[out_axis] == model_out) {
        applied_lora_tensors.insert(used.begin(), used.end());
        return result;
    }
    // On a size mismatch the complete output difference is dropped, including parts that fitted
    // one by one, because their place in the output is uncertain.
    skip_names(used);
    warn_incompatible(weight_name, sd_format("skip incompatible LoRA tensors for |%s|: output dim %lld != model dim %lld",
                                             weight_name.c_str(), (long long)result->ne[out_axis],
                                             (long long)model_out));
    return nullptr;
}

// ---------------------------------------------------------------- statistics

GGMLLoraModel::Stats GGMLLoraModel::application_stats() const {
    Stats s;
    for (const auto& kv : lora_tensors) {
        // Tensors on layers that are not run are left out of the total, so they do not make the
        // applied share look incomplete.
        if (unrun_layer_tensors.count(kv.first)) {
            continue;
        }
        s.total++;
        // Skipped is tested before applied, since a tensor can be in both sets when a difference
        // was built and then refused. A tensor in neither set counts towards the total alone.
        if (skipped_lora_tensors.count(kv.first)) {
            s.skipped++;
        } else if (applied_lora_tensors.count(kv.first)) {
            s.applied++;
        }
    }
    return s;
}

void GGMLLoraModel::log_application_stats(bool verbose) const {
    const Stats s = application_stats();
    if (verbose) {
        std::vector<std::string> names;
        for (const auto& kv : lora_tensors) {
            names.push_back(kv.first);
        }
        // The table is a hash map; sorting gives the listing a stable order.
        std::sort(names.begin(), names.end());
        for (const auto& n : names) {
            if (skipped_lora_tensors.count(n) || applied_lora_tensors.count(n) || unrun_layer_tensors.count(n)) {
                continue;
            }
            ggml_tensor* t = lora_tensors.at(n);
            LOG_WARN("unused lora tensor |%s|", n.c_str());
            LOG_WARN("%s (%s): shape(%zu, %zu, %zu, %zu)", n.c_str(), ggml_type_name(t->type), (size_t)t->ne[0],
                     (size_t)t->ne[1], (size_t)t->ne[2], (size_t)t->ne[3]);
        }
    }
    // The share is measured against the tensors that were not skipped: with 100 tensors, 4 skipped
    // and 96 applied, it reads 96 / 96 and the 4 get a line of their own.
    const unsigned long considered = (unsigned long)(s.total - s.skipped);
    if (!verbose || s.applied == s.total - s.skipped) {
        LOG_INFO("(%lu / %lu) LoRA tensors have been applied, lora_file_path = %s", (unsigned long)s.applied,
                 considered, file_path.c_str());
    } else {
        LOG_WARN("Only (%lu / %lu) LoRA tensors have been applied, lora_file_path = %s", (unsigned long)s.applied,
                 considered, file_path.c_str());
    }
    if (s.skipped != 0) {
        LOG_WARN("(%lu / %lu) incompatible LoRA tensors have been skipped, lora_file_path = %s",
                 (unsigned long)s.skipped, (unsigned long)s.total, file_path.c_str());
    }
}

// ---------------------------------------------------------------- merge

bool GGMLLoraModel::apply(std::map<std::string, ggml_tensor*> targets, const std::set<std::string>& model_tensors,
                          SDVersion version, int n_threads) {
    (void)version;
    // Lives outside the builder because it is read after compute: with no merge nodes an empty
    // result means there was nothing to merge, not that the merge failed.
    size_t merge_nodes = 0;
    auto build = [&]() -> ggml_cgraph* {
        ggml_cgraph* gf = new_graph_custom(10 * lora_tensors.size() + 10240);
        // The renaming has to come before the first lookup, or keys of a fused encoder's q, k and
        // v would match no target.
        preprocess_lora_tensors(model_tensors);
        // Cleared at the start so that a repeated build begins afresh and the sets describe the
        // graph built last.
        host_to_merged_tensors.clear();
        applied_lora_tensors.clear();
        merge_nodes = 0;
        // The direct row merge writes through the weight's own memory, so it is used only when
        // both the backend and the graph's context are on the CPU.
        const bool on_cpu = ggml_ext_backend_is_cpu(runtime_backend) && ggml_ext_context_on_cpu(compute_ctx);
        for (const auto& target : targets) {
            ggml_tensor* weight = target.second;
            if (weight == nullptr) {
                continue;
            }
            if (on_cpu) {
                // Plain low-rank pairs go straight into the weight rows.
                const std::vector<LoraPart> parts = row_merge_parts(target.first, weight);
                if (!parts.empty()) {
                    merge_lora_rows(compute_ctx, runtime_backend, gf, weight, parts);
                    merge_nodes++;
                    continue;
                }
            }
            ggml_tensor* d = get_weight_diff(target.first, runtime_backend, compute_ctx, weight, true);
            if (d == nullptr) {
                continue;
            }
            ggml_tensor* t = weight;
            // A weight in host memory cannot be updated in place by a device backend. A duplicate
            // is filled from it as a graph input and merged there, and the result is copied back
            // once the graph has run.
            const bool device_copy = !ggml_ext_backend_is_cpu(runtime_backend) && weight->buffer != nullptr &&
                                     ggml_backend_buffer_is_host(weight->buffer);
            if (device_copy) {
                t = ggml_dup_tensor(compute_ctx, weight);
                ggml_set_input(t);
                set_input_data(t, weight->data);
            }
            ggml_tensor* out;
            if (t->type == GGML_TYPE_F32 || t->type == GGML_TYPE_F16) {
                // For F32 and F16 the sum lands in the weight's own storage, or in the duplicate
                // when there is one.
                out = ggml_add_inplace(compute_ctx, t, d);
            } else {
                // Other types cannot take the sum directly: they are widened to F32, the
                // difference is added, and the copy converts the result back into the original
                // type.
                ggml_tensor* wide = to_f32(compute_ctx, runtime_backend, t);
                ggml_tensor* sum = ggml_add_inplace(compute_ctx, wide, d);
                out = ggml_cpy(compute_ctx, sum, t);
                // This test comes before the nodes enter the graph. Skipping the target here means
                // nothing is computed for it, so the weight keeps its values while the other
                // targets are still merged.
                if (!ggml_backend_supports_op(runtime_backend, wide) || !ggml_backend_supports_op(runtime_backend, out)) {
                    LOG_WARN("cannot merge LoRA into '%s': the backend cannot write %s weights; left unchanged",
                             target.first.c_str(), ggml_type_name(t->type));
                    continue;
                }
            }
            ggml_build_forward_expand(gf, out);
            merge_nodes++;
            if (device_copy) {
                host_to_merged_tensors[weight] = out;
            }
        }
        // A graph without merge nodes is not computed.
        return merge_nodes > 0 ? gf : nullptr;
    };
    auto result = compute<float>(build, n_threads, false, false, false, true);
    const bool ok = result.has_value() || merge_nodes == 0;
    log_application_stats(false);
    if (ok) {
        // Tensors naming one of these weights that no difference used (a
        // part of a fused weight without the parts before it, a factor
        // without its pair): the merge leaves them out.
        std::vector<std::string> unused;
        for (const auto& kv : lora_tensors) {
            // Limited to tensors whose weight is among the targets of this call; the rest may
            // belong to weights merged elsewhere.
            if (!applied_lora_tensors.count(kv.first) && !skipped_lora_tensors.count(kv.first) &&
                targets.count(lora_target_weight(kv.first))) {
                unused.push_back(kv.first);
            }
        }
        std::sort(unused.begin(), unused.end());
        warn_lora_tensors_not_applied(file_path, unused, "were used by no difference of the weights they name");
    }
    if (ok) {
        // The merged duplicates live in the compute buffer, so they must be copied back into the
        // host weights before free_compute_buffer runs below.
        for (const auto& kv : host_to_merged_tensors) {
            ggml_backend_tensor_copy(kv.second, kv.first);
        }
    } else {
        LOG_ERROR("merging LoRA '%s' failed; the weights keep their values", file_path.c_str());
    }
    host_to_merged_tensors.clear();
    free_compute_buffer();
    return ok;
}

// ---------------------------------------------------------------- run-time stack

namespace {

// Adds the differences of the models one after another to a running tensor. ggml_add makes a new
// tensor each time, so the loaded weight is never written and later graphs start from the original
// values.
ggml_tensor* add_weight_diffs(const std::vector<std::shared_ptr<GGMLLoraModel>>& models, ggml_context* ctx,
                              ggml_backend_t backend, ggml_tensor* t, const std::string& name, bool with_lora) {
    for (const auto& m : models) {
        ggml_tensor* d = m->get_weight_diff(name, backend, ctx, t, with_lora);
        if (d == nullptr) {
            continue;
        }
        // Widened only once a difference really exists; a weight no model touches is returned as
        // it came, in its stored type.
        if (t->type != GGML_TYPE_F32 && t->type != GGML_TYPE_F16) {
            t = to_f32(ctx, backend, t);
        }
        t = ggml_add(ctx, t, d);
    }
    return t;
}

}  // namespace

// Puts all forms into the weight, low-rank pairs and LoKr included, so the layer using the patched
// weight must not also add get_out_diff.
ggml_tensor* MultiLoraAdapter::patch_weight(ggml_context* ctx, ggml_backend_t backend, ggml_tensor* weight,
                                            const std::string& name) {
    return add_weight_diffs(lora_models, ctx, backend, weight, name, true);
}

ggml_tensor* MultiLoraAdapter::forward_with_lora(ggml_context* ctx, ggml_backend_t backend, ggml_tensor* x,
                                                 ggml_tensor* w, ggml_tensor* b, const std::string& prefix,
                                                 ForwardParams params) {
    // Splits the work by form: plain and LoHa differences go into the weight and bias here, while
    // low-rank pairs and LoKr are added to the output further down. The false argument keeps the
    // two routes from overlapping.
    w = add_weight_diffs(lora_models, ctx, backend, w, prefix + "weight", false);
    if (b != nullptr) {
        b = add_weight_diffs(lora_models, ctx, backend, b, prefix + "bias", false);
    }
    ggml_tensor* out;
    const auto& cp = params.conv2d_params;
    if (params.op_type == op_type_t::OP_LINEAR) {
        // The product a linear without adapters takes on this backend, so a
        // LoRA at multiplier 0 gives exactly the plain result.
        out = ggml_ext_backend_is_cpu(backend) ? ggml_mul_mat_f16w_linear(ctx, w, x, b) : nullptr;
        // The F16 product may decline by returning null, in which case the general linear product
        // is used, as on other backends.
        if (out == nullptr) {
            out = ggml_ext_linear(ctx, x, w, b, params.linear_params.force_prec_f32, params.linear_params.scale);
        }
    } else {
        // The convolution a layer without adapters takes on this backend.
        out = ggml_ext_conv_2d(ctx, x, w, b, cp.s0, cp.s1, cp.p0, cp.p1, cp.d0, cp.d1, cp.direct, cp.circular_x,
                               cp.circular_y, cp.scale, false, cp.panels);
    }
    for (const auto& m : lora_models) {
        // w may be the patched weight by now, which makes no difference, since get_out_diff reads
        // only its extents.
        ggml_tensor* d = m->get_out_diff(ctx, backend, x, w, params, prefix + "weight");
        if (d != nullptr) {
            out = ggml_add_inplace(ctx, out, d);
        }
    }
    return out;
}

ggml_tensor* MultiLoraAdapter::add_lora_to_output(ggml_context* ctx, ggml_backend_t backend, ggml_tensor* x,
                                                  ggml_tensor* w, ggml_tensor* out, const std::string& prefix,
                                                  ForwardParams params) {
    for (const auto& m : lora_models) {
        // The output already exists here, so a weight difference can no longer go into the weight.
        // As the layer is linear, (w + d) * x equals w * x + d * x, and it is enough to add the
        // product of d and x.
        ggml_tensor* d = m->get_weight_diff(prefix + "weight", backend, ctx, w, false);
        if (d != nullptr) {
            if (params.op_type != op_type_t::OP_LINEAR) {
                // Only linear layers hand their output here.
                ggml_abort(__FILE__, __LINE__, "GGML_ASSERT(%s) failed",
                           "forward_params.op_type == ForwardParams::op_type_t::OP_LINEAR");
            }
            ggml_tensor* c = ggml_ext_linear(ctx, x, ggml_reshape(ctx, d, w), nullptr,
                                             params.linear_params.force_prec_f32, params.linear_params.scale);
            out = ggml_add_inplace(ctx, out, c);
        }
        // The low-rank and LoKr forms, which the false argument above left out.
        ggml_tensor* o = m->get_out_diff(ctx, backend, x, w, params, prefix + "weight");
        if (o != nullptr) {
            out = ggml_add_inplace(ctx, out, o);
        }
    }
    return out;
}

size_t MultiLoraAdapter::get_extra_graph_size() {
    size_t n = 0;
    // Budget of ten graph nodes per loaded tensor on top of a fixed 10240, the same rule apply
    // uses for its own graph. Two models of 500 tensors each give 10240 + 10000 = 20240.
    for (const auto& m : lora_models) {
        n += m->lora_tensors.size();
    }
    return 10240 + 10 * n;
}

// ---------------------------------------------------------------- factory

void install_lora_model_factory() {
    set_lora_model_factory([](const LoraModelSource& src) -> std::unique_ptr<LoraModel> {
        // Without a backend no model is made, so the caller has to expect a null pointer.
        if (src.backend == nullptr) {
            return nullptr;
        }
        std::string prefix = src.name_prefix;
        // The constructor puts "lora." in front itself; a prefix that already has it would
        // otherwise give "lora.lora." and no lookup would match.
        if (prefix.compare(0, 5, "lora.") == 0) {
            prefix = prefix.substr(5);
        }
        // The same backend is passed for running and for holding the parameters. A file that
        // cannot be read still yields a model here; the failure shows when load_from_file is
        // called.
        return std::make_unique<GGMLLoraModel>(src.id, src.backend, src.file_path, prefix, src.version, src.backend,
                                               src.model_tensors);
    });
}
