/*
 * Gathers tensor records from checkpoint files of several formats into one map by name, recognises
 * the model family from those names, renames and regroups the records, and finally reads and
 * converts the data on worker threads. process_model_files copies the map's records into
 * file_records, one entry per file, and both mmap_tensors and load_tensors work from that copy.
 * Renaming and type overrides therefore belong before the first load; add_file_path drops the copy
 * so that it is built again. A load asks its callback for the destination of a tensor, and the
 * workers of a file share its progress and failure state.
 */
#include "core/platform/weights_epoch.h"
#include "loading/model_loader.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <condition_variable>
#include <mutex>
#include <new>
#include <regex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "core/graph/ggml_extend_backend.h"
#include "core/platform/platform.h"
#include "core/platform/util.h"
#include "ggml-cpu.h"
#include "model_io/gguf_io.h"
#include "model_io/model_io_util.h"
#include "model_io/safetensors_io.h"
#include "model_io/torch_legacy_io.h"
#include "model_io/torch_zip_io.h"
#include "model_io/zip_reader.h"
#include "names/name_conversion.h"
#include "runtime/imatrix.h"
#include "loading/flux_detection_testing.h"
#include "loading/loader_thread_testing.h"
#include "loading/scaled_float8.h"
#include "loading/wan_detection_testing.h"

// ---------------------------------------------------------------- mapping

std::unique_ptr<MmapWrapper> MmapWrapper::create(const std::string& path, bool copy_on_write) {
    // The file is held by shared ownership so that the mapping and the loader's own record can use
    // one descriptor. A file that does not open gives null, without a message from this overload.
    std::shared_ptr<const sd::platform::ReadOnlyFile> file(sd::platform::ReadOnlyFile::open(path).release());
    return file ? create(std::move(file), copy_on_write) : nullptr;
}

std::unique_ptr<MmapWrapper> MmapWrapper::create(std::shared_ptr<const sd::platform::ReadOnlyFile> file,
                                                 bool copy_on_write, std::string* error) {
    auto mapping = sd::platform::MappedFile::map(*file, error, copy_on_write);
    if (!mapping) {
        return nullptr;
    }
    std::unique_ptr<MmapWrapper> w(new MmapWrapper());
    // The cast only satisfies callers such as ggml that take a non-const pointer. It does not make
    // the pages writable: that was settled by copy_on_write when the mapping was made.
    w->data = const_cast<uint8_t*>(mapping->data());
    w->size = mapping->size();
    // The wrapper keeps the file as well as the view, because copy_data reads through the
    // descriptor and not through the mapped pages.
    w->file_ = std::move(file);
    w->mapping_ = std::move(mapping);
    return w;
}

MmapWrapper::~MmapWrapper() = default;

bool MmapWrapper::copy_data(void* dst, uint64_t len, uint64_t offset, std::string* error) const {
    // Written without offset + len, which could wrap around. The subtraction runs only once offset
    // is known to be below size. With a size of 100, offset 90 and len 20 leave 10 bytes and are
    // refused. An offset equal to size is refused even for a length of zero.
    if (offset >= size || size - offset < len) {
        if (error) {
            *error = "bytes " + std::to_string(offset) + "+" + std::to_string(len) + " lie outside '" +
                     file_->path() + "'";
        }
        return false;
    }
    return file_->read_exact(dst, len, offset, error);
}

// ---------------------------------------------------------------- element conversion

uint16_t f8_e4m3_to_f16(uint8_t b) {
    // These two bytes, all exponent and mantissa bits set, are the NaNs of this format, which has
    // no infinities. They become the quiet F16 NaN of the same sign, and the other codes with the
    // top exponent stay ordinary numbers.
    if (b == 0xFF) {
        return 0xFE00;
    }
    if (b == 0x7F) {
        return 0x7E00;
    }
    uint32_t s = (b >> 7) & 1;
    uint32_t e = (b >> 3) & 0xF;
    uint32_t m = b & 0x7;
    float value;
    if (e > 0) {
        // The exponent bias goes from 7 to the 127 of F32, hence the 120, and the three mantissa
        // bits move to the top of the 23. For 0x3C, e is 7 and m is 4, which gives exponent 127
        // and the value 1.5.
        uint32_t bits = (s << 31) | ((e + 120) << 23) | (m << 20);
        std::memcpy(&value, &bits, sizeof(value));
    } else if (m == 0) {
        // Zero keeps its sign: 0x80 becomes 0x8000.
        return static_cast<uint16_t>(s << 15);
    } else {
        // Subnormals have the fixed exponent -6 and no leading one, so the value is m / 8 / 64,
        // that is m / 512. The byte 0x01 gives 0.001953125, which F16 holds exactly.
        value = static_cast<float>(m) * (1.0f / 512.0f);
        if (s) {
            value = -value;
        }
    }
    return ggml_fp32_to_fp16(value);
}

// This format has the sign, the five exponent bits and the bias of F16 and just fewer mantissa
// bits, so the byte is the upper half of the F16 value. 0x3C becomes 0x3C00, which is 1.0, and
// infinities and NaNs carry over unchanged.
uint16_t f8_e5m2_to_f16(uint8_t b) { return static_cast<uint16_t>(static_cast<uint16_t>(b) << 8); }

// Widening runs from the last element down so that dst may start at src.
void f8_e4m3_to_f16_vec(const uint8_t* src, uint16_t* dst, int64_t n) {
    // Writing element i covers bytes 2i and 2i + 1, which lie at or above source byte i, so the
    // bytes still to be read stay intact. An upward loop over a shared buffer would overwrite
    // source byte 1 with its first write.
    for (int64_t i = n - 1; i >= 0; i--) {
        dst[i] = f8_e4m3_to_f16(src[i]);
    }
}

void f8_e5m2_to_f16_vec(const uint8_t* src, uint16_t* dst, int64_t n) {
    for (int64_t i = n - 1; i >= 0; i--) {
        dst[i] = f8_e5m2_to_f16(src[i]);
    }
}

// Narrowing runs upwards for the same reason.
void f64_to_f32_vec(const double* src, float* dst, int64_t n) {
    // Writing element i ends at byte 4i + 3, below the source element i + 1 at byte 8i + 8, so the
    // upward order never destroys unread input.
    for (int64_t i = 0; i < n; i++) {
        dst[i] = static_cast<float>(src[i]);
    }
}

void i64_to_i32_vec(const int64_t* src, int32_t* dst, int64_t n) {
    for (int64_t i = 0; i < n; i++) {
        // Keeps the low 32 bits instead of clamping: -1 stays -1, while 4294967301 becomes 5. The
        // unsigned steps make the truncation explicit.
        dst[i] = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(src[i])));
    }
}

static void prepare_importance(std::vector<float>& imatrix, int n_per_row) {
    // Columns without a collected value get the neutral weight 1, so an empty vector means plain
    // quantisation. A longer vector is cut to the row length. The vector is convert_tensor's own
    // copy, so the caller's values do not change.
    imatrix.resize(static_cast<size_t>(n_per_row), 1.0f);
}

// Throws when the type has no conversion to float (nothing is written then).
static void require_float_conversion(ggml_type type) {
    // F16 passes without a look at the traits because to_float_rows converts it with ggml's own
    // row function.
    if (type != GGML_TYPE_F16 && ggml_get_type_traits(type)->to_float == nullptr) {
        throw std::runtime_error(sd_format("type %s unsupported for integer quantization: no dequantization available",
                                           ggml_type_name(type)));
    }
}

static void to_float_rows(const void* src, ggml_type src_type, float* dst, int64_t n) {
    require_float_conversion(src_type);
    if (src_type == GGML_TYPE_F16) {
        ggml_fp16_to_fp32_row(static_cast<const ggml_fp16_t*>(src), dst, n);
        return;
    }
    ggml_get_type_traits(src_type)->to_float(src, dst, n);
}

// Converts nrows rows of n_per_row elements. Equal types are copied, an F32 source is converted
// directly, an F32 destination is unpacked directly, and every other pair goes through a temporary
// F32 buffer. For a quantised destination n_per_row must be a multiple of its block size, which
// tensor_should_be_converted checks before it lets a type be requested.
void convert_tensor(const void* src, ggml_type src_type, void* dst, ggml_type dst_type, int nrows, int n_per_row,
                    std::vector<float> imatrix) {
    const int64_t n = static_cast<int64_t>(nrows) * static_cast<int64_t>(n_per_row);
    if (src_type == dst_type) {
        // Multiplied before dividing, since a block's size is given for several elements at once:
        // 64 elements of Q8_0, 34 bytes per block of 32, make 68 bytes.
        size_t bytes = static_cast<size_t>(n) * ggml_type_size(dst_type) / static_cast<size_t>(ggml_blck_size(dst_type));
        std::memcpy(dst, src, bytes);
        return;
    }
    if (src_type == GGML_TYPE_F32) {
        if (dst_type == GGML_TYPE_F16) {
            // F16 is a plain element conversion, so it bypasses the quantiser and takes no account
            // of the importance values.
            ggml_fp32_to_fp16_row(static_cast<const float*>(src), static_cast<ggml_fp16_t*>(dst), n);
        } else {
            prepare_importance(imatrix, n_per_row);
            ggml_quantize_chunk(dst_type, static_cast<const float*>(src), dst, 0, nrows, n_per_row, imatrix.data());
        }
        return;
    }
    if (dst_type == GGML_TYPE_F32) {
        to_float_rows(src, src_type, static_cast<float*>(dst), n);
        return;
    }
    require_float_conversion(src_type);  // before the buffer is allocated
    std::vector<float> buffer(static_cast<size_t>(n), 0.0f);
    to_float_rows(src, src_type, buffer.data(), n);
    if (dst_type == GGML_TYPE_F16) {
        ggml_fp32_to_fp16_row(buffer.data(), static_cast<ggml_fp16_t*>(dst), n);
    } else {
        prepare_importance(imatrix, n_per_row);
        ggml_quantize_chunk(dst_type, buffer.data(), dst, 0, nrows, n_per_row, imatrix.data());
    }
}

// ---------------------------------------------------------------- type rules

static bool is_rule_type(ggml_type t) {
    // ggml keeps empty slots for removed types, which have size 0, and its integer types have no
    // to_float. Neither can be the target of a rule. F32 has no to_float either, which is why the
    // parser matches its name separately.
    const ggml_type_traits* traits = ggml_get_type_traits(t);
    return ggml_type_size(t) != 0 && traits->to_float != nullptr;
}

TensorTypeRules parse_tensor_type_rules(const std::string& text) {
    // The text is a comma-separated list of pattern=type, for example "attn=q8_0,mlp=f16". The
    // first '=' ends the pattern, so a pattern can contain neither a comma nor an equals sign. The
    // order is kept, because set_wtype_override takes the first rule that matches.
    TensorTypeRules rules;
    for (const std::string& piece : split_string(text, ',')) {
        if (piece.empty()) {
            continue;
        }
        size_t eq = piece.find('=');
        if (eq == std::string::npos) {
            LOG_WARN("ignoring invalid quant override \"%s\"", piece.c_str());
            continue;
        }
        std::string pattern = piece.substr(0, eq);
        std::string type_name = piece.substr(eq + 1);
        // GGML_TYPE_COUNT marks a type name not found yet. A piece that still has it after the
        // search is dropped with a warning, and the other pieces stay in force.
        ggml_type type = GGML_TYPE_COUNT;
        if (type_name == "f32") {
            type = GGML_TYPE_F32;
        } else {
            for (int i = 0; i < GGML_TYPE_COUNT; i++) {
                ggml_type t = static_cast<ggml_type>(i);
                if (!is_rule_type(t)) {
                    continue;
                }
                const char* name = ggml_type_name(t);
                if (name != nullptr && type_name == name) {
                    type = t;
                }
            }
        }
        if (type == GGML_TYPE_COUNT) {
            LOG_WARN("ignoring invalid quant override \"%s\"", piece.c_str());
            continue;
        }
        rules.emplace_back(pattern, type);
    }
    return rules;
}

// ---------------------------------------------------------------- loader: files

ModelLoader::ModelLoader() : n_threads(sd_get_num_physical_cores()) {}

ModelLoader::~ModelLoader() = default;

uint64_t ModelLoader::add_file_path(const std::string& path) {
    // The opened files were built from the old set of records, so a new path discards them and the
    // next load or mapping opens everything again.
    if (files_processed) {
        file_records.clear();
        files_processed = false;
    }
    file_paths.push_back(path);
    // The returned position is what records keep as their file_index, so the paths must stay in
    // the order they were added.
    return file_paths.size() - 1;
}

// A name that is already present is replaced, so the file added last wins.
void ModelLoader::add_tensor_storage(const TensorStorage& record) { tensor_storage_map[record.name] = record; }

namespace {

// transformers 5 saves a CLIPTextModel (and a CLIPVisionModel) without the
// "text_model." ("vision_model.") scope its checkpoints had, and still puts
// it there inside the classes with a projection. A file holding the bare
// names of a tower gets the scope back, whatever role it was opened for,
// so every role and folder reads it like the scoped form.
void restore_clip_tower_scope(std::vector<TensorStorage>& records) {
    auto holds = [&](const char* name) {
        return std::any_of(records.begin(), records.end(), [&](const TensorStorage& r) { return r.name == name; });
    };
    const char* scope = nullptr;
    std::vector<const char*> heads = {"embeddings.", "encoder.layers."};
    // Two names must be present together before a tower is recognised. They are compared whole, so
    // a file that already has the scope does not match and cannot get it twice.
    if (holds("embeddings.token_embedding.weight") && holds("final_layer_norm.weight")) {
        scope = "text_model.";
        heads.push_back("final_layer_norm.");
    } else if (holds("embeddings.patch_embedding.weight") && holds("post_layernorm.weight")) {
        scope = "vision_model.";
        heads.push_back("pre_layrnorm.");
        heads.push_back("post_layernorm.");
    } else {
        return;
    }
    // A record takes the scope at most once: "encoder.layers.0.mlp.fc1.weight" becomes
    // "text_model.encoder.layers.0.mlp.fc1.weight". Names with none of the listed heads, such as a
    // projection beside the tower, stay as they are.
    for (TensorStorage& r : records) {
        for (const char* head : heads) {
            if (starts_with(r.name, head)) {
                r.name = scope + r.name;
                break;
            }
        }
    }
}

}  // namespace

bool ModelLoader::add_records(const std::string& path, const std::string& prefix, std::vector<TensorStorage>& records,
                              bool skip_unused) {
    // The path is registered before the records are worked on, because they carry its index and
    // the scale reader below finds the file through file_paths.
    uint64_t index = add_file_path(path);
    restore_clip_tower_scope(records);
    std::vector<TensorStorage> kept;
    kept.reserve(records.size());
    for (TensorStorage& r : records) {
        // The scale of a weight the engine never reads goes with it.
        const std::string scaled = scaled_weight_of(r.name);
        if (skip_unused && (is_unused_tensor(r.name) || (!scaled.empty() && is_unused_tensor(scaled)))) {
            continue;
        }
        // A name that already starts with the prefix is left alone, so a full checkpoint and a
        // bare component file end up with the same names.
        if (!prefix.empty() && !starts_with(r.name, prefix)) {
            r.name = prefix + r.name;
        }
        r.file_index = index;
        kept.push_back(std::move(r));
    }
    // Scaled float8 weights are paired with their scales on the names the
    // file gives them, before any renaming can part the two.
    std::string error;
    const auto read_scale = [&](const TensorStorage& scale, std::vector<float>& values, std::string* why) {
        return read_record_floats(scale, file_paths, values, why);
    };
    if (!fold_float8_scales(kept, tensor_storage_map, read_scale, &error)) {
        LOG_ERROR("'%s': %s", path.c_str(), error.c_str());
        return false;
    }
    for (TensorStorage& r : kept) {
        // ggml tensors have four axes: a five-dimensional record (the
        // kernel of a 3-D convolution, out x in x kt x kh x kw) is held as
        // [kw, kh, kt, in * out], the same bytes in the same order.
        if (r.n_dims > 4) {
            // A kernel with 16 inputs, 5120 outputs and a 1 x 2 x 2 window has the extents [2, 2,
            // 1, 16, 5120] and becomes [2, 2, 1, 81920]. The version detection relies on this
            // product for the Wan patch embedding.
            r.ne[3] *= r.ne[4];
            r.ne[4] = 1;
            r.n_dims = 4;
        }
        add_tensor_storage(r);
    }
    return true;
}

bool ModelLoader::init_from_gguf_file(const std::string& path, const std::string& prefix) {
    LOG_DEBUG("init from '%s'", path.c_str());
    std::vector<TensorStorage> records;
    std::string error;
    if (!read_gguf_file(path, records, &error, &gguf_architecture)) {
        LOG_ERROR("%s", error.c_str());
        return false;
    }
    // Unused tensors are kept in the map for this format. The statistics, the size estimate and
    // process_model_files leave them out later.
    return add_records(path, prefix, records, false);
}

bool ModelLoader::init_from_safetensors_file(const std::string& path, const std::string& prefix) {
    LOG_DEBUG("init from '%s', prefix = '%s'", path.c_str(), prefix.c_str());
    std::vector<TensorStorage> records;
    std::string error;
    if (!read_safetensors_file(path, records, &error, &safetensors_metadata)) {
        LOG_ERROR("%s", error.c_str());
        return false;
    }
    return add_records(path, prefix, records, true);
}

bool ModelLoader::init_from_torch_zip_file(const std::string& path, const std::string& prefix) {
    LOG_DEBUG("init from '%s'", path.c_str());
    std::vector<TensorStorage> records;
    std::string error;
    if (!read_torch_zip_file(path, records, &error)) {
        LOG_ERROR("%s", error.c_str());
        return false;
    }
    return add_records(path, prefix, records, false);
}

bool ModelLoader::init_from_torch_legacy_file(const std::string& path, const std::string& prefix) {
    LOG_DEBUG("init from torch legacy '%s'", path.c_str());
    std::vector<TensorStorage> records;
    std::string error;
    if (!read_torch_legacy_file(path, records, &error)) {
        // This reader is tried last, on files nothing else recognised, so its message is shown
        // only when the file's ending says that a torch file was meant. For other files the
        // caller's "unknown format" is the whole report.
        if (!error.empty() && (ends_with(path, ".pt") || ends_with(path, ".pth"))) {
            LOG_WARN("%s", error.c_str());
        }
        return false;
    }
    return add_records(path, prefix, records, true);
}

bool ModelLoader::init_from_safetensors_index_file(const std::string& path, const std::string& prefix) {
    LOG_DEBUG("init from safetensors index '%s', prefix = '%s'", path.c_str(), prefix.c_str());
    std::vector<std::string> shards;
    std::string error;
    if (!read_safetensors_index_file(path, shards, &error)) {
        LOG_ERROR("%s", error.c_str());
        return false;
    }
    // Each shard is added as a file of its own with its own index. Parts of one weight can
    // therefore lie in different files, which the loader handles through read_piece_elsewhere.
    for (const std::string& shard : shards) {
        // The index reader refuses shards that name an index, so this cannot
        // recurse.
        if (!init_from_file(shard, prefix)) {
            return false;
        }
    }
    return true;
}

bool ModelLoader::init_from_file(const std::string& path, const std::string& prefix) {
    if (is_directory(path)) {
        LOG_INFO("load %s using diffusers format", path.c_str());
        return init_from_diffusers_file(path, prefix);
    }
    if (!file_exists(path)) {
        LOG_ERROR("file %s not found", path.c_str());
        return false;
    }
    // The file must open for this process, and be a regular file: a file it
    // may not read is reported with the system's reason, not as a format
    // it does not have, and pipes, sockets and devices are never probed.
    // Every probe and reader below opens the same way (without blocking,
    // checking what was opened), so a path swapped for a FIFO after this
    // check fails there instead of blocking.
    {
        std::string why;
        if (sd::platform::ReadOnlyFile::open(path, &why) == nullptr) {
            LOG_ERROR("%s", why.c_str());
            return false;
        }
    }
    // The formats with a test of their own are asked first, and the index file is known by its
    // ending alone. The legacy torch format is tried last by simply reading it, so a failure there
    // means that no reader fits.
    if (is_gguf_file(path)) {
        LOG_INFO("load %s using gguf format", path.c_str());
        return init_from_gguf_file(path, prefix);
    }
    if (ends_with(path, ".json")) {
        LOG_INFO("load %s using safetensors index format", path.c_str());
        return init_from_safetensors_index_file(path, prefix);
    }
    if (is_safetensors_file(path)) {
        LOG_INFO("load %s using safetensors format", path.c_str());
        return init_from_safetensors_file(path, prefix);
    }
    if (is_torch_zip_file(path)) {
        LOG_INFO("load %s using torch zip format", path.c_str());
        return init_from_torch_zip_file(path, prefix);
    }
    if (init_from_torch_legacy_file(path, prefix)) {
        LOG_INFO("load %s using torch legacy format", path.c_str());
        return true;
    }
    LOG_ERROR("unknown format %s", path.c_str());
    return false;
}

bool ModelLoader::init_from_file_and_convert_name(const std::string& path, const std::string& prefix,
                                                  SDVersion new_version) {
    // A version that is already set is kept, so the first caller to name one decides the name
    // conversion for files added later. VERSION_COUNT means not known.
    if (version == VERSION_COUNT && new_version != VERSION_COUNT) {
        version = new_version;
    }
    if (!init_from_file(path, prefix)) {
        return false;
    }
    return convert_tensors_name();
}

// ---------------------------------------------------------------- version detection

namespace {

// The Wan 2.2 variants have no tensor of their own: they are told apart by
// the patch embedding's channel product (input channels times width), which
// holds the published width.
std::atomic<int64_t> g_wan_detection_width{0};

int64_t wan_patch_channels(int64_t in_channels, int64_t published_width) {
    // The patch embedding is stored with inputs and outputs multiplied together, so the expected
    // product is formed the same way: 36 channels at width 5120 give 184320. A positive test width
    // replaces the published one.
    const int64_t w = g_wan_detection_width.load();
    return in_channels * (w > 0 ? w : published_width);
}

// Longcat-Image has the Flux layout; its text input is as wide as its
// encoder's states.
std::atomic<int64_t> g_longcat_text_width{0};

int64_t longcat_text_width() {
    // Zero, the initial and reset value, selects the published width.
    const int64_t w = g_longcat_text_width.load();
    return w > 0 ? w : 3584;
}

}  // namespace

namespace flux_detection_testing {
void set_longcat_text_width(int64_t width) { g_longcat_text_width.store(width); }
void reset() { g_longcat_text_width.store(0); }
}  // namespace flux_detection_testing

namespace wan_detection_testing {
void set_width(int64_t dim) { g_wan_detection_width.store(dim); }
void reset() { g_wan_detection_width.store(0); }
}  // namespace wan_detection_testing

// Makes one pass over the names. A name that belongs to one family returns at once, while names
// shared by several families only set flags or keep a record, and these are weighed after the
// loop. When names of two families are present, the first record met with a decisive name wins.
// VERSION_COUNT means that nothing matched.
SDVersion ModelLoader::get_sd_version() const {
    if (tensor_storage_map.empty()) {
        return VERSION_COUNT;
    }
    bool is_flux = false, is_flux2 = false, has_block_47 = false, is_wan = false, has_img_emb = false;
    bool is_unet = false, has_second_encoder = false, is_xl = false, has_middle_block = false;
    bool has_output_block_311 = false, has_output_block_71 = false, has_wide_attn = false;
    int64_t patch_embedding_channels = 0;
    TensorStorage token_embedding, input, text_input;

    // A lookup in the whole map, used where a second name must confirm the first: that name may
    // come later in the pass, so a flag could still be unset.
    auto holds = [&](const char* name) { return tensor_storage_map.find(name) != tensor_storage_map.end(); };
    auto has = [](const std::string& name, const char* part) { return name.find(part) != std::string::npos; };

    for (const auto& entry : tensor_storage_map) {
        const std::string& name = entry.first;
        const TensorStorage& r = entry.second;
        if (has(name, "model.diffusion_model.double_blocks.") ||
            has(name, "model.diffusion_model.single_transformer_blocks.")) {
            // Only a flag, since these block names also occur in families that are told apart by
            // other names or by the width of their inputs.
            is_flux = true;
        }
        if (has(name, "model.diffusion_model.net.lq_proj.latent_proj.0.weight")) return VERSION_PID;
        if (has(name, "embed_image_indicator.weight")) return VERSION_IDEOGRAM4;
        if (has(name, "model.diffusion_model.txtfusion.projector.weight") ||
            has(name, "model.diffusion_model.text_fusion.projector.weight")) {
            return VERSION_KREA2;
        }
        if (has(name, "model.diffusion_model.nerf_final_layer_conv.")) return VERSION_CHROMA_RADIANCE;
        if (has(name, "model.diffusion_model.joint_blocks.")) return VERSION_SD3;
        // The diffusers layout of the same network: a patch embedding and
        // joint blocks with a context norm.
        if (name == "model.diffusion_model.pos_embed.proj.weight" &&
            holds("model.diffusion_model.transformer_blocks.0.norm1_context.linear.weight")) {
            return VERSION_SD3;
        }
        if (has(name, "model.x_embedder.proj1.weight") && holds("model.language_model.layers.0.self_attn.q_proj.weight")) {
            return VERSION_HIDREAM_O1;
        }
        if (has(name, "model.diffusion_model.transformer_blocks.0.attn.norm_added_q.weight") &&
            holds("model.diffusion_model.transformer_blocks.0.img_mlp.w1.weight")) {
            return VERSION_LENS;
        }
        if (has(name, "net.img_embedder.proj1.weight")) return VERSION_MINIT2I;
        // Several families share this name. An image input of width 128 decides first, then the
        // additional time embedding, and what remains is the plain Qwen image model. All of it is
        // looked up in the map because those tensors may not have been visited yet.
        if (has(name, "model.diffusion_model.transformer_blocks.0.img_mod.1.weight")) {
            auto it = tensor_storage_map.find("model.diffusion_model.img_in.weight");
            if (it != tensor_storage_map.end() && it->second.ne[0] == 128) {
                return VERSION_MAGE_FLOW;
            }
            if (holds("model.diffusion_model.time_text_embed.addition_t_embedding.weight")) {
                return VERSION_QWEN_IMAGE_LAYERED;
            }
            return VERSION_QWEN_IMAGE;
        }
        if (has(name, "model.diffusion_model.txt_in.individual_token_refiner.blocks.0.adaLN_modulation.1.weight") ||
            has(name, "model.diffusion_model.context_embedder.token_refiner.refiner_blocks.0.norm_out.linear.weight")) {
            return VERSION_HUNYUAN_VIDEO;  // the checkpoint or the diffusers name
        }
        if (has(name, "llm_adapter.blocks.0.cross_attn.q_proj.weight")) return VERSION_ANIMA;
        if (has(name, "model.diffusion_model.double_stream_modulation_img.lin.weight") ||
            has(name, "model.diffusion_model.double_stream_modulation_img.linear.weight")) {
            is_flux2 = true;  // the original or the diffusers name
        }
        if (has(name, "dual_time_embed.semantic_embedder.linear_1.weight")) return VERSION_SEFI_IMAGE;
        if (has(name, "single_blocks.47.linear1.weight") ||
            has(name, "single_transformer_blocks.47.attn.to_qkv_mlp_proj.weight")) {
            has_block_47 = true;
        }
        if (has(name, "model.diffusion_model.double_blocks.0.img_mlp.gate_proj.weight") ||
            name == "model.diffusion_model.context_embedder_norm.weight") {
            return VERSION_OVIS_IMAGE;  // the original or the diffusers name
        }
        if (has(name, "model.diffusion_model.cap_embedder.0.weight")) return VERSION_Z_IMAGE;
        if (has(name, "double_stream_layers.0.img_instruct_attn.processor.img_to_q.weight")) return VERSION_BOOGU_IMAGE;
        if (has(name, "model.diffusion_model.layers.0.adaLN_sa_ln.weight")) return VERSION_ERNIE_IMAGE;
        if (has(name, "model.diffusion_model.adaln_single.emb.timestep_embedder.linear_1.bias")) return VERSION_LTXAV;
        if (has(name, "model.diffusion_model.video_patch_proj.weight") &&
            holds("model.diffusion_model.audio_patch_proj.weight")) {
            return VERSION_MINIMAX_H3;
        }
        if (has(name, "model.diffusion_model.blocks.0.cross_attn.norm_k.weight")) is_wan = true;
        if (has(name, "model.diffusion_model.patch_embedder.weight")) return VERSION_LINGBOT_VIDEO;
        // For a kernel that had five axes, ne[3] is inputs times outputs, since add_records folded
        // the two together.
        if (has(name, "model.diffusion_model.patch_embedding.weight")) patch_embedding_channels = r.ne[3];
        if (has(name, "model.diffusion_model.img_emb")) has_img_emb = true;
        if (has(name, "model.diffusion_model.input_blocks.") || has(name, "unet.down_blocks.")) {
            is_unet = true;
            // The XL decision needs both a U-Net and a second text encoder. Either may be met
            // first, so both branches test for the other.
            if (has_second_encoder) is_xl = true;
        }
        if (has(name, "conditioner.embedders.1") || has(name, "cond_stage_model.1") || has(name, "te.1")) {
            has_second_encoder = true;
            if (is_unet) is_xl = true;
        }
        if (has(name, "model.diffusion_model.input_blocks.8.0.time_mixer.mix_factor")) return VERSION_SVD;
        if (has(name, "model.diffusion_model.middle_block.1.") || has(name, "unet.mid_block.resnets.1.")) {
            has_middle_block = true;
        }
        if (has(name, "model.diffusion_model.output_blocks.3.1.transformer_blocks.1") ||
            has(name, "unet.up_blocks.1.attentions.0.transformer_blocks.1")) {
            has_output_block_311 = true;
        }
        if (has(name, "model.diffusion_model.output_blocks.7.1") || has(name, "unet.up_blocks.2.attentions.1")) {
            has_output_block_71 = true;
        }
        // The name alone is not enough: the 1024 wide key input separates this variant from others
        // that have the same block.
        if (has(name, "model.diffusion_model.output_blocks.7.1.transformer_blocks.0.attn1.to_k.weight") &&
            r.ne[0] == 1024) {
            has_wide_attn = true;
        }
        // The names under which different layouts keep the token embedding of the first text
        // encoder. Its width, 768 or 1024, later separates the SD1 from the SD2 families.
        if (name == "cond_stage_model.transformer.text_model.embeddings.token_embedding.weight" ||
            name == "cond_stage_model.model.token_embedding.weight" ||
            name == "text_model.embeddings.token_embedding.weight" ||
            name == "te.text_model.embeddings.token_embedding.weight" ||
            name == "conditioner.embedders.0.model.token_embedding.weight" ||
            name == "conditioner.embedders.0.transformer.text_model.embeddings.token_embedding.weight") {
            token_embedding = r;
        }
        // These are a convolution kernel for a U-Net and a matrix for a transformer. The number of
        // input channels is then in ne[2] for the first and in ne[0] for the second, which is why
        // both extents are used below.
        if (name == "model.diffusion_model.input_blocks.0.0.weight" || name == "model.diffusion_model.img_in.weight" ||
            name == "unet.conv_in.weight") {
            input = r;
        }
        if (name == "model.diffusion_model.txt_in.weight" || name == "model.diffusion_model.context_embedder.weight") {
            text_input = r;
        }
    }

    if (is_wan) {
        LOG_DEBUG("patch_embedding_channels %d", static_cast<int>(patch_embedding_channels));
        // Without an image embedding the product decides: 36 * 5120 = 184320 for the first variant
        // and 48 * 3072 = 147456 for the second. Anything else with the Wan attention names is the
        // general version.
        if (!has_img_emb && patch_embedding_channels == wan_patch_channels(36, 5120)) return VERSION_WAN2_2_I2V;
        if (!has_img_emb && patch_embedding_channels == wan_patch_channels(48, 3072)) return VERSION_WAN2_2_TI2V;
        return VERSION_WAN2;
    }
    const int64_t in_channels = input.ne[2];
    if (is_xl) {
        // The channel count is tested before the block structure, because an inpainting or editing
        // model can have the same blocks as the base model.
        if (in_channels == 9) return VERSION_SDXL_INPAINT;
        if (in_channels == 8) return VERSION_SDXL_PIX2PIX;
        // The reduced variants have no second residual block in the middle, so the base model is
        // settled first and the remaining two are separated by an attention block on the way up.
        if (has_middle_block) return VERSION_SDXL;
        if (has_output_block_311) return VERSION_SDXL_SSD1B;
        return VERSION_SDXL_VEGA;
    }
    // Asked before is_flux, because the double block names may have set that flag for these files
    // too.
    if (is_flux2) {
        return has_block_47 ? VERSION_FLUX2 : VERSION_FLUX2_KLEIN;
    }
    if (is_flux) {
        // The text width is tested before the image input, since this model shares the Flux layout
        // and differs in what its text encoder delivers.
        if (text_input.ne[0] == longcat_text_width()) return VERSION_LONGCAT_IMAGE;
        if (input.ne[0] == 384) return VERSION_FLUX_FILL;
        if (input.ne[0] == 128) return VERSION_FLUX_CONTROLS;
        if (input.ne[0] == 196) return VERSION_FLEX_2;
        return VERSION_FLUX;
    }
    if (token_embedding.ne[0] == 768) {
        if (in_channels == 9) return VERSION_SD1_INPAINT;
        if (in_channels == 8) return VERSION_SD1_PIX2PIX;
        if (has_middle_block) return VERSION_SD1;
        if (has_output_block_71) return VERSION_SD1_TINY_UNET;
        return VERSION_SDXS_512_DS;
    }
    if (token_embedding.ne[0] == 1024) {
        if (in_channels == 9) return VERSION_SD2_INPAINT;
        if (has_middle_block) return VERSION_SD2;
        if (has_wide_attn) return VERSION_SDXS_09;
        return VERSION_SD2_TINY_UNET;
    }
    return VERSION_COUNT;
}

// ---------------------------------------------------------------- weights stored in pieces

namespace {

// N of a name ending in ".weight.N" or ".bias.N" (N >= 1), with the length of
// the name before ".N"; 0 for any other name.
long weight_part_number(const std::string& name, size_t* base_length = nullptr) {
    // Splits at the last dot: "blocks.0.attn.weight.2" gives 2 and the length of
    // "blocks.0.attn.weight". More than seven digits are refused, so the number stays below ten
    // million and fits a long on platforms where that has 32 bits.
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot + 1 == name.size() || dot + 8 < name.size()) {
        return 0;
    }
    long n = 0;
    for (size_t i = dot + 1; i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9') {
            return 0;
        }
        n = n * 10 + (name[i] - '0');
    }
    const std::string_view base(name.data(), dot);
    // The part before the number must end in a weight or bias, so a numbered module such as
    // "blocks.12" is not taken for a part. Part 0 has no number of its own, hence n starts at 1.
    if (n < 1 || !(ends_with(std::string(base), ".weight") || ends_with(std::string(base), ".bias"))) {
        return 0;
    }
    if (base_length != nullptr) {
        *base_length = dot;
    }
    return n;
}

// Whether two records can be read as one, and the type the joined record
// delivers: float8 parts whose scales gave one of them F32 deliver F32.
bool joined_source_type(const TensorStorage& a, const TensorStorage& b, ggml_type& type) {
    const bool float8 = a.is_f8_e4m3 || a.is_f8_e5m2;
    // The pieces are read one after another into one buffer and converted as a whole, so the parts
    // must share the way they are stored.
    if (a.is_f8_e4m3 != b.is_f8_e4m3 || a.is_f8_e5m2 != b.is_f8_e5m2 || a.is_f64 != b.is_f64 ||
        a.is_i64 != b.is_i64 || a.is_int8_tensorwise != b.is_int8_tensorwise || a.is_convrot != b.is_convrot ||
        (a.type != b.type && !float8)) {
        return false;
    }
    // F32 sticks once one part has it. If the joined record b is F32 already the result is F32,
    // and otherwise the new part's own type is taken, which brings F32 in when that part has it.
    type = float8 && b.type == GGML_TYPE_F32 ? GGML_TYPE_F32 : a.type;
    return true;
}

// The diffusers layouts keep the rows of their continuous adaptive norms as
// (scale, shift) where the engine reads (shift, scale): the final norm of the
// transformer, and the context norm of a joint block that only prepares the
// context (two chunks of the block's width, where a whole block modulates
// with six or nine). The rows are put in the engine's order while reading, as
// two pieces.
bool stores_scale_before_shift(const std::string& source, const String2TensorStorage& files) {
    static const std::string head = "model.diffusion_model.";
    // The test runs on the name the file uses, before conversion, since the converted name no
    // longer shows which layout the rows came from.
    if (!starts_with(source, head)) {
        return false;
    }
    for (const char* ending : {"weight", "bias"}) {
        const std::string final_norm = std::string("norm_out.linear.") + ending;
        if (source == head + final_norm) {
            return true;
        }
        const std::string context_norm = std::string(".norm1_context.linear.") + ending;
        if (starts_with(source, head + "transformer_blocks.") && ends_with(source, context_norm)) {
            // The bias has no input extent, so the block's width is taken from the weight beside
            // it, whichever of the two is asked about.
            const std::string weight =
                source.substr(0, source.size() - context_norm.size()) + ".norm1_context.linear.weight";
            auto own = files.find(source);
            auto matrix = files.find(weight);
            if (own == files.end() || matrix == files.end() || matrix->second.n_dims != 2 || own->second.n_dims < 1) {
                return false;
            }
            const TensorStorage& r = own->second;
            // With a width of 1536, 3072 output rows are the two chunks to be exchanged, while
            // 9216 rows are six chunks of a whole block and stay in their order.
            return r.ne[r.n_dims - 1] == 2 * matrix->second.ne[0];
        }
    }
    return false;
}

// The same norms adapted by a LoRA file of the diffusers form: the factors
// that give the weight's output rows (the up factor, a full difference of the
// weight or the bias) hold them in the diffusers order. source is the name in
// the file ("lora.transformer.norm_out.linear.lora_B.weight"), converted the
// engine's ("lora.model.diffusion_model.final_layer.adaLN_modulation.1.weight.lora_up").
// As for the weights, only a layer the conversion renames is turned: files in
// the engine's own names, and families whose network keeps the diffusers
// layer (and order), need no change.
bool lora_stores_scale_before_shift(const std::string& source, const std::string& converted,
                                    const String2TensorStorage& files) {
    static const char* const output_rows[] = {".weight.lora_up", ".weight.diff", ".bias.diff"};
    bool rows = false;
    for (const char* e : output_rows) {
        rows = rows || ends_with(converted, e);
    }
    if (!rows || !starts_with(source, "lora.") || converted.find("norm_out.linear.") != std::string::npos ||
        converted.find(".norm1_context.linear.") != std::string::npos) {
        return false;
    }
    // The module path in the file, without the pipeline's component.
    std::string module = source.substr(5);
    // Removes at most one component name: "transformer.norm_out.linear.lora_B.weight" becomes
    // "norm_out.linear.lora_B.weight". The dot is part of the comparison, so a path starting with
    // "transformer_blocks." is not cut.
    for (const char* component : {"transformer.", "diffusion_model.", "model.diffusion_model."}) {
        if (starts_with(module, component)) {
            module = module.substr(std::string(component).size());
            break;
        }
    }
    if (starts_with(module, "norm_out.linear.")) {
        return true;
    }
    // A context norm of two chunks: the up factor (or the weight's
    // difference) has twice as many rows as the layer has inputs.
    const size_t at = module.find(".norm1_context.linear.");
    if (!starts_with(module, "transformer_blocks.") || at == std::string::npos) {
        return false;
    }
    // Pairs the tensor that holds the output rows with the one whose ne[0] is the number of inputs
    // of the layer. A full weight difference holds both extents and is its own partner, and a bias
    // difference takes the inputs from the weight's difference.
    static const std::pair<const char*, const char*> partners[] = {
        {".lora_B.weight", ".lora_A.weight"},      {".lora_B.default.weight", ".lora_A.default.weight"},
        {".lora_up.weight", ".lora_down.weight"},  {".lora.up.weight", ".lora.down.weight"},
        {".diff_b", ".diff"},                      {".diff", ".diff"},
    };
    for (const auto& p : partners) {
        if (!ends_with(source, p.first)) {
            continue;
        }
        const auto own = files.find(source);
        const auto partner = files.find(source.substr(0, source.size() - std::string(p.first).size()) + p.second);
        if (own == files.end() || partner == files.end() || own->second.n_dims < 1 || partner->second.n_dims != 2) {
            return false;
        }
        return own->second.ne[own->second.n_dims - 1] == 2 * partner->second.ne[0];
    }
    return false;
}

// Swaps the two halves of the outermost axis by reading them as two pieces.
bool read_halves_swapped(TensorStorage& r, std::string* error) {
    // The outermost axis varies slowest in memory, so its two halves are two unbroken runs of
    // bytes. For a bias the only axis is also the row, and cutting it must not split a
    // quantisation block.
    const int axis = std::max(r.n_dims, 1) - 1;
    const std::vector<StoredPiece> stored = stored_pieces(r);
    const bool whole_blocks = axis > 0 || (r.ne[0] / 2) % ggml_blck_size(r.type) == 0;
    StoredPiece first, second;
    // The first piece is the second half of the stored bytes. Of 12288 bytes the pieces are 6144
    // to 12287 and then 0 to 6143. A record that already consists of several pieces cannot be cut
    // this way and is refused.
    if (r.ne[axis] % 2 != 0 || !whole_blocks || stored.size() != 1 || stored[0].nbytes % 2 != 0 ||
        !piece_part(stored[0], stored[0].nbytes / 2, stored[0].nbytes / 2, first) ||
        !piece_part(stored[0], 0, stored[0].nbytes / 2, second)) {
        *error = "tensor '" + r.name + "' cannot be split into its (scale, shift) halves";
        return false;
    }
    // From here on the loader reads through the pieces and not through the record's own offset.
    // Having pieces also keeps mmap_tensors from using the unswapped bytes in place.
    r.pieces = {first, second};
    return true;
}

// A matrix the file holds with its axes swapped is delivered the other way
// round: the record takes the swapped extents and the loader transposes the
// data after reading. A quantised matrix is turned as floats, so both its
// extents must hold whole blocks and its type must read as floats.
bool read_transposed(TensorStorage& r, std::string* error) {
    const int64_t block = ggml_blck_size(r.type);
    const bool turnable = block == 1 || (ggml_get_type_traits(r.type)->to_float != nullptr && r.ne[0] % block == 0 &&
                                         r.ne[1] % block == 0);
    if (r.n_dims != 2 || !turnable || r.is_int8_tensorwise || r.is_convrot) {
        *error = "tensor '" + r.name + "' is stored transposed, but as " + std::string(ggml_type_name(r.type)) +
                 " with " + std::to_string(r.n_dims) + " axes it cannot be read that way";
        return false;
    }
    // Only the description changes here. The byte count stays the same because both extents hold
    // whole blocks, and load_worker turns the data once it has been read.
    std::swap(r.ne[0], r.ne[1]);
    r.transposed = true;
    return true;
}

// Ovis Image's diffusers layout keeps each double block's gated
// feed-forward input as one projection (value rows first, gate rows second,
// which the name map turns into "<stream>_mlp.0") and its output as
// "<stream>_mlp.2"; the network reads up_proj, gate_proj and down_proj. The
// halves are read as two tensors over the same file bytes.
bool split_gated_feed_forward(String2TensorStorage& map, std::string* error) {
    static const std::string head = "model.diffusion_model.double_blocks.";
    // The names are collected first because the steps below erase and insert entries, which must
    // not happen while the map is being walked.
    std::vector<std::string> fused, outputs;
    for (const auto& entry : map) {
        const std::string& name = entry.first;
        if (!starts_with(name, head)) {
            continue;
        }
        for (const char* stream : {"img_mlp.", "txt_mlp."}) {
            for (const char* ending : {"weight", "bias"}) {
                if (ends_with(name, std::string(".") + stream + "0." + ending)) {
                    fused.push_back(name);
                }
                if (ends_with(name, std::string(".") + stream + "2." + ending)) {
                    outputs.push_back(name);
                }
            }
        }
    }
    // Writes r under stem + kind + "." + ending, refusing a name the file
    // already holds.
    auto place = [&](const std::string& from, TensorStorage r, const char* kind) {
        // Finds the second last dot, so "img_mlp.0.weight" keeps the stem "img_mlp." and the
        // ending ".weight" and becomes "img_mlp.up_proj.weight".
        const size_t cut = from.rfind('.', from.rfind('.') - 1);
        r.name = from.substr(0, cut + 1) + kind + from.substr(from.rfind('.'));
        if (map.count(r.name) != 0) {
            *error = "tensor '" + r.name + "' is stored both whole and fused with another";
            return false;
        }
        map[r.name] = std::move(r);
        return true;
    };
    for (const std::string& name : fused) {
        // A copy, because the map entry is erased before its two halves are placed.
        const TensorStorage whole = map.find(name)->second;
        const int axis = std::max(whole.n_dims, 1) - 1;
        const bool whole_blocks = axis > 0 || (whole.ne[0] / 2) % ggml_blck_size(whole.type) == 0;
        const std::vector<StoredPiece> stored = stored_pieces(whole);
        const uint64_t half = whole.nbytes_to_read() / 2;
        StoredPiece up_piece, gate_piece;
        // Both halves must be unbroken runs of whole blocks, as in read_halves_swapped. A record
        // made of several pieces fails the first test.
        if (stored.size() != 1 || whole.ne[axis] % 2 != 0 || !whole_blocks || whole.nbytes_to_read() % 2 != 0 ||
            !piece_part(stored[0], 0, half, up_piece) || !piece_part(stored[0], half, half, gate_piece)) {
            *error = "tensor '" + name + "' cannot be split into its value and gate halves";
            return false;
        }
        TensorStorage up = whole;
        up.ne[axis] /= 2;
        TensorStorage gate = up;
        // The gate rows follow the value rows. For a whole of 4096 bytes the value half is read at
        // the original offset and the gate half 2048 bytes further on.
        gate.offset += half;
        // A record read in one stretch stays so; scales go with their rows.
        if (!whole.pieces.empty()) {
            up.pieces   = {up_piece};
            gate.pieces = {gate_piece};
        }
        map.erase(name);
        if (!place(name, up, "up_proj") || !place(name, gate, "gate_proj")) {
            return false;
        }
    }
    for (const std::string& name : outputs) {
        const TensorStorage out = map.find(name)->second;
        map.erase(name);
        if (!place(name, out, "down_proj")) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool is_plain_float_record(const TensorStorage& r) {
    // Accepts only records whose bytes are floats at one offset of an ordinary file. A flag, a
    // list of pieces, a swapped matrix or a zip entry would need work that read_record_floats does
    // not do.
    return (r.type == GGML_TYPE_F32 || r.type == GGML_TYPE_F16 || r.type == GGML_TYPE_BF16) && !r.is_f8_e4m3 &&
           !r.is_f8_e5m2 && !r.is_f64 && !r.is_i64 && !r.is_int8_tensorwise && !r.is_convrot && r.pieces.empty() &&
           !r.transposed && r.zip_entry_index < 0;
}

bool read_record_floats(const TensorStorage& r, const std::vector<std::string>& paths, std::vector<float>& out,
                        std::string* error) {
    const int64_t n = r.nelements();
    if (!is_plain_float_record(r) || r.file_index >= paths.size() || n < 0) {
        *error = "tensor '" + r.name + "' (stored as " + ggml_type_name(r.type) + ") cannot be read as floats";
        return false;
    }
    // Every caller folds the values into a weight (a scale, a norm): a record
    // without any is a malformed file, not an empty fold.
    if (n == 0) {
        *error = "tensor '" + r.name + "' holds no values";
        return false;
    }
    std::vector<uint8_t> raw(r.nbytes_to_read());
    std::string why;
    auto file = sd::platform::ReadOnlyFile::open(paths[r.file_index], &why);
    // The last comparison ties the bytes read to the element count, so the copy or conversion
    // below fills the output exactly and reads nothing past the raw data.
    if (file == nullptr || !file->read_exact(raw.data(), raw.size(), r.offset, &why) ||
        raw.size() != static_cast<size_t>(n) * ggml_type_size(r.type)) {
        *error = "tensor '" + r.name + "' cannot be read from '" + paths[r.file_index] + "'" +
                 (why.empty() ? "" : ": " + why);
        return false;
    }
    out.resize(static_cast<size_t>(n));
    if (r.type == GGML_TYPE_F32) {
        std::memcpy(out.data(), raw.data(), raw.size());
    } else {
        ggml_get_type_traits(r.type)->to_float(raw.data(), out.data(), n);
    }
    return true;
}

void set_record_floats(TensorStorage& r, const std::vector<float>& values) {
    // The values move into memory shared by copies of the record, and the record becomes one F32
    // piece that load_worker copies without touching the file. There must be as many values as the
    // record has elements, since load_worker refuses pieces that do not add up to the record's
    // size.
    auto bytes = std::make_shared<std::vector<uint8_t>>(values.size() * sizeof(float));
    if (!values.empty()) {
        std::memcpy(bytes->data(), values.data(), bytes->size());
    }
    StoredPiece piece;
    piece.file_index = r.file_index;
    piece.nbytes     = bytes->size();
    piece.bytes      = std::move(bytes);
    r.type           = GGML_TYPE_F32;
    r.offset         = 0;
    r.pieces         = {piece};
}

// Joins parts along the outermost axis without reading data: the pieces are listed in part order
// and the extents added. If "attn.qkv.weight" and its parts 1 and 2 have 1024 rows each, the
// joined record has 3072. Only names listed in part_names start a group, so numbered names that a
// file itself uses are not joined.
bool join_weight_parts(String2TensorStorage& map, const std::vector<std::string>& part_names, std::string* error) {
    // Fused name -> highest part number seen.
    std::vector<std::pair<std::string, long>> groups;
    std::map<std::string, size_t> group_of;
    for (const std::string& name : part_names) {
        size_t base_length = 0;
        const long n = weight_part_number(name, &base_length);
        if (n == 0) {
            continue;
        }
        const std::string fused = name.substr(0, base_length);
        auto it = group_of.find(fused);
        if (it == group_of.end()) {
            group_of[fused] = groups.size();
            groups.emplace_back(fused, n);
        } else {
            // The names may come in any order. The highest number gives the length of the group,
            // and the loop below then asks for each number up to it, so a gap is found.
            groups[it->second].second = std::max(groups[it->second].second, n);
        }
    }
    for (const auto& group : groups) {
        const std::string& fused = group.first;
        auto base = map.find(fused);
        if (base == map.end()) {
            *error = "tensor '" + fused + "' is stored in parts but its part 0 is missing";
            return false;
        }
        TensorStorage joined = base->second;
        // The rows of this axis follow each other in memory, so placing the parts end to end gives
        // a valid tensor. All other extents must agree for that.
        const int axis = std::max(joined.n_dims, 1) - 1;
        std::vector<StoredPiece> pieces = stored_pieces(joined);
        for (long n = 1; n <= group.second; ++n) {
            const std::string part_name = fused + "." + std::to_string(n);
            auto part = map.find(part_name);
            if (part == map.end()) {
                *error = "tensor '" + fused + "' is stored in parts but its part " + std::to_string(n) + " is missing";
                return false;
            }
            const TensorStorage& p = part->second;
            if (!joined_source_type(p, joined, joined.type)) {
                *error = "tensor '" + fused + "': part " + std::to_string(n) + " is of another type than part 0";
                return false;
            }
            bool same_extents = p.n_dims == joined.n_dims;
            for (int i = 0; i < 5 && same_extents; ++i) {
                same_extents = i == axis || p.ne[i] == joined.ne[i];
            }
            if (!same_extents) {
                *error = "tensor '" + fused + "': part " + std::to_string(n) + " has rows of another shape than part 0";
                return false;
            }
            // Keeps the sum at or below half the largest 64-bit value, so the addition cannot
            // overflow on extents taken from a file.
            if (joined.ne[axis] > INT64_MAX / 2 - p.ne[axis]) {
                *error = "tensor '" + fused + "': its parts are too large";
                return false;
            }
            joined.ne[axis] += p.ne[axis];
            const std::vector<StoredPiece> more = stored_pieces(p);
            pieces.insert(pieces.end(), more.begin(), more.end());
        }
        // The map changes only after every part of the group has passed. The parts are then
        // erased, since their rows would otherwise appear a second time as tensors of their own.
        joined.pieces = std::move(pieces);
        base->second = std::move(joined);
        for (long n = 1; n <= group.second; ++n) {
            map.erase(fused + "." + std::to_string(n));
        }
    }
    return true;
}

// Builds a new map under the converted names and then repairs layouts that differ from the
// engine's. The order matters: halves are swapped while a record is still one stretch, then parts
// are joined, and gated projections are split last, under names that only the conversion creates.
// Without a convert function the built-in name map is used.
bool ModelLoader::convert_tensors_name(const std::function<std::string(const std::string&, SDVersion)>& convert) {
    SDVersion v = version == VERSION_COUNT ? get_sd_version() : version;
    String2TensorStorage renamed;
    std::vector<std::string> part_names;
    std::vector<std::string> swapped;
    std::string error;
    for (auto& entry : tensor_storage_map) {
        TensorStorage record = entry.second;
        record.name = convert ? convert(record.name, v) : convert_tensor_name(record.name, v);
        // The transposed flag is tested first so that a record already turned is not turned back
        // by another conversion.
        if (!record.transposed && stores_open_clip_projection(entry.first) && !read_transposed(record, &error)) {
            LOG_ERROR("%s", error.c_str());
            return false;
        }
        // Krea2's diffusers class keeps each block's modulation table as
        // [6, width]; the block holds the same values as one row of 6 * width.
        if (v == VERSION_KREA2 && record.n_dims == 2 && ends_with(entry.first, ".scale_shift_table") &&
            ends_with(record.name, ".mod.lin")) {
            // In ggml's order the table is [width, 6]. A width of 1024 gives one axis of 6144 over
            // the same bytes, so no data has to move.
            record.ne[0] *= record.ne[1];
            record.ne[1] = 1;
            record.n_dims = 1;
        }
        // LoRA files keep their part names: the adapter joins its own
        // differences. Names a file itself gives a part form are its own.
        if (record.name != entry.first && !starts_with(record.name, "lora.")) {
            // Counts only when the conversion made the numbered form, which is how several source
            // tensors are assigned to one fused weight.
            if (weight_part_number(record.name) > 0 && weight_part_number(entry.first) == 0) {
                part_names.push_back(record.name);
            }
            if (stores_scale_before_shift(entry.first, tensor_storage_map)) {
                swapped.push_back(record.name);
            }
        } else if (lora_stores_scale_before_shift(entry.first, record.name, tensor_storage_map)) {
            swapped.push_back(record.name);
        }
        // If two source names convert to the same name, the later one replaces the earlier.
        renamed[record.name] = std::move(record);
    }
    tensor_storage_map = std::move(renamed);
    for (const std::string& name : swapped) {
        auto it = tensor_storage_map.find(name);
        // The name may since have been taken by another record or be absent, so it is looked up in
        // the finished map and skipped if it is gone.
        if (it != tensor_storage_map.end() && !read_halves_swapped(it->second, &error)) {
            LOG_ERROR("%s", error.c_str());
            return false;
        }
    }
    if (!join_weight_parts(tensor_storage_map, part_names, &error)) {
        LOG_ERROR("%s", error.c_str());
        return false;
    }
    if (v == VERSION_OVIS_IMAGE && !split_gated_feed_forward(tensor_storage_map, &error)) {
        LOG_ERROR("%s", error.c_str());
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- weight types

bool ModelLoader::tensor_should_be_converted(const TensorStorage& record, ggml_type type) const {
    // Decides whether a record may take another type. A record refused here keeps the type of the
    // file, whatever default or rule asked for it.
    if (record.is_int8_tensorwise || type == GGML_TYPE_COUNT) {
        return false;
    }
    // A quantised row consists of whole blocks. With blocks of 32, a row of 100 elements cannot be
    // stored and stays as it is.
    if (ggml_is_quantized(type) && record.ne[0] % ggml_blck_size(type) != 0) {
        return false;
    }
    const std::string& name = record.name;
    if (ends_with(name, ".bias") || ends_with(name, ".scale") || ends_with(name, ".weight_scale")) {
        return false;
    }
    static const char* const excluded[] = {"img_in.",        "txt_in.",      "time_in.",   "vector_in.",
                                           "guidance_in.",   "final_layer.", "x_embedder.", "t_embedder.",
                                           "y_embedder.",    "pos_embed",    "context_embedder.",
                                           "time_embed.",    "label_emb.",   "embedding"};
    // The parts are searched anywhere in the name, so "embedding" also covers longer names that
    // contain it. Adding an entry therefore affects every model family with a matching name.
    for (const char* part : excluded) {
        if (contains(name, part)) {
            return false;
        }
    }
    return true;
}

void ModelLoader::set_wtype_override(ggml_type wtype, std::string rules_text) {
    TensorTypeRules rules = parse_tensor_type_rules(rules_text);
    // Patterns are compiled once per call; an invalid one is dropped with a
    // warning instead of escaping as an exception.
    std::vector<std::pair<std::regex, ggml_type>> compiled;
    for (const auto& rule : rules) {
        try {
            compiled.emplace_back(std::regex(rule.first, std::regex::ECMAScript), rule.second);
        } catch (const std::regex_error&) {
            LOG_WARN("ignoring invalid quant override \"%s=%s\"", rule.first.c_str(), ggml_type_name(rule.second));
        }
    }
    for (auto& entry : tensor_storage_map) {
        TensorStorage& record = entry.second;
        ggml_type t = wtype;
        // The first matching rule wins: with "attn=q8_0,attn.to_q=f16" the second rule never takes
        // effect, so the narrower pattern has to come first. The search is not anchored, and a dot
        // matches any character.
        for (const auto& rule : compiled) {
            if (std::regex_search(record.name, rule.first)) {
                t = rule.second;
                break;
            }
        }
        // Without a matching rule the default applies, and a default of GGML_TYPE_COUNT requests
        // nothing. Only requested_type is set; the type in which the data is stored must stay
        // known for reading.
        if (t != GGML_TYPE_COUNT && tensor_should_be_converted(record, t)) {
            record.requested_type = t;
        }
    }
}

WeightTypeStat ModelLoader::wtype_stat_matching(const std::vector<const char*>& parts) const {
    WeightTypeStat stat;
    for (const auto& entry : tensor_storage_map) {
        const TensorStorage& r = entry.second;
        if (is_unused_tensor(r.name)) {
            continue;
        }
        // An empty list selects every tensor that is in use, which is how get_wtype_stat counts
        // the whole model.
        bool match = parts.empty();
        for (const char* p : parts) {
            if (contains(r.name, p)) {
                match = true;
                break;
            }
        }
        if (match) {
            // Counts the type the record delivers from the file, not the one requested for it.
            stat[r.type]++;
        }
    }
    return stat;
}

WeightTypeStat ModelLoader::get_wtype_stat() const { return wtype_stat_matching({}); }

WeightTypeStat ModelLoader::get_conditioner_wtype_stat() const {
    return wtype_stat_matching({"text_encoders", "cond_stage_model", "te.text_model.", "conditioner"});
}

WeightTypeStat ModelLoader::get_diffusion_model_wtype_stat() const {
    return wtype_stat_matching({"model.diffusion_model.", "unet."});
}

WeightTypeStat ModelLoader::get_vae_wtype_stat() const { return wtype_stat_matching({"vae.", "first_stage_model"}); }

int64_t ModelLoader::get_params_mem_size(ggml_backend_t backend, ggml_type type) const {
    // An alignment is added for each tensor, so the result covers the padding a buffer may need
    // and is slightly high. Without a backend 128 bytes are assumed.
    uint64_t alignment = backend == nullptr ? 128 : ggml_backend_get_alignment(backend);
    uint64_t total = 0;
    for (const auto& entry : tensor_storage_map) {
        const TensorStorage& r = entry.second;
        if (is_unused_tensor(r.name)) {
            continue;
        }
        ggml_type t = tensor_should_be_converted(r, type) ? type : r.type;
        uint64_t elements = 1;
        for (int i = 0; i < 5; i++) {
            elements *= static_cast<uint64_t>(r.ne[i]);
        }
        // A 4096 x 4096 matrix as Q8_0 takes 16777216 * 34 / 32 = 17825792 bytes. The product
        // comes before the division because a block's size covers several elements.
        total += alignment + elements * ggml_type_size(t) / static_cast<uint64_t>(ggml_blck_size(t));
    }
    return static_cast<int64_t>(total);
}

// ---------------------------------------------------------------- importance values

std::vector<float> get_imatrix_sums(const std::string& name) {
    // Read without the collector's lock: loading never overlaps a graph run
    // that collects.
    return get_imatrix_collector()->get_sums(name);
}

// ---------------------------------------------------------------- data loading

void ModelLoader::set_n_threads(int n) {
    n_threads = n <= 0 ? sd_get_num_physical_cores() : n;
    LOG_DEBUG("using %d threads for model loading", n_threads);
}

void ModelLoader::process_model_files(bool use_mmap, bool copy_on_write) {
    // The first call decides for the present set of files whether they are mapped and whether the
    // mapping is copy-on-write. Later calls change neither until add_file_path has cleared the
    // flag.
    if (files_processed) {
        return;
    }
    std::vector<const TensorStorage*> collected;
    for (const auto& entry : tensor_storage_map) {
        if (!is_unused_tensor(entry.second.name)) {
            collected.push_back(&entry.second);
        }
    }
    for (uint64_t i = 0; i < file_paths.size(); i++) {
        ModelFileRecord rec;
        rec.path = file_paths[i];
        rec.file_index = i;
        for (const TensorStorage* r : collected) {
            if (r->file_index == i) {
                // The record is copied, so a later renaming or override in the map does not reach
                // it.
                rec.tensor_storages.push_back(*r);
                if (r->zip_entry_index >= 0) {
                    rec.is_zip = true;
                }
            }
        }
        // A file that contributes no used tensor is neither opened nor mapped.
        if (rec.tensor_storages.empty()) {
            continue;
        }
        // Zip archives are opened by the worker that reads them and are never mapped. A failure to
        // open another file is only remembered here, and load_worker reports it when the data is
        // needed.
        if (!rec.is_zip) {
            rec.file.reset(sd::platform::ReadOnlyFile::open(rec.path, &rec.open_error).release());
        }
        if (use_mmap && rec.file) {
            LOG_DEBUG("using mmap for I/O");
            std::shared_ptr<MmapWrapper> mapped(MmapWrapper::create(rec.file, copy_on_write).release());
            if (mapped) {
                ggml_backend_buffer_t buf =
                    mapped->size > 0 ? ggml_backend_cpu_buffer_from_ptr(mapped->data, mapped->size) : nullptr;
                if (buf != nullptr) {
                    LOG_INFO("using mmap for '%s'", rec.path.c_str());
                    // Tensors used in place from the mapping are weights like
                    // those of a weight buffer: marked so, their packed forms
                    // are kept, and a graph writing into the mapping counts as
                    // a change of weights. The packs go with the mapping.
                    ggml_backend_buffer_set_usage(buf, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
                    // The base address and size must be taken while the buffer still exists, so
                    // the packed forms are released before it is freed.
                    rec.mmap_buffer = BackendBufferShare(buf, [](ggml_backend_buffer_t b) {
                        weights_released(ggml_backend_buffer_get_base(b), ggml_backend_buffer_get_size(b));
                        ggml_backend_buffer_free(b);
                    });
                } else {
                    LOG_WARN("mmap: failed to create backend buffer for file %s", rec.path.c_str());
                }
                // The ggml buffer only points into the mapping and does not own it, so the two are
                // kept side by side.
                rec.mmapped = mapped;
            } else {
                LOG_WARN("failed to memory-map '%s' (falling back to read())", rec.path.c_str());
            }
        }
        file_records.push_back(std::move(rec));
    }
    files_processed = true;
}

namespace {

// The bytes of a file's mapping that the file still backs. The mapping is
// made when the file is opened; a file cut shorter since then faults (the
// process dies) on the first touch of a page past its new end, so every use
// of the mapping rechecks the size first.
uint64_t mapped_bytes_still_in_file(const ModelFileRecord& rec) {
    if (!rec.mmapped) {
        return 0;
    }
    uint64_t now = 0;
    if (!rec.file || !rec.file->current_size(now)) {
        LOG_ERROR("'%s' can no longer be read", rec.path.c_str());
        return 0;
    }
    // Only shrinking matters for the mapping. If 1000 mapped bytes have become 600 the result is
    // 600, and callers compare their tensors with that.
    if (now < rec.mmapped->size) {
        LOG_ERROR("'%s' shrank from %llu to %llu bytes since it was opened", rec.path.c_str(),
                  static_cast<unsigned long long>(rec.mmapped->size), static_cast<unsigned long long>(now));
        return now;
    }
    return rec.mmapped->size;
}

}  // namespace

// Lets a user of mapped tensors check that their pages are still backed by the files. Files
// without a mapping do not count.
bool ModelLoader::mapped_files_intact() const {
    for (const ModelFileRecord& rec : file_records) {
        if (rec.mmapped && mapped_bytes_still_in_file(rec) < rec.mmapped->size) {
            return false;
        }
    }
    return true;
}

// Points tensors straight at the mapped file where type, shape and alignment allow it. A tensor
// passed over here keeps its own data pointer and has to be read by load_tensors, which in turn
// skips the ones placed here. The returned stores share ownership of the mappings and must be kept
// for as long as the tensors are used.
std::vector<MmapTensorStore> ModelLoader::mmap_tensors(const std::map<std::string, ggml_tensor*>& tensors,
                                                       std::set<std::string> ignore_prefixes, bool copy_on_write) {
    process_model_files(true, copy_on_write);
    LOG_DEBUG("memory-mapping tensors...");
    int64_t start = ggml_time_ms();
    std::vector<MmapTensorStore> stores;
    size_t total_tensors = 0;
    uint64_t total_bytes = 0;
    for (ModelFileRecord& rec : file_records) {
        if (!rec.mmap_buffer) {
            continue;
        }
        uint64_t file_bytes = 0;
        size_t file_tensors = 0;
        uint8_t* base = static_cast<uint8_t*>(ggml_backend_buffer_get_base(rec.mmap_buffer.get()));
        // The mapping was made when the file was opened; a file cut shorter
        // since then faults on the first touch of a page past its new end.
        // Only what still lies inside the file is mapped.
        const uint64_t usable = mapped_bytes_still_in_file(rec);
        for (const TensorStorage& r : rec.tensor_storages) {
            bool ignored = false;
            for (const std::string& p : ignore_prefixes) {
                if (starts_with(r.name, p)) {
                    ignored = true;
                    break;
                }
            }
            if (ignored) {
                continue;
            }
            auto it = tensors.find(r.name);
            if (it == tensors.end() || it->second == nullptr) {
                continue;
            }
            ggml_tensor* t = it->second;
            // Converted types, data joined from several pieces and matrices
            // stored transposed are read.
            if (r.is_f8_e4m3 || r.is_f8_e5m2 || r.is_f64 || r.is_i64 || !r.pieces.empty() || r.transposed) {
                continue;
            }
            // Nothing is converted on this path, so type, extents and byte size must match
            // exactly. A mismatch is not an error here: the tensor is left for a later read.
            if (r.type != t->type || r.ne[0] != t->ne[0] || r.ne[1] != t->ne[1] || r.ne[2] != t->ne[2] ||
                r.ne[3] != t->ne[3] || r.nbytes() != ggml_nbytes(t)) {
                continue;
            }
            // Data at an offset its elements cannot be loaded from (a file
            // whose header is not padded) is read into an aligned buffer:
            // the kernels load whole floats and halves.
            const uintptr_t need = (r.type == GGML_TYPE_F32 || r.type == GGML_TYPE_I32) ? 4
                                   : r.type == GGML_TYPE_I8                            ? 1
                                                                                       : 2;
            // With a base divisible by 4, offset 1026 leaves 2, so F32 data there is passed over
            // while F16 data at the same place can be used.
            if ((reinterpret_cast<uintptr_t>(base) + r.offset) % need != 0) {
                continue;
            }
            // Never point a tensor past the end of the mapping.
            if (rec.mmapped->data == nullptr || !sd::model_io::range_inside(r.offset, r.nbytes(), usable)) {
                LOG_WARN("tensor '%s' lies outside its file, not mapped", r.name.c_str());
                continue;
            }
            t->buffer = rec.mmap_buffer.get();
            t->data = base + r.offset;
            file_bytes += r.nbytes();
            file_tensors++;
        }
        // A file from which no tensor was taken needs no store.
        if (file_bytes > 0) {
            MmapTensorStore store;
            store.mmapped = rec.mmapped;
            store.mmap_buffer = rec.mmap_buffer;
            stores.push_back(std::move(store));
            total_bytes += file_bytes;
            total_tensors += file_tensors;
        }
    }
    LOG_INFO("memory-mapped %zu tensors in %zu files (%.2f MB), taking %.2fs", total_tensors, stores.size(),
             static_cast<double>(total_bytes) / 1048576.0, static_cast<double>(ggml_time_ms() - start) / 1000.0);
    return stores;
}

namespace {

// Loader threads start through here, so that tests can make a start fail
// the way a process limit does.
std::atomic<int> g_loader_thread_limit{-1};

template <typename Work>
void start_loader_thread(std::vector<std::thread>& pool, Work& work) {
    // The limit is compared with the threads already started. A limit of 2 makes the third start
    // throw, with the exception std::thread itself uses, and a limit of 0 leaves the pool empty so
    // that load_tensors does the work itself.
    const int limit = g_loader_thread_limit.load();
    if (limit >= 0 && static_cast<int>(pool.size()) >= limit) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                "thread limit set for a test");
    }
    pool.emplace_back(work);
}

// Totals over the workers of all files. Times from parallel workers add up to more than the
// elapsed time, so load_tensors divides them by the number of workers before logging.
struct LoadShared {
    std::atomic<int64_t> read_ms{0}, memcpy_ms{0}, convert_ms{0}, copy_ms{0};
    std::atomic<uint64_t> bytes_read{0};
};

// State for loading one file, on the stack of load_tensors, which joins the workers before it goes
// away. Workers take tensors through next, stop each other through failed and take turns at
// copy_lock for uploads. The selected list must not change once they run.
struct FileShared {
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    std::mutex copy_lock;
    std::vector<const TensorStorage*> selected;
    // Workers that have returned, so the loading thread wakes as soon as the
    // last one is done instead of at its next progress tick.
    std::mutex done_lock;
    std::condition_variable done_cv;
    int workers_done = 0;
};

// Reads n bytes at offset of archive entry `index` into target.
bool read_zip_entry(const sd::model_io::ZipReader& archive, int64_t index, uint64_t offset, uint64_t n,
                    uint8_t* target, const std::string& name, LoadShared& shared) {
    const auto& entries = archive.entries();
    if (index < 0 || static_cast<uint64_t>(index) >= entries.size()) {
        LOG_ERROR("failed to open zip entry for tensor '%s'", name.c_str());
        return false;
    }
    const uint64_t s = entries[static_cast<size_t>(index)].size;
    // The subtraction runs only when offset lies inside the entry, so it cannot wrap. An entry of
    // 100 bytes with offset 60 leaves 40, and a request for 50 is refused.
    if (s < offset || s - offset < n) {
        LOG_ERROR("tensor '%s' exceeds its zip storage entry", name.c_str());
        return false;
    }
    int64_t t0 = ggml_time_ms();
    std::string error;
    if (!archive.read(static_cast<size_t>(index), offset, target, n, &error)) {
        LOG_ERROR("failed to read zip entry for tensor '%s': %s", name.c_str(), error.c_str());
        return false;
    }
    if (offset > 0) {
        shared.memcpy_ms += ggml_time_ms() - t0;
    }
    return true;
}

void widen_or_narrow(const TensorStorage& r, uint8_t* data) {
    // Works in place on data just read, so the buffer must hold the larger of the stored and the
    // delivered size. The functions called run in the direction that allows this. A record of none
    // of these kinds is left as read.
    int64_t n = r.nelements();
    if ((r.is_f8_e4m3 || r.is_f8_e5m2) && !r.pieces.empty()) {
        dequantise_float8(r, data);  // with the scales of its pieces, into its delivered type
    } else if (r.is_f8_e4m3) {
        f8_e4m3_to_f16_vec(data, reinterpret_cast<uint16_t*>(data), n);
    } else if (r.is_f8_e5m2) {
        f8_e5m2_to_f16_vec(data, reinterpret_cast<uint16_t*>(data), n);
    } else if (r.is_f64) {
        f64_to_f32_vec(reinterpret_cast<const double*>(data), reinterpret_cast<float*>(data), n);
    } else if (r.is_i64) {
        i64_to_i32_vec(reinterpret_cast<const int64_t*>(data), reinterpret_cast<int32_t*>(data), n);
    }
}

// Reads a piece of a tensor that lies in another file than the one being
// loaded (a weight whose parts a sharded checkpoint put in different shards).
bool read_piece_elsewhere(const std::string& path, const StoredPiece& piece, uint8_t* target, const std::string& name,
                          LoadShared& shared) {
    // The worker's own archive or descriptor belongs to the file it is loading, so a piece from
    // another file opens that file for this one read.
    if (piece.zip_entry_index >= 0) {
        std::string error;
        auto archive = sd::model_io::ZipReader::open(path, &error);
        if (archive == nullptr) {
            LOG_ERROR("failed to open zip '%s' for tensor '%s': %s", path.c_str(), name.c_str(), error.c_str());
            return false;
        }
        return read_zip_entry(*archive, piece.zip_entry_index, piece.offset, piece.nbytes, target, name, shared);
    }
    std::string why;
    auto file = sd::platform::ReadOnlyFile::open(path, &why);
    if (file == nullptr || !file->read_exact(target, piece.nbytes, piece.offset, &why)) {
        LOG_ERROR("read tensor data failed: '%s' (part of '%s'): %s", path.c_str(), name.c_str(), why.c_str());
        return false;
    }
    return true;
}

// The stored matrix (rows of cols elements of width bytes each) becomes its
// transpose in place; scratch is reused between tensors.
void transpose_matrix(size_t rows, size_t cols, size_t width, uint8_t* data, std::vector<uint8_t>& scratch) {
    scratch.resize(rows * cols * width);
    // Element j of row i moves to element i of row j. With 2 rows of 3 columns, the element at
    // index 2 of the first row goes to index 2 * 2 + 0 = 4. The result is built in the scratch
    // buffer because the source would otherwise be overwritten while still needed.
    for (size_t i = 0; i < rows; i++) {
        for (size_t j = 0; j < cols; j++) {
            std::memcpy(scratch.data() + (j * rows + i) * width, data + (i * cols + j) * width, width);
        }
    }
    std::memcpy(data, scratch.data(), rows * cols * width);
}

void load_worker(const ModelFileRecord& rec, const std::vector<std::string>& paths,
                 const ModelLoader::LoadCallback& callback, SDVersion version, FileShared& fs, LoadShared& shared) {
    // An exception leaving a thread would end the process, so everything is caught below and
    // turned into the shared failure flag, which the other workers see before they start their
    // next tensor.
    try {
        std::unique_ptr<sd::model_io::ZipReader> archive;
        if (rec.is_zip) {
            archive = sd::model_io::ZipReader::open(rec.path);
            if (archive == nullptr) {
                LOG_ERROR("failed to open zip '%s'", rec.path.c_str());
                fs.failed = true;
                return;
            }
        } else if (!rec.file) {
            LOG_ERROR("%s", rec.open_error.c_str());
            fs.failed = true;
            return;
        }
        std::vector<uint8_t> read_buf, convert_buf;
        std::vector<float> float_buf;
        while (true) {
            // Each index goes to exactly one worker. Each worker that runs out adds one more, so
            // the counter can pass the number of tensors, and the progress display has to limit
            // it.
            size_t i = fs.next.fetch_add(1);
            if (i >= fs.selected.size() || fs.failed) {
                break;
            }
            const TensorStorage& r = *fs.selected[i];
            ggml_tensor* dst = nullptr;
            int64_t t0 = ggml_time_ms();
            if (!callback(r, &dst)) {
                LOG_WARN("process tensor failed: '%s'", r.name.c_str());
                fs.failed = true;
                break;
            }
            // A callback that succeeds without naming a destination asks for the tensor to be
            // skipped.
            if (dst == nullptr) {
                shared.read_ms += ggml_time_ms() - t0;
                continue;
            }
            if (dst->data == nullptr) {
                LOG_ERROR("process tensor data failed: '%s'", r.name.c_str());
                fs.failed = true;
                break;
            }
            // mmap_tensors already pointed this tensor at the mapping, so its data is in place and
            // reading would only write the file's bytes over themselves.
            if (rec.mmap_buffer && dst->buffer == rec.mmap_buffer.get()) {
                continue;
            }
            // size is what the record delivers and n what the file stores. For 1000 elements a
            // float64 record has n 8000 and size 4000, and a plain float8 record delivered as F16
            // has n 1000 and size 2000.
            const uint64_t size = r.nbytes();
            const uint64_t n = r.nbytes_to_read();
            // A tensor without a buffer counts as host memory: load_float_tensor sets only a data
            // pointer.
            const bool host = dst->buffer == nullptr || ggml_backend_buffer_is_host(dst->buffer);
            const bool same_type = r.type == dst->type;
            const bool narrows = r.is_f64 || r.is_i64;
            // Data that is rearranged after reading is read beside the
            // destination, like data that is narrowed.
            const bool rearranged = narrows || r.transposed;
            // The destination must hold exactly what the record delivers when
            // no conversion runs; anything else would write out of bounds.
            if (same_type && ggml_nbytes(dst) != size) {
                LOG_ERROR("tensor '%s' does not match its destination (%llu vs %zu bytes)", r.name.c_str(),
                          static_cast<unsigned long long>(size), ggml_nbytes(dst));
                fs.failed = true;
                break;
            }
            uint8_t* target;
            uint8_t* final_data;
            // Data that is converted is read beside the destination and
            // converted into it (on the host) or into a buffer sent to it.
            if (!host || !same_type || rearranged) {
                // Narrowing starts with more bytes than it delivers and widening ends with more
                // than it read, so the buffer takes the larger size.
                read_buf.resize(std::max(size, n));
                target = read_buf.data();
                final_data = read_buf.data();
            } else {
                target = static_cast<uint8_t*>(dst->data);
                final_data = target;
            }

            int64_t tr = ggml_time_ms();
            auto read_here = [&](int32_t zip_entry_index, uint64_t offset, uint64_t count, uint8_t* at) {
                if (rec.is_zip) {
                    return read_zip_entry(*archive, zip_entry_index, offset, count, at, r.name, shared);
                }
                // Mapped or not, copies are read through the descriptor: a
                // file cut shorter meanwhile gives a short read and a
                // message, where a copy out of the view would kill the
                // process.
                std::string why;
                const bool done = rec.file->read_exact(at, count, offset, &why);
                if (!done) {
                    LOG_ERROR("read tensor data failed: %s", why.c_str());
                }
                return done;
            };
            bool ok;
            if (r.pieces.empty()) {
                ok = read_here(r.zip_entry_index, r.offset, n, target);
            } else {
                uint64_t total = 0;
                for (const StoredPiece& piece : r.pieces) {
                    total += piece.nbytes;
                }
                // Checked before anything is copied, because the pieces are written one after
                // another and a larger total would run past the target.
                ok = total == n;
                if (!ok) {
                    LOG_ERROR("tensor '%s': its pieces do not add up to its size", r.name.c_str());
                }
                uint8_t* at = target;
                for (size_t k = 0; ok && k < r.pieces.size(); ++k) {
                    const StoredPiece& piece = r.pieces[k];
                    // A piece is in memory (values that set_record_floats put there), in the file
                    // being loaded, or in another file. They are laid down in list order, which is
                    // what makes swapped halves and joined parts come out right.
                    if (piece.bytes) {
                        ok = piece.bytes->size() == piece.nbytes;
                        if (ok && piece.nbytes > 0) {
                            std::memcpy(at, piece.bytes->data(), piece.nbytes);
                        }
                    } else if (piece.file_index == rec.file_index) {
                        ok = read_here(piece.zip_entry_index, piece.offset, piece.nbytes, at);
                    } else {
                        ok = piece.file_index < paths.size() && read_piece_elsewhere(paths[piece.file_index], piece, at,
                                                                                      r.name, shared);
                    }
                    at += piece.nbytes;
                }
            }
            shared.read_ms += ggml_time_ms() - tr;
            if (!ok) {
                fs.failed = true;
                break;
            }

            int64_t tc = ggml_time_ms();
            // After this call the data has the type the record states, and the steps below need
            // not know how the file stored it.
            widen_or_narrow(r, target);
            // A matrix stored transposed is turned in place (the record's
            // extents are already swapped: the file holds ne[0] rows of
            // ne[1]). Quantised blocks cannot be turned, so such a matrix
            // is turned as floats and converted from them.
            ggml_type source_type = r.type;
            if (r.transposed) {
                // For a record with extents [768, 1280] the file holds 768 rows of 1280 elements.
                // The test for zero avoids a division by zero on an empty record.
                const size_t rows = static_cast<size_t>(r.ne[0]), cols = static_cast<size_t>(r.ne[1]);
                const size_t matrices = rows * cols == 0 ? 0 : static_cast<size_t>(r.nelements()) / (rows * cols);
                size_t width = ggml_type_size(r.type);
                if (ggml_blck_size(r.type) != 1) {
                    // The blocks are unpacked to floats, and from here on target, source type and
                    // element width describe that buffer instead of the one that was read.
                    float_buf.resize(static_cast<size_t>(r.nelements()));
                    to_float_rows(target, r.type, float_buf.data(), r.nelements());
                    target = reinterpret_cast<uint8_t*>(float_buf.data());
                    source_type = GGML_TYPE_F32;
                    final_data = target;
                    width = sizeof(float);
                }
                for (size_t m = 0; m < matrices; m++) {
                    transpose_matrix(rows, cols, width, target + m * rows * cols * width, convert_buf);
                }
            }
            // Compared with source_type and not with the record's type: a quantised matrix that
            // was turned is now F32 and must be quantised again even when the destination has the
            // type of the file.
            const bool converts = source_type != dst->type;
            // The copy below takes its length from the destination, so the element counts have to
            // agree first. For converted data the same comparison is made before the conversion.
            if (rearranged && !converts && ggml_nelements(dst) != r.nelements()) {
                LOG_ERROR("tensor '%s' does not match its destination", r.name.c_str());
                fs.failed = true;
                break;
            }
            if (rearranged && host && !converts) {
                std::memcpy(dst->data, target, ggml_nbytes(dst));
            }
            if (converts) {
                // The values were collected under the engine's names, so the record's name goes
                // through the same conversion before the lookup.
                std::vector<float> imatrix = get_imatrix_sums(convert_tensor_name(r.name, version));
                uint8_t* conv_target;
                // On the host the result is written straight into the tensor. For another backend
                // it goes to a buffer that is uploaded afterwards.
                if (host) {
                    conv_target = static_cast<uint8_t*>(dst->data);
                } else {
                    convert_buf.resize(ggml_nbytes(dst));
                    if (convert_buf.empty()) {
                        LOG_ERROR("read tensor data failed: too less memory for conversion");
                        fs.failed = true;
                        break;
                    }
                    conv_target = convert_buf.data();
                }
                // convert_tensor takes the row count and row length as int, so both must fit 32
                // bits. A record [4096, 4096] gives 4096 rows of 4096. Equal element counts keep
                // the conversion inside the destination, whose size was not compared when the
                // types differ.
                if (r.ne[0] <= 0 || r.nelements() / r.ne[0] > INT32_MAX || r.ne[0] > INT32_MAX ||
                    static_cast<uint64_t>(r.nelements()) != static_cast<uint64_t>(ggml_nelements(dst))) {
                    LOG_ERROR("tensor '%s' cannot be converted to its destination", r.name.c_str());
                    fs.failed = true;
                    break;
                }
                convert_tensor(target, source_type, conv_target, dst->type, static_cast<int>(r.nelements() / r.ne[0]),
                               static_cast<int>(r.ne[0]), std::move(imatrix));
                final_data = conv_target;
            }
            shared.convert_ms += ggml_time_ms() - tc;

            if (!host) {
                int64_t tb = ggml_time_ms();
                // Workers of a file upload one at a time. The clock started before the lock, so
                // the time spent waiting for it counts as copying.
                std::lock_guard<std::mutex> lock(fs.copy_lock);
                ggml_backend_tensor_set(dst, final_data, 0, ggml_nbytes(dst));
                shared.copy_ms += ggml_time_ms() - tb;
            }
            shared.bytes_read += n;
        }
    } catch (const std::bad_alloc& e) {
        LOG_ERROR("insufficient memory for a tensor's read or conversion buffer (%s)", e.what());
        fs.failed = true;
    } catch (const std::exception& e) {
        LOG_ERROR("%s", e.what());
        fs.failed = true;
    } catch (...) {
        LOG_ERROR("loading worker failed");
        fs.failed = true;
    }
}

}  // namespace

namespace loader_thread_testing {
void set_thread_limit(int threads) { g_loader_thread_limit.store(threads); }
void reset() { g_loader_thread_limit.store(-1); }
}  // namespace loader_thread_testing

// Loads file after file, with several workers inside each. The callback is called from those
// workers at the same time and must protect its own state. A null names selects every record. The
// result is false as soon as one file fails, and tensors written before that keep their new data.
bool ModelLoader::load_tensors(const LoadCallback& callback, bool use_mmap, const std::set<std::string>* names,
                               bool show_progress) {
    // Weights are written from here on, whatever way this returns: packed
    // forms kept of them are checked again on their next use.
    struct WeightsWritten {
        ~WeightsWritten() { weight_pack_cache_weights_changed(); }
    } weights_written;
    process_model_files(use_mmap, false);
    int64_t start = ggml_time_ms();
    size_t total = 0;
    for (const ModelFileRecord& rec : file_records) {
        for (const TensorStorage& r : rec.tensor_storages) {
            if (names == nullptr || names->count(r.name)) {
                total++;
            }
        }
    }
    const bool progress = total > 0 && show_progress;
    SDVersion v = version == VERSION_COUNT ? get_sd_version() : version;
    LoadShared shared;
    size_t finished = 0;
    int last_workers = 1;
    for (const ModelFileRecord& rec : file_records) {
        FileShared fs;
        for (const TensorStorage& r : rec.tensor_storages) {
            if (names == nullptr || names->count(r.name)) {
                // The pointers lead into file_records, which must not be rebuilt until the workers
                // have been joined.
                fs.selected.push_back(&r);
            }
        }
        if (fs.selected.empty()) {
            continue;
        }
        if (rec.mmapped && mapped_bytes_still_in_file(rec) < rec.mmapped->size) {
            return false;
        }
        LOG_DEBUG("loading %zu/%zu tensors from %s", fs.selected.size(), rec.tensor_storages.size(), rec.path.c_str());
        // A zip archive is read by one worker. Otherwise there are no more workers than tensors: 3
        // tensors with 16 threads allowed give 3.
        int workers = rec.is_zip ? 1 : static_cast<int>(std::min<size_t>(fs.selected.size(), std::max(1, n_threads)));
        workers = std::max(1, workers);
        // The count rises after load_worker has returned, and under the lock, so the waiting
        // thread cannot miss the last notification. load_worker lets no exception out, so a worker
        // that started is counted.
        auto work = [&, v] {
            load_worker(rec, file_paths, callback, v, fs, shared);
            std::lock_guard<std::mutex> lock(fs.done_lock);
            fs.workers_done++;
            fs.done_cv.notify_all();
        };
        std::vector<std::thread> pool;
        // A thread the system will not start (a per-user process limit, no
        // memory for its stack) leaves the work to those that did; when none
        // did, this thread does it. Every started thread is joined below.
        for (int w = 0; w < workers; w++) {
            try {
                start_loader_thread(pool, work);
            } catch (const std::system_error& e) {
                LOG_WARN("could not start loading thread %d of %d (%s); loading '%s' with %d", w + 1, workers,
                         e.what(), rec.path.c_str(), std::max(1, w));
                break;
            }
        }
        // The work is finished when this returns, with one worker counted, so the wait below ends
        // at once.
        if (pool.empty()) {
            work();
        }
        workers = std::max<int>(1, static_cast<int>(pool.size()));
        // Kept for the final message, which divides the summed times by the workers of the last
        // file loaded and is therefore an approximation when files used different numbers.
        last_workers = workers;
        const auto wait = std::chrono::milliseconds(total < 5 ? 10 : 200);
        {
            std::unique_lock<std::mutex> lock(fs.done_lock);
            // Ends when the last tensor has been handed out, when a worker fails or when all have
            // returned; the joins below wait for work still running. The lock is released while
            // progress is printed so that a finishing worker is not held up.
            while (fs.workers_done < workers && fs.next.load() < fs.selected.size() && !fs.failed) {
                if (progress) {
                    lock.unlock();
                    pretty_bytes_progress(static_cast<int>(finished + std::min(fs.next.load(), fs.selected.size())),
                                          static_cast<int>(total), shared.bytes_read.load(),
                                          static_cast<float>(ggml_time_ms() - start) / 1000.0f);
                    lock.lock();
                }
                fs.done_cv.wait_for(lock, wait, [&] { return fs.workers_done == workers; });
            }
        }
        // The workers refer to fs, shared and the callback, so they are joined before the failure
        // flag is read and before any return.
        for (auto& t : pool) {
            t.join();
        }
        if (fs.failed) {
            if (show_progress) {
                LOG_INFO("loading tensors completed, taking %.2fs (read: %.2fs, memcpy: %.2fs, convert: %.2fs, "
                         "copy_to_backend: %.2fs)",
                         static_cast<double>(ggml_time_ms() - start) / 1000.0,
                         static_cast<double>(shared.read_ms) / workers / 1000.0,
                         static_cast<double>(shared.memcpy_ms) / workers / 1000.0,
                         static_cast<double>(shared.convert_ms) / workers / 1000.0,
                         static_cast<double>(shared.copy_ms) / workers / 1000.0);
            }
            return false;
        }
        finished += fs.selected.size();
        if (progress) {
            pretty_bytes_progress(static_cast<int>(finished), static_cast<int>(total), shared.bytes_read.load(),
                                  static_cast<float>(ggml_time_ms() - start) / 1000.0f);
            if (finished < total) {
                std::printf("\n");
            }
        }
    }
    if (!show_progress) {
        return true;
    }
    LOG_INFO("loading tensors completed, taking %.2fs (read: %.2fs, memcpy: %.2fs, convert: %.2fs, "
             "copy_to_backend: %.2fs)",
             static_cast<double>(ggml_time_ms() - start) / 1000.0,
             static_cast<double>(shared.read_ms) / last_workers / 1000.0,
             static_cast<double>(shared.memcpy_ms) / last_workers / 1000.0,
             static_cast<double>(shared.convert_ms) / last_workers / 1000.0,
             static_cast<double>(shared.copy_ms) / last_workers / 1000.0);
    return true;
}

bool ModelLoader::load_tensors(const std::map<std::string, ggml_tensor*>& tensors,
                               std::set<std::string> ignore_prefixes, bool use_mmap) {
    // Workers record the names they meet here, and after loading the wanted tensors are compared
    // with it to find those the files lack.
    std::set<std::string> seen;
    std::mutex seen_lock;
    auto callback = [&](const TensorStorage& r, ggml_tensor** dst) -> bool {
        {
            std::lock_guard<std::mutex> lock(seen_lock);
            seen.insert(r.name);
        }
        auto it = tensors.find(r.name);
        if (it != tensors.end()) {
            ggml_tensor* t = it->second;
            // Four axes are enough, since add_records folded a fifth one away. Types are not
            // compared because the loader converts between them.
            if (r.ne[0] != t->ne[0] || r.ne[1] != t->ne[1] || r.ne[2] != t->ne[2] || r.ne[3] != t->ne[3]) {
                LOG_ERROR("tensor '%s' has wrong shape in model file: got [%d, %d, %d, %d], expected [%d, %d, %d, %d]",
                          r.name.c_str(), static_cast<int>(r.ne[0]), static_cast<int>(r.ne[1]),
                          static_cast<int>(r.ne[2]), static_cast<int>(r.ne[3]), static_cast<int>(t->ne[0]),
                          static_cast<int>(t->ne[1]), static_cast<int>(t->ne[2]), static_cast<int>(t->ne[3]));
                return false;
            }
            *dst = t;
            return true;
        }
        // The destination stays null on this path and for unknown names, so such a tensor is
        // skipped without failing the load. Only the unknown ones are logged.
        for (const std::string& p : ignore_prefixes) {
            if (starts_with(r.name, p)) {
                return true;
            }
        }
        LOG_INFO("unknown tensor '%s' in model file", r.to_string().c_str());
        return true;
    };
    if (!load_tensors(callback, use_mmap, nullptr, true)) {
        LOG_ERROR("load tensors from file failed");
        return false;
    }
    bool ok = true;
    // Goes through the whole list before returning, so that one run reports every missing tensor.
    // The layer and the table named below may be absent from a file without this being an error.
    for (const auto& entry : tensors) {
        const std::string& name = entry.first;
        if (contains(name, "cond_stage_model.transformer.text_model.encoder.layers.23") ||
            contains(name, "alphas_cumprod")) {
            continue;
        }
        if (!seen.count(name)) {
            LOG_ERROR("tensor '%s' not in model file", name.c_str());
            ok = false;
        }
    }
    return ok;
}

bool ModelLoader::load_tensor(const TensorStorage& record, ggml_tensor* dst) {
    if (dst == nullptr || dst->data == nullptr) {
        LOG_ERROR("load tensor failed: null destination for '%s'", record.name.c_str());
        return false;
    }
    std::set<std::string> names = {record.name};
    std::atomic<bool> found{false};
    auto callback = [&](const TensorStorage& r, ggml_tensor** out) -> bool {
        if (r.name != record.name) {
            return true;
        }
        // The name led to a record in the opened files, which may differ from the caller's if the
        // map changed in between. Loading goes on only if both describe the same place in the same
        // file.
        if (r.file_index != record.file_index || r.offset != record.offset ||
            r.zip_entry_index != record.zip_entry_index) {
            LOG_ERROR("load tensor failed: storage mismatch for '%s'", record.name.c_str());
            return false;
        }
        if (r.n_dims != record.n_dims || r.nelements() != record.nelements()) {
            LOG_ERROR("load tensor failed: metadata changed for '%s'", record.name.c_str());
            return false;
        }
        // Only the axes the record has are compared, and no more than the four a ggml tensor
        // holds.
        for (int i = 0; i < std::min(r.n_dims, 4); i++) {
            if (r.ne[i] != dst->ne[i]) {
                LOG_ERROR("load tensor failed: shape mismatch for '%s'", record.name.c_str());
                return false;
            }
        }
        *out = dst;
        found = true;
        return true;
    };
    if (!load_tensors(callback, false, &names, false)) {
        LOG_ERROR("load tensor failed: '%s'", record.name.c_str());
        return false;
    }
    // A name that no opened file contains selects nothing, and loading nothing succeeds. This flag
    // is what tells that case from a real load.
    if (!found) {
        LOG_ERROR("load tensor failed: tensor '%s' not found", record.name.c_str());
        return false;
    }
    return true;
}

bool ModelLoader::load_float_tensor(const std::string& name, std::vector<float>& out, int threads, bool use_mmap) {
    // Cleared first, so after any failure the caller holds an empty vector and no stale values.
    out.clear();
    auto it = tensor_storage_map.find(name);
    if (it == tensor_storage_map.end()) {
        return false;
    }
    const TensorStorage& r = it->second;
    int64_t count = r.nelements();
    if (count < 1) {
        LOG_ERROR("tensor '%s' has invalid element count: %lld", name.c_str(), static_cast<long long>(count));
        return false;
    }
    if (r.n_dims < 1 || r.n_dims > 4) {
        LOG_ERROR("tensor '%s' has unsupported dims: %d", name.c_str(), r.n_dims);
        return false;
    }
    std::vector<float> data(static_cast<size_t>(count), 0.0f);
    // The context has room for one tensor header only. The values live in the vector, to which the
    // data pointer is set by hand.
    ggml_context* ctx = sd_ggml_context_new(ggml_tensor_overhead(), true);
    if (ctx == nullptr) {
        LOG_ERROR("insufficient memory for the context of tensor '%s'", name.c_str());
        return false;
    }
    // The F32 destination makes load_worker convert whatever type the file holds.
    ggml_tensor* t = ggml_new_tensor(ctx, GGML_TYPE_F32, r.n_dims, r.ne);
    ggml_set_name(t, name.c_str());
    t->data = data.data();
    // The setting stays with the loader and also applies to later loads.
    if (threads > 0) {
        set_n_threads(threads);
    }
    std::set<std::string> names = {name};
    std::atomic<bool> found{false};
    auto callback = [&](const TensorStorage& rec, ggml_tensor** dst) -> bool {
        if (rec.name != name) {
            return true;
        }
        if (rec.nelements() != count) {
            LOG_ERROR("tensor '%s' element count changed during load", name.c_str());
            return false;
        }
        *dst = t;
        found = true;
        return true;
    };
    bool ok = load_tensors(callback, use_mmap, &names, true);
    // The tensor header goes with the context while the values stay in the vector, so they can
    // still be handed over below.
    sd_ggml_context_free(ctx);
    if (ok && found) {
        out = std::move(data);
        return true;
    }
    return false;
}
