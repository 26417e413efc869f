// ESRGAN upscaler names (the older sequential layout to the RRDB-net layout)
// and the PhotoMaker ID-encoder names.
#include <string>
#include <string_view>

#include "names/name_conversion.h"
#include "names/name_conversion_tables.h"

namespace names {

namespace {
// Renames tensors by table lookup for two unrelated models. The ESRGAN path searches a prefix
// table for the longest key that begins the name, so a row such as "model.0." covers a layer's
// weight and bias together, while the PhotoMaker paths look up whole names, apart from one
// misspelt prefix. The tables are function-local statics, built on first use and only read
// afterwards. A name without a matching row comes back unchanged; the limit below decides which
// ESRGAN block numbers have rows and which unmatched names are logged.
constexpr long kEsrganLastBlock = 63;
}

const PrefixTable& esrgan_name_map() {
    // Built completely inside the one-time static initialisation: loader
    // threads may make the first call together.
    static const PrefixTable table([] {
        PairList rows;
        rows.emplace_back("model.0.", "conv_first.");
        // Each of the 64 blocks gets 3 * 5 rows. "model.1.sub.5.RDB2.conv3.0.weight" begins with
        // the key for i = 5, k = 2, j = 3 and becomes "body.5.rdb2.conv3.weight"; the ".0"
        // disappears with the key.
        for (long i = 0; i <= kEsrganLastBlock; ++i) {
            const std::string head = "model.1.sub." + std::to_string(i) + ".";
            for (int k = 1; k <= 3; ++k) {
                for (int j = 1; j <= 5; ++j) {
                    rows.emplace_back(head + "RDB" + std::to_string(k) + ".conv" + std::to_string(j) + ".0.",
                                      "body." + std::to_string(i) + ".rdb" + std::to_string(k) + ".conv" +
                                          std::to_string(j) + ".");
                }
            }
        }
        // The convolution that closes the block chain is numbered after the last block, so its
        // number depends on the model's depth: 23 blocks put it at "model.1.sub.23.". Hence a row
        // for each number, with "weight" in the key so that it cannot begin a block's "RDB" names.
        for (long i = 0; i <= kEsrganLastBlock; ++i) {
            rows.emplace_back("model.1.sub." + std::to_string(i) + ".weight", "conv_body.weight");
        }
        for (long i = 0; i <= kEsrganLastBlock; ++i) {
            rows.emplace_back("model.1.sub." + std::to_string(i) + ".bias", "conv_body.bias");
        }
        // Several keys share a target because a tail layer's number shifts with the count of
        // upsampling steps: conv_hr may be 2, 5 or 8. The table therefore cannot be inverted.
        const PairList tail = {
            {"model.2.", "conv_hr."},   {"model.3.", "conv_up1."}, {"model.4.", "conv_last."},
            {"model.5.", "conv_hr."},   {"model.6.", "conv_up2."}, {"model.7.", "conv_last."},
            {"model.8.", "conv_hr."},   {"model.10.", "conv_last."},
        };
        rows.insert(rows.end(), tail.begin(), tail.end());
        return rows;
    }());
    return table;
}

const std::unordered_map<std::string, std::string>& pmid_name_map() {
    static const std::unordered_map<std::string, std::string> map = {
        {"pmid.vision_model.visual_projection.weight", "pmid.visual_projection.weight"},
    };
    return map;
}

const std::unordered_map<std::string, std::string>& pmid_v2_name_map() {
    static const std::unordered_map<std::string, std::string> map = [] {
        std::unordered_map<std::string, std::string> m;
        const std::string layers = "pmid.qformer_perceiver.perceiver_resampler.layers.";
        for (int i = 0; i < 4; ++i) {
            // Slots 1 and 3 both move under slot 1, so "0.1.3.weight" becomes "0.1.1.fc2.weight".
            // Only weights have rows here, unlike token_proj below.
            const std::string head = layers + std::to_string(i) + ".1.";
            m.emplace(head + "1.weight", head + "1.fc1.weight");
            m.emplace(head + "3.weight", head + "1.fc2.weight");
        }
        const std::string proj = "pmid.qformer_perceiver.token_proj.";
        m.emplace(proj + "0.bias", proj + "fc1.bias");
        m.emplace(proj + "2.bias", proj + "fc2.bias");
        m.emplace(proj + "0.weight", proj + "fc1.weight");
        m.emplace(proj + "2.weight", proj + "fc2.weight");
        return m;
    }();
    return map;
}

}  // namespace names

std::string convert_esrgan_tensor_name(std::string name) {
    const auto& table = names::esrgan_name_map();
    // A miss is normal for a name already in the new layout, so only an old block number above 63
    // is logged.
    if (!table.apply(name)) {
        static const std::string_view head = "model.1.sub.";
        if (names::has_prefix(name, head)) {
            long index = 0;
            size_t digits = 0;
            if (names::read_index(std::string_view(name).substr(head.size()), index, digits) &&
                index > names::kEsrganLastBlock) {
                names::log_beyond_range(name, "ESRGAN");
            }
        }
    }
    return name;
}

std::string convert_pmid_name(const std::string& name) {
    const auto& map = names::pmid_name_map();
    auto it = map.find(name);
    if (it != map.end()) {
        return it->second;
    }
    // The tower of the published files is transformers' CLIP vision model,
    // which spells its pre-norm so; the engine's tower names it pre_layernorm.
    static const std::string misspelt = "pmid.vision_model.pre_layrnorm.";
    if (name.compare(0, misspelt.size(), misspelt) == 0) {
        return "pmid.vision_model.pre_layernorm." + name.substr(misspelt.size());
    }
    return name;
}

std::string convert_pmid_v2_name(const std::string& name) {
    const auto& map = names::pmid_v2_name_map();
    auto it = map.find(name);
    return it == map.end() ? name : it->second;
}
