/*
 * Gathers, for each weight used in a matrix multiplication, the sum of squared activations per
 * input column, and stores the result as an importance matrix file. Once the callback is enabled,
 * each tensor is offered twice: first to ask whether it is wanted, then with its data, which is
 * added to the entry of that weight. Saving writes scaled means and loading adds a file's entries
 * to those in memory, so runs can be continued. All entry points work on one shared collector.
 * Only the collecting step takes the mutex, so save and load belong outside a running evaluation.
 */
#include "runtime/imatrix.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

#include "core/platform/platform.h"
#include "core/platform/util.h"
#include "ggml-backend.h"
#include "ruvidu-zodizodud.h"

static IMatrixCollector imatrix_collector;

// Points at the static object above, so the caller must not delete it.
IMatrixCollector* get_imatrix_collector() { return &imatrix_collector; }

// Cuts the weight's own name out of a decorated one, so that copies of a weight share one entry:
// "a#blk.weight#0" and "a#blk.weight" both give "blk.weight", and a name without '#' is returned
// whole.
std::string IMatrixCollector::weight_key(const std::string& name) {
    const size_t first = name.find('#');
    if (first == std::string::npos) {
        return name;
    }
    const size_t second = name.find('#', first + 1);
    if (second == std::string::npos) {
        return name.substr(first + 1);
    }
    return name.substr(first + 1, second - first - 1);
}

// Returns a copy, empty when nothing was collected under that name.
std::vector<float> IMatrixCollector::get_sums(const std::string& name) const {
    auto it = stats.find(name);
    return it == stats.end() ? std::vector<float>() : it->second.sums;
}

// Erases a spoiled entry and returns false so that callers can return its result directly.
// References into the entry are dead afterwards, so they must leave at once. A later activation of
// the same weight starts a new entry from zero.
bool IMatrixCollector::drop(const std::string& key) {
    stats.erase(key);
    return false;
}

bool IMatrixCollector::collect_imatrix(ggml_tensor* t, bool ask, void* /*user_data*/) {
    if (t == nullptr || (t->op != GGML_OP_MUL_MAT && t->op != GGML_OP_MUL_MAT_ID) || t->src[0] == nullptr ||
        t->src[1] == nullptr) {
        return false;
    }
    const std::string key = weight_key(t->src[0]->name);
    // The asking pass decides by operation and name alone and touches no shared state, which is
    // why it returns before the lock. Multiplications with expert ids are wanted whatever the
    // weight is called; plain ones need one of the three prefixes.
    if (ask) {
        if (t->op == GGML_OP_MUL_MAT_ID) {
            return true;
        }
        return starts_with(key, "model.") || starts_with(key, "cond_stage_model.") ||
               starts_with(key, "text_encoders.");
    }
    // Guards the statistics as well as the two host buffers, which are reused from call to call.
    std::lock_guard<std::mutex> lock(mutex);
    return collect_locked(t, key);
}

// Expects the mutex to be held and both sources to be non-null, as collect_imatrix ensures. It
// returns false when nothing was added or the entry was dropped.
bool IMatrixCollector::collect_locked(ggml_tensor* t, const std::string& key) {
    const ggml_tensor* src0 = t->src[0];
    const ggml_tensor* src1 = t->src[1];
    // Activations are summed as float32; anything else cannot be read safely.
    if (src1->type != GGML_TYPE_F32) {
        LOG_WARN("activations of '%s' are %s, not f32: not collected", key.c_str(), ggml_type_name(src1->type));
        return false;
    }
    const size_t avail = ggml_nbytes(src1);
    const uint8_t* data = nullptr;
    // Memory of a non-host backend cannot be read through a pointer, so it is copied first. A
    // tensor without a buffer is read through its data pointer.
    if (src1->buffer != nullptr && !ggml_backend_buffer_is_host(src1->buffer)) {
        host_activations.resize((avail + sizeof(float) - 1) / sizeof(float));
        ggml_backend_tensor_get(src1, host_activations.data(), 0, avail);
        data = reinterpret_cast<const uint8_t*>(host_activations.data());
    } else {
        data = static_cast<const uint8_t*>(src1->data);
    }
    if (data == nullptr) {
        LOG_WARN("activations of '%s' have no data: not collected", key.c_str());
        return false;
    }
    const int64_t n_cols = src1->ne[0];

    if (t->op == GGML_OP_MUL_MAT_ID) {
        const ggml_tensor* ids = t->src[2];
        // The ids hold one column per activation row group: ids->ne[1] must equal src1->ne[2],
        // because the loop below uses r to index both.
        if (ids == nullptr || ids->type != GGML_TYPE_I32 || ids->ne[1] != src1->ne[2]) {
            LOG_ERROR("expert ids of '%s' do not match its activations, entry dropped", key.c_str());
            return drop(key);
        }
        const int64_t n_experts = src0->ne[2];
        const int64_t n_chosen = ids->ne[0];
        const size_t ids_bytes = ggml_nbytes(ids);
        host_expert_ids.resize(ids_bytes);
        if (ids->buffer != nullptr) {
            ggml_backend_tensor_get(ids, host_expert_ids.data(), 0, ids_bytes);
        } else if (ids->data != nullptr) {
            std::memcpy(host_expert_ids.data(), ids->data, ids_bytes);
        } else {
            LOG_WARN("expert ids of '%s' have no data: not collected", key.c_str());
            return false;
        }
        IMatrixStats& e = stats[key];
        e.call_count++;
        // One block of n_cols values per expert, laid end to end. With 4 columns, column 1 of
        // expert 2 lands at index 2 * 4 + 1 = 9.
        const size_t want = static_cast<size_t>(n_cols * n_experts);
        if (e.sums.empty()) {
            e.sums.assign(want, 0.0f);
            e.counts.assign(want, 0);
        } else if (e.sums.size() != want) {
            // A different size means that the key now stands for another shape, and sums of the
            // two cannot be mixed.
            LOG_ERROR("inconsistent size for %s (%d vs %d)\n", key.c_str(), static_cast<int>(e.sums.size()),
                      static_cast<int>(want));
            return drop(key);
        }
        // Every (choice, row) pair adds its activation row to the block of
        // the expert it chose; per element the order of additions is that of
        // a walk over the experts in turn.
        for (int64_t i = 0; i < n_chosen; i++) {
            for (int64_t r = 0; r < src1->ne[2]; r++) {
                // Offsets come from the strides nb, not from the extents, so a tensor with gaps
                // between its rows is read correctly too.
                const size_t id_off = static_cast<size_t>(i) * ids->nb[0] + static_cast<size_t>(r) * ids->nb[1];
                if (id_off + sizeof(int32_t) > ids_bytes) {
                    LOG_ERROR("expert ids of '%s' lie outside their tensor, entry dropped", key.c_str());
                    return drop(key);
                }
                int32_t expert;
                std::memcpy(&expert, host_expert_ids.data() + id_off, sizeof(expert));
                // An id outside the range would index past the sums, so it is checked before use.
                if (expert < 0 || expert >= n_experts) {
                    LOG_ERROR("expert id %d of '%s' is out of range [0, %d), entry dropped", expert, key.c_str(),
                              static_cast<int>(n_experts));
                    return drop(key);
                }
                // The modulo lets all choices share one row when src1->ne[1] is 1: choice 1 then
                // reads row 1 % 1 = 0.
                const size_t row_off = static_cast<size_t>(i % src1->ne[1]) * src1->nb[1] +
                                       static_cast<size_t>(r) * src1->nb[2];
                if (row_off + static_cast<size_t>(n_cols) * sizeof(float) > avail) {
                    LOG_ERROR("activations of '%s' lie outside their tensor, entry dropped", key.c_str());
                    return drop(key);
                }
                const float* x = reinterpret_cast<const float*>(data + row_off);
                for (int64_t j = 0; j < n_cols; j++) {
                    const size_t k = static_cast<size_t>(expert * n_cols + j);
                    e.sums[k] += x[j] * x[j];
                    e.counts[k]++;
                    // Here a non-finite activation also ends up in the sum and costs the whole
                    // entry; the plain path below skips such values instead.
                    if (!std::isfinite(e.sums[k])) {
                        LOG_ERROR("%f detected in %s\n", static_cast<double>(e.sums[k]), key.c_str());
                        return drop(key);
                    }
                }
            }
        }
        return true;
    }

    IMatrixStats& e = stats[key];
    if (e.sums.empty()) {
        e.sums.assign(static_cast<size_t>(n_cols), 0.0f);
        e.counts.assign(static_cast<size_t>(n_cols), 0);
    } else if (e.sums.size() != static_cast<size_t>(n_cols)) {
        LOG_WARN("inconsistent size for %s (%d vs %d)\n", key.c_str(), static_cast<int>(e.sums.size()),
                 static_cast<int>(n_cols));
        return drop(key);
    }
    e.call_count++;
    // Rows are consecutive runs of n_cols values from the start of the data;
    // never past the end of what the tensor holds.
    int64_t rows = src1->ne[1];
    // Whole rows that the data can hold: 48 bytes with 4 columns are 12 floats, hence 3 rows. The
    // test on n_cols avoids a division by zero.
    const int64_t fit = n_cols > 0 ? static_cast<int64_t>(avail / sizeof(float)) / n_cols : 0;
    if (rows > fit) {
        rows = fit;
    }
    const float* x = reinterpret_cast<const float*>(data);
    for (int64_t r = 0; r < rows; r++) {
        for (int64_t j = 0; j < n_cols; j++) {
            const float v = x[r * n_cols + j];
            // A skipped value raises neither sum nor count, so the mean still covers exactly the
            // values that were added.
            if (!std::isfinite(v)) {
                continue;
            }
            e.sums[j] += v * v;
            e.counts[j]++;
            // With finite inputs this catches overflow of the square or of the running sum.
            if (!std::isfinite(e.sums[j])) {
                LOG_WARN("%f detected in %s\n", static_cast<double>(e.sums[j]), key.c_str());
                return drop(key);
            }
        }
    }
    return true;
}

// A positive ncall marks a snapshot: "m.dat" with 20 becomes "m.dat.at_20". Entries are selected
// before writing because the file begins with their number.
bool IMatrixCollector::save_imatrix(std::string path, int ncall) const {
    if (ncall > 0) {
        path += ".at_";
        path += std::to_string(ncall);
    }
    // Pointers into the map stay valid because nothing here changes it.
    std::vector<const std::pair<const std::string, IMatrixStats>*> chosen;
    for (const auto& kv : stats) {
        const std::vector<int32_t>& counts = kv.second.counts;
        if (counts.empty()) {
            continue;
        }
        size_t zeros = 0;
        for (int32_t c : counts) {
            if (c == 0) {
                zeros++;
            }
        }
        if (zeros == counts.size()) {
            LOG_WARN("entry '%40s' has no data - skipping\n", kv.first.c_str());
            continue;
        }
        // One zero count is enough to leave the entry out, since the mean below divides by each
        // count. An expert that was never chosen leaves its whole block at zero and so excludes
        // its weight. The logged percentage is the share of columns that do have data.
        if (zeros > 0) {
            LOG_WARN("entry '%40s' has partial data (%.2f%%) - skipping\n", kv.first.c_str(),
                     100.0 * static_cast<double>(counts.size() - zeros) / static_cast<double>(counts.size()));
            continue;
        }
        chosen.push_back(&kv);
    }
    if (chosen.size() < stats.size()) {
        LOG_WARN("storing only %zu out of %zu entries\n", chosen.size(), stats.size());
    }
    // The file replaces what was at the path only once complete and on the
    // disk: a failed save keeps the matrix saved before.
    std::string reason;
    std::unique_ptr<sd::platform::ReplacementFile> out = sd::platform::ReplacementFile::open(path, reason);
    if (out == nullptr) {
        if (reason.empty()) {
            LOG_ERROR("failed to open '%s' for writing the importance matrix", path.c_str());
        } else {
            LOG_ERROR("failed to open '%s' for writing the importance matrix: %s", path.c_str(), reason.c_str());
        }
        return false;
    }
    // Values are written as raw int32 in the byte order of the machine.
    auto put = [&](int32_t v) { return out->write(&v, sizeof(v), reason); };
    bool ok = put(static_cast<int32_t>(chosen.size()));
    std::vector<float> values;
    for (size_t i = 0; ok && i < chosen.size(); i++) {
        const std::string& name = chosen[i]->first;
        const IMatrixStats& e = chosen[i]->second;
        values.resize(e.sums.size());
        for (size_t j = 0; j < e.sums.size(); j++) {
            // Stores the mean square times the number of calls. Sum 6, count 3 and 2 calls give 4;
            // load_imatrix adds 4 to the sum and 2 to the count, so the mean is 2 both before and
            // after.
            values[j] = e.sums[j] / static_cast<float>(e.counts[j]) * static_cast<float>(e.call_count);
        }
        // Entry layout: name length, name without terminator, call count, number of values,
        // values. load_imatrix reads the same order, so the two must change together. The chain
        // stops at the first failed write.
        ok = put(static_cast<int32_t>(name.size())) && out->write(name.data(), name.size(), reason) &&
             put(e.call_count) && put(static_cast<int32_t>(values.size())) &&
             out->write(values.data(), values.size() * sizeof(float), reason);
    }
    // The chunk count closes the file, and load_imatrix does not read it. Commit is reached only
    // when every write succeeded.
    ok = ok && put(chunk_count) && out->commit(reason);
    if (!ok) {
        if (reason.empty()) {
            LOG_ERROR("failed to write the importance matrix to '%s'", path.c_str());
        } else {
            LOG_ERROR("failed to write the importance matrix to '%s': %s", path.c_str(), reason.c_str());
        }
        return false;
    }
    return true;
}

namespace {

// Bounds-checked little-endian reads over a file held in memory.
struct Cursor {
    // Held by reference, so the bytes must outlive the cursor.
    const std::vector<uint8_t>& data;
    size_t pos = 0;
    // Cannot wrap around, because pos advances only after a check that enough bytes are left. A
    // failed read moves nothing.
    size_t left() const { return data.size() - pos; }
    bool i32(int32_t& v) {
        if (left() < sizeof(v)) {
            return false;
        }
        std::memcpy(&v, data.data() + pos, sizeof(v));
        pos += sizeof(v);
        return true;
    }
    bool bytes(void* dst, size_t n) {
        if (left() < n) {
            return false;
        }
        std::memcpy(dst, data.data() + pos, n);
        pos += n;
        return true;
    }
};

}  // namespace

// Adds to the statistics already present instead of replacing them, so several files can be merged
// and a repeated name accumulates.
bool IMatrixCollector::load_imatrix(const char* path) {
    std::ifstream in(path != nullptr ? path : "", std::ios::binary);
    if (!in) {
        LOG_ERROR("failed to open %s\n", path != nullptr ? path : "");
        return false;
    }
    // Reading the whole file first lets every length be compared with the bytes that are really
    // there.
    const std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Cursor c{file};
    int32_t n_entries = 0;
    if (!c.i32(n_entries) || n_entries < 1) {
        LOG_ERROR("no data in file %s\n", path);
        return false;
    }
    std::vector<float> values;
    for (int32_t i = 0; i < n_entries; i++) {
        int32_t len = 0;
        std::string name;
        // A name length is trusted only as far as the file reaches.
        if (!c.i32(len) || len < 0 || static_cast<size_t>(len) > c.left()) {
            LOG_ERROR("failed reading name for entry %d from %s\n", i + 1, path);
            return false;
        }
        name.resize(static_cast<size_t>(len));
        c.bytes(&name[0], name.size());
        // Collected keys come from C strings and hold no zero byte, so a stored name is cut at its
        // first one to match them.
        const size_t nul = name.find('\0');
        if (nul != std::string::npos) {
            name.resize(nul);
        }
        IMatrixStats& e = stats[name];
        int32_t ncall = 0, nval = 0;
        // Dividing the bytes left, instead of multiplying nval, avoids overflow and refuses a huge
        // count before memory is allocated for it. Failing here clears the whole map, including
        // what was collected before the load, because the entry was already created above.
        if (!c.i32(ncall) || !c.i32(nval) || nval < 1 ||
            static_cast<size_t>(nval) > c.left() / sizeof(float)) {
            LOG_ERROR("failed reading number of values for entry %d\n", i);
            stats.clear();
            return false;
        }
        if (e.sums.empty()) {
            e.sums.assign(static_cast<size_t>(nval), 0.0f);
            e.counts.assign(static_cast<size_t>(nval), 0);
        } else if (e.sums.size() != static_cast<size_t>(nval)) {
            LOG_ERROR("inconsistent size for a repeated entry (%d vs %d)\n", static_cast<int>(e.sums.size()), nval);
            stats.clear();
            return false;
        }
        values.resize(static_cast<size_t>(nval));
        if (!c.bytes(values.data(), values.size() * sizeof(float))) {
            LOG_ERROR("failed reading data for entry %d\n", i);
            stats.clear();
            return false;
        }
        for (size_t j = 0; j < values.size(); j++) {
            e.sums[j] += values[j];
            // Each column counts ncall times, since the stored value is a mean multiplied by the
            // number of calls.
            e.counts[j] += ncall;
        }
        e.call_count += ncall;
    }
    return true;
}

// Plain function that can be registered as the callback; it forwards to the shared collector.
static bool collect_imatrix(ggml_tensor* t, bool ask, void* user_data) {
    return imatrix_collector.collect_imatrix(t, ask, user_data);
}

extern "C" {

void enable_imatrix_collection() { sd_set_backend_eval_callback(collect_imatrix, nullptr); }

// Only removes the callback; the collected statistics stay and can still be saved.
void disable_imatrix_collection() { sd_set_backend_eval_callback(nullptr, nullptr); }

// The count of -1 keeps the path without the snapshot suffix.
bool save_imatrix(const char* imatrix_path) {
    return imatrix_collector.save_imatrix(imatrix_path != nullptr ? imatrix_path : "", -1);
}

bool load_imatrix(const char* imatrix_path) { return imatrix_collector.load_imatrix(imatrix_path); }
}
