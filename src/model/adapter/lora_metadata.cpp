/*
 * Turns an adapter config held as JSON into one alpha per down factor. The config's keys are first
 * gathered into settings per component. Each factor name is then cut to its module, given to the
 * component with the longest fitting prefix, and takes the first matching pattern's alpha or else
 * that component's own. A factor for which a step finds nothing is absent from the map, which is
 * not the same as an alpha of 0.
 */
#include "model/adapter/lora_metadata.h"

#include <cmath>
#include <map>
#include <regex>

#include <nlohmann/json.hpp>

#include "core/platform/util.h"

const char* const kLoraAdapterMetadataKey = "lora_adapter_metadata";

namespace {

using json = nlohmann::ordered_json;

// has_alpha tells an alpha of 0 written in the file from a file that gives none.
struct ComponentConfig {
    bool has_alpha = false;
    double alpha = 0;
    bool rslora = false;
    // alpha_pattern in the order the file lists it (peft takes the first
    // key that matches).
    std::vector<std::pair<std::string, double>> alpha_pattern;
};

// The module a down factor adapts ("<component>.<module>"), or empty when
// the name is no down factor.
std::string factor_module(const std::string& name) {
    static const char* const endings[] = {".lora_A.weight", ".lora_A.default.weight", ".lora_down.weight"};
    for (const char* e : endings) {
        if (ends_with(name, e)) {
            return name.substr(0, name.size() - std::string(e).size());
        }
    }
    return {};
}

bool pattern_matches(const std::string& key, const std::string& module) {
    try {
        // The optional prefix must end in a dot, so key "to_q" matches "blocks.0.to_q" but not
        // "blocks.0.add_to_q". The parentheses around the key keep alternatives such as "a|b"
        // together behind that prefix.
        return std::regex_match(module, std::regex("(.*\\.)?(" + key + ")"));
    } catch (const std::regex_error&) {
        // A key that is no valid expression matches nothing, so later keys and the component's
        // alpha still get their turn.
        return false;
    }
}

}  // namespace

std::unordered_map<std::string, float> lora_metadata_alphas(const std::string& metadata_json,
                                                            const std::vector<LoraDownFactor>& downs,
                                                            std::string* error) {
    std::unordered_map<std::string, float> out;
    json root;
    try {
        root = json::parse(metadata_json);
    } catch (const json::exception& e) {
        if (error != nullptr) *error = e.what();
        return out;
    }
    if (!root.is_object()) {
        if (error != nullptr) *error = "the adapter config is not a JSON object";
        return out;
    }
    // Fields are "<component>.<field>" (field names hold no "."), or bare
    // for a model saved on its own (component "").
    std::map<std::string, ComponentConfig> components;
    for (auto it = root.begin(); it != root.end(); ++it) {
        const std::string& key = it.key();
        const size_t dot = key.rfind('.');
        const std::string component = dot == std::string::npos ? "" : key.substr(0, dot);
        const std::string field = dot == std::string::npos ? key : key.substr(dot + 1);
        const json& v = it.value();
        // Any field creates its component's entry, even one not read below; such an entry still
        // takes part in the prefix search.
        ComponentConfig& c = components[component];
        if (field == "lora_alpha" && v.is_number()) {
            c.has_alpha = true;
            c.alpha = v.get<double>();
        } else if (field == "use_rslora" && v.is_boolean()) {
            c.rslora = v.get<bool>();
        } else if (field == "alpha_pattern" && v.is_object()) {
            for (auto p = v.begin(); p != v.end(); ++p) {
                if (p.value().is_number()) {
                    c.alpha_pattern.emplace_back(p.key(), p.value().get<double>());
                }
            }
        }
    }
    for (const LoraDownFactor& d : downs) {
        std::string module = factor_module(d.name);
        if (module.empty() || d.rank <= 0) {
            continue;
        }
        // The longest component the name starts with; a bare config serves
        // every name.
        const ComponentConfig* config = nullptr;
        size_t best = 0;
        for (const auto& c : components) {
            if (c.first.empty()) {
                if (config == nullptr) config = &c.second;
                continue;
            }
            // The dot keeps "text_encoder" from claiming the modules of "text_encoder_2".
            const std::string head = c.first + ".";
            if (module.compare(0, head.size(), head) == 0 && head.size() > best) {
                best = head.size();
                config = &c.second;
            }
        }
        if (config == nullptr) {
            continue;
        }
        // Patterns see the module without its component; best is 0 for a bare config, which leaves
        // the name whole.
        module = module.substr(best);
        bool found = config->has_alpha;
        double alpha = config->alpha;
        for (const auto& p : config->alpha_pattern) {
            if (pattern_matches(p.first, module)) {
                alpha = p.second;
                found = true;
                break;
            }
        }
        if (!found) {
            continue;
        }
        if (config->rslora) {
            // With rank 16 and alpha 8 this gives 32, and 32 / 16 = 2 is the wanted 8 / sqrt(16).
            alpha *= std::sqrt((double)d.rank);
        }
        out[d.name] = (float)alpha;
    }
    return out;
}
