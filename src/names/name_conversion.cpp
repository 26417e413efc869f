// Entry of the tensor-name conversion: component prefixes, LoRA key forms,
// IP-Adapter names and the dispatch to the per-component converters.
#include "names/name_conversion.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "core/platform/util.h"
#include "names/name_conversion_tables.h"

using names::has_part;
using names::has_prefix;
using names::has_suffix;
using names::Pair;
using names::PairList;
using names::PrefixTable;

// Kept as plain arrays as well so that code running during static
// initialisation of other translation units never sees an empty vector.
namespace {
constexpr std::array<std::string_view, 2> kFirstStagePrefixes = {"first_stage_model.", "vae."};
constexpr std::array<std::string_view, 1> kDiffusionPrefixes = {"model.diffusion_model."};
constexpr std::array<std::string_view, 4> kCondStagePrefixes = {"cond_stage_model.1.", "cond_stage_model.",
                                                                "conditioner.embedders.", "text_encoders."};

// Prefixes the conversion itself produces. A LoRA name that already sits under
// one of them has been converted before and is dot-separated: splitting its
// words again would break names such as "time_embed" or "final_layer_norm".
constexpr std::array<std::string_view, 6> kEngineComponentPrefixes = {
    "model.diffusion_model.", "cond_stage_model.", "text_encoders.", "first_stage_model.", "tae.", "pmid.",
};

template <size_t N>
std::vector<std::string> to_vector(const std::array<std::string_view, N>& a) {
    return std::vector<std::string>(a.begin(), a.end());
}

template <size_t N>
const std::string_view* first_prefix_of(std::string_view name, const std::array<std::string_view, N>& list) {
    for (const auto& p : list) {
        if (has_prefix(name, p)) {
            return &p;
        }
    }
    return nullptr;
}

bool in_range(SDVersion v, int lo, int hi) {
    int i = static_cast<int>(v);
    return i >= lo && i <= hi;
}
bool is_unet_family(SDVersion v) { return in_range(v, 0, 13); }
bool is_flux_te1_family(SDVersion v) { return in_range(v, 16, 20) || v == VERSION_OVIS_IMAGE; }
bool is_qwen3_vl_family(SDVersion v) {
    return v == VERSION_MINIMAX_H3 || v == VERSION_BOOGU_IMAGE || v == VERSION_KREA2 || v == VERSION_MAGE_FLOW;
}

size_t common_prefix_length(std::string_view a, std::string_view b) {
    size_t n = std::min(a.size(), b.size());
    size_t i = 0;
    while (i < n && a[i] == b[i]) {
        ++i;
    }
    return i;
}
}  // namespace

const std::vector<std::string> first_stage_model_prefix_vec = to_vector(kFirstStagePrefixes);
const std::vector<std::string> diffuison_model_prefix_vec = to_vector(kDiffusionPrefixes);
const std::vector<std::string> cond_stage_model_prefix_vec = to_vector(kCondStagePrefixes);

// ---------------------------------------------------------------- helpers

namespace names {

PrefixTable::PrefixTable(PairList rows) {
    std::stable_sort(rows.begin(), rows.end(), [](const Pair& a, const Pair& b) { return a.first < b.first; });
    rows_.reserve(rows.size());
    for (auto& r : rows) {
        if (rows_.empty() || rows_.back().first != r.first) {
            rows_.push_back(std::move(r));
        }
    }
}

const Pair* PrefixTable::longest_prefix(std::string_view name) const {
    // Every key that begins `name` also begins `q`; the largest key not above
    // `q` is the answer when it begins `q`, otherwise all candidates are no
    // longer than what it shares with `q`, and the search narrows to that.
    std::string_view q = name;
    while (!rows_.empty()) {
        auto it = std::upper_bound(rows_.begin(), rows_.end(), q,
                                   [](std::string_view a, const Pair& b) { return a < std::string_view(b.first); });
        if (it == rows_.begin()) {
            return nullptr;
        }
        --it;
        std::string_view key = it->first;
        size_t l = common_prefix_length(key, q);
        if (l == key.size()) {
            return &*it;
        }
        q = q.substr(0, l);
    }
    return nullptr;
}

bool PrefixTable::apply(std::string& name) const {
    const Pair* row = longest_prefix(name);
    if (row == nullptr) {
        return false;
    }
    name.replace(0, row->first.size(), row->second);
    return true;
}

bool PrefixTable::prefix_free() const {
    // In sorted order a key that begins another key also begins its successor.
    for (size_t i = 1; i < rows_.size(); ++i) {
        if (has_prefix(rows_[i].first, rows_[i - 1].first)) {
            return false;
        }
    }
    return true;
}

AnchoredReplacer::AnchoredReplacer(const PairList& rows, bool search_second) {
    rows_.reserve(rows.size());
    for (const auto& r : rows) {
        const std::string& search = search_second ? r.second : r.first;
        const std::string& replacement = search_second ? r.first : r.second;
        size_t dot = search.find('.');
        std::string anchor = dot == std::string::npos ? search : search.substr(0, dot + 1);
        auto it = std::find(anchors_.begin(), anchors_.end(), anchor);
        size_t index = static_cast<size_t>(it - anchors_.begin());
        if (it == anchors_.end()) {
            anchors_.push_back(anchor);
        }
        rows_.push_back({search, replacement, index});
    }
}

void AnchoredReplacer::apply(std::string& name) const {
    constexpr size_t kMaxAnchors = 16;
    constexpr size_t kMaxPlaces = 8;
    struct Places {
        bool known = false;
        bool overflow = false;
        size_t count = 0;
        size_t pos[kMaxPlaces];
    };
    if (anchors_.size() > kMaxAnchors) {
        for (const auto& row : rows_) {
            replace_first(name, row.search, row.replacement);
        }
        return;
    }
    Places places[kMaxAnchors];
    for (const auto& row : rows_) {
        Places& p = places[row.anchor];
        if (!p.known) {
            const std::string& anchor = anchors_[row.anchor];
            p.known = true;
            p.overflow = false;
            p.count = 0;
            size_t at = name.find(anchor);
            while (at != std::string::npos && p.count < kMaxPlaces) {
                p.pos[p.count++] = at;
                at = name.find(anchor, at + 1);
            }
            p.overflow = at != std::string::npos;
        }
        if (p.count == 0) {
            continue;
        }
        bool replaced = false;
        if (p.overflow) {
            replaced = replace_first(name, row.search, row.replacement);
        } else {
            for (size_t i = 0; i < p.count; ++i) {
                if (name.compare(p.pos[i], row.search.size(), row.search) == 0) {
                    name.replace(p.pos[i], row.search.size(), row.replacement);
                    replaced = true;
                    break;
                }
            }
        }
        if (replaced) {
            for (size_t a = 0; a < anchors_.size(); ++a) {
                places[a].known = false;
            }
        }
    }
}

bool read_index(std::string_view s, long& value, size_t& digits) {
    size_t i = 0;
    long v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        if (v > 100000000L) {
            v = 100000000L;  // far beyond any table; keep it from overflowing
        } else {
            v = v * 10 + (s[i] - '0');
        }
        ++i;
    }
    if (i == 0) {
        return false;
    }
    value = v;
    digits = i;
    return true;
}

void log_beyond_range(const std::string& name, const char* table) {
    LOG_DEBUG("tensor name '%s' lies beyond the block range of the %s names, left unchanged", name.c_str(), table);
}

const PairList& lora_suffix_table() {
    static const PairList table = {
        {".lora_down.weight", ".weight.lora_down"},
        {".lora_mid.weight", ".weight.lora_mid"},
        {".lora_up.weight", ".weight.lora_up"},
        {".lora.down.weight", ".weight.lora_down"},
        {".lora.mid.weight", ".weight.lora_mid"},
        {".lora.up.weight", ".weight.lora_up"},
        {"_lora.down.weight", ".weight.lora_down"},
        {"_lora.mid.weight", ".weight.lora_mid"},
        {"_lora.up.weight", ".weight.lora_up"},
        {".lora_A.weight", ".weight.lora_down"},
        {".lora_B.weight", ".weight.lora_up"},
        {".lora_A.default.weight", ".weight.lora_down"},
        {".lora_B.default.weight", ".weight.lora_up"},
        {".lora_A", ".weight.lora_down"},
        {".lora_B", ".weight.lora_up"},
        {".lora_linear", ".weight.alpha"},
        {".alpha", ".weight.alpha"},
        {".scale", ".weight.scale"},
        {".diff", ".weight.diff"},
        {".diff_b", ".bias.diff"},
        {".hada_w1_a", ".weight.hada_w1_a"},
        {".hada_w1_b", ".weight.hada_w1_b"},
        {".hada_w2_a", ".weight.hada_w2_a"},
        {".hada_w2_b", ".weight.hada_w2_b"},
        {".hada_t1", ".weight.hada_t1"},
        {".hada_t2", ".weight.hada_t2"},
        {".lokr_w1", ".weight.lokr_w1"},
        {".lokr_w1_a", ".weight.lokr_w1_a"},
        {".lokr_w1_b", ".weight.lokr_w1_b"},
        {".lokr_w2", ".weight.lokr_w2"},
        {".lokr_w2_a", ".weight.lokr_w2_a"},
        {".lokr_w2_b", ".weight.lokr_w2_b"},
        {".lokr_t2", ".weight.lokr_t2"},
    };
    return table;
}

const std::vector<std::string>& lora_prefix_list() {
    static const std::vector<std::string> list = {"lora.lora.", "lora.lora_", "lora.lycoris_", "lora.lycoris.", "lora."};
    return list;
}

const std::vector<std::string>& underscore_head_list() {
    static const std::vector<std::string> list = {"unet_", "te_", "te1_", "te2_", "te3_", "vae_"};
    return list;
}

const std::vector<std::string>& protected_words() {
    static const std::vector<std::string> words = {
        "self_attn", "out_proj", "q_proj", "k_proj", "v_proj", "to_k", "to_q", "to_v", "to_out", "text_model",
        "down_blocks", "mid_block", "up_block", "proj_in", "proj_out", "transformer_blocks",
        "single_transformer_blocks", "single_blocks", "diffusion_model", "cond_stage_model", "first_stage_model",
        "conv_in", "conv_out", "lora_down", "lora_mid", "lora_up", "diff_b", "hada_w1_a", "hada_w1_b", "hada_w2_a",
        "hada_w2_b", "hada_t1", "hada_t2", ".lokr_w1", ".lokr_w1_a", ".lokr_w1_b", ".lokr_w2", ".lokr_w2_a",
        ".lokr_w2_b", ".lokr_t2", "time_emb_proj", "conv_shortcut", "time_embedding", "conv_norm_out", "double_blocks",
        "txt_attn", "img_attn", "input_blocks", "output_blocks", "middle_block", "skip_connection", "emb_layers",
        "in_layers", "out_layers", "add_q_proj", "add_k_proj", "add_v_proj", "add_out_proj", "ff_context",
        "norm_added_q", "norm_added_v", "to_add_out", "txt_mod", "img_mod", "txt_mlp", "img_mlp", "proj_mlp",
        "wi_0", "wi_1", "norm1_context", "ff_context", "x_embedder", "cross_attn", "output_proj", "token_refiner",
        // the top-level layers of the Qwen Image and Flux transformers
        "img_in", "txt_in", "time_text_embed", "timestep_embedder", "norm_out",
    };
    return words;
}

const std::vector<std::string>& diffusers_unet_heads() {
    static const std::vector<std::string> heads = {"down_blocks.",    "up_blocks.",     "mid_block.",
                                                   "conv_in.",        "conv_out.",      "time_embedding.",
                                                   "conv_norm_out.", "add_embedding."};
    return heads;
}

namespace {
PairList component_rows(SDVersion version) {
    PairList rows = {
        {"diffusion_model.", "model.diffusion_model."},
        {"unet.", "model.diffusion_model."},
        {"transformer.", "model.diffusion_model."},
        {"vae.", "first_stage_model."},
        {"text_encoder.", "cond_stage_model.transformer."},
        {"te.", "cond_stage_model.transformer."},
        // The second text encoder of a diffusers folder (SDXL's CLIP-G).
        {"te.1.", "cond_stage_model.1.transformer."},
        {"text_encoder.2.", "cond_stage_model.1.transformer."},
        {"conditioner.embedders.0.open_clip.", "cond_stage_model."},
        {"conditioner.embedders.0.", "cond_stage_model."},
        {"conditioner.embedders.1.", "cond_stage_model.1."},
        {"te2.", "cond_stage_model.1.transformer."},
        {"te1.", "cond_stage_model.transformer."},
        {"te3.", "text_encoders.t5xxl.transformer."},
        {"clip_vision.", "cond_stage_model.transformer."},
    };
    if (is_unet_family(version)) {
        rows.emplace_back("clip_l.", "cond_stage_model.transformer.");
        rows.emplace_back("clip_g.", "cond_stage_model.1.transformer.");
    } else {
        rows.emplace_back("clip_l.", "text_encoders.clip_l.transformer.");
        rows.emplace_back("clip_g.", "text_encoders.clip_g.transformer.");
    }
    if (is_flux_te1_family(version)) {
        for (auto& r : rows) {
            if (r.first == "te1.") {
                r.second = "text_encoders.clip_l.transformer.";
            }
        }
    }
    // SD 3.x trainers number the encoders as the pipeline does: CLIP-L,
    // CLIP-G, T5.
    if (version == VERSION_SD3) {
        for (auto& r : rows) {
            if (r.first == "te1.") {
                r.second = "text_encoders.clip_l.transformer.";
            } else if (r.first == "te2.") {
                r.second = "text_encoders.clip_g.transformer.";
            }
        }
    }
    return rows;
}
}  // namespace

const PrefixTable& component_prefix_table(SDVersion version) {
    static const PrefixTable unet_table(component_rows(VERSION_SD1));
    static const PrefixTable flux_table(component_rows(VERSION_FLUX));
    static const PrefixTable sd3_table(component_rows(VERSION_SD3));
    static const PrefixTable other_table(component_rows(VERSION_COUNT));
    if (is_unet_family(version)) {
        return unet_table;
    }
    if (is_flux_te1_family(version)) {
        return flux_table;
    }
    return version == VERSION_SD3 ? sd3_table : other_table;
}

const std::unordered_map<int, std::string>& sd15_ip_map() {
    static const std::unordered_map<int, std::string> map = {
        {1, "input_blocks.1.1.transformer_blocks.0"},   {3, "input_blocks.2.1.transformer_blocks.0"},
        {5, "input_blocks.4.1.transformer_blocks.0"},   {7, "input_blocks.5.1.transformer_blocks.0"},
        {9, "input_blocks.7.1.transformer_blocks.0"},   {11, "input_blocks.8.1.transformer_blocks.0"},
        {13, "output_blocks.3.1.transformer_blocks.0"}, {15, "output_blocks.4.1.transformer_blocks.0"},
        {17, "output_blocks.5.1.transformer_blocks.0"}, {19, "output_blocks.6.1.transformer_blocks.0"},
        {21, "output_blocks.7.1.transformer_blocks.0"}, {23, "output_blocks.8.1.transformer_blocks.0"},
        {25, "output_blocks.9.1.transformer_blocks.0"}, {27, "output_blocks.10.1.transformer_blocks.0"},
        {29, "output_blocks.11.1.transformer_blocks.0"}, {31, "middle_block.1.transformer_blocks.0"},
    };
    return map;
}

const std::unordered_map<int, std::string>& sdxl_ip_map() {
    static const std::unordered_map<int, std::string> map = [] {
        const std::pair<const char*, int> blocks[] = {
            {"input_blocks.4.1", 2},   {"input_blocks.5.1", 2},   {"input_blocks.7.1", 10},  {"input_blocks.8.1", 10},
            {"output_blocks.0.1", 10}, {"output_blocks.1.1", 10}, {"output_blocks.2.1", 10}, {"output_blocks.3.1", 2},
            {"output_blocks.4.1", 2},  {"output_blocks.5.1", 2},  {"middle_block.1", 10},
        };
        std::unordered_map<int, std::string> m;
        int index = 1;
        for (const auto& b : blocks) {
            for (int j = 0; j < b.second; ++j) {
                m.emplace(index, std::string(b.first) + ".transformer_blocks." + std::to_string(j));
                index += 2;
            }
        }
        return m;
    }();
    return map;
}

}  // namespace names

// ---------------------------------------------------------------- shared rewriting

void replace_with_name_map(std::string& name, const std::vector<std::pair<std::string, std::string>>& pairs) {
    for (const auto& p : pairs) {
        names::replace_first(name, p.first, p.second);
    }
}

void replace_with_prefix_map(std::string& name, const std::vector<std::pair<std::string, std::string>>& pairs) {
    for (const auto& p : pairs) {
        if (has_prefix(name, p.first)) {
            name.replace(0, p.first.size(), p.second);
            return;
        }
    }
}

void replace_with_prefix_map(std::string& name, const std::unordered_map<std::string, std::string>& map) {
    const std::pair<const std::string, std::string>* best = nullptr;
    for (const auto& kv : map) {
        if (has_prefix(name, kv.first) && (best == nullptr || kv.first.size() > best->first.size())) {
            best = &kv;
        }
    }
    if (best != nullptr) {
        name.replace(0, best->first.size(), best->second);
    }
}

// ---------------------------------------------------------------- predicates

namespace {
template <size_t N>
bool is_component_name(const std::string& name, const std::array<std::string_view, N>& prefixes) {
    std::string_view n = name;
    if (first_prefix_of(n, prefixes) != nullptr) {
        return true;
    }
    return has_prefix(n, "lora.") && first_prefix_of(n.substr(5), prefixes) != nullptr;
}
}  // namespace

bool is_cond_stage_model_name(const std::string& name) { return is_component_name(name, kCondStagePrefixes); }
bool is_diffusion_model_name(const std::string& name) { return is_component_name(name, kDiffusionPrefixes); }
bool is_first_stage_model_name(const std::string& name) { return is_component_name(name, kFirstStagePrefixes); }

const std::unordered_map<int, std::string>& ip_adapter_index_map(SDVersion version) {
    return sd_version_is_sdxl(version) ? names::sdxl_ip_map() : names::sd15_ip_map();
}

// ---------------------------------------------------------------- sep to dot

namespace {
// Protected words grouped by their first byte, for one pass over the name.
// Like a word-by-word search that resumes after each occurrence it finds, a
// word is only taken again at or after the end of its previous occurrence.
struct ProtectedIndex {
    std::vector<std::string> words;                // distinct, in list order
    std::vector<std::vector<size_t>> by_first_byte = std::vector<std::vector<size_t>>(256);
    ProtectedIndex() {
        for (const auto& w : names::protected_words()) {
            if (std::find(words.begin(), words.end(), w) == words.end()) {
                words.push_back(w);
                by_first_byte[static_cast<unsigned char>(w[0])].push_back(words.size() - 1);
            }
        }
    }
};
}  // namespace

std::string convert_sep_to_dot(std::string name) {
    if (name.find('_') == std::string::npos) {
        return name;
    }
    static const ProtectedIndex index;
    std::vector<char> keep(name.size(), 0);
    std::vector<size_t> next_allowed(index.words.size(), 0);
    const std::string_view view = name;
    for (size_t pos = 0; pos < view.size(); ++pos) {
        for (size_t w : index.by_first_byte[static_cast<unsigned char>(view[pos])]) {
            const std::string& word = index.words[w];
            // the second byte first: most candidates differ there
            if (pos < next_allowed[w] || word.size() > view.size() - pos ||
                (word.size() > 1 && view[pos + 1] != word[1]) || view.compare(pos, word.size(), word) != 0) {
                continue;
            }
            for (size_t i = 0; i < word.size(); ++i) {
                if (word[i] == '_') {
                    keep[pos + i] = 1;
                }
            }
            next_allowed[w] = pos + word.size();
        }
    }
    for (size_t i = 0; i < name.size(); ++i) {
        if (name[i] == '_' && !keep[i]) {
            name[i] = '.';
        }
    }
    return name;
}

// ---------------------------------------------------------------- entry

namespace {

std::string convert_ip_adapter_name(std::string name, SDVersion version) {
    if (has_prefix(name, "image_proj.")) {
        return "ip_adapter." + name;
    }
    std::vector<std::string_view> pieces;
    std::string_view rest = name;
    while (true) {
        size_t dot = rest.find('.');
        pieces.push_back(rest.substr(0, dot));
        if (dot == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(dot + 1);
    }
    if (pieces.size() < 4) {
        return name;
    }
    long index = 0;
    size_t digits = 0;
    if (!names::read_index(pieces[1], index, digits)) {
        index = 0;
    }
    const auto& table = ip_adapter_index_map(version);
    auto it = index <= 1000000 ? table.find(static_cast<int>(index)) : table.end();
    if (it == table.end()) {
        int highest = 0;
        for (const auto& kv : table) {
            highest = std::max(highest, kv.first);
        }
        if (index > highest) {
            names::log_beyond_range(name, "IP-Adapter");
        }
        return name;
    }
    std::string out = "model.diffusion_model.";
    out += it->second;
    out += ".attn2.";
    out += pieces[2];
    out += '.';
    out += pieces[3];
    return out;
}

// True when the LoRA name already carries a normalised ending, which the
// suffix table would otherwise extend a second time (".weight.weight.alpha").
// A normalised ending is a LoRA word ("alpha", "lora_down", "hada_w1_a" ...)
// right after the parameter it modifies: "weight", "bias", "scale" (the norm
// scales of the transformer layouts) or a part number of a fused weight after
// "weight" or "bias" ("qkv.weight.1.alpha").
bool has_normalised_lora_ending(std::string_view name) {
    static const std::vector<std::string> words = [] {
        std::vector<std::string> w;
        for (const auto& row : names::lora_suffix_table()) {
            std::string word = row.second.substr(row.second.rfind('.') + 1);
            if (std::find(w.begin(), w.end(), word) == w.end()) {
                w.push_back(word);
            }
        }
        return w;
    }();
    auto split_last = [](std::string_view& s) -> std::string_view {
        size_t dot = s.rfind('.');
        if (dot == std::string_view::npos) {
            std::string_view all = s;
            s = std::string_view();
            return all;
        }
        std::string_view seg = s.substr(dot + 1);
        s = s.substr(0, dot);
        return seg;
    };
    auto all_digits = [](std::string_view s) {
        return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    std::string_view rest = name;
    if (rest.find('.') == std::string_view::npos) {
        return false;
    }
    std::string_view word = split_last(rest);
    if (std::find(words.begin(), words.end(), word) == words.end()) {
        return false;
    }
    std::string_view param = split_last(rest);
    if (param == "weight" || param == "bias" || param == "scale") {
        return true;
    }
    if (all_digits(param)) {
        std::string_view fused = split_last(rest);
        return fused == "weight" || fused == "bias";
    }
    return false;
}

// Whether the module path of a LoRA key with a normalised ending (the name
// before its ".weight.lora_down", ".bias.diff", ...) holds dots of its own.
bool dotted_module_path(std::string_view name) {
    for (std::string_view param : {std::string_view(".weight."), std::string_view(".bias.")}) {
        const size_t at = name.rfind(param);
        if (at != std::string_view::npos) {
            return name.substr(0, at).find('.') != std::string_view::npos;
        }
    }
    return false;
}

void normalise_lora_ending(std::string& name) {
    if (has_normalised_lora_ending(name)) {
        return;
    }
    for (const auto& row : names::lora_suffix_table()) {
        if (has_suffix(name, row.first)) {
            name.replace(name.size() - row.first.size(), row.first.size(), row.second);
            return;
        }
    }
}

// The engine prefix of the text encoder a diffusers pipeline saves under its
// component name "text_encoder" (index 1) or "text_encoder_2" (index 2), or
// null where the family keeps no such encoder.
const char* diffusers_text_encoder_prefix(SDVersion version, int index) {
    if (is_unet_family(version)) {
        return index == 1 ? "cond_stage_model.transformer." : "cond_stage_model.1.transformer.";
    }
    if (version == VERSION_SD3) {
        return index == 1 ? "text_encoders.clip_l.transformer." : "text_encoders.clip_g.transformer.";
    }
    if (in_range(version, 16, 19)) {
        return index == 1 ? "text_encoders.clip_l.transformer." : nullptr;
    }
    return nullptr;
}

// Whether a text-encoder module path is a T5 encoder's ("encoder.block.N.…",
// "encoder.final_layer_norm.…", the token table "shared." or
// "encoder.embed_tokens."). CLIP's paths ("text_model.…", "encoder.layers.N.…",
// "final_layer_norm.…") never start so.
bool is_t5_module_path(std::string_view path) {
    static const std::string_view heads[] = {"encoder.block.", "encoder.final_layer_norm.", "encoder.embed_tokens.",
                                             "shared."};
    return std::any_of(std::begin(heads), std::end(heads), [&](std::string_view h) { return has_prefix(path, h); });
}

// LoRA keys that a diffusers pipeline's save_lora_weights writes for its
// text encoders ("text_encoder.…", "text_encoder_2.…") are put under the
// engine's prefix of that encoder. transformers 5 saves a CLIP text model
// without its "text_model." level, which the engine's names keep. A family
// whose pipeline has a T5 encoder as "text_encoder" (Chroma, detected as the
// Flux version, whose "text_encoder" is CLIP-L) is told apart by the key:
// T5 module paths go onto the engine's T5 encoder, as they are.
void map_diffusers_text_encoder_lora(std::string& name, SDVersion version) {
    static const std::pair<std::string_view, int> heads[] = {{"text_encoder.", 1}, {"text_encoder_2.", 2}};
    for (const auto& h : heads) {
        if (!has_prefix(name, h.first)) {
            continue;
        }
        if (is_t5_module_path(std::string_view(name).substr(h.first.size()))) {
            name.replace(0, h.first.size(), "text_encoders.t5xxl.transformer.");
            return;
        }
        const char* prefix = diffusers_text_encoder_prefix(version, h.second);
        if (prefix == nullptr) {
            return;
        }
        std::string rest = name.substr(h.first.size());
        if (!has_prefix(rest, "text_model.")) {
            rest.insert(0, "text_model.");
        }
        name = prefix + rest;
        return;
    }
}

// A CLIP text model that transformers 5 builds has no "text_model." level
// ("embeddings.…", "encoder.layers.N.…", "final_layer_norm.…"), so trainers
// that name modules from its module tree write "te_encoder_layers_0_…": the
// level goes back where the engine's names keep it. T5's "encoder.block.N."
// is not CLIP's.
void insert_text_model_level(std::string& name) {
    static const std::string_view heads[] = {"te.", "te1.", "te2."};
    static const std::string_view clip_paths[] = {"encoder.layers.", "embeddings.", "final_layer_norm."};
    for (std::string_view head : heads) {
        if (!has_prefix(name, head)) {
            continue;
        }
        const std::string_view rest = std::string_view(name).substr(head.size());
        if (std::any_of(std::begin(clip_paths), std::end(clip_paths),
                        [&](std::string_view p) { return has_prefix(rest, p); })) {
            name.insert(head.size(), "text_model.");
        }
        return;
    }
}

}  // namespace

std::string convert_tensor_name(std::string name, SDVersion version) {
    // 1. upscaler checkpoints follow their own layout only
    if (version == VERSION_ESRGAN) {
        return convert_esrgan_tensor_name(std::move(name));
    }

    // 2. IP-Adapter
    if (has_prefix(name, "ip_adapter.") || has_prefix(name, "image_proj.")) {
        return convert_ip_adapter_name(std::move(name), version);
    }

    // 3. LoRA key forms. A LoRA for the high-noise expert is converted like
    // any other and then moved onto that expert's names.
    {
        static const std::string high_noise = "lora.model.high_noise_";
        if (has_prefix(name, high_noise)) {
            std::string inner = convert_tensor_name("lora." + name.substr(high_noise.size()), version);
            static const std::string diffusion = "lora.model.diffusion_model.";
            if (has_prefix(inner, diffusion)) {
                return high_noise + inner.substr(11);
            }
            return high_noise + inner.substr(5);
        }
    }
    bool is_lora = false;
    bool underscore = false;
    for (const auto& p : names::lora_prefix_list()) {
        if (has_prefix(name, p)) {
            name.erase(0, p.size());
            is_lora = true;
            underscore = has_part(p, "lycoris_");
            break;
        }
    }
    if (is_lora) {
        if (!underscore) {
            for (const auto& h : names::underscore_head_list()) {
                if (has_prefix(name, h)) {
                    underscore = true;
                    break;
                }
            }
        }
        normalise_lora_ending(name);
        names::replace_first(name, ".processor", "");
        if (has_prefix(name, "transformer_blocks") || has_prefix(name, "single_transformer_blocks")) {
            name.insert(0, "transformer.");
        }
        map_diffusers_text_encoder_lora(name, version);
        bool converted_before = first_prefix_of(name, kEngineComponentPrefixes) != nullptr;
        // A UNet key already written with dots between its module names (the
        // diffusers form, "unet.time_embedding.linear_1.…") is not split at
        // its underscores, which would make "linear_1" "linear.1".
        const bool split = underscore || (is_unet_family(version) && !dotted_module_path(name));
        if (split && !converted_before) {
            name = convert_sep_to_dot(std::move(name));
        }
        insert_text_model_level(name);
    }

    // 4. component prefixes
    names::component_prefix_table(version).apply(name);

    // 5. Qwen3-VL vision tower in GGUF layout
    if (is_qwen3_vl_family(version)) {
        static const std::string model_visual = "text_encoders.llm.model.visual.";
        static const std::string visual = "text_encoders.llm.visual.";
        if (has_prefix(name, model_visual)) {
            name.replace(0, model_visual.size(), visual);
        }
        if (has_prefix(name, visual)) {
            name = convert_qwen3_vl_vision_name(std::move(name));
        }
    }

    // 6. diffusion model
    if (const std::string_view* p = first_prefix_of(name, kDiffusionPrefixes)) {
        std::string prefix(*p);
        name = prefix + convert_diffusion_model_name(name.substr(prefix.size()), prefix, version);
    } else if (is_lora) {
        for (const auto& h : names::diffusers_unet_heads()) {
            if (has_prefix(name, h)) {
                std::string prefix(kDiffusionPrefixes[0]);
                name = prefix + convert_diffusion_model_name(std::move(name), prefix, version);
                break;
            }
        }
    }

    // 7. text encoders
    if (const std::string_view* p = first_prefix_of(name, kCondStagePrefixes)) {
        std::string prefix(*p);
        name = prefix + convert_cond_stage_model_name(name.substr(prefix.size()), prefix);
    }

    // 8. autoencoder
    if (const std::string_view* p = first_prefix_of(name, kFirstStagePrefixes)) {
        std::string prefix(*p);
        std::string converted = convert_first_stage_model_name(name.substr(prefix.size()), prefix, version);
        if (version == VERSION_SDXS_512_DS || version == VERSION_SDXS_09) {
            name = "tae." + converted;
        } else {
            name = prefix + converted;
        }
    }

    // 9. PhotoMaker
    if (has_prefix(name, "pmid.")) {
        name = convert_pmid_name(name);
    }
    if (has_prefix(name, "pmid.qformer_perceiver")) {
        name = convert_pmid_v2_name(name);
    }

    // 10. ControlNet files in the reference layout
    if (has_prefix(name, "control_model.")) {
        name.erase(0, name.find('.') + 1);
    }

    // 11. ControlNet files in the diffusers layout (ControlNetModel's own
    // names), by the UNet table of the family: SD 1.x / 2.x or SDXL.
    if (names::is_diffusers_controlnet_name(name)) {
        if (sd_version_is_sdxl(version)) {
            name = convert_diffusers_controlnet_to_original_sdxl(std::move(name));
        } else if (in_range(version, 0, 8)) {
            name = convert_diffusers_controlnet_to_original_sd1(std::move(name));
        }
    }

    // 12.
    if (is_lora) {
        name.insert(0, "lora.");
    }
    return name;
}
