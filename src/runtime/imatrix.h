#pragma once
// Importance-matrix collection: while graphs run, the squares of the
// activations entering every weight multiplication of the diffusion network
// and the text encoders are summed per weight and input column. Quantising a
// weight later weighs each column's rounding error by these sums.
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "ggml.h"

struct IMatrixStats {
    std::vector<float> sums;      // per input column (per expert block for expert weights)
    std::vector<int32_t> counts;  // values added per column
    int32_t call_count = 0;
};

class IMatrixCollector {
public:
    // Backend evaluation callback. With ask true: whether the node is wanted.
    // With ask false: adds the node's activations; false when the node is not
    // a wanted multiplication or its data is unusable (the weight's entry is
    // then dropped and the reason logged). Never ends the process.
    bool collect_imatrix(ggml_tensor* t, bool ask, void* user_data);
    // Writes the collected entries; a positive ncall appends ".at_<ncall>" to
    // the path. The file replaces what was there only once complete: false
    // (logged) when it cannot be written completely, the old file kept.
    bool save_imatrix(std::string path, int ncall = -1) const;
    // Merges a file into the collected entries.
    bool load_imatrix(const char* path);

    // A copy of the sums of one weight (empty when it has no entry). Not
    // locked: must not overlap a collecting graph run.
    std::vector<float> get_sums(const std::string& name) const;

    // The key a weight is collected under: the part between the first two '#'
    // of a backend copy's name, after a single '#', else the whole name.
    static std::string weight_key(const std::string& name);

    std::unordered_map<std::string, IMatrixStats> stats;

private:
    bool collect_locked(ggml_tensor* t, const std::string& key);
    bool drop(const std::string& key);

    std::mutex mutex;
    int32_t chunk_count = 0;
    std::vector<float> host_activations;
    std::vector<uint8_t> host_expert_ids;
};

IMatrixCollector* get_imatrix_collector();

// Flat entry points for quantisation tooling (plain symbol names).
extern "C" {
void enable_imatrix_collection();
void disable_imatrix_collection();
bool save_imatrix(const char* imatrix_path);
bool load_imatrix(const char* imatrix_path);
}
