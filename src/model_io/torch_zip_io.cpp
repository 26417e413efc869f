#include "model_io/torch_zip_io.h"

#include <zip.h>

#include <cstring>
#include <memory>
#include <new>
#include <unordered_map>
#include <vector>

#include "model_io/model_io_util.h"
#include "model_io/pickle_io.h"

using namespace sd::model_io;

namespace {

struct ArchiveCloser {
    void operator()(zip_t* za) const {
        if (za != nullptr) {
            zip_discard(za);  // read-only: nothing to write back
        }
    }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;

struct FileCloser {
    void operator()(zip_file_t* zf) const {
        if (zf != nullptr) {
            zip_fclose(zf);
        }
    }
};
using EntryFile = std::unique_ptr<zip_file_t, FileCloser>;

Archive open_archive(const std::string& path) {
    int err = 0;
    return Archive(zip_open(path.c_str(), ZIP_RDONLY, &err));
}

bool entry_size(zip_t* za, zip_uint64_t index, uint64_t& size) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za, index, 0, &st) != 0 || (st.valid & ZIP_STAT_SIZE) == 0) {
        return false;
    }
    size = st.size;
    return true;
}

// Reads exactly n bytes from an open entry.
bool read_exact(zip_file_t* zf, void* dst, uint64_t n) {
    uint8_t* p = (uint8_t*)dst;
    while (n > 0) {
        zip_int64_t got = zip_fread(zf, p, n);
        if (got <= 0) {
            return false;
        }
        p += got;
        n -= (uint64_t)got;
    }
    return true;
}


}  // namespace

bool is_torch_zip_file(const std::string& path) {
    return open_archive(path) != nullptr;
}

bool read_torch_zip_file(const std::string& path, std::vector<TensorStorage>& out, std::string* error) {
    try {
        Archive za = open_archive(path);
        if (za == nullptr) {
            set_error(error, "failed to open '" + path + "'");
            return false;
        }
        out.clear();
        const std::string not_found = "data.pkl was not found in '" + path + "'";
        const zip_int64_t n_entries = zip_get_num_entries(za.get(), 0);
        if (n_entries < 1) {
            set_error(error, not_found);
            return false;
        }
        // First index of every entry name, compared byte for byte.
        std::unordered_map<std::string, zip_uint64_t> index_of;
        for (zip_uint64_t i = 0; i < (zip_uint64_t)n_entries; i++) {
            const char* name = zip_get_name(za.get(), i, ZIP_FL_ENC_RAW);
            if (name != nullptr) {
                index_of.emplace(name, i);
            }
        }

        bool found = false;
        for (zip_uint64_t i = 0; i < (zip_uint64_t)n_entries; i++) {
            const char* cname = zip_get_name(za.get(), i, ZIP_FL_ENC_RAW);
            if (cname == nullptr) {
                continue;
            }
            const std::string name = cname;
            const size_t at = name.find("data.pkl");
            if (at == std::string::npos) {
                continue;
            }
            const std::string prefix = name.substr(0, at);
            const std::string read_failed = "failed to read '" + name + "' from '" + path + "'";
            uint64_t size = 0;
            if (!entry_size(za.get(), i, size) || size == 0) {
                set_error(error, read_failed);
                return false;
            }
            if (size > TORCH_ZIP_MAX_PICKLE_SIZE) {
                set_error(error, "'" + name + "' in '" + path + "' is too large for a state_dict pickle");
                return false;
            }
            std::vector<uint8_t> pickle((size_t)size);
            {
                EntryFile zf(zip_fopen_index(za.get(), i, 0));
                if (zf == nullptr || !read_exact(zf.get(), pickle.data(), size)) {
                    set_error(error, read_failed);
                    return false;
                }
            }
            std::unordered_map<std::string, uint64_t> storage_sizes;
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
                uint64_t entry_bytes = 0;
                if (it == index_of.end() || !entry_size(za.get(), it->second, entry_bytes)) {
                    set_error(error, "storage entry '" + entry_name + "' was not found");
                    return false;
                }
                auto declared = storage_sizes.find(ts.storage_key);
                if (declared != storage_sizes.end() && entry_bytes < declared->second) {
                    set_error(error, "storage entry '" + entry_name + "' is smaller than pickle metadata");
                    return false;
                }
                uint64_t need = 0;
                if (!stored_byte_count(ts, need) || !range_inside(ts.offset, need, entry_bytes) ||
                    it->second > (zip_uint64_t)INT32_MAX) {
                    set_error(error, "tensor '" + ts.name + "' exceeds storage entry '" + entry_name + "'");
                    return false;
                }
                ts.zip_entry_index = (int32_t)it->second;
                ts.storage_key.clear();
                out.push_back(ts);
            }
            found = true;
        }
        if (!found) {
            set_error(error, not_found);
            return false;
        }
        return true;
    } catch (const std::bad_alloc&) {
        set_error(error, "out of memory while reading '" + path + "'");
        return false;
    }
}

bool read_zip_entry_range(const std::string& path, int32_t entry_index, uint64_t offset, void* dst, uint64_t n,
                          std::string* error) {
    Archive za = open_archive(path);
    if (za == nullptr) {
        set_error(error, "failed to open '" + path + "'");
        return false;
    }
    const zip_int64_t n_entries = zip_get_num_entries(za.get(), 0);
    uint64_t size = 0;
    if (entry_index < 0 || entry_index >= n_entries || !entry_size(za.get(), (zip_uint64_t)entry_index, size)) {
        set_error(error, "invalid zip entry index " + std::to_string(entry_index) + " in '" + path + "'");
        return false;
    }
    if (!range_inside(offset, n, size)) {
        set_error(error, "range exceeds zip entry " + std::to_string(entry_index) + " in '" + path + "'");
        return false;
    }
    EntryFile zf(zip_fopen_index(za.get(), (zip_uint64_t)entry_index, 0));
    if (zf == nullptr) {
        set_error(error, "failed to open zip entry " + std::to_string(entry_index) + " in '" + path + "'");
        return false;
    }
    // Only stored entries can seek; a failed seek would leave the entry in
    // an error state, so compressed ones are never asked to.
    zip_stat_t st;
    zip_stat_init(&st);
    const bool stored = zip_stat_index(za.get(), (zip_uint64_t)entry_index, 0, &st) == 0 &&
                        (st.valid & ZIP_STAT_COMP_METHOD) != 0 && st.comp_method == ZIP_CM_STORE &&
                        ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) == 0 || st.encryption_method == ZIP_EM_NONE);
    bool positioned = offset == 0;
    if (!positioned && stored && offset <= (uint64_t)INT64_MAX) {
        positioned = zip_fseek(zf.get(), (zip_int64_t)offset, SEEK_SET) == 0;
        if (!positioned) {
            set_error(error, "failed to seek zip entry " + std::to_string(entry_index) + " in '" + path + "'");
            return false;
        }
    }
    if (!positioned) {
        // Compressed entries cannot seek: stream past the leading bytes.
        std::vector<uint8_t> scratch(64 * 1024);
        uint64_t left = offset;
        while (left > 0) {
            uint64_t chunk = left < scratch.size() ? left : scratch.size();
            if (!read_exact(zf.get(), scratch.data(), chunk)) {
                set_error(error, "failed to read zip entry " + std::to_string(entry_index) + " in '" + path + "'");
                return false;
            }
            left -= chunk;
        }
    }
    if (n > 0 && !read_exact(zf.get(), dst, n)) {
        set_error(error, "failed to read zip entry " + std::to_string(entry_index) + " in '" + path + "'");
        return false;
    }
    return true;
}
