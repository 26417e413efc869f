/*
 * Rewrites the loader's storage map after a Wan folder's files have been read, so that their
 * records carry single-file names. Records of files loaded earlier are left alone, which is why
 * the work is bounded by a first file index as well as a prefix.
 */
#include "loading/model_loader_wan.h"

#include <utility>
#include <vector>

#include "core/platform/util.h"
#include "names/name_conversion_wan.h"

namespace {

// Gives the records read from files at index first_file or later whose names
// lie below prefix the name rename makes of the rest, keeping their order.
template <typename Rename>
void rename_records(ModelLoader& loader, const std::string& prefix, size_t first_file, Rename rename) {
    // The map is keyed by the record's name, so a rename needs a new key. Records outside the
    // range are copied over unchanged.
    String2TensorStorage renamed;
    for (auto& entry : loader.tensor_storage_map) {
        TensorStorage record = entry.second;
        if (record.file_index >= first_file && starts_with(record.name, prefix)) {
            record.name = prefix + rename(record.name.substr(prefix.size()));
        }
        renamed[record.name] = record;
    }
    loader.tensor_storage_map = std::move(renamed);
}

}  // namespace

bool adapt_wan_transformer(ModelLoader& loader, const std::string& prefix, size_t first_file) {
    if (loader.tensor_storage_map.find(prefix + "condition_embedder.time_proj.weight") ==
        loader.tensor_storage_map.end()) {
        return false;
    }
    rename_records(loader, prefix, first_file, wan_transformer_original_name);
    return true;
}

bool add_folder_image_encoder(ModelLoader& loader, const std::string& file) {
    // Read before init_from_file adds the file, so that only records of the image encoder count as
    // new.
    const size_t first_file = loader.file_paths.size();
    if (!loader.init_from_file(file, "clip_vision.")) {
        return false;
    }
    rename_records(loader, "clip_vision.", first_file, [](const std::string& name) {
        return starts_with(name, "vision_model.") || starts_with(name, "visual_projection.") ? name
                                                                                           : "vision_model." + name;
    });
    return true;
}
