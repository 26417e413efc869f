/*
 * Turns a checkpoint made of consecutive pickles and raw storages into tensor records whose
 * offsets point into the file itself. The reader maps the file, steps from pickle to pickle by
 * measured length, lets the state dict parser fill the records and the storage sizes, then hands
 * both to the layout step, which walks the storages and makes the offsets absolute. That order
 * matters, since the storages start where the last pickle ends. When a step fails without a reason
 * of its own, the diagnostics text built from the file's first bytes serves as the error.
 */
#include "model_io/torch_legacy_io.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <unordered_map>

#include "core/platform/platform.h"
#include "core/platform/util.h"
#include "model_io/model_io_util.h"
#include "model_io/pickle_io.h"

using namespace sd::model_io;

namespace {

// Lays the storages out back to back from position p in ascending byte-wise
// key order and turns each record's storage-relative offset into a file
// offset; a view read by its strides is gathered from the file's data.
bool resolve_storage_layout(const uint8_t* data, uint64_t p, uint64_t size,
                            const std::unordered_map<std::string, uint64_t>& storage_sizes,
                            std::vector<TensorStorage>& records, size_t first_record) {
    if (p > size) {
        return false;
    }
    std::vector<std::string> keys;
    keys.reserve(storage_sizes.size());
    for (const auto& kv : storage_sizes) {
        keys.push_back(kv.first);
    }
    // The order is that of strings, not numbers: key "10" comes before "2". Since p advances
    // storage by storage, another order would pair keys with the wrong bytes.
    std::sort(keys.begin(), keys.end());
    // The element width of each storage a tensor reads, from that tensor.
    std::unordered_map<std::string, uint64_t> element_width;
    for (size_t i = first_record; i < records.size(); i++) {
        if (!records[i].storage_key.empty()) {
            // emplace keeps the first width seen for a key, so when several tensors share a
            // storage the earliest record decides.
            element_width.emplace(records[i].storage_key, torch_stored_element_size(records[i]));
        }
    }
    std::unordered_map<std::string, uint64_t> data_start;
    for (const std::string& key : keys) {
        const uint64_t declared = storage_sizes.at(key);
        uint64_t need = 0;
        // The 8 is the element count stored ahead of the bytes. The range is checked before the
        // memcpy below reads from data + p.
        if (!checked_add(8, declared, need) || !range_inside(p, need, size)) {
            return false;
        }
        // Each storage is preceded by its element count. A count other than
        // the pickle's means the storages are not where the pickle says (a
        // damaged or reordered file): refuse it rather than read other
        // tensors' bytes.
        uint64_t count = 0;
        std::memcpy(&count, data + p, 8);
        const auto width = element_width.find(key);
        uint64_t bytes = 0;
        // With a known width the count must give the declared size exactly: 10 elements of 4 bytes
        // match 40 declared bytes. A storage that no tensor reads has no width, so it is enough
        // that the count divides the declared size, and a count of 0 requires a declared size of
        // 0.
        const bool fits = width != element_width.end()
                              ? checked_mul(count, width->second, bytes) && bytes == declared
                              : (count == 0 ? declared == 0 : count <= declared && declared % count == 0);
        if (!fits) {
            return false;
        }
        // With p at 1000 and 40 declared bytes, the data starts at 1008 and the next storage's
        // count is at 1048.
        data_start[key] = p + 8;
        p += need;
    }
    for (size_t i = first_record; i < records.size(); i++) {
        TensorStorage& ts = records[i];
        if (ts.storage_key.empty()) {
            continue;
        }
        auto start = data_start.find(ts.storage_key);
        auto declared = storage_sizes.find(ts.storage_key);
        if (start == data_start.end() || declared == storage_sizes.end()) {
            return false;
        }
        uint64_t n = 0;
        // The offset is still relative to the storage here, so the record is held against its own
        // storage's size and cannot reach into a neighbour. This has to pass before
        // gather_torch_view reads the bytes.
        if (!torch_record_span(ts, n) || !range_inside(ts.offset, n, declared->second)) {
            return false;
        }
        ts.offset = start->second + ts.offset;
        // An empty key marks the record as resolved; the test at the top of this loop skips such
        // records.
        ts.storage_key.clear();
        gather_torch_view(ts, data + ts.offset);
    }
    return true;
}

}  // namespace

std::string torch_legacy_diagnostics(const std::string& path, const uint8_t* data, uint64_t size) {
    if (!ends_with(path, ".pt") && !ends_with(path, ".pth")) {
        return "";
    }
    if (size == 0 || data == nullptr) {
        return "unsupported PyTorch file '" + path + "': empty file";
    }
    const bool raw_pickle = data[0] == 0x80;
    // The tar magic occupies bytes 257 to 261, hence the minimum of 262 bytes before comparing.
    const bool tar = size >= 262 && memcmp(data + 257, "ustar", 5) == 0;
    std::string hex;
    // At most 32 bytes are shown, as two-digit hex joined by dashes: 0x80 0x02 becomes "80-02".
    const uint64_t n = std::min<uint64_t>(size, 32);
    for (uint64_t i = 0; i < n; i++) {
        char buf[4];
        snprintf(buf, sizeof(buf), "%02X", data[i]);
        if (i > 0) {
            hex += "-";
        }
        hex += buf;
    }
    std::string text = "unsupported PyTorch file '" + path + "': first bytes " + hex +
                       ", raw_pickle=" + (raw_pickle ? "true" : "false") + ", tar=" + (tar ? "true" : "false");
    if (raw_pickle) {
        text += "; raw pickle did not match the restricted state_dict layouts currently supported";
    } else if (tar) {
        text += "; legacy tar PyTorch checkpoints are not supported yet";
    }
    return text;
}

std::string torch_legacy_diagnostics(const std::string& path, const std::vector<uint8_t>& bytes) {
    return torch_legacy_diagnostics(path, bytes.data(), bytes.size());
}

// A failure before the state dict has been located leaves out untouched. After that it has been
// cleared and may hold unresolved records, so its content counts only when true is returned.
bool read_torch_legacy_file(const std::string& path, std::vector<TensorStorage>& out, std::string* error) {
    try {
        // The file is mapped, not copied: a checkpoint's storages can be
        // many gigabytes, and only its pickles are looked at here.
        std::string open_error;
        auto opened = sd::platform::ReadOnlyFile::open(path, &open_error);
        if (opened == nullptr) {
            set_error(error, open_error);
            return false;
        }
        // Tested before mapping, so that an empty file gets its own message rather than a mapping
        // error.
        if (opened->size() == 0) {
            set_error(error, "empty file '" + path + "'");
            return false;
        }
        std::string map_error;
        std::unique_ptr<sd::platform::MappedFile> file = sd::platform::MappedFile::map(*opened, &map_error);
        if (file == nullptr) {
            set_error(error, "failed to read '" + path + "': " + map_error);
            return false;
        }
        const uint8_t* data = file->data();
        const uint64_t size = file->size();
        if (size == 0) {
            set_error(error, "empty file '" + path + "'");
            return false;
        }
        auto diagnostics = [&]() { return torch_legacy_diagnostics(path, data, size); };
        // Text already in error is kept, so the pickle parser's more precise reason wins over the
        // general diagnostics.
        auto fail_with_diagnostics = [&]() {
            if (error != nullptr && error->empty()) {
                *error = diagnostics();
            }
            return false;
        };

        uint64_t first_len = 0;
        uint64_t state_dict_at = 0;
        // A leading magic number means three more pickles to walk: protocol, system information
        // and state dict. Without it state_dict_at stays 0 and the first pickle is itself taken as
        // the state dict.
        if (skip_pickle_object(data, size, first_len) && pickle_object_is_torch_magic_number(data, first_len)) {
            uint64_t p = first_len;
            uint64_t len = 0;
            uint32_t protocol = 0;
            // The steps are chained by &&, so len is used only after the object at p was measured.
            // A protocol other than 1001 is refused.
            bool ok = skip_pickle_object(data + p, size - p, len) &&
                      parse_pickle_uint32_object(data + p, len, protocol) && protocol == 1001;
            if (ok) {
                p += len;
                ok = skip_pickle_object(data + p, size - p, len);  // system information
            }
            if (ok) {
                p += len;
                uint64_t sd_len = 0;
                // This confirms that a complete object follows the system information. The length
                // is measured again below, where both layouts meet.
                ok = skip_pickle_object(data + p, size - p, sd_len);
            }
            if (!ok) {
                set_error(error, diagnostics());
                return false;
            }
            state_dict_at = p;
        }

        uint64_t sd_len = 0;
        if (!skip_pickle_object(data + state_dict_at, size - state_dict_at, sd_len)) {
            return fail_with_diagnostics();
        }
        out.clear();
        std::unordered_map<std::string, uint64_t> storage_sizes;
        if (!parse_torch_state_dict_pickle(data + state_dict_at, sd_len, out, storage_sizes, error)) {
            return fail_with_diagnostics();
        }
        // The storage key list is measured and stepped over, not read; the layout step gets its
        // order by sorting the keys from the state dict.
        uint64_t p = state_dict_at + sd_len;
        uint64_t keys_len = 0;
        if (!skip_pickle_object(data + p, size - p, keys_len)) {
            return fail_with_diagnostics();
        }
        p += keys_len;
        // out was cleared above, so every record in it belongs to this file and resolving starts
        // at 0. It must happen while the mapping is alive, because strided views are gathered from
        // the mapped bytes.
        if (!resolve_storage_layout(data, p, size, storage_sizes, out, 0)) {
            return fail_with_diagnostics();
        }
        return true;
    } catch (const std::bad_alloc&) {
        set_error(error, "out of memory while reading '" + path + "'");
        return false;
    }
}
