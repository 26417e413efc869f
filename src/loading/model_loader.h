#pragma once
// The front end through which every model file is opened: a directory of
// tensor records gathered from one or more files under role prefixes, version
// detection, weight-type rules and the loading of tensor data.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/tensor/ordered_map.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "loading/model_loader_text_encoders.h"
#include "loading/model_version.h"
#include "core/tensor/tensor_storage.h"

namespace sd::platform {
class MappedFile;
class ReadOnlyFile;
}

// A read view of one whole file.
class MmapWrapper {
public:
    static std::unique_ptr<MmapWrapper> create(const std::string& path, bool copy_on_write);
    // The mapping of a file already open, which copies then read through.
    static std::unique_ptr<MmapWrapper> create(std::shared_ptr<const sd::platform::ReadOnlyFile> file,
                                               bool copy_on_write, std::string* error = nullptr);
    virtual ~MmapWrapper();

    // Copies len bytes at offset of the file; false when the range does not
    // lie inside the mapped size or the file no longer holds it. The bytes
    // are read through the file's descriptor, not out of the view: after
    // the file was cut shorter a touch of the view past its new end kills
    // the process, while a read comes back short. The reason (the file
    // named, both sizes when it shrank) goes to *error.
    bool copy_data(void* dst, uint64_t len, uint64_t offset, std::string* error = nullptr) const;

    uint8_t* data = nullptr;
    uint64_t size = 0;

private:
    MmapWrapper() = default;
    std::shared_ptr<const sd::platform::ReadOnlyFile> file_;
    std::unique_ptr<sd::platform::MappedFile> mapping_;
};

using BackendBufferShare = std::shared_ptr<ggml_backend_buffer>;

// Keeps one file's mapping alive for the tensors pointed into it.
struct MmapTensorStore {
    std::shared_ptr<MmapWrapper> mmapped;
    BackendBufferShare mmap_buffer;
    ~MmapTensorStore() {
        mmap_buffer.reset();
        mmapped.reset();
    }
};

struct ModelFileRecord {
    std::string path;
    // Index of the file in the loader's file list.
    uint64_t file_index = 0;
    std::vector<TensorStorage> tensor_storages;
    std::shared_ptr<MmapWrapper> mmapped;
    BackendBufferShare mmap_buffer;
    bool is_zip = false;
    // The file opened once (without blocking, checked to be a regular file)
    // for every read of its data; null when it did not open, with the
    // reason in open_error. Zip checkpoints are read through their archive.
    std::shared_ptr<const sd::platform::ReadOnlyFile> file;
    std::string open_error;
};

using String2TensorStorage = OrderedMap<std::string, TensorStorage>;
using TensorTypeRules = std::vector<std::pair<std::string, ggml_type>>;
using WeightTypeStat = std::map<ggml_type, uint32_t>;

// Element converters for file types the engine does not compute in.
uint16_t f8_e4m3_to_f16(uint8_t b);
uint16_t f8_e5m2_to_f16(uint8_t b);
void f8_e4m3_to_f16_vec(const uint8_t* src, uint16_t* dst, int64_t n);
void f8_e5m2_to_f16_vec(const uint8_t* src, uint16_t* dst, int64_t n);
void f64_to_f32_vec(const double* src, float* dst, int64_t n);
void i64_to_i32_vec(const int64_t* src, int32_t* dst, int64_t n);

// Converts nrows rows of n_per_row elements from src_type to dst_type,
// quantising with importance weights when the target is quantised. Throws
// std::runtime_error when the source type has no conversion to float.
void convert_tensor(const void* src, ggml_type src_type, void* dst, ggml_type dst_type, int nrows, int n_per_row,
                    std::vector<float> imatrix);

TensorTypeRules parse_tensor_type_rules(const std::string& text);

class ModelLoader {
public:
    using LoadCallback = std::function<bool(const TensorStorage&, ggml_tensor**)>;

    SDVersion version = VERSION_COUNT;
    std::vector<std::string> file_paths;
    std::vector<ModelFileRecord> file_records;
    bool files_processed = false;
    String2TensorStorage tensor_storage_map;
    std::map<std::string, std::string> safetensors_metadata;
    // "general.architecture" of the last GGUF file read (empty: none).
    std::string gguf_architecture;
    // True when a model folder brought its own audio autoencoder (loaded
    // under the names an audio autoencoder file has).
    bool folder_audio_vae = false;
    int32_t n_threads;

    ModelLoader();
    ~ModelLoader();

    uint64_t add_file_path(const std::string& path);
    void add_tensor_storage(const TensorStorage& record);

    bool init_from_file(const std::string& path, const std::string& prefix = "");
    bool init_from_gguf_file(const std::string& path, const std::string& prefix = "");
    bool init_from_safetensors_file(const std::string& path, const std::string& prefix = "");
    bool init_from_safetensors_index_file(const std::string& path, const std::string& prefix = "");
    bool init_from_diffusers_file(const std::string& path, const std::string& prefix = "");
    bool init_from_torch_zip_file(const std::string& path, const std::string& prefix = "");
    bool init_from_torch_legacy_file(const std::string& path, const std::string& prefix = "");
    bool init_from_file_and_convert_name(const std::string& path, const std::string& prefix, SDVersion version);

    // Adds a text encoder (a file of any kind read here, or a component
    // folder holding model.safetensors or its index) under `into` (empty: its
    // role's prefix; a CLIP tower given for a role is put under "clip_l." or
    // "clip_g.", which the name conversion places by family), its names
    // brought from the layout it was saved in to the engine's (a language
    // model also from the form transformers saved its weights in, see
    // model_loader_language_models.h).
    // `unrecognised` (logged with the path, the role and the first names) when
    // the tensors are of no layout the role can have, or (logged naming it)
    // of a saved form the engine cannot read; nothing is added then.
    enum class TextEncoderLoad { added, unreadable, unrecognised };
    TextEncoderLoad init_text_encoder_from_file(const std::string& path, TextEncoderRole role,
                                                const std::string& into = "");

    SDVersion get_sd_version() const;
    // Renames every record to the engine's names, then joins the weights a
    // layout stores in several tensors (see join_weight_parts). False, with
    // the reason logged, when such a weight cannot be put together.
    // `convert`, when given, takes the place of convert_tensor_name for each
    // name (a LoRA file's names read against a loaded model's weights).
    bool convert_tensors_name(const std::function<std::string(const std::string&, SDVersion)>& convert = nullptr);

    // Weight types.
    bool tensor_should_be_converted(const TensorStorage& record, ggml_type type) const;
    void set_wtype_override(ggml_type wtype, std::string rules);
    WeightTypeStat get_wtype_stat() const;
    WeightTypeStat get_conditioner_wtype_stat() const;
    WeightTypeStat get_diffusion_model_wtype_stat() const;
    WeightTypeStat get_vae_wtype_stat() const;
    int64_t get_params_mem_size(ggml_backend_t backend, ggml_type type = GGML_TYPE_COUNT) const;

    // Tensor data.
    void set_n_threads(int n);
    void process_model_files(bool use_mmap, bool copy_on_write);
    std::vector<MmapTensorStore> mmap_tensors(const std::map<std::string, ggml_tensor*>& tensors,
                                              std::set<std::string> ignore_prefixes, bool copy_on_write);
    bool load_tensors(const LoadCallback& callback, bool use_mmap, const std::set<std::string>* names = nullptr,
                      bool show_progress = true);
    bool load_tensors(const std::map<std::string, ggml_tensor*>& tensors, std::set<std::string> ignore_prefixes,
                      bool use_mmap);
    bool load_tensor(const TensorStorage& record, ggml_tensor* dst);
    bool load_float_tensor(const std::string& name, std::vector<float>& out, int n_threads, bool use_mmap);
    // False (with the reason logged) when a mapped file is now shorter than
    // its mapping: touching the lost pages would end the process.
    bool mapped_files_intact() const;

private:
    bool init_from_diffusers_transformer_folder(const std::string& path);
    // The LTX audio-video folder (model_loader_ltx2.cpp): every component
    // renamed onto the checkpoint layout as it is read.
    bool init_from_ltx2_diffusers_folder(const std::string& path);
    bool add_records(const std::string& path, const std::string& prefix, std::vector<TensorStorage>& records,
                     bool skip_unused);
    WeightTypeStat wtype_stat_matching(const std::vector<const char*>& parts) const;
};

// The file of a diffusers component: "<sub>/<stem>.safetensors", or the index
// of its shards; empty when the folder has neither.
std::string diffusers_component_file(const std::string& folder, const char* sub, const char* stem);

// Joins the part tensors of model weights into their fused weight. Renaming
// gives a weight a layout stores as several tensors (split query/key/value
// projections) the fused name followed by ".1", ".2", ...; `part_names` are
// those names. Each group becomes the record of the fused name (part 0),
// parts appended along the outermost axis in part order, its data the parts'
// stored bytes one after the other (rows are whole, so quantised types join
// too). All parts must be present with the same type and the same extents
// but the outermost; otherwise nothing is joined and `error` names the
// tensor.
bool join_weight_parts(String2TensorStorage& map, const std::vector<std::string>& part_names, std::string* error);

// Whether a record is one F32, F16 or BF16 run of a plain file, read as is:
// what the readers that rewrite values at load (folding a constant into a
// weight, splitting it) can read with read_record_floats.
bool is_plain_float_record(const TensorStorage& r);

// The values of a plain float record (is_plain_float_record) as F32, read
// from paths[r.file_index]; false with `error` naming the tensor (and the
// file) when it holds no values or cannot be read whole.
bool read_record_floats(const TensorStorage& r, const std::vector<std::string>& paths, std::vector<float>& out,
                        std::string* error);

// Makes r hold the given F32 values in memory instead of its stored bytes;
// its name, shape and file stay.
void set_record_floats(TensorStorage& r, const std::vector<float>& values);

// Importance values collected for a tensor name (empty when none).
std::vector<float> get_imatrix_sums(const std::string& name);
