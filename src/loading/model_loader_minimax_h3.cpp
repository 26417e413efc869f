/*
 * Recasts the tensor records a loader has read from a model folder so that they carry the names
 * and layouts of the single-file form. The transformer and video autoencoder records, told apart
 * by prefix, pass through one shared step that renames, fuses query/key/value projections and
 * swaps halves by rearranging stored pieces, without reading tensor data. What the folder lacks is
 * computed, zero-filled or taken from its JSON configuration and added as in-memory F32 records.
 * The audio autoencoder is loaded here as well, last, because its names have no prefix and are
 * checked against those already in the loader's map. Helpers return false with a reason in the
 * error string, which must not be null, and the entry point logs it.
 */
#include "loading/model_loader_minimax_h3.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "core/platform/platform.h"
#include "core/platform/util.h"
#include "ggml.h"
#include "model_io/model_io_util.h"
#include "loading/model_loader.h"
#include "loading/scaled_float8.h"

namespace {

using json = nlohmann::json;

const std::string kTransformer = "model.diffusion_model.";
const std::string kVae         = "vae.";

// A configuration file of the folder; an empty object when it is absent or
// unreadable (the classes' defaults then hold).
json read_config(const std::string& path) {
    sd::platform::FileInputStream in(path);
    if (!in) {
        return json::object();
    }
    // The last argument turns parse exceptions off, so malformed text yields a discarded value.
    // That is not an object and ends up as the empty object below, as does a file whose top level
    // is an array.
    json j = json::parse(in, nullptr, false);
    return j.is_object() ? j : json::object();
}

template <typename T>
T config_value(const json& config, const char* key, T fallback) {
    auto it = config.find(key);
    if (it == config.end() || !it->is_number()) {
        return fallback;
    }
    return it->get<T>();
}

// The first row whose text begins name replaces that beginning; then each
// part row replaces its first occurrence.
using Rows = std::vector<std::pair<std::string, std::string>>;
// Works on the name without its component prefix, since heads match only at the very start. The
// part rows run in order on the already changed name. For example
// "token_refiner.refiner_blocks.0.attn.to_out.0.weight" first becomes
// "token_refiner.blocks.0.attn.to_out.0.weight" and then
// "token_refiner.blocks.0.attn.out_proj.weight". A name no row matches comes back unchanged.
std::string renamed(std::string name, const Rows& heads, const Rows& parts) {
    for (const auto& h : heads) {
        if (starts_with(name, h.first)) {
            name = h.second + name.substr(h.first.size());
            break;
        }
    }
    for (const auto& p : parts) {
        const size_t at = name.find(p.first);
        if (at != std::string::npos) {
            name.replace(at, p.first.size(), p.second);
        }
    }
    return name;
}

// A record made from the loader's own F32 values.
TensorStorage made_record(const std::string& name, const TensorStorage* like, std::vector<float> values,
                          const int64_t* ne, int n_dims, uint64_t file_index) {
    TensorStorage r;
    r.name   = name;
    r.type   = GGML_TYPE_F32;
    r.n_dims = n_dims;
    // Axes past n_dims are set to 1 so that products over all five stay equal to the element
    // count.
    for (int i = 0; i < 5; i++) r.ne[i] = i < n_dims ? ne[i] : 1;
    // The record still needs a file index although its values live in memory. It borrows that of
    // `like` when one is given, and the file_index argument counts only when `like` is null.
    r.file_index = like != nullptr ? like->file_index : file_index;
    set_record_floats(r, values);
    return r;
}

// Rows of the outermost axis of r, in `count` runs of `rows` rows starting at
// row `first` and every `stride` rows after it, as pieces.
bool row_runs(const TensorStorage& r, int64_t first, int64_t rows, int64_t stride, int64_t count,
              std::vector<StoredPiece>& out) {
    // The outermost axis is the last one in ggml order, where ne[0] varies fastest, so a row of it
    // is one contiguous byte range. A record with n_dims 0 is treated as having one axis.
    const int axis                      = std::max(r.n_dims, 1) - 1;
    const std::vector<StoredPiece> whole = stored_pieces(r);
    // Rows can be cut by plain offsets only from a single stored piece without its own bytes, and
    // only if its size divides evenly by the row count. A record already built from several pieces
    // is therefore refused.
    if (whole.size() != 1 || whole[0].bytes || r.ne[axis] <= 0 || whole[0].nbytes % r.ne[axis] != 0) {
        return false;
    }
    const uint64_t row_bytes = whole[0].nbytes / r.ne[axis];
    // In a one-axis record, such as a bias, a row is a single element, so its stored size has to
    // agree with the type: for F32, 4 bytes * block size 1 == type size 4.
    if (axis == 0 && row_bytes * ggml_blck_size(r.type) != ggml_type_size(r.type)) {
        return false;
    }
    for (int64_t k = 0; k < count; k++) {
        const int64_t begin = first + k * stride;
        if (begin < 0 || begin + rows > r.ne[axis]) {
            return false;
        }
        StoredPiece p;
        if (!piece_part(whole[0], static_cast<uint64_t>(begin) * row_bytes, static_cast<uint64_t>(rows) * row_bytes,
                        p)) {
            return false;
        }
        // Pieces are appended, so successive calls build up one list in call order. After a false
        // return the list may hold some of the runs, and callers drop it.
        out.push_back(p);
    }
    return true;
}

// The record of `name` whose data is the given pieces of the three
// projections q, k, v: for each of `heads` heads, its rows of q, of k, of v
// (heads 1: the three whole projections one after the other).
bool fused_qkv(const TensorStorage* q, const TensorStorage* k, const TensorStorage* v, int64_t heads,
               const std::string& name, TensorStorage& out, std::string* error) {
    if (q == nullptr || k == nullptr || v == nullptr) {
        *error = "'" + name + "': the folder lacks one of its query, key and value projections";
        return false;
    }
    const int axis = std::max(q->n_dims, 1) - 1;
    // The fused record takes its type and shape from q alone, so k and v must match it on all five
    // axes. Otherwise their bytes would be read under a wrong layout.
    for (const TensorStorage* p : {k, v}) {
        bool same = p->type == q->type && p->n_dims == q->n_dims;
        for (int i = 0; i < 5 && same; i++) same = p->ne[i] == q->ne[i];
        if (!same) {
            *error = "'" + name + "': its query, key and value projections differ in type or shape";
            return false;
        }
    }
    if (heads < 1 || q->ne[axis] % heads != 0) {
        *error = "'" + name + "': " + std::to_string(q->ne[axis]) + " rows do not split into " +
                 std::to_string(heads) + " heads";
        return false;
    }
    const int64_t rows = q->ne[axis] / heads;
    std::vector<StoredPiece> pieces;
    // The order of the pieces is the row order of the result. With 8 rows per projection and heads
    // = 2, rows is 4 and the pieces are q0-3, k0-3, v0-3, q4-7, k4-7, v4-7, 24 rows in all. With
    // heads = 1 they are q0-7, k0-7, v0-7.
    for (int64_t h = 0; h < heads; h++) {
        for (const TensorStorage* p : {q, k, v}) {
            if (!row_runs(*p, h * rows, rows, 0, 1, pieces)) {
                *error = "'" + name + "': its projections cannot be read by rows";
                return false;
            }
        }
    }
    // Copying q brings along its type, the inner axes and the file index; then the name, the
    // tripled outer axis and the pieces are replaced. The same steps serve a weight and its
    // one-axis bias.
    out      = *q;
    out.name = name;
    out.ne[axis] *= 3;
    out.pieces = std::move(pieces);
    return true;
}

// Both halves of the outermost axis in the other order.
bool halves_swapped(TensorStorage& r, std::string* error) {
    // The upper half is listed first, so 6 rows come out as 3, 4, 5, 0, 1, 2 while the shape stays
    // the same. An odd row count is refused. The record's own pieces are replaced only after both
    // halves were cut, so a failure leaves it as it was.
    const int axis = std::max(r.n_dims, 1) - 1;
    std::vector<StoredPiece> pieces;
    if (r.ne[axis] % 2 != 0 || !row_runs(r, r.ne[axis] / 2, r.ne[axis] / 2, 0, 1, pieces) ||
        !row_runs(r, 0, r.ne[axis] / 2, 0, 1, pieces)) {
        *error = "tensor '" + r.name + "' cannot be split into its two halves";
        return false;
    }
    r.pieces = std::move(pieces);
    return true;
}

// ---------------------------------------------------------------- transformer

const Rows& transformer_heads() {
    // Heads are matched at the start of the name, so "proj_in." does not catch "audio_proj_in.".
    // No entry begins with another one, which makes their order irrelevant; a new entry that does
    // must come before the shorter one.
    static const Rows rows = {
        {"transformer_blocks.", "blocks."},
        {"token_refiner.refiner_blocks.", "token_refiner.blocks."},
        {"time_embedder.linear_1.", "time_embedder.proj_in."},
        {"time_embedder.linear_2.", "time_embedder.proj_out."},
        {"proj_in.", "video_patch_proj."},
        {"audio_proj_in.", "audio_patch_proj."},
        {"context_embedder.", "condition_proj."},
        {"norm_out.norm.", "final_layer.norm."},
        {"norm_out.linear.", "final_layer.adaln_proj.linear."},
        {"proj_out.", "final_layer.video_out."},
        {"audio_proj_out.", "final_layer.audio_out."},
    };
    return rows;
}

const Rows& transformer_parts() {
    static const Rows rows = {
        {".attn.norm_q.", ".attn.q_norm."},  {".attn.norm_k.", ".attn.k_norm."},
        {".attn.to_out.0.", ".attn.out_proj."}, {".ff.net.0.proj.", ".mlp.fc1."},
        {".ff.net.2.", ".mlp.fc2."},
    };
    return rows;
}

// ---------------------------------------------------------------- video autoencoder

const Rows& vae_parts() {
    // These match anywhere in the name, and several can apply to one.
    // "encoder.down_blocks.0.resnets.1.conv_shortcut.weight" goes through the first three rows and
    // becomes "encoder.down.0.block.1.nin_shortcut.weight".
    static const Rows rows = {
        {".down_blocks.", ".down."},
        {".resnets.", ".block."},
        {".conv_shortcut.", ".nin_shortcut."},
        {".downsamplers.0.conv.", ".downsample.conv."},
        {"decoder.proj_in.", "decoder.x_embedder."},
        {".attn.to_out.0.", ".attn.to_out."},
        {".ff.net.0.proj.", ".ff.w1."},
        {".ff.net.2.", ".ff.w2."},
    };
    return rows;
}

// Renames the records under `prefix` with `rename`, joins the query, key and
// value projections of each attention (".attn.to_q/k/v.<param>") into
// `fused` (per head when heads > 1) and swaps the halves of the records
// whose new name `swap` accepts.
template <typename Rename, typename Swap>
bool adapt_component(String2TensorStorage& map, const std::string& prefix, Rename rename, const std::string& fused,
                     int64_t heads, Swap swap, std::string* error) {
    // Results go into a separate map because the fusing step looks up the key and value records in
    // the original one under their old names. This also leaves the loader's map untouched when a
    // record fails.
    String2TensorStorage out;
    for (auto& entry : map) {
        if (!starts_with(entry.first, prefix)) {
            // Records of other components are carried over as they are; leaving them out would
            // drop them when the map is replaced at the end.
            out[entry.first] = entry.second;
            continue;
        }
        const std::string local = entry.first.substr(prefix.size());
        const size_t q_at       = local.find(".attn.to_q.");
        const bool projection   = local.find(".attn.to_k.") != std::string::npos ||
                                local.find(".attn.to_v.") != std::string::npos;
        if (projection) {
            continue;  // joined with its query projection
        }
        if (q_at != std::string::npos) {
            // The sibling projections are found by their full old names, while the new name is
            // built from the local part and then renamed. For the transformer,
            // "transformer_blocks.3.attn.to_q.weight" has param "weight" and becomes
            // "blocks.3.attn.qkv_proj.weight". Weight and bias are fused separately, each through
            // its own to_q record.
            const std::string head  = entry.first.substr(0, prefix.size() + q_at) + ".attn.";
            const std::string param = local.substr(q_at + std::strlen(".attn.to_q."));
            auto find               = [&](const char* which) -> const TensorStorage* {
                auto it = map.find(head + which + "." + param);
                return it == map.end() ? nullptr : &it->second;
            };
            TensorStorage joined;
            const std::string name = prefix + rename(local.substr(0, q_at) + ".attn." + fused + "." + param);
            if (!fused_qkv(find("to_q"), find("to_k"), find("to_v"), heads, name, joined, error)) {
                return false;
            }
            out[name] = std::move(joined);
            continue;
        }
        TensorStorage r = entry.second;
        r.name          = prefix + rename(local);
        // The test sees the new name, so the swap predicates must be written with the renamed
        // endings, such as ".mlp.fc1.weight".
        if (swap(r.name) && !halves_swapped(r, error)) {
            return false;
        }
        out[r.name] = std::move(r);
    }
    // A key or value projection without its query projection is a damaged
    // folder, not a tensor to drop.
    for (auto& entry : map) {
        if (!starts_with(entry.first, prefix)) continue;
        for (const char* which : {".attn.to_k.", ".attn.to_v."}) {
            const size_t at = entry.first.find(which);
            // The first loop skips key and value records without checking them, so one lacking its
            // query would vanish silently. The 11 is the length of ".attn.to_k." and of
            // ".attn.to_v.", which leaves the parameter name. The opposite case, a query without
            // key or value, is caught in fused_qkv.
            if (at != std::string::npos &&
                map.find(entry.first.substr(0, at) + ".attn.to_q." + entry.first.substr(at + 11)) == map.end()) {
                *error = "'" + entry.first + "' has no query projection beside it";
                return false;
            }
        }
    }
    map = std::move(out);
    return true;
}

// The projections are stacked whole (heads = 1), and the first linear layer of each gated MLP has
// its halves swapped, weight and bias alike, so that both keep the same row order.
bool adapt_transformer(ModelLoader& loader, const json& config, std::string* error) {
    String2TensorStorage& map = loader.tensor_storage_map;
    auto rename               = [](const std::string& n) { return renamed(n, transformer_heads(), transformer_parts()); };
    auto gated_input          = [](const std::string& n) { return ends_with(n, ".mlp.fc1.weight") || ends_with(n, ".mlp.fc1.bias"); };
    if (!adapt_component(map, kTransformer, rename, "qkv_proj", 1, gated_input, error)) {
        return false;
    }
    // The class recomputes its rotary frequencies from the configuration:
    // theta^(-2i / 2F) for i < F, shared by the three axes.
    const std::string inv_name = kTransformer + "rope.inv_freq";
    // Frequencies already present in the folder are kept; they are computed only when absent.
    if (map.find(inv_name) == map.end()) {
        const int64_t F    = config_value<int64_t>(config, "rope_freq_dim", 16);
        const double theta = config_value<double>(config, "rope_theta", 10000.0);
        // F is bounded before it sizes the vector. Writing the test as !(theta > 1.0) also rejects
        // NaN, which a plain theta <= 1.0 would let through.
        if (F < 1 || F > 4096 || !(theta > 1.0) || !std::isfinite(theta)) {
            *error = "transformer/config.json: rope_freq_dim " + std::to_string(F) + " and rope_theta " +
                     std::to_string(theta) + " give no rotary frequencies";
            return false;
        }
        const TensorStorage* like = nullptr;
        // Any transformer record will do here, as only its file index is used.
        for (auto& entry : map) {
            if (starts_with(entry.first, kTransformer)) {
                like = &entry.second;
                break;
            }
        }
        if (like == nullptr) {
            *error = "the folder's transformer holds no tensors";
            return false;
        }
        std::vector<float> inv(static_cast<size_t>(F));
        for (int64_t i = 0; i < F; i++) {
            // As the class computes them: in F32, theta^(2i / 2F) first.
            const float exponent = static_cast<float>(2 * i) / static_cast<float>(2 * F);
            // With the defaults F = 16 and theta = 10000, i = 0 gives 1, i = 8 has exponent 16/32
            // = 0.5 and gives 0.01, and i = 15 has exponent 0.9375 and gives about 0.000178.
            inv[static_cast<size_t>(i)] = 1.0f / std::pow(static_cast<float>(theta), exponent);
        }
        const int64_t ne[1] = {F};
        map[inv_name]       = made_record(inv_name, like, std::move(inv), ne, 1, 0);
    }
    return true;
}

bool adapt_vae(ModelLoader& loader, const json& config, std::string* error) {
    String2TensorStorage& map = loader.tensor_storage_map;
    bool any                  = false;
    for (auto& entry : map) any = any || starts_with(entry.first, kVae);
    if (!any) {
        return true;  // no autoencoder in the folder; the loader warned
    }
    // The head count decides how the rows of q, k and v are interleaved. A wrong value that still
    // divides the row count would raise no error and would only scramble the fused projection.
    const int64_t heads = config_value<int64_t>(config, "decoder_num_attention_heads", 32);
    auto rename         = [](const std::string& n) { return renamed(n, {}, vae_parts()); };
    auto ff_input       = [](const std::string& n) { return ends_with(n, ".ff.w1.weight") || ends_with(n, ".ff.w1.bias"); };
    if (!adapt_component(map, kVae, rename, "to_qkv", heads, ff_input, error)) {
        return false;
    }
    // The class holds the register tokens with a batch axis.
    auto tokens = map.find(kVae + "decoder.register_tokens");
    // The batch axis is the outermost, hence ne[2] in ggml order. Since its size is 1, lowering
    // n_dims drops it without touching the data; a record with any other shape is left alone.
    if (tokens != map.end() && tokens->second.n_dims == 3 && tokens->second.ne[2] == 1) {
        tokens->second.n_dims = 2;
    }
    // The class has no mask token; the decoder never reads it, but the single
    // file carries one and the decoder's parameter set names it.
    const std::string mask = kVae + "decoder.mask_token";
    auto embed             = map.find(kVae + "decoder.x_embedder.weight");
    // The embedder is looked up under its new name, so this has to come after adapt_component. Its
    // ne[1] is the number of output rows, which gives the zero token its length. Without a
    // two-axis embedder weight no token is added.
    if (map.find(mask) == map.end() && embed != map.end() && embed->second.n_dims == 2) {
        const int64_t ne[1] = {embed->second.ne[1]};
        map[mask] = made_record(mask, &embed->second, std::vector<float>(static_cast<size_t>(ne[0]), 0.0f), ne, 1, 0);
    }
    return true;
}

// ---------------------------------------------------------------- audio autoencoder

bool adapt_audio_vae(ModelLoader& loader, const std::string& folder, std::string* error) {
    const std::string dir  = path_join(folder, "audio_vae");
    const std::string file = path_join(dir, "diffusion_pytorch_model.safetensors");
    if (!file_exists(file)) {
        return true;  // the folder has no audio autoencoder
    }
    String2TensorStorage& map = loader.tensor_storage_map;
    // Its names must not meet any other network's (it has no prefix).
    const size_t before = map.size();
    // A separate loader reads the file first to learn its names on their own. Reading straight
    // into the shared map would hide a clash, because a record of the same name could no longer be
    // told from the one already there.
    ModelLoader own;
    if (!own.init_from_file(file, "")) {
        *error = "cannot read '" + file + "'";
        return false;
    }
    for (auto& entry : own.tensor_storage_map) {
        if (map.find(entry.first) != map.end()) {
            *error = "'" + file + "' holds '" + entry.first + "', a tensor of another network of the folder";
            return false;
        }
    }
    // The size check confirms that each name of the file arrived as a new entry, none lost or
    // merged.
    if (!loader.init_from_file(file, "") || map.size() != before + own.tensor_storage_map.size()) {
        *error = "cannot read '" + file + "'";
        return false;
    }
    // The file just read is taken to be the last in the loader's list; the records made below
    // refer to it.
    const uint64_t file_index = loader.file_paths.size() - 1;
    // Weight-normed convolutions: weight = g * v / |v| per output channel.
    std::vector<std::string> folded;
    // The walk goes over the separate loader's names, so only tensors of this file are considered,
    // although the changes are made in the shared map. Cutting two characters turns "x.weight_v"
    // into "x.weight", the name of the folded result.
    for (auto& entry : own.tensor_storage_map) {
        if (ends_with(entry.first, ".weight_v")) folded.push_back(entry.first.substr(0, entry.first.size() - 2));
    }
    for (const std::string& weight : folded) {
        auto v = map.find(weight + "_v");
        auto g = map.find(weight + "_g");
        if (g == map.end()) {
            *error = "'" + weight + "_v' has no '" + weight + "_g' beside it";
            return false;
        }
        // A copy, because its shape is still needed after the "_v" entry has been erased.
        const TensorStorage vr = v->second;
        const int axis         = std::max(vr.n_dims, 1) - 1;
        const int64_t rows     = vr.ne[axis];
        std::vector<float> vv, gv;
        if (!read_record_floats(vr, loader.file_paths, vv, error) ||
            !read_record_floats(g->second, loader.file_paths, gv, error)) {
            return false;
        }
        // There must be exactly one g per row of v, and the values must split evenly into rows, or
        // the row pointers below would run past the data.
        if (rows <= 0 || static_cast<int64_t>(gv.size()) != rows || vv.size() % static_cast<size_t>(rows) != 0) {
            *error = "'" + weight + "_g' does not hold one value per output channel of '" + weight + "_v'";
            return false;
        }
        const size_t per_row = vv.size() / static_cast<size_t>(rows);
        for (int64_t o = 0; o < rows; o++) {
            float* row  = vv.data() + static_cast<size_t>(o) * per_row;
            double sum  = 0;
            for (size_t i = 0; i < per_row; i++) sum += static_cast<double>(row[i]) * row[i];
            // For a row (3, 4) with g = 10 the norm is 5 and the scale 2, giving (6, 8). An
            // all-zero row gets scale 0 and stays zero instead of dividing by zero. The sum is
            // kept in double to limit rounding over long rows.
            const double scale = sum > 0 ? gv[static_cast<size_t>(o)] / std::sqrt(sum) : 0.0;
            for (size_t i = 0; i < per_row; i++) row[i] = static_cast<float>(row[i] * scale);
        }
        map.erase(weight + "_v");
        map.erase(weight + "_g");
        map[weight] = made_record(weight, nullptr, std::move(vv), vr.ne, vr.n_dims, file_index);
    }
    // A constant zero of the class (the key bias of its attention); the
    // runner's attention has none.
    for (auto& entry : own.tensor_storage_map) {
        // Erasing from the shared map is fine while iterating here, since the loop runs over the
        // other loader's map.
        if (ends_with(entry.first, ".zero_k_bias")) map.erase(entry.first);
    }
    // The latent statistics are part of the class's configuration.
    const json config = read_config(path_join(dir, "config.json"));
    for (const char* stat : {"latents_mean", "latents_std"}) {
        auto it = config.find(stat);
        std::vector<float> values;
        if (it != config.end() && it->is_array()) {
            for (const json& x : *it) {
                if (!x.is_number()) break;
                values.push_back(x.get<float>());
            }
        }
        // The loop above stops at the first entry that is not a number, which leaves fewer values
        // than the list holds; the size comparison turns that into an error. A missing key, a
        // value that is not a list and an empty list all leave values empty and fail too.
        if (values.empty() || (it != config.end() && values.size() != it->size())) {
            *error = "audio_vae/config.json gives no list of numbers for \"" + std::string(stat) + "\"";
            return false;
        }
        const int64_t ne[1] = {static_cast<int64_t>(values.size())};
        map[stat]           = made_record(stat, nullptr, std::move(values), ne, 1, file_index);
    }
    // Set only once all steps have succeeded. A folder without the audio file returns early with
    // true and leaves the flag as it was.
    loader.folder_audio_vae = true;
    return true;
}

}  // namespace

bool is_minimax_h3_folder(const std::string& folder) {
    const json config = read_config(path_join(path_join(folder, "transformer"), "config.json"));
    auto it           = config.find("_class_name");
    // A missing or unreadable configuration gives an empty object, so the answer is then false
    // rather than an error.
    return it != config.end() && it->is_string() && it->get<std::string>() == "MiniMaxH3Transformer3DModel";
}

bool adapt_minimax_h3_folder(ModelLoader& loader, const std::string& folder) {
    std::string error;
    const json transformer = read_config(path_join(path_join(folder, "transformer"), "config.json"));
    const json vae         = read_config(path_join(path_join(folder, "vae"), "config.json"));
    // The parts run in this order and stop at the first failure. Each works in place on the
    // loader, so after a false return the map may hold some parts in the new form and others in
    // the old, and its records should not be used.
    if (!adapt_transformer(loader, transformer, &error) || !adapt_vae(loader, vae, &error) ||
        !adapt_audio_vae(loader, folder, &error)) {
        LOG_ERROR("MiniMax H3 folder '%s': %s", folder.c_str(), error.c_str());
        return false;
    }
    return true;
}
