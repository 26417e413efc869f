/*
 * Reads tensor records from a zip checkpoint and fetches byte ranges of its entries. The reader
 * parses each pickle entry it finds, matches the storage key of each tensor to an entry in the
 * "data/" folder beside that pickle, and replaces the key with the entry's index. Offsets stay
 * relative to the entry, so a record is located by index and offset together, the pair that the
 * range function takes. An index is a position in the archive's entry list and has meaning for
 * that archive alone.
 */
#include "model_io/torch_zip_io.h"

#include <cstring>
#include <memory>
#include <new>
#include <unordered_map>
#include <vector>

#include "model_io/model_io_util.h"
#include "model_io/pickle_io.h"
#include "model_io/zip_reader.h"

using namespace sd::model_io;

// Any archive that ZipReader can open passes; whether it holds a pickle is found out by
// read_torch_zip_file.
bool is_torch_zip_file(const std::string& path) {
    return ZipReader::open(path) != nullptr;
}

bool read_torch_zip_file(const std::string& path, std::vector<TensorStorage>& out, std::string* error) {
    try {
        std::unique_ptr<ZipReader> za = ZipReader::open(path);
        if (za == nullptr) {
            set_error(error, "failed to open '" + path + "'");
            return false;
        }
        out.clear();
        const std::vector<ZipEntry>& entries = za->entries();
        const std::string not_found = "data.pkl was not found in '" + path + "'";
        if (entries.empty()) {
            set_error(error, not_found);
            return false;
        }
        // First index of every entry name, compared byte for byte.
        std::unordered_map<std::string, uint64_t> index_of;
        for (uint64_t i = 0; i < entries.size(); i++) {
            index_of.emplace(entries[i].name, i);
        }

        bool found = false;
        // The loop does not stop at the first match: an archive with several pickles adds the
        // tensors of each to out, in entry order.
        for (uint64_t i = 0; i < entries.size(); i++) {
            const std::string& name = entries[i].name;
            const size_t at = name.find("data.pkl");
            if (at == std::string::npos) {
                continue;
            }
            // The prefix ties storages to their own pickle: "archive/data.pkl" gives "archive/",
            // so storage key "0" is looked up as "archive/data/0".
            const std::string prefix = name.substr(0, at);
            const std::string read_failed = "failed to read '" + name + "' from '" + path + "'";
            const uint64_t size = entries[i].size;
            if (size == 0) {
                set_error(error, read_failed);
                return false;
            }
            // The size comes from the archive, so it is capped before a buffer of that size is
            // allocated.
            if (size > TORCH_ZIP_MAX_PICKLE_SIZE) {
                set_error(error, "'" + name + "' in '" + path + "' is too large for a state_dict pickle");
                return false;
            }
            std::vector<uint8_t> pickle((size_t)size);
            if (!za->read(i, 0, pickle.data(), size)) {
                set_error(error, read_failed);
                return false;
            }
            std::unordered_map<std::string, uint64_t> storage_sizes;
            // Records are collected per pickle, because the prefix applies to these alone, and are
            // moved on to out one at a time once checked. A later failure therefore leaves earlier
            // tensors in out.
            std::vector<TensorStorage> records;
            std::string pickle_error;
            if (!parse_torch_state_dict_pickle(pickle.data(), size, records, storage_sizes, &pickle_error)) {
                set_error(error, pickle_error.empty() ? "failed to parse torch zip pickle metadata" : pickle_error);
                return false;
            }
            for (TensorStorage& ts : records) {
                if (ts.storage_key.empty()) {
                    set_error(error, "tensor '" + ts.name + "' has no storage key");
                    return false;
                }
                const std::string entry_name = prefix + "data/" + ts.storage_key;
                auto it = index_of.find(entry_name);
                if (it == index_of.end()) {
                    set_error(error, "storage entry '" + entry_name + "' was not found");
                    return false;
                }
                const uint64_t entry_bytes = entries[it->second].size;
                auto declared = storage_sizes.find(ts.storage_key);
                // An entry may be larger than declared but not smaller: for 40 declared bytes, 64
                // pass and 32 are refused.
                if (declared != storage_sizes.end() && entry_bytes < declared->second) {
                    set_error(error, "storage entry '" + entry_name + "' is smaller than pickle metadata");
                    return false;
                }
                uint64_t need = 0;
                // The tensor's bytes must lie within the entry: offset 16 with a span of 24 just
                // fits an entry of 40. The index is limited as well, because zip_entry_index is a
                // 32-bit signed field.
                if (!torch_record_span(ts, need) || !range_inside(ts.offset, need, entry_bytes) ||
                    it->second > (uint64_t)INT32_MAX) {
                    set_error(error, "tensor '" + ts.name + "' exceeds storage entry '" + entry_name + "'");
                    return false;
                }
                ts.zip_entry_index = (int32_t)it->second;
                ts.storage_key.clear();
                // Tensor data is read here just for views with strides; other records merely note
                // where their bytes are. The buffer begins at the record's offset, so
                // gather_torch_view gets its start without adding the offset again.
                if (!ts.view_strides.empty()) {
                    std::vector<uint8_t> span((size_t)need);
                    if (!za->read(it->second, ts.offset, span.data(), need, error)) {
                        return false;
                    }
                    gather_torch_view(ts, span.data());
                }
                out.push_back(ts);
            }
            // Set once the whole pickle has gone through, even if it held no tensors.
            found = true;
        }
        if (!found) {
            set_error(error, not_found);
            return false;
        }
        return true;
    } catch (const std::bad_alloc&) {
        // Allocations above depend on sizes in the file, so running out of memory is reported as
        // an ordinary failure instead of leaving as an exception.
        set_error(error, "out of memory while reading '" + path + "'");
        return false;
    }
}

// The archive is opened anew on each call, so no reader has to be kept between calls. The offset
// counts from the start of the entry's data, not of the file.
bool read_zip_entry_range(const std::string& path, int32_t entry_index, uint64_t offset, void* dst, uint64_t n,
                          std::string* error) {
    std::unique_ptr<ZipReader> za = ZipReader::open(path);
    if (za == nullptr) {
        set_error(error, "failed to open '" + path + "'");
        return false;
    }
    // The sign is tested before the cast, since a negative index would turn into a huge size_t.
    if (entry_index < 0 || (size_t)entry_index >= za->entries().size()) {
        set_error(error, "invalid zip entry index " + std::to_string(entry_index) + " in '" + path + "'");
        return false;
    }
    return za->read((size_t)entry_index, offset, dst, n, error);
}
