/*
 * Moves registered weights from the model files to a params backend that stores them and on to the
 * compute backend that runs them, merging LoRAs on the way. Registration ties a tensor to a name;
 * prepare_params then validates, maps or allocates, reads, stages and merges, and counts a use
 * that release_compute_backend_params gives back. These steps share the state kept per weight,
 * while params_blocks and staging_blocks own the memory. A staged tensor points at its compute
 * copy and its shadow keeps the params pointers, so staging blocks have to be freed before the
 * params blocks under them.
 */
#include "core/platform/weights_epoch.h"
#include "loading/model_manager.h"

#include <algorithm>
#include <unordered_map>
#include <mutex>

#include "core/graph/ggml_extend_backend.h"
#include "core/platform/util.h"
#include "ggml-alloc.h"

// Units of 1024 * 1024 bytes, for messages: 5242880 gives 5.00.
static double to_mb(size_t bytes) { return static_cast<double>(bytes) / 1048576.0; }

// Rounds up to a multiple of a by integer division: 100 with 32 gives 131 / 32 * 32 = 128, and 128
// stays 128. An alignment of 0 means none and returns v as it is, which also avoids dividing by
// zero.
static uint64_t align_up(uint64_t v, uint64_t a) { return a == 0 ? v : (v + a - 1) / a * a; }

// Sums the tensors' own bytes without alignment padding. A tensor listed under two names is
// counted once, since seen is keyed by the pointer: one 10 MB tensor under two names adds 10 MB,
// not 20. Null entries add nothing.
uint64_t estimate_tensors_size(const std::map<std::string, ggml_tensor*>& tensors) {
    std::unordered_set<const ggml_tensor*> seen;
    uint64_t total = 0;
    for (const auto& e : tensors) {
        if (e.second != nullptr && seen.insert(e.second).second) {
            total += ggml_nbytes(e.second);
        }
    }
    return total;
}

// The smallest node of op reading weight the way the networks do (one row
// looked up, one column multiplied, one token routed to one expert), for
// asking a device whether it runs op on a buffer type; null for an op
// without such a probe or a weight of more axes than the op reads.
static ggml_tensor* param_op_probe(ggml_context* ctx, ggml_tensor* weight, ggml_op op) {
    // Trailing axes of size 1 do not count here, so an expert weight [in, out, 1] has two dims and
    // still passes the limits below.
    const int dims = ggml_n_dims(weight);
    switch (op) {
        case GGML_OP_GET_ROWS:
            return ggml_get_rows(ctx, weight, ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1));
        case GGML_OP_MUL_MAT:
            // The input has one column of the weight's row length and repeats its outer axes,
            // because ggml_mul_mat wants matching first axes and outer axes that broadcast.
            return ggml_mul_mat(ctx, weight,
                                ggml_new_tensor_4d(ctx, GGML_TYPE_F32, weight->ne[0], 1, weight->ne[2], weight->ne[3]));
        case GGML_OP_MUL_MAT_ID:  // experts [in, out, E]
            if (dims > 3) return nullptr;
            return ggml_mul_mat_id(ctx, weight, ggml_new_tensor_3d(ctx, GGML_TYPE_F32, weight->ne[0], 1, 1),
                                   ggml_new_tensor_2d(ctx, GGML_TYPE_I32, 1, 1));
        case GGML_OP_ADD_ID:  // expert biases [out, E]
            if (dims > 2) return nullptr;
            return ggml_add_id(ctx, ggml_new_tensor_3d(ctx, GGML_TYPE_F32, weight->ne[0], 1, 1), weight,
                               ggml_new_tensor_2d(ctx, GGML_TYPE_I32, 1, 1));
        default:
            return nullptr;
    }
}

// Asks the device whether it can run op with the weight lying in a buffer of type buft, before the
// weight has any storage. Backends judge by the buffer type of the node's sources, so the weight
// is lent an empty buffer for the question and has it taken away again.
bool device_supports_param_op(ggml_backend_dev_t dev, ggml_tensor* tensor, ggml_op op,
                              ggml_backend_buffer_type_t buft) {
    // A tensor that already has a buffer is refused: the probe below overwrites that field and
    // sets it back to null, which would cut the tensor off from its real storage.
    if (dev == nullptr || tensor == nullptr || buft == nullptr || tensor->buffer != nullptr) {
        return false;
    }
    // Room for the tensor headers of one probe; the largest, an expert op, makes three (input, ids
    // and node).
    ggml_context* ctx = sd_ggml_context_new(8 * ggml_tensor_overhead(), true);
    if (ctx == nullptr) {
        return false;
    }
    bool ok = false;
    ggml_tensor* node = param_op_probe(ctx, tensor, op);
    // Zero bytes are enough, as only the buffer's type matters to the question and nothing is
    // computed.
    ggml_backend_buffer_t probe = node != nullptr ? ggml_backend_buft_alloc_buffer(buft, 0) : nullptr;
    if (probe != nullptr) {
        tensor->buffer = probe;
        ok = ggml_backend_dev_supports_op(dev, node);
        tensor->buffer = nullptr;
        ggml_backend_buffer_free(probe);
    }
    sd_ggml_context_free(ctx);
    return ok;
}

// Freeing a block also clears pointers in the tensors it holds, so tensors that still have storage
// here must be alive when the manager is destroyed.
ModelManager::~ModelManager() { release_all(); }

// ---------------------------------------------------------------- registration

namespace {

// Packed forms kept of the weights in a buffer go with it (released by
// the kernels' library where it is linked).
void release_kept_packs(ggml_backend_buffer_t buf) {
    // Has to run before the buffer is freed, because base and size are read from it. Null buffers
    // and those outside host memory are passed over.
    if (buf != nullptr && ggml_backend_buffer_is_host(buf)) {
        weights_released(ggml_backend_buffer_get_base(buf), ggml_backend_buffer_get_size(buf));
    }
}

}  // namespace

// Works in two passes. The first checks all names and builds the states aside in fresh; the second
// names the tensors and publishes the states. A refusal in the first pass therefore leaves the
// manager and the tensors as they were. No memory is allocated here; that waits for prepare_params
// or load_all_params_eagerly.
bool ModelManager::register_param_tensors(const std::string& desc, std::map<std::string, ggml_tensor*> tensors,
                                          ResidencyMode mode, ggml_backend_t compute_backend,
                                          ggml_backend_t params_backend, uint64_t* bytes, bool row_split,
                                          bool params_follow_compute, const std::map<ggml_tensor*, ggml_op>* ops) {
    if (desc.empty()) {
        LOG_ERROR("model manager tensor desc is empty");
        return false;
    }
    std::vector<std::unique_ptr<TensorState>> fresh;
    std::set<std::string> names;
    for (const auto& e : tensors) {
        if (e.second == nullptr) {
            continue;
        }
        // Names are unique over all descs, since a tensor is found again by its name alone. The
        // local set catches a repeat within this call, before anything is in states_by_name.
        if (states_by_name.count(e.first) || names.count(e.first)) {
            LOG_ERROR("model manager tensor name '%s' is already registered", e.first.c_str());
            return false;
        }
        // ggml stores a name in GGML_MAX_NAME bytes including the closing zero. A longer one would
        // be cut by ggml_set_name, and the later lookup by ggml_get_name would miss it.
        if (e.first.size() >= GGML_MAX_NAME) {
            LOG_ERROR("model manager tensor name '%s' is too long", e.first.c_str());
            return false;
        }
        names.insert(e.first);
        auto st = std::make_unique<TensorState>();
        st->name = e.first;
        st->tensor = e.second;
        st->desc = desc;
        st->mode = mode;
        st->compute_backend = compute_backend;
        st->params_backend = params_backend;
        st->row_split = row_split;
        st->params_follow_compute = params_follow_compute;
        // The op is optional. A weight without one skips the device question in
        // params_buffer_type_for and takes the first buffer type chosen for it.
        if (ops != nullptr) {
            auto it = ops->find(e.second);
            if (it != ops->end()) {
                st->op = it->second;
            }
        }
        fresh.push_back(std::move(st));
    }
    for (auto& st : fresh) {
        // This name is the link back from a bare ggml_tensor to its state:
        // resolve_required_tensor_states and forget_params both look it up. Renaming a registered
        // tensor would break them.
        ggml_set_name(st->tensor, st->name.c_str());
        states_by_name[st->name] = st.get();
        // The raw pointer stored in the map just above stays valid, because moving the unique_ptr
        // into the vector does not move the state itself.
        tensor_states.push_back(std::move(st));
    }
    // Counted only once registered: a refused call adds nothing.
    if (bytes != nullptr) {
        *bytes += estimate_tensors_size(tensors);
    }
    return true;
}

bool ModelManager::should_ignore(const TensorState* state) const { return should_ignore(state->name); }

// A name under one of the ignored prefixes passes validation without being in the file, and is
// then skipped when weights are loaded, staged and merged.
bool ModelManager::should_ignore(const std::string& name) const {
    for (const std::string& p : common_ignore_prefixes) {
        if (starts_with(name, p)) {
            return true;
        }
    }
    return false;
}

// Weights a model file may lack without this being an error. Like ignored names, they are passed
// over by loading, staging and merging, so they get no storage from this manager even when the
// file has them.
bool ModelManager::is_optional_missing_tensor(const std::string& name) {
    return contains(name, "cond_stage_model.transformer.text_model.encoder.layers.23") ||
           contains(name, "alphas_cumprod");
}

std::set<std::string> ModelManager::tensor_names() const {
    std::set<std::string> out;
    for (const auto& st : tensor_states) {
        out.insert(st->name);
    }
    return out;
}

// The first four names quoted, then ", ..." when there are more.
static std::string first_names(const std::vector<std::string>& names) {
    // Five names a to e come out as 'a', 'b', 'c', 'd', ... and an empty list gives an empty
    // string.
    std::string out;
    for (size_t i = 0; i < names.size() && i < 4; i++) {
        out += (i > 0 ? ", '" : "'") + names[i] + "'";
    }
    return names.size() > 4 ? out + ", ..." : out;
}

namespace {

size_t common_prefix_size(const std::string& a, const std::string& b) {
    // The comparison is limited to the shorter length, as std::mismatch with one end iterator
    // would read past the end of b. "in.bias" and "in.weight" give 3.
    const size_t n = std::min(a.size(), b.size());
    return static_cast<size_t>(std::mismatch(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(n), b.begin()).first -
                               a.begin());
}

// The dotted head all the names share ("model.diffusion_model." of the
// diffusion model's weights); empty when they share none.
std::string shared_dotted_head(const std::vector<const std::string*>& names) {
    if (names.empty()) {
        return "";
    }
    // Starts from the first name and shrinks it against each of the others, so the order of the
    // names does not change the result.
    std::string head = *names.front();
    for (const std::string* n : names) {
        head.resize(common_prefix_size(head, *n));
    }
    // Cut back to the last dot so that half a component is not taken for a head: "model.block1.w"
    // and "model.block2.w" share "model.block", which becomes "model.". A single name gives all of
    // it up to its last dot.
    const size_t dot = head.rfind('.');
    return dot == std::string::npos ? "" : head.substr(0, dot + 1);
}

// Records that lie inside a network's part and are never read by design:
// buffers a saved module keeps beside its weights (position ids, causal
// attention masks, batch counts of a batch norm), the logit scale of a CLIP
// model and the projections of CLIP towers, which a tower reads only where
// its family takes the projected output (CLIP-G's text projection).
bool unread_by_design(const std::string& name) {
    static const char* const endings[] = {".position_ids",   ".logit_scale",       ".attn.bias",
                                          ".masked_bias",    ".num_batches_tracked", ".text_projection",
                                          ".text_projection.weight", ".visual_projection.weight"};
    for (const char* e : endings) {
        if (ends_with(name, e)) {
            return true;
        }
    }
    return false;
}

// Whether a record of a network's part (its head the first head_size
// characters of the name) sits among weights the networks read: one more
// block of a run of numbered blocks the network has ("transformer_blocks.2."
// where it reads 0 and 1), or one more tensor of a module it reads
// ("proj_in.bias" beside the "proj_in.weight" it reads). A record under a
// module the network does not have at all (a vision tower beside a text
// model), or a lone tensor beside the network's modules (a buffer), is of a
// part no network reads.
bool beside_read_weights(const std::string& name, size_t head_size,
                         const std::map<std::string, ModelManager::TensorState*>& read) {
    // The longest prefix the name shares with a read name is shared with one
    // of its neighbours in name order.
    size_t shared = 0;
    // lower_bound gives the first read name not below this one; the loop looks at it and then at
    // the one before it. With the record past the last read name the first look is skipped, and at
    // the first entry the loop stops instead of stepping before begin.
    auto at = read.lower_bound(name);
    for (int k = 0; k < 2; k++) {
        if (at != read.end()) {
            shared = std::max(shared, common_prefix_size(name, at->first));
        }
        if (at == read.begin()) break;
        --at;
    }
    // The shared part is cut at its last dot, so a block number stays whole: "m.blocks.12.w"
    // shares "m.blocks.1" with "m.blocks.1.w", yet rest becomes "12.w". The test for 0 comes first
    // because shared - 1 would wrap around.
    const size_t dot = shared == 0 ? std::string::npos : name.rfind('.', shared - 1);
    if (dot == std::string::npos) {
        return false;
    }
    const std::string rest = name.substr(dot + 1);
    const size_t next = rest.find('.');
    if (next == std::string::npos) {
        // The record is a direct tensor of the module it shares. With head "m." (size 2),
        // "m.proj_in.bias" beside "m.proj_in.weight" has its dot at 9, and 10 > 2 gives true. A
        // lone "m.buf" has its dot at 1, and 2 > 2 gives false.
        return dot + 1 > head_size;
    }
    // Below the shared module the next component must be a plain number: "2.w" is one more block,
    // "vision.w" is a module the network lacks. The test next > 0 rejects an empty component, for
    // which all_of would be true.
    return next > 0 && std::all_of(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(next),
                                   [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// Derives the name head of each registered network from its own weights, then lists the file
// records under such a head that no registered tensor claims and that lie beside claimed ones. It
// depends on registration alone, so it gives a full answer only after all networks are registered.
std::vector<std::string> ModelManager::unread_network_tensors() const {
    std::map<std::string, std::vector<const std::string*>> by_desc;
    for (const auto& st : tensor_states) {
        by_desc[st->desc].push_back(&st->name);
    }
    std::set<std::string> heads;
    for (const auto& entry : by_desc) {
        const std::string head = shared_dotted_head(entry.second);
        // A network whose names share no dotted head gives no clue to where its part begins, so it
        // takes no part in the search. An empty head would also match all records.
        if (!head.empty()) {
            heads.insert(head);
        }
    }
    std::vector<std::string> out;
    if (heads.empty()) {
        return out;
    }
    for (const auto& entry : loader.tensor_storage_map) {
        const std::string& name = entry.first;
        if (states_by_name.count(name) != 0 || is_unused_tensor(name) || is_optional_missing_tensor(name) ||
            unread_by_design(name) || should_ignore(name)) {
            continue;
        }
        // The part the name lies in: the longest head that begins it.
        size_t head = 0;
        // Heads can nest, as "a." and "a.b." do. The longest one is used because
        // beside_read_weights compares its size with the place of the record's module.
        for (const std::string& h : heads) {
            if (starts_with(name, h)) {
                head = std::max(head, h.size());
            }
        }
        if (head > 0 && beside_read_weights(name, head, states_by_name)) {
            out.push_back(name);
        }
    }
    // Sorted so that the names quoted in a warning do not depend on the order of the storage map.
    std::sort(out.begin(), out.end());
    return out;
}

void ModelManager::warn_unread_network_tensors() const {
    std::map<uint64_t, std::vector<std::string>> by_file;
    for (const std::string& name : unread_network_tensors()) {
        // The lookup cannot miss, as unread_network_tensors takes its names from this same map.
        by_file[loader.tensor_storage_map.find(name)->second.file_index].push_back(name);
    }
    for (const auto& entry : by_file) {
        const std::vector<std::string>& names = entry.second;
        const std::string path = entry.first < loader.file_paths.size() ? loader.file_paths[entry.first] : "?";
        LOG_WARN("%zu tensors in '%s' are read by no network of the model and change nothing: %s", names.size(),
                 path.c_str(), first_names(names).c_str());
    }
}

// Compares the shape the network expects with the file's metadata, before any data is read. All
// four axes must agree; the element type is not compared. A null tensor, an ignored name or an
// optional one passes without a lookup.
bool ModelManager::validate_tensor(TensorState* state) {
    if (state->tensor == nullptr || should_ignore(state) || is_optional_missing_tensor(state->name)) {
        return true;
    }
    auto it = loader.tensor_storage_map.find(state->name);
    if (it == loader.tensor_storage_map.end()) {
        LOG_ERROR("%s tensor '%s' not in model metadata", state->desc.c_str(), state->name.c_str());
        return false;
    }
    const TensorStorage& r = it->second;
    const ggml_tensor* t = state->tensor;
    if (r.ne[0] == t->ne[0] && r.ne[1] == t->ne[1] && r.ne[2] == t->ne[2] && r.ne[3] == t->ne[3]) {
        return true;
    }
    LOG_ERROR("%s tensor '%s' has wrong shape in model metadata: got [%d, %d, %d, %d], expected [%d, %d, %d, %d]",
              state->desc.c_str(), state->name.c_str(), static_cast<int>(r.ne[0]), static_cast<int>(r.ne[1]),
              static_cast<int>(r.ne[2]), static_cast<int>(r.ne[3]), static_cast<int>(t->ne[0]),
              static_cast<int>(t->ne[1]), static_cast<int>(t->ne[2]), static_cast<int>(t->ne[3]));
    return false;
}

// Goes on after a failure, so one run logs all the mismatches. The validated mark lets
// load_tensors_to_params_backend skip the check later.
bool ModelManager::validate_registered_tensors() {
    bool all = true;
    for (auto& st : tensor_states) {
        if (validate_tensor(st.get())) {
            st->validated = true;
        } else {
            all = false;
        }
    }
    return all;
}

// Drops the states of tensors whose owner is going away. The tensors are still read for their
// names, and may be written when their block is freed, so this has to be called before their ggml
// context is gone.
void ModelManager::forget_params(const std::vector<ggml_tensor*>& tensors) {
    // Only states that still point at these very tensors: a name may have
    // been registered again by another runner since.
    StateSet gone;
    for (ggml_tensor* t : tensors) {
        if (t == nullptr) {
            continue;
        }
        auto it = states_by_name.find(ggml_get_name(t));
        if (it != states_by_name.end() && it->second != nullptr && it->second->tensor == t) {
            gone.insert(it->second);
        }
    }
    if (gone.empty()) {
        return;
    }
    // Staged copies and storage blocks shared with other weights stay for
    // those; a block left with nothing of its own is freed.
    for (auto it = staging_blocks.begin(); it != staging_blocks.end();) {
        auto& entries = (*it)->entries;
        entries.erase(std::remove_if(entries.begin(), entries.end(),
                                     [&](const std::pair<TensorState*, ggml_tensor*>& e) { return gone.count(e.first) > 0; }),
                      entries.end());
        // Staging blocks are handled before params blocks: freeing one hands the params pointers
        // back to its tensors, and those pointers must not outlive the params buffer.
        if (entries.empty()) {
            free_compute_staging_block(it->get());
            it = staging_blocks.erase(it);
        } else {
            ++it;
        }
    }
    for (auto it = params_blocks.begin(); it != params_blocks.end();) {
        auto& states = (*it)->states;
        states.erase(std::remove_if(states.begin(), states.end(), [&](TensorState* s) { return gone.count(s) > 0; }),
                     states.end());
        if (states.empty()) {
            free_params_storage_block(it->get());
            it = params_blocks.erase(it);
        } else {
            ++it;
        }
    }
    // The states go last, since both block loops above still use them through raw pointers.
    for (auto it = tensor_states.begin(); it != tensor_states.end();) {
        if (gone.count(it->get())) {
            states_by_name.erase((*it)->name);
            it = tensor_states.erase(it);
        } else {
            ++it;
        }
    }
}

// Removes all tensors of a desc, or none: it returns false while one of them is in use. An empty
// desc, or one with nothing registered, counts as done. Unlike forget_params it frees a touched
// storage block whole, so other weights in that block lose their loaded mark and are read again on
// their next use.
bool ModelManager::unregister_param_tensors(const std::string& desc, uint64_t* bytes) {
    if (desc.empty()) {
        return true;
    }
    StateSet collected;
    uint64_t sum = 0;
    for (auto& st : tensor_states) {
        if (st->desc != desc) {
            continue;
        }
        if (st->active_uses > 0) {
            LOG_ERROR("model manager cannot unregister active %s tensor '%s'", desc.c_str(), st->name.c_str());
            return false;
        }
        collected.insert(st.get());
        if (st->tensor != nullptr) {
            sum += ggml_nbytes(st->tensor);
        }
    }
    if (collected.empty()) {
        return true;
    }
    // Idle staged copies are released first, as a weight still marked staged would make the check
    // below refuse.
    release_compute_staging_blocks(false, nullptr);
    std::vector<ParamsStorageBlock*> affected;
    for (auto& block : params_blocks) {
        bool hit = false;
        for (TensorState* s : block->states) {
            if (collected.count(s)) {
                hit = true;
                break;
            }
        }
        if (hit) {
            affected.push_back(block.get());
        }
    }
    // All affected blocks are checked before the first is freed, so a refusal leaves the storage
    // intact. Neighbours from other descs count too, because they lose their memory along with the
    // block.
    for (ParamsStorageBlock* block : affected) {
        for (TensorState* s : block->states) {
            if (s->active_uses > 0 || s->staged) {
                LOG_ERROR("model manager cannot unregister %s while tensor '%s' is active", desc.c_str(),
                          s->name.c_str());
                return false;
            }
        }
    }
    // Freeing clears the pointers and marks of the members; erasing then destroys the block. The
    // raw pointer is not to be used after the second call.
    for (ParamsStorageBlock* block : affected) {
        free_params_storage_block(block);
        erase_params_storage_block(block);
    }
    for (auto it = tensor_states.begin(); it != tensor_states.end();) {
        if (collected.count(it->get())) {
            states_by_name.erase((*it)->name);
            it = tensor_states.erase(it);
        } else {
            ++it;
        }
    }
    // The total stops at zero instead of wrapping around, as it is unsigned: 10 less 12 gives 0.
    if (bytes != nullptr) {
        *bytes = *bytes < sum ? 0 : *bytes - sum;
    }
    return true;
}

// ---------------------------------------------------------------- buffer types

void ModelManager::set_split_buffer_type(ggml_backend_t backend, ggml_backend_buffer_type_t buft) {
    // A null buffer type removes the backend's entry, so its weights go back to ordinary buffers;
    // a null backend is ignored.
    if (backend == nullptr) {
        return;
    }
    if (buft != nullptr) {
        split_buffer_types[backend] = buft;
    } else {
        split_buffer_types.erase(backend);
    }
}

// Only a contiguous matrix that is no view, with at least 256 on both axes, is split: 4096 x 256
// qualifies, 4096 x 128 does not.
bool ModelManager::tensor_shape_supports_split_buffer(const ggml_tensor* tensor) {
    return tensor != nullptr && tensor->view_src == nullptr && ggml_is_contiguous(tensor) &&
           ggml_n_dims(tensor) == 2 && tensor->ne[0] >= 256 && tensor->ne[1] >= 256;
}

// Null is the normal answer for a weight that is not split and tells the callers to use another
// buffer type; it is not an error.
ggml_backend_buffer_type_t ModelManager::split_buffer_type_for(const TensorState* state) const {
    if (!state->row_split || !tensor_shape_supports_split_buffer(state->tensor)) {
        return nullptr;
    }
    auto it = split_buffer_types.find(state->compute_backend);
    return it == split_buffer_types.end() ? nullptr : it->second;
}

// Picks the memory a weight is stored in. A weight that stays on its compute backend may take the
// split type; one stored elsewhere prefers the compute device's host buffer type, where the device
// offers one. Whatever is left open falls back to the params backend's default. Null means
// failure, and the reason has been logged.
ggml_backend_buffer_type_t ModelManager::params_buffer_type_for(const TensorState* state) const {
    if (state->params_backend == nullptr) {
        LOG_ERROR("model manager params backend is null for tensor '%s'", state->name.c_str());
        return nullptr;
    }
    ggml_backend_buffer_type_t candidate = nullptr;
    if (state->compute_backend == nullptr) {
        candidate = ggml_backend_get_default_buffer_type(state->params_backend);
    } else if (state->params_backend == state->compute_backend) {
        candidate = split_buffer_type_for(state);
    } else {
        ggml_backend_dev_t dev = ggml_backend_get_device(state->compute_backend);
        if (dev != nullptr) {
            candidate = ggml_backend_dev_host_buffer_type(dev);
        }
    }
    if (candidate == nullptr) {
        candidate = ggml_backend_get_default_buffer_type(state->params_backend);
    }
    // When the op is known, the choice is put to the compute device. If the device cannot run the
    // op on that type, plain CPU memory is tried against the CPU device, and after that the weight
    // is refused. This relies on the tensor having no buffer yet, which device_supports_param_op
    // requires.
    if (state->op != GGML_OP_NONE && state->compute_backend != nullptr) {
        ggml_backend_dev_t dev = ggml_backend_get_device(state->compute_backend);
        if (device_supports_param_op(dev, state->tensor, state->op, candidate)) {
            return candidate;
        }
        ggml_backend_dev_t cpu = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
        if (cpu != nullptr) {
            ggml_backend_buffer_type_t cpu_buft = ggml_backend_dev_buffer_type(cpu);
            if (device_supports_param_op(cpu, state->tensor, state->op, cpu_buft)) {
                return cpu_buft;
            }
        }
        LOG_ERROR("model manager has no compatible buffer for tensor '%s' used by %s", state->name.c_str(),
                  ggml_op_name(state->op));
        return nullptr;
    }
    return candidate;
}

bool ModelManager::can_mmap_storage(const TensorState* state) const {
    // Only Resident weights are mapped. Weights in Disk mode are meant to be dropped and read
    // again through blocks of their own.
    if (!enable_mmap || state->mode != Resident || state->compute_backend == nullptr ||
        state->params_backend == nullptr) {
        return false;
    }
    // A weight that computes where it is stored is merged with the LoRA list
    // in its params storage. The file mapping outlives that storage, so a
    // merge written into it would still be there when the weight is mapped
    // again for another list: such weights get a buffer of their own.
    if (!loras.empty() && state->compute_backend == state->params_backend) {
        return false;
    }
    // If neither side is the CPU, the compute device must be able to take over host memory it did
    // not allocate, which buffer_from_host_ptr reports.
    if (sd_backend_is_cpu(state->compute_backend) || sd_backend_is_cpu(state->params_backend)) {
        return true;
    }
    ggml_backend_dev_t dev = ggml_backend_get_device(state->compute_backend);
    if (dev == nullptr) {
        return false;
    }
    ggml_backend_dev_props props;
    ggml_backend_dev_get_props(dev, &props);
    return props.caps.buffer_from_host_ptr;
}

// ---------------------------------------------------------------- residency

bool ModelManager::resolve_required_tensor_states(const std::vector<ggml_tensor*>& tensors,
                                                  std::vector<TensorState*>& states) const {
    // Turns bare tensors into states through their names. Null tensors are skipped and repeats are
    // merged, so a tensor listed twice has its use counted once, both in prepare_params and on
    // release. On failure the list may be partly filled and is not to be used.
    states.clear();
    std::unordered_set<TensorState*> seen;
    for (ggml_tensor* t : tensors) {
        if (t == nullptr) {
            continue;
        }
        const char* name = ggml_get_name(t);
        if (name == nullptr || name[0] == '\0') {
            LOG_ERROR("model manager unnamed tensor is not registered");
            return false;
        }
        auto it = states_by_name.find(name);
        if (it == states_by_name.end()) {
            LOG_ERROR("model manager tensor '%s' is not registered", name);
            return false;
        }
        if (it->second == nullptr) {
            LOG_ERROR("model manager tensor '%s' has no tensor state", name);
            return false;
        }
        if (seen.insert(it->second).second) {
            states.push_back(it->second);
        }
    }
    return true;
}

// Makes the weights ready to compute with and marks them in use. Each successful call needs a
// matching release_compute_backend_params over the same tensors, or the staged copies stay. The
// order matters: staging copies from params storage, and merging writes into whatever the tensor
// points at after staging.
bool ModelManager::prepare_params(const std::vector<ggml_tensor*>& tensors) {
    if (tensors.empty()) {
        return true;
    }
    std::vector<TensorState*> states;
    if (!resolve_required_tensor_states(tensors, states)) {
        return false;
    }
    if (!load_tensors_to_params_backend(states)) {
        return false;
    }
    // Uses are not counted yet at this point, so the unforced release also takes the copies this
    // call has just staged. Storage in use by an earlier call stays, and so does storage with a
    // weight that is not in Disk mode.
    if (!stage_tensors_to_compute_backend(states) || !apply_loras_to_params(states)) {
        release_compute_staging_blocks(false, nullptr);
        release_params_storage_blocks(false, nullptr);
        return false;
    }
    // Counted only after all steps have succeeded, so a failed call leaves no use behind that
    // nobody would release.
    for (TensorState* s : states) {
        s->active_uses++;
    }
    return true;
}

// ---------------------------------------------------------------- LoRA merge

static LoraModelFactory& global_lora_model_factory() {
    // A function-local static is built on first use, so a factory may be set from another file's
    // static initialiser whatever the order of initialisation.
    static LoraModelFactory factory;
    return factory;
}

void set_lora_model_factory(LoraModelFactory factory) { global_lora_model_factory() = std::move(factory); }

LoraModelFactory get_lora_model_factory() { return global_lora_model_factory(); }

void warn_lora_tensors(const std::string& file_path, const std::vector<std::string>& names, const std::string& what) {
    if (names.empty()) {
        return;
    }
    LOG_WARN("%zu of the LoRA tensors in '%s' %s: %s", names.size(), file_path.c_str(), what.c_str(),
             first_names(names).c_str());
}

void warn_lora_tensors_not_applied(const std::string& file_path, const std::vector<std::string>& names,
                                   const char* reason) {
    warn_lora_tensors(file_path, names, std::string(reason) + " and are not applied");
}

// Replaces the LoRA list. The merge itself happens in the next prepare_params, when the weights
// have been read afresh.
void ModelManager::set_loras(std::vector<LoraSpec> specs, SDVersion version) {
    // With no adapter before or after, nothing is merged, so the version can change without
    // throwing away loaded weights.
    if (specs.empty() && loras.empty()) {
        lora_version = version;
        return;
    }
    // The same list for the same version keeps the merged weights; a change in either one starts
    // over.
    if (version == lora_version && specs == loras) {
        return;
    }
    loras = std::move(specs);
    // A new generation makes the marks of earlier merges stale, and gives the report of unmatched
    // tensors a new key.
    lora_generation++;
    lora_version = version;
    reset_lora_applied_params();
}

void ModelManager::reset_lora_applied_params() {
    // A merge is undone by dropping the memory it was written to. Both releases are forced,
    // staging first, so Resident weights are read again too. This also drops file mappings made
    // while the list was empty, which could not take a merge.
    release_compute_staging_blocks(true, nullptr);
    release_params_storage_blocks(true, nullptr);
    for (auto& st : tensor_states) {
        st->applied_lora_generation = -1;
    }
}

// Merges the current list into the weights that do not carry it yet, grouped by compute backend.
// Each adapter is loaded, applied to the whole group and dropped before the next one. A weight is
// marked with the generation only once the full list is in it, so repeated calls do not add an
// adapter twice.
bool ModelManager::apply_loras_to_params(const std::vector<TensorState*>& states) {
    if (loras.empty()) {
        return true;
    }
    // Signed, because -1 in applied_lora_generation stands for nothing merged.
    const int64_t generation = static_cast<int64_t>(lora_generation);
    struct LoraApplyGroup {
        std::map<std::string, ggml_tensor*> targets;
        std::vector<TensorState*> states;
    };
    std::map<ggml_backend_t, LoraApplyGroup> groups;
    // Weights whose params storage is a file mapping. They can be merged only through a staged
    // copy, which has memory of its own.
    StateSet mapped;
    for (const auto& block : params_blocks) {
        if (!block->mappings.empty()) {
            mapped.insert(block->states.begin(), block->states.end());
        }
    }
    for (TensorState* s : states) {
        if (s == nullptr || s->tensor == nullptr || should_ignore(s) || is_optional_missing_tensor(s->name) ||
            s->applied_lora_generation == generation) {
            continue;
        }
        if (s->compute_backend == nullptr) {
            LOG_ERROR("model manager compute backend is null for lora target tensor '%s'", s->name.c_str());
            return false;
        }
        // Weights that lie in a split buffer are not merged. They are marked as done so that later
        // calls pass over them, and the warning is given once per manager.
        ggml_backend_buffer_type_t split = split_buffer_type_for(s);
        if (s->tensor->buffer != nullptr && split != nullptr && ggml_backend_buffer_get_type(s->tensor->buffer) == split) {
            if (!row_split_lora_warned) {
                LOG_WARN("model manager skipping direct lora application to row-split tensors (use "
                         "--lora-apply-mode at_runtime with row split)");
                row_split_lora_warned = true;
            }
            s->applied_lora_generation = generation;
            continue;
        }
        if (s->tensor->data == nullptr) {
            LOG_ERROR("model manager lora target tensor '%s' is not prepared", s->name.c_str());
            return false;
        }
        // Never write into a file mapping (see can_mmap_storage).
        if (!s->staged && mapped.count(s)) {
            LOG_ERROR("model manager cannot merge lora into memory-mapped tensor '%s'", s->name.c_str());
            return false;
        }
        LoraApplyGroup& g = groups[s->compute_backend];
        g.targets[s->name] = s->tensor;
        g.states.push_back(s);
    }
    if (groups.empty()) {
        return true;
    }
    // Adapters are merged into weights from here on, whatever way this
    // returns: packed forms kept of them are checked again on their next use.
    struct WeightsWritten {
        ~WeightsWritten() { weight_pack_cache_weights_changed(); }
    } weights_written;
    // A factory set on this manager takes precedence over the global one.
    const LoraModelFactory factory = lora_model_factory ? lora_model_factory : get_lora_model_factory();
    if (!factory) {
        LOG_ERROR("model manager cannot merge loras: no lora model support is available");
        return false;
    }
    // All registered names, not just those being prepared. An adapter tensor whose target belongs
    // to a network that is not in this call is thus not reported as having no target.
    const std::set<std::string> names = tensor_names();
    for (auto& g : groups) {
        bool ok = true;
        bool written = false;
        for (size_t spec_index = 0; spec_index < loras.size(); spec_index++) {
            const LoraSpec& spec = loras[spec_index];
            LoraModelSource source;
            source.id = (spec.is_high_noise ? "|high_noise|" : "") + spec.path;
            source.file_path = spec.path;
            // The prefix keeps the high-noise use of an adapter apart from its plain use, as the
            // id above does when the same file is listed for both.
            source.name_prefix = spec.is_high_noise ? "lora.model.high_noise_" : "lora.";
            source.version = lora_version;
            source.backend = g.first;
            // Points at the local set above, which outlives each adapter made in this loop.
            source.model_tensors = &names;
            // Released at the end of each pass: one adapter's weights at a time.
            std::unique_ptr<LoraModel> lora = factory(source);
            LoraModel::TensorFilter filter;
            // An empty prefix leaves the filter unset, so the adapter is loaded without a
            // restriction on names.
            if (!spec.tensor_prefix.empty()) {
                const std::string prefix = spec.tensor_prefix;
                filter = [prefix](const std::string& name) { return starts_with(name, prefix); };
            }
            // An adapter that cannot be loaded fails the merge only if it is required; otherwise
            // it is skipped with a warning and the rest of the list still applies. An adapter left
            // with no tensors is treated likewise below.
            if (lora == nullptr || !lora->load_from_file(n_threads, filter)) {
                LOG_WARN("load lora tensors from %s failed", spec.path.c_str());
                if (spec.required) {
                    ok = false;
                    break;
                }
                continue;
            }
            if (lora->loaded_tensor_count() == 0) {
                if (spec.required) {
                    LOG_ERROR("required lora has no tensors: %s", spec.path.c_str());
                    ok = false;
                    break;
                }
                continue;
            }
            lora->multiplier = spec.multiplier;
            // Set before apply, since an apply that fails may already have changed some of the
            // weights.
            written = true;
            if (!lora->apply(g.second.targets, names, lora_version, n_threads)) {
                LOG_ERROR("model manager merging lora %s failed", spec.path.c_str());
                ok = false;
                break;
            }
            // Reported once per file and list, not once per group of weights.
            if (lora_unmatched_reported.insert({lora_generation, spec_index}).second) {
                warn_lora_tensors_without_target(spec.path, lora->tensors_without_target(names));
                warn_lora_tensors_on_unrun_layers(spec.path, lora->tensors_on_unrun_layers(names, lora_version));
            }
        }
        if (!ok) {
            // Weights that already took part of the list go back to their
            // unmerged values, so the next attempt cannot add a LoRA twice.
            if (written) {
                restore_unmerged(g.second.states);
            }
            return false;
        }
        // Marked group by group. If a later group fails, this one is skipped at the next attempt,
        // so its adapters are not added a second time.
        for (TensorState* s : g.second.states) {
            s->applied_lora_generation = generation;
        }
    }
    return true;
}

// Brings weights back to their values before any merge, from the params copy where one exists and
// from the file otherwise. Returns false if the file could not be read.
bool ModelManager::restore_unmerged(const std::vector<TensorState*>& states) {
    struct WeightsWritten {
        ~WeightsWritten() { weight_pack_cache_weights_changed(); }
    } weights_written;
    // After staging, the shadow tensor in a block's entry holds the params storage. That makes it
    // the unmerged source for the staged copy.
    std::unordered_map<const TensorState*, ggml_tensor*> params_copies;
    for (const auto& block : staging_blocks) {
        for (const auto& e : block->entries) {
            params_copies[e.first] = e.second;
        }
    }
    std::vector<TensorState*> reread;
    for (TensorState* s : states) {
        // Cleared first for each weight, whichever way it is restored, so the next prepare_params
        // merges the list again from the start.
        s->applied_lora_generation = -1;
        auto it = params_copies.find(s);
        if (s->staged && it != params_copies.end() && it->second->data != nullptr) {
            // A staged copy is merged alone; its params copy is untouched.
            ggml_backend_tensor_copy(it->second, s->tensor);
        } else {
            // This weight was merged in its own params storage, so no unmerged copy is left in
            // memory.
            reread.push_back(s);
        }
    }
    // Reads into the storage the tensors already have, overwriting the merged values; nothing is
    // allocated.
    if (reread.empty() || load_tensors(reread)) {
        return true;
    }
    // The file could not be read again: give up the storage where nobody
    // uses it, so the next use reads it afresh.
    StateSet lost(reread.begin(), reread.end());
    // A block can be dropped only when none of its weights is in use or staged, because its
    // members share one memory. A busy block stays, with an error logged.
    for (auto it = params_blocks.begin(); it != params_blocks.end();) {
        bool hit = false, busy = false;
        for (TensorState* s : (*it)->states) {
            hit = hit || lost.count(s) > 0;
            busy = busy || s->active_uses > 0 || s->staged;
        }
        if (hit && !busy) {
            free_params_storage_block(it->get());
            it = params_blocks.erase(it);
        } else {
            if (hit) {
                LOG_ERROR("model manager could not restore weights after a failed lora merge");
            }
            ++it;
        }
    }
    return false;
}

// Gives the listed weights storage and contents where they are not loaded yet. Mapping is tried
// first, buffers are allocated for what is left, and then the loader runs over the whole list.
// Either all of the new blocks are kept or none.
bool ModelManager::load_tensors_to_params_backend(const std::vector<TensorState*>& states) {
    std::vector<TensorState*> load_list;
    for (TensorState* s : states) {
        if (s == nullptr || should_ignore(s) || is_optional_missing_tensor(s->name)) {
            continue;
        }
        // The shape is checked once per weight. The mark survives a release, so reading a Disk
        // weight again does not repeat the check.
        if (!s->validated) {
            if (!validate_tensor(s)) {
                return false;
            }
            s->validated = true;
        }
        if (!s->loaded) {
            load_list.push_back(s);
        }
    }
    if (load_list.empty()) {
        return true;
    }
    std::vector<ParamsStorageBlock*> new_blocks;
    mmap_params(load_list, new_blocks);
    std::vector<TensorState*> to_alloc;
    for (TensorState* s : load_list) {
        // Mapped weights have data by now and need no buffer. Views are left out as well, as their
        // memory belongs to the tensor they look into.
        if (s->tensor != nullptr && s->tensor->data == nullptr && s->tensor->view_src == nullptr) {
            to_alloc.push_back(s);
        }
    }
    bool ok = alloc_params_buffers(to_alloc, new_blocks) && load_tensors(load_list);
    if (ok) {
        for (ParamsStorageBlock* b : new_blocks) {
            if (b->buffer != nullptr) {
                LOG_DEBUG("model manager prepared params backend buffer (%6.2f MB, %zu tensors, %s)",
                          to_mb(ggml_backend_buffer_get_size(b->buffer)), b->states.size(),
                          ggml_backend_buffer_is_host(b->buffer) ? "RAM" : "VRAM");
            }
        }
        return true;
    }
    // Undoes just the blocks made by this call; freeing them also clears the tensor pointers and
    // loaded marks. Blocks from earlier calls are not in new_blocks.
    for (ParamsStorageBlock* b : new_blocks) {
        free_params_storage_block(b);
        erase_params_storage_block(b);
    }
    return false;
}

// Points weights straight into the mapped model file where can_mmap_storage allows it. Mapping is
// optional: a weight that gets no data here is given a buffer by alloc_params_buffers, so finding
// nothing to map is no failure.
bool ModelManager::mmap_params(const std::vector<TensorState*>& states, std::vector<ParamsStorageBlock*>& new_blocks) {
    std::map<std::string, TensorState*> candidates;
    std::map<std::string, ggml_tensor*> tensors;
    for (TensorState* s : states) {
        if (can_mmap_storage(s) && s->tensor != nullptr && s->tensor->data == nullptr &&
            s->tensor->view_src == nullptr) {
            candidates[s->name] = s;
            tensors[s->name] = s->tensor;
        }
    }
    if (candidates.empty()) {
        return true;
    }
    std::vector<MmapTensorStore> stores = loader.mmap_tensors(tensors, {}, mmap_copy_on_write);
    if (stores.empty()) {
        return true;
    }
    auto block = std::make_unique<ParamsStorageBlock>();
    block->mappings = std::move(stores);
    // The loader may map only some of the candidates. Those whose data it has set belong to this
    // block, which holds the mappings they use.
    for (auto& e : candidates) {
        if (e.second->tensor->data != nullptr) {
            block->states.push_back(e.second);
        }
    }
    if (block->states.empty()) {
        return true;
    }
    // The raw pointer is taken before the move and stays valid, since params_blocks takes over the
    // same heap object.
    new_blocks.push_back(block.get());
    params_blocks.push_back(std::move(block));
    return true;
}

// Places weights in as few buffers as the buffer type's size limit allows. On failure, chunks
// already finished stay in new_blocks for the caller to free.
bool ModelManager::alloc_params_buffers(const std::vector<TensorState*>& states,
                                        std::vector<ParamsStorageBlock*>& new_blocks) {
    // Grouped by residency mode as well as buffer type. A block is released only if all its
    // weights are in Disk mode, so one Resident weight in a shared buffer would keep the others in
    // memory.
    std::map<std::pair<ggml_backend_buffer_type_t, int>, std::vector<TensorState*>> groups;
    for (TensorState* s : states) {
        if (s->tensor == nullptr) {
            continue;
        }
        ggml_backend_buffer_type_t buft = params_buffer_type_for(s);
        if (buft == nullptr) {
            return false;
        }
        groups[{buft, static_cast<int>(s->mode)}].push_back(s);
    }
    for (auto& g : groups) {
        ggml_backend_buffer_type_t buft = g.first.first;
        const uint64_t alignment = ggml_backend_buft_get_alignment(buft);
        const uint64_t max_size = ggml_backend_buft_get_max_size(buft);
        std::vector<TensorState*> chunk;
        uint64_t chunk_size = 0;
        // Turns the collected chunk into one buffer and one block. It reads chunk and chunk_size
        // by reference, so the caller has to reset both before starting the next chunk.
        auto alloc_chunk = [&]() -> bool {
            if (chunk.empty() || chunk_size == 0) {
                return true;
            }
            ggml_backend_buffer_t buf = ggml_backend_buft_alloc_buffer(buft, chunk_size);
            if (buf == nullptr) {
                LOG_ERROR("model manager alloc params backend buffer failed, size = %.2fMB", to_mb(chunk_size));
                return false;
            }
            // Tells the backend that the buffer holds weights, which some backends and the
            // scheduler take into account when they place work.
            ggml_backend_buffer_set_usage(buf, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
            uint8_t* base = static_cast<uint8_t*>(ggml_backend_buffer_get_base(buf));
            uint64_t align = ggml_backend_buffer_get_alignment(buf);
            GGML_ASSERT(align != 0 && (align & (align - 1)) == 0);
            uint64_t offset = align_up(reinterpret_cast<uintptr_t>(base), align) - reinterpret_cast<uintptr_t>(base);
            size_t placed = 0;
            for (TensorState* s : chunk) {
                if (ggml_backend_tensor_alloc(buf, s->tensor, base + offset) != GGML_STATUS_SUCCESS) {
                    LOG_ERROR("model manager failed to initialize params tensor '%s'", s->name.c_str());
                    // Tensors placed earlier in this chunk already point into the buffer about to
                    // be freed, so they are detached first. No block exists yet that could do this
                    // for them.
                    for (size_t k = 0; k < placed; k++) {
                        chunk[k]->tensor->buffer = nullptr;
                        chunk[k]->tensor->data = nullptr;
                        chunk[k]->tensor->extra = nullptr;
                    }
                    LOG_DEBUG("model manager releasing params backend buffer (%6.2f MB, %zu tensors, %s)",
                              to_mb(ggml_backend_buffer_get_size(buf)), placed,
                              ggml_backend_buffer_is_host(buf) ? "RAM" : "VRAM");
                    release_kept_packs(buf);
                    ggml_backend_buffer_free(buf);
                    return false;
                }
                // Steps by the padded size, so that the next tensor starts aligned: with an
                // alignment of 64, a tensor of 100 bytes moves the offset by 128. The backend's
                // own size is used, as it may exceed ggml_nbytes.
                offset += align_up(ggml_backend_buffer_get_alloc_size(buf, s->tensor), align);
                placed++;
            }
            auto block = std::make_unique<ParamsStorageBlock>();
            block->buffer = buf;
            block->states = chunk;
            new_blocks.push_back(block.get());
            params_blocks.push_back(std::move(block));
            return true;
        };
        for (TensorState* s : g.second) {
            uint64_t size = align_up(ggml_backend_buft_get_alloc_size(buft, s->tensor), alignment);
            // Closes the chunk before it would pass the limit: with a limit of 100 and sizes 60,
            // 30 and 40, the first buffer takes 60 + 30 = 90 and the third weight starts a new
            // one. A weight larger than the limit gets a chunk to itself, and the allocation
            // decides. A limit of 0 counts as none.
            if (max_size != 0 && !chunk.empty() && chunk_size + size > max_size) {
                if (!alloc_chunk()) {
                    return false;
                }
                chunk.clear();
                chunk_size = 0;
            }
            chunk.push_back(s);
            chunk_size += size;
        }
        // The last chunk is still open when the loop ends.
        if (!alloc_chunk()) {
            return false;
        }
    }
    return true;
}

// Fills storage that already exists from the model files. The loader asks the callback where each
// record goes, and a name that was never asked for counts as a failure. The loaded marks are set
// only after all weights have arrived.
bool ModelManager::load_tensors(const std::vector<TensorState*>& states) {
    std::map<std::string, TensorState*> by_name;
    std::set<std::string> names;
    for (TensorState* s : states) {
        if (s != nullptr) {
            by_name[s->name] = s;
            names.insert(s->name);
        }
    }
    if (names.empty()) {
        return true;
    }
    std::set<std::string> delivered;
    std::mutex lock;
    auto callback = [&](const TensorStorage& r, ggml_tensor** dst) -> bool {
        *dst = nullptr;
        auto it = by_name.find(r.name);
        // A record nobody asked for leaves the destination null and returns true, so that loading
        // continues without it; returning false reports an error.
        if (it == by_name.end()) {
            return true;
        }
        TensorState* s = it->second;
        if (s == nullptr || s->tensor == nullptr) {
            LOG_ERROR("model manager tensor '%s' is null", r.name.c_str());
            return false;
        }
        const ggml_tensor* t = s->tensor;
        // The shape is compared again with the record the loader really delivers, because a
        // mismatch would write the wrong number of bytes into the tensor.
        if (r.ne[0] == t->ne[0] && r.ne[1] == t->ne[1] && r.ne[2] == t->ne[2] && r.ne[3] == t->ne[3]) {
            {
                // The set is shared by all calls of the callback, so inserts are locked in case
                // the loader runs them on several threads. The maps it reads are not changed
                // meanwhile.
                std::lock_guard<std::mutex> g(lock);
                delivered.insert(r.name);
            }
            *dst = s->tensor;
            return true;
        }
        LOG_ERROR("model manager tensor '%s' has wrong shape in model file: got [%d, %d, %d, %d], expected [%d, %d, "
                  "%d, %d]",
                  r.name.c_str(), static_cast<int>(r.ne[0]), static_cast<int>(r.ne[1]), static_cast<int>(r.ne[2]),
                  static_cast<int>(r.ne[3]), static_cast<int>(t->ne[0]), static_cast<int>(t->ne[1]),
                  static_cast<int>(t->ne[2]), static_cast<int>(t->ne[3]));
        return false;
    };
    if (!loader.load_tensors(callback, enable_mmap, &names, true)) {
        LOG_ERROR("model manager load tensors failed");
        return false;
    }
    bool ok = true;
    // A successful run of the loader does not prove that each name was found, so the delivered
    // names are compared with the requested ones, and all the absent ones are logged.
    for (const std::string& n : names) {
        if (!delivered.count(n)) {
            LOG_ERROR("model manager tensor '%s' was not loaded", n.c_str());
            ok = false;
        }
    }
    if (!ok) {
        return false;
    }
    for (auto& e : by_name) {
        e.second->loaded = true;
    }
    return true;
}

// Copies weights stored on one backend to the backend that computes with them. The registered
// tensor is then switched to the copy, so graphs that use it need no change. Groups staged before
// a failure remain in staging_blocks, and prepare_params releases them.
bool ModelManager::stage_tensors_to_compute_backend(const std::vector<TensorState*>& states) {
    std::map<std::pair<ggml_backend_t, ggml_backend_buffer_type_t>, std::vector<TensorState*>> groups;
    for (TensorState* s : states) {
        if (s == nullptr || should_ignore(s) || is_optional_missing_tensor(s->name)) {
            continue;
        }
        if (s->compute_backend == nullptr) {
            LOG_ERROR("model manager compute backend is null for tensor '%s'", s->name.c_str());
            return false;
        }
        if (s->params_backend == nullptr) {
            LOG_ERROR("model manager params backend is null for tensor '%s'", s->name.c_str());
            return false;
        }
        // Weights stored where they compute need no copy, and one that is already staged is shared
        // by its further users.
        if (s->compute_backend == s->params_backend || s->staged) {
            continue;
        }
        if (!s->loaded || s->tensor == nullptr || s->tensor->data == nullptr) {
            LOG_ERROR("model manager tensor '%s' is not loaded to params backend", s->name.c_str());
            return false;
        }
        ggml_backend_buffer_type_t buft = split_buffer_type_for(s);
        if (buft == nullptr) {
            buft = ggml_backend_get_default_buffer_type(s->compute_backend);
        }
        groups[{s->compute_backend, buft}].push_back(s);
    }
    for (auto& g : groups) {
        int64_t start = ggml_time_ms();
        ggml_backend_t backend = g.first.first;
        std::vector<TensorState*>& members = g.second;
        // The context holds tensor headers only, one per member; the data goes into the buffer
        // allocated below.
        const size_t ctx_size = std::max<size_t>(1, members.size()) * ggml_tensor_overhead();
        ggml_context* ctx     = sd_ggml_context_new(ctx_size, true);
        if (ctx == nullptr) {
            LOG_ERROR("model manager: insufficient memory for the staging context of %zu tensors", members.size());
            return false;
        }
        std::vector<ggml_tensor*> shadows;
        for (TensorState* s : members) {
            ggml_tensor* shadow = ggml_dup_tensor(ctx, s->tensor);
            // ggml_dup_tensor copies type and shape but not the name.
            ggml_set_name(shadow, s->name.c_str());
            shadows.push_back(shadow);
        }
        ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors_from_buft(ctx, g.first.second);
        if (buf == nullptr) {
            LOG_ERROR("model manager alloc compute params backend buffer failed, num_tensors = %zu", members.size());
            sd_ggml_context_free(ctx);
            return false;
        }
        ggml_backend_buffer_set_usage(buf, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
        auto block = std::make_unique<ComputeStagingBlock>();
        block->backend = backend;
        block->buffer = buf;
        block->ctx = ctx;
        for (size_t i = 0; i < members.size(); i++) {
            ggml_tensor* t = members[i]->tensor;
            ggml_tensor* shadow = shadows[i];
            // Copied before the swap, while the registered tensor still points at params storage.
            // After the swap it points at the compute copy, and the shadow holds the params
            // pointers until free_compute_staging_block hands them back.
            ggml_backend_tensor_copy(t, shadow);
            std::swap(t->buffer, shadow->buffer);
            std::swap(t->data, shadow->data);
            std::swap(t->extra, shadow->extra);
            block->entries.emplace_back(members[i], shadow);
        }
        // Waits for copies the backend may still be running, before the weights are declared
        // staged.
        ggml_backend_synchronize(backend);
        weight_pack_cache_weights_changed();
        for (TensorState* s : members) {
            s->staged = true;
        }
        LOG_DEBUG("model manager staged compute params (%6.2f MB, %zu tensors) to %s, taking %.2fs",
                  to_mb(ggml_backend_buffer_get_size(buf)), members.size(), ggml_backend_name(backend),
                  static_cast<double>(ggml_time_ms() - start) / 1000.0);
        staging_blocks.push_back(std::move(block));
    }
    return true;
}

// Gives back one use per weight, not going below zero, and then drops the staging blocks that have
// become idle. Params storage is left as it is.
void ModelManager::finish_compute_backend_usage(const std::vector<TensorState*>& states) {
    StateSet set;
    for (TensorState* s : states) {
        if (s->active_uses > 0) {
            s->active_uses--;
        }
        set.insert(s);
    }
    release_compute_staging_blocks(false, &set);
}

// The counterpart of prepare_params. If one of the tensors cannot be resolved, no use is given
// back at all.
void ModelManager::release_compute_backend_params(const std::vector<ggml_tensor*>& tensors) {
    if (tensors.empty()) {
        return;
    }
    std::vector<TensorState*> states;
    if (resolve_required_tensor_states(tensors, states)) {
        finish_compute_backend_usage(states);
    }
}

// Frees the storage of Disk weights, which are then read from the file again on their next use. To
// have an effect it must come after release_compute_backend_params, since weights in use or staged
// keep their block.
void ModelManager::release_params_backend_params(const std::vector<ggml_tensor*>& tensors) {
    if (tensors.empty()) {
        return;
    }
    std::vector<TensorState*> states;
    if (resolve_required_tensor_states(tensors, states) && !states.empty()) {
        StateSet set(states.begin(), states.end());
        release_params_storage_blocks(false, &set);
    }
}

// Changes where weights will compute. A weight whose params follow, or one in Disk mode, has its
// storage place moved along; any other keeps its params backend and is staged from there.
bool ModelManager::assign_compute_backend(const std::vector<ggml_tensor*>& tensors, ggml_backend_t backend) {
    if (tensors.empty()) {
        return true;
    }
    if (backend == nullptr) {
        LOG_ERROR("model manager cannot assign tensors to a null compute backend");
        return false;
    }
    std::vector<TensorState*> states;
    if (!resolve_required_tensor_states(tensors, states)) {
        return false;
    }
    for (TensorState* s : states) {
        if (s->tensor == nullptr) {
            continue;
        }
        bool follows = s->params_follow_compute || s->mode == Disk;
        if (follows && s->params_backend != backend) {
            // A weight in use or staged has pointers into the old backend's memory, so it cannot
            // change sides until it has been released.
            if (s->active_uses > 0 || s->staged) {
                LOG_ERROR("model manager cannot move active tensor '%s' to another compute backend", s->name.c_str());
                return false;
            }
            // Moving the params backend of a loaded weight would leave its data on the old backend
            // while the state names the new one.
            if (s->loaded) {
                LOG_ERROR("model manager cannot move loaded tensor '%s' to another params backend", s->name.c_str());
                return false;
            }
            s->compute_backend = backend;
            s->params_backend = backend;
            continue;
        }
        if (s->compute_backend == backend) {
            continue;
        }
        if (s->active_uses > 0 || s->staged) {
            LOG_ERROR("model manager cannot move active tensor '%s' to another compute backend", s->name.c_str());
            return false;
        }
        // Only the compute side changes here, so a weight may stay loaded; the next prepare_params
        // copies it to the new backend if the two differ.
        s->compute_backend = backend;
    }
    return true;
}

// Reads all registered weights into params storage ahead of their first use. Nothing is staged or
// merged and no use is counted, so prepare_params is still needed before computing.
bool ModelManager::load_all_params_eagerly() {
    std::vector<TensorState*> all;
    for (auto& st : tensor_states) {
        all.push_back(st.get());
    }
    return load_tensors_to_params_backend(all);
}

// ---------------------------------------------------------------- blocks

void ModelManager::free_params_storage_block(ParamsStorageBlock* block) {
    // Frees the memory and resets the weights that lived in it, so that they count as not loaded
    // and are read again when needed. The block stays in params_blocks, and the caller has to
    // erase it. None of its weights may still be staged, as their shadows hold pointers into this
    // memory.
    if (block->buffer != nullptr) {
        LOG_DEBUG("model manager releasing params backend buffer (%6.2f MB, %zu tensors, %s)",
                  to_mb(ggml_backend_buffer_get_size(block->buffer)), block->states.size(),
                  ggml_backend_buffer_is_host(block->buffer) ? "RAM" : "VRAM");
        release_kept_packs(block->buffer);
        ggml_backend_buffer_free(block->buffer);
        block->buffer = nullptr;
    }
    for (TensorState* s : block->states) {
        // Weights used in place from a mapping: the mapping may outlive the
        // block (the loader keeps it), their packs go now.
        if (!block->mappings.empty() && s->tensor != nullptr && s->tensor->data != nullptr) {
            weights_released(s->tensor->data, ggml_nbytes(s->tensor));
        }
    }
    // Given up only after the loop above, which still needs the data addresses inside the mapping.
    block->mappings.clear();
    for (TensorState* s : block->states) {
        if (s->tensor != nullptr) {
            s->tensor->buffer = nullptr;
            s->tensor->data = nullptr;
            s->tensor->extra = nullptr;
        }
        s->loaded = false;
        // A merge made in this storage is gone with it, so the list has to be applied again after
        // the next read.
        s->applied_lora_generation = -1;
    }
    block->states.clear();
}

void ModelManager::free_compute_staging_block(ComputeStagingBlock* block) {
    for (auto& e : block->entries) {
        TensorState* s = e.first;
        ggml_tensor* shadow = e.second;
        if (s->tensor != nullptr && shadow != nullptr) {
            // Hands the params pointers back to the registered tensor, undoing the swap made when
            // staging. This comes before the context is freed, because the shadow tensors live in
            // it.
            s->tensor->buffer = shadow->buffer;
            s->tensor->data = shadow->data;
            s->tensor->extra = shadow->extra;
            shadow->buffer = nullptr;
            shadow->data = nullptr;
            shadow->extra = nullptr;
        }
        s->staged = false;
        // The merge was made in the staged copy; the params copy the tensor now points at does not
        // have it.
        s->applied_lora_generation = -1;
    }
    if (block->buffer != nullptr) {
        LOG_DEBUG("model manager releasing compute params (%6.2f MB, %zu tensors) from %s",
                  to_mb(ggml_backend_buffer_get_size(block->buffer)), block->entries.size(),
                  block->backend != nullptr ? ggml_backend_name(block->backend) : "unknown");
        release_kept_packs(block->buffer);
        ggml_backend_buffer_free(block->buffer);
        block->buffer = nullptr;
    }
    if (block->ctx != nullptr) {
        sd_ggml_context_free(block->ctx);
        block->ctx = nullptr;
    }
    block->entries.clear();
}

// With force, all staging blocks go, even those in use. Otherwise a block goes only if each of its
// weights is idle and, where a set is given, belongs to that set. A block of weights A and B thus
// stays when the set names only A.
void ModelManager::release_compute_staging_blocks(bool force, const StateSet* only) {
    for (auto it = staging_blocks.begin(); it != staging_blocks.end();) {
        bool release = force;
        if (!force) {
            release = true;
            for (auto& e : (*it)->entries) {
                if (e.first->active_uses > 0 || (only != nullptr && !only->count(e.first))) {
                    release = false;
                    break;
                }
            }
        }
        if (release) {
            free_compute_staging_block(it->get());
            it = staging_blocks.erase(it);
        } else {
            ++it;
        }
    }
}

// Without force, a block is freed only if all its weights are in Disk mode, idle, not staged and,
// where a set is given, in that set. Resident storage is therefore freed only by force, by
// unregistering or forgetting its weights, or after a failure.
void ModelManager::release_params_storage_blocks(bool force, const StateSet* only) {
    for (auto it = params_blocks.begin(); it != params_blocks.end();) {
        bool release = force;
        if (!force) {
            release = true;
            for (TensorState* s : (*it)->states) {
                if ((only != nullptr && !only->count(s)) || s->active_uses > 0 || s->staged || s->mode != Disk) {
                    release = false;
                    break;
                }
            }
        }
        if (release) {
            free_params_storage_block(it->get());
            it = params_blocks.erase(it);
        } else {
            ++it;
        }
    }
}

// Destroys the block without freeing its buffer or resetting its weights, so
// free_params_storage_block has to come first. An unknown pointer is ignored.
void ModelManager::erase_params_storage_block(ParamsStorageBlock* block) {
    for (auto it = params_blocks.begin(); it != params_blocks.end(); ++it) {
        if (it->get() == block) {
            params_blocks.erase(it);
            return;
        }
    }
}

// Drops all memory whatever is still in use, but keeps the registrations, so the weights can be
// prepared again later.
void ModelManager::release_all() {
    for (auto& st : tensor_states) {
        st->active_uses = 0;
        st->applied_lora_generation = -1;
    }
    // Staging goes first: it writes the params pointers back into the tensors, and the second call
    // then clears them. In the other order the tensors would be left pointing at freed storage.
    release_compute_staging_blocks(true, nullptr);
    release_params_storage_blocks(true, nullptr);
}
