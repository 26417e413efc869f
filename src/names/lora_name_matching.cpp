// LoRA keys in an underscore form read against the names a loaded model
// really has (see LoraNameMatcher in name_conversion.h).
#include <algorithm>
#include <string_view>

#include "names/name_conversion.h"
#include "names/name_conversion_tables.h"

using names::has_prefix;

namespace {

// Most readings tried for one key: far more than any module name of a
// published network needs (they have at most a handful of multi-word
// segments), and a bound for keys that name nothing of the model.
constexpr size_t kMaxReadings = 256;

// Adds the dot-separated segments of name that hold a "_".
void add_multiword_segments(std::string_view name, std::set<std::string>& words) {
    while (!name.empty()) {
        const size_t dot = name.find('.');
        const std::string_view segment = name.substr(0, dot);
        if (segment.find('_') != std::string_view::npos) {
            words.emplace(segment);
        }
        if (dot == std::string_view::npos) {
            break;
        }
        name.remove_prefix(dot + 1);
    }
}

void add_rows(const names::PairList& rows, std::set<std::string>& words) {
    for (const auto& row : rows) {
        add_multiword_segments(row.first, words);
        add_multiword_segments(row.second, words);
    }
}

// The multi-word segments of every name the converters know, on either side
// of their tables (the diffusers names the UNet, MMDiT, Flux and text-encoder
// converters read: "linear_1", "time_embedding", "add_embedding",
// "time_text_embed" ...), and the words convert_sep_to_dot keeps.
const std::set<std::string>& converter_words() {
    static const std::set<std::string> words = [] {
        std::set<std::string> w;
        for (bool sdxl : {false, true}) {
            add_rows(names::unet_conversion_map(sdxl), w);
            add_rows(names::unet_conversion_map_layer(sdxl), w);
        }
        add_rows(names::unet_conversion_map_resnet(), w);
        add_rows(names::unet_name_map(), w);
        add_rows(names::sd3_name_map().rows(), w);
        add_rows(names::flux_name_map().rows(), w);
        add_rows(names::clip_name_map(), w);
        add_rows(names::t5_name_map(), w);
        add_rows(names::vae_conversion_map_base(), w);
        add_rows(names::vae_conversion_map_layer(), w);
        add_rows(names::vae_conversion_map_attn(), w);
        for (const std::string& p : names::protected_words()) {
            if (p[0] != '.') {
                add_multiword_segments(p, w);
            }
        }
        return w;
    }();
    return words;
}

// Splits the stored key of an underscore form into the dotted form of its
// head ("lora.lora.unet.", "lora.lycoris."), its module name ("time_embed_0")
// and its ending (".lora_down.weight"); false for any other key.
bool split_underscore_key(const std::string& name, std::string& head, std::string& module, std::string& ending) {
    static const std::string kohya = "lora.lora_", lycoris = "lora.lycoris_";
    size_t start = 0;
    if (has_prefix(name, kohya)) {
        for (const std::string& h : names::underscore_head_list()) {
            if (has_prefix(std::string_view(name).substr(kohya.size()), h)) {
                head = "lora.lora." + h.substr(0, h.size() - 1) + ".";
                start = kohya.size() + h.size();
                break;
            }
        }
        if (start == 0) {
            return false;
        }
    } else if (has_prefix(name, lycoris)) {
        head = "lora.lycoris.";
        start = lycoris.size();
    } else {
        return false;
    }
    const size_t dot = name.find('.', start);
    if (dot == std::string::npos || dot == start) {
        return false;
    }
    module = name.substr(start, dot - start);
    ending = name.substr(dot);
    return module.find('_') != std::string::npos;
}

}  // namespace

LoraNameMatcher::LoraNameMatcher(SDVersion version, const std::set<std::string>& weights,
                                 std::function<bool(const std::string&)> adapts)
    : version_(version), words_(converter_words()), adapts_(std::move(adapts)) {
    for (const std::string& w : weights) {
        add_multiword_segments(w, words_);
    }
}

std::string LoraNameMatcher::convert(const std::string& name) const {
    std::string converted = convert_tensor_name(name, version_);
    std::string head, module, ending;
    if (!adapts_ || adapts_(converted) || !split_underscore_key(name, head, module, ending)) {
        return converted;
    }
    std::vector<std::string> tokens;
    for (size_t from = 0;;) {
        const size_t at = module.find('_', from);
        tokens.push_back(module.substr(from, at - from));
        if (at == std::string::npos) {
            break;
        }
        from = at + 1;
    }
    // Every reading in which each run of tokens kept together is a known
    // multi-word segment, the longest runs first; the first whose name
    // adapts a weight of the model is taken.
    size_t tried = 0;
    std::string found;
    std::vector<std::string> parts;
    std::function<bool(size_t)> read = [&](size_t i) -> bool {
        if (i == tokens.size()) {
            std::string dotted = head;
            for (size_t k = 0; k < parts.size(); k++) {
                dotted += (k > 0 ? "." : "") + parts[k];
            }
            std::string candidate = convert_tensor_name(dotted + ending, version_);
            if (adapts_(candidate)) {
                found = std::move(candidate);
                return true;
            }
            return ++tried >= kMaxReadings;
        }
        std::string word = tokens[i];
        std::vector<std::string> runs = {word};
        for (size_t j = i + 1; j < tokens.size(); j++) {
            word += "_" + tokens[j];
            runs.push_back(word);
        }
        for (size_t n = runs.size(); n-- > 0;) {
            if (n > 0 && words_.count(runs[n]) == 0) {
                continue;
            }
            parts.push_back(runs[n]);
            const bool stop = read(i + n + 1);
            parts.pop_back();
            if (stop) {
                return true;
            }
        }
        return false;
    };
    read(0);
    return found.empty() ? converted : found;
}
