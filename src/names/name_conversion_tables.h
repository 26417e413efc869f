#pragma once
// Internal pieces of the tensor-name converters: the prefix table used for the
// keyed lookups, small string helpers and read access to every table (the
// tests walk the tables to check their sizes and that conversion is stable).
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "loading/model_version.h"

namespace names {

using Pair = std::pair<std::string, std::string>;
using PairList = std::vector<Pair>;

inline bool has_prefix(std::string_view s, std::string_view p) {
    return s.size() >= p.size() && s.compare(0, p.size(), p) == 0;
}
inline bool has_suffix(std::string_view s, std::string_view p) {
    return s.size() >= p.size() && s.compare(s.size() - p.size(), p.size(), p) == 0;
}
inline bool has_part(std::string_view s, std::string_view p) {
    return s.find(p) != std::string_view::npos;
}
// Replaces the first occurrence of `from` by `to`; false when there is none.
inline bool replace_first(std::string& s, std::string_view from, std::string_view to) {
    size_t pos = s.find(from);
    if (pos == std::string::npos) {
        return false;
    }
    s.replace(pos, from.size(), to);
    return true;
}

// A keyed table of (prefix, replacement) rows searched for the longest key that
// begins a name. Rows are kept sorted so a lookup is a few binary searches
// instead of one hash probe per candidate prefix length.
class PrefixTable {
public:
    PrefixTable() = default;
    // Later rows with a key already present are ignored (first row wins).
    explicit PrefixTable(PairList rows);

    // The row whose key is the longest prefix of `name`, or nullptr.
    const Pair* longest_prefix(std::string_view name) const;
    // Replaces the longest matching prefix; false when no key begins `name`.
    bool apply(std::string& name) const;

    size_t size() const { return rows_.size(); }
    const PairList& rows() const { return rows_; }
    // True when no key begins another key of the table.
    bool prefix_free() const;

private:
    PairList rows_;
};

// Ordered (search, replacement) rows applied the way replace_with_name_map
// applies its pairs: each row, in order, replaces the first occurrence of its
// search text in the name as left by the rows before. Every search text starts
// with an anchor (its text up to and including the first "."); a row is only
// compared at the places where its anchor occurs, so a long table costs a few
// scans of the name instead of one per row.
class AnchoredReplacer {
public:
    // search_second: the search text is the second member of each pair.
    AnchoredReplacer(const PairList& rows, bool search_second);
    void apply(std::string& name) const;

private:
    struct Row {
        std::string search;
        std::string replacement;
        size_t anchor;
    };
    std::vector<Row> rows_;
    std::vector<std::string> anchors_;
};

// Reads the decimal block number that starts `s` (at least one digit); on
// success stores it and the count of digits read.
bool read_index(std::string_view s, long& value, size_t& digits);

// Logs (at debug level, once per name) that `name` lies beyond the block range
// of `table` and is left as it came.
void log_beyond_range(const std::string& name, const char* table);

// ---- entry (name_conversion.cpp)
const PairList& lora_suffix_table();
const std::vector<std::string>& lora_prefix_list();
const std::vector<std::string>& underscore_head_list();
const std::vector<std::string>& protected_words();
const std::vector<std::string>& diffusers_unet_heads();
// The component prefix table with the rows of `version`.
const PrefixTable& component_prefix_table(SDVersion version);
const std::unordered_map<int, std::string>& sd15_ip_map();
const std::unordered_map<int, std::string>& sdxl_ip_map();
bool is_diffusers_controlnet_name(const std::string& name);

// ---- text encoders (name_conversion_text.cpp)
const PairList& clip_name_map();
const PairList& t5_name_map();
const PairList& llm_name_map();
const PairList& llm_vision_name_map();
const std::unordered_map<std::string, std::string>& open_clip_to_hf_clip_model();
const std::unordered_map<std::string, std::string>& cond_model_name_map();
const std::unordered_map<std::string, std::string>& open_clip_to_hf_clip_resblock();
const PairList& qwen3_vl_deepstack_name_map();
const PairList& qwen3_vl_vision_name_map();

// ---- autoencoders (name_conversion_vae.cpp)
const PrefixTable& vae_name_map();
const PairList& vae_conversion_map_base();   // (reference, diffusers)
const PairList& vae_conversion_map_layer();  // (reference, diffusers)
const PairList& vae_conversion_map_attn();   // (reference, diffusers)
const PairList& vae_extra_conversion_map();  // (searched, replacement)
const PairList& wan_vae_shared_name_map();
const PairList& wan_vae_prefix_map();
const PairList& wan22_vae_prefix_map();
const PairList& wan_vae_resnet_name_map();

// ---- UNet (name_conversion_unet.cpp); pairs are (engine, diffusers)
const PairList& unet_conversion_map(bool sdxl);
const PairList& unet_conversion_map_resnet();
const PairList& unet_conversion_map_layer(bool sdxl);
const PairList& unet_name_map();
const PairList& controlnet_prefix_map();  // (diffusers, engine)
const std::vector<std::string>& controlnet_heads();

// ---- transformers (name_conversion_dit.cpp)
const PrefixTable& sd3_name_map();
const PrefixTable& flux_name_map();
const PrefixTable& hy_name_map();
const PairList& hy_generic_name_map();
const PrefixTable& z_image_name_map();
const PairList& krea2_prefix_map();
const PairList& krea2_name_map();
// Applied after krea2_name_map: the names Krea2Transformer2DModel gives its
// norms and modulation tables, which the two lists above leave alone.
const PairList& krea2_module_name_map();

// ---- ESRGAN and PhotoMaker (name_conversion_misc.cpp)
const PrefixTable& esrgan_name_map();
const std::unordered_map<std::string, std::string>& pmid_name_map();
const std::unordered_map<std::string, std::string>& pmid_v2_name_map();

}  // namespace names
