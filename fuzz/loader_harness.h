#pragma once
// What the loader-level fuzz targets share. An input is
//   byte 0   the role the first file is opened in (see Role)
//   byte 1   flags (see the kFlag constants)
//   rest     one or more files, separated by kPartSeparator
// Each input's files are written into a directory of the process's own
// (under $TMPDIR, emptied before every input) and opened through the same
// calls as a request's model files: the loader's role entry points, name
// conversion, then the loading of tensor data into host tensors, with the
// weight types a type override gives. Tensors whose data would be larger
// than kMaxTensorBytes, or would bring the input past kMaxModelBytes, are
// left out, so a record claiming gigabytes costs nothing.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/platform/sd_base.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "loading/model_loader.h"
#include "model/adapter/lora.h"

namespace qd_fuzz {

constexpr char kPartSeparator[] = "--qd-fuzz-part--";
constexpr uint64_t kMaxTensorBytes = 4u << 20;
constexpr uint64_t kMaxModelBytes  = 32u << 20;
constexpr size_t kMaxTensors       = 4096;

enum class Role : uint8_t { main, diffusion, vae, clip_l, clip_g, t5, llm, count };

// Flags.
constexpr uint8_t kFlagMmap         = 1;  // read through the file mapping
constexpr uint8_t kFlagTypeOverride = 2;  // a weight-type override (F16 or Q8_0, by kFlagQ8)
constexpr uint8_t kFlagQ8           = 4;
constexpr uint8_t kFlagHighNoise    = 8;  // LoRA target: the file is for the high-noise model

struct Input {
    Role role = Role::main;
    uint8_t flags = 0;
    std::vector<std::string> parts;
};

inline Input split_input(const uint8_t* data, size_t size) {
    Input in;
    if (size < 2) {
        return in;
    }
    in.role  = static_cast<Role>(data[0] % static_cast<uint8_t>(Role::count));
    in.flags = data[1];
    const std::string rest(reinterpret_cast<const char*>(data) + 2, size - 2);
    const std::string sep = kPartSeparator;
    size_t at = 0;
    while (true) {
        const size_t next = rest.find(sep, at);
        in.parts.push_back(rest.substr(at, next == std::string::npos ? std::string::npos : next - at));
        if (next == std::string::npos) {
            break;
        }
        at = next + sep.size();
    }
    return in;
}

// QD_FUZZ_VERBOSE: 1 the engine's log, 2 also the names a LoRA input meets.
inline int verbosity() {
    static int level = std::getenv("QD_FUZZ_VERBOSE") ? std::atoi(std::getenv("QD_FUZZ_VERBOSE")) : 0;
    return level;
}

inline void quiet_log(sd_log_level_t, const char*, void*) {}
inline void print_log(sd_log_level_t, const char* text, void*) { std::fputs(text, stderr); }
inline void quiet_ggml_log(ggml_log_level, const char*, void*) {}
inline void no_progress(int, int, float, void*) {}

// Silences the engine and ggml unless QD_FUZZ_VERBOSE is set (to see why an
// input is refused when reproducing it); no progress lines either way.
inline void init_once() {
    static bool done = [] {
        sd_set_progress_callback(no_progress, nullptr);
        if (verbosity() > 0) {
            sd_set_log_callback(print_log, nullptr);
        } else {
            sd_set_log_callback(quiet_log, nullptr);
            ggml_log_set(quiet_ggml_log, nullptr);
        }
        return true;
    }();
    (void)done;
}

inline ggml_backend_t cpu() {
    static ggml_backend_t backend = ggml_backend_cpu_init();
    return backend;
}

// The process's own directory for the files of an input.
class Scratch {
public:
    Scratch() {
        const char* tmp = std::getenv("TMPDIR");
        dir_ = std::filesystem::path(tmp != nullptr ? tmp : "/tmp") / ("qd_fuzz_" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
    }
    ~Scratch() {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    void clear() {
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(dir_, ec)) {
            std::filesystem::remove_all(entry.path(), ec);
        }
    }
    std::string write(const std::string& name, const std::string& bytes) {
        const std::string path = (dir_ / name).string();
        std::ofstream out(path, std::ios::binary);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out) {
            perror("fuzz scratch write");
            abort();
        }
        return path;
    }

private:
    std::filesystem::path dir_;
};

inline Scratch& scratch() {
    static Scratch s;
    return s;
}

// Opens a file (or a shard index) in a role, as the context setup does, and
// renames its tensors to the engine's names.
inline bool open_in_role(ModelLoader& loader, Role role, const std::string& path) {
    switch (role) {
        case Role::main:
            if (!loader.init_from_file(path, "")) return false;
            break;
        case Role::diffusion:
            if (!loader.init_from_file(path, "model.diffusion_model.")) return false;
            break;
        case Role::vae:
            if (!loader.init_from_file(path, "vae.")) return false;
            break;
        default: {
            static const TextEncoderRole roles[] = {TextEncoderRole::clip_l, TextEncoderRole::clip_g,
                                                    TextEncoderRole::t5, TextEncoderRole::llm};
            static const char* const prefixes[] = {"clip_l.", "clip_g.", "text_encoders.t5xxl.transformer.",
                                                   "text_encoders.llm."};
            const int k = static_cast<int>(role) - static_cast<int>(Role::clip_l);
            if (loader.init_text_encoder_from_file(path, roles[k], prefixes[k]) !=
                ModelLoader::TextEncoderLoad::added) {
                return false;
            }
        }
    }
    loader.get_sd_version();
    return loader.convert_tensors_name();
}

// Host tensors for the records of a loader, filled by its tensor loading.
struct LoadedModel {
    ggml_context* ctx = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    std::map<std::string, ggml_tensor*> tensors;
    SDVersion version = VERSION_COUNT;

    LoadedModel() = default;
    LoadedModel(const LoadedModel&) = delete;
    LoadedModel& operator=(const LoadedModel&) = delete;
    ~LoadedModel() {
        if (buffer != nullptr) ggml_backend_buffer_free(buffer);
        if (ctx != nullptr) ggml_free(ctx);
    }
};

// The type a network would hold a record in: its own, or the override's
// where the loader's rules convert it; F32 for a record whose extents the
// type's blocks do not divide (no network tensor has such a shape).
inline ggml_type destination_type(const ModelLoader& loader, const TensorStorage& r, uint8_t flags) {
    ggml_type type = r.type;
    if (flags & kFlagTypeOverride) {
        const ggml_type wanted = (flags & kFlagQ8) ? GGML_TYPE_Q8_0 : GGML_TYPE_F16;
        if (loader.tensor_should_be_converted(r, wanted)) {
            type = wanted;
        }
    }
    if (type >= GGML_TYPE_COUNT || ggml_blck_size(type) <= 0 || r.ne[0] % ggml_blck_size(type) != 0 ||
        ggml_type_size(type) == 0) {
        type = GGML_TYPE_F32;
    }
    return type;
}

// Loads the records of `loader` into `model` (tensors of the records' shapes,
// in the types destination_type gives); false when the loader refuses.
inline bool load_model(ModelLoader& loader, uint8_t flags, LoadedModel& model) {
    loader.set_n_threads(1);
    if (flags & kFlagTypeOverride) {
        loader.set_wtype_override((flags & kFlagQ8) ? GGML_TYPE_Q8_0 : GGML_TYPE_F16, "");
    }
    model.version = loader.get_sd_version();
    std::vector<const TensorStorage*> records;
    for (const auto& entry : loader.tensor_storage_map) {
        const TensorStorage& r = entry.second;
        if (!is_unused_tensor(r.name) && r.n_dims >= 1 && r.n_dims <= 4 && r.nelements() > 0) {
            records.push_back(&r);
        }
    }
    if (records.size() > kMaxTensors) {
        records.resize(kMaxTensors);
    }
    ggml_init_params params = {ggml_tensor_overhead() * (records.size() + 1), nullptr, true};
    model.ctx = ggml_init(params);
    uint64_t total = 0;
    for (const TensorStorage* r : records) {
        const ggml_type type = destination_type(loader, *r, flags);
        const uint64_t elements = static_cast<uint64_t>(r->nelements());
        if (elements > kMaxTensorBytes) {
            continue;
        }
        const uint64_t bytes = elements / ggml_blck_size(type) * ggml_type_size(type);
        if (bytes > kMaxTensorBytes || total + bytes > kMaxModelBytes) {
            continue;
        }
        total += bytes;
        ggml_tensor* t = ggml_new_tensor(model.ctx, type, r->n_dims, r->ne);
        ggml_set_name(t, r->name.c_str());
        model.tensors[r->name] = t;
    }
    if (model.tensors.empty()) {
        return false;
    }
    model.buffer = ggml_backend_alloc_ctx_tensors(model.ctx, cpu());
    if (model.buffer == nullptr) {
        return false;
    }
    // Every record left out is reported as unknown and skipped, as a tensor
    // of a file that no network of the request reads.
    return loader.load_tensors(model.tensors, {}, (flags & kFlagMmap) != 0);
}

// Writes the files of an input: a single file as `first_name`, or an index
// and its shards (the index's weight map names them
// "model-0000<i>-of-0000<n>.safetensors", i from 1).
inline std::string write_files(const Input& in, const std::string& first_name, bool sharded) {
    Scratch& s = scratch();
    s.clear();
    if (!sharded) {
        return s.write(first_name, in.parts[0]);
    }
    const size_t n = in.parts.size() - 1;
    for (size_t i = 1; i < in.parts.size(); i++) {
        char name[64];
        std::snprintf(name, sizeof name, "model-%05zu-of-%05zu.safetensors", i, n);
        s.write(name, in.parts[i]);
    }
    return s.write("model.safetensors.index.json", in.parts[0]);
}

// One input of the role or sharded target: opened in its role, renamed,
// loaded; the version detected, the type statistics and one tensor read
// back as floats.
inline void run_load(const uint8_t* data, size_t size, bool sharded) {
    init_once();
    const Input in = split_input(data, size);
    if (in.parts.empty() || (sharded && in.parts.size() < 2)) {
        return;
    }
    const std::string path = write_files(in, "model.bin", sharded);
    ModelLoader loader;
    if (!open_in_role(loader, in.role, path)) {
        return;
    }
    loader.get_wtype_stat();
    loader.get_diffusion_model_wtype_stat();
    LoadedModel model;
    if (!load_model(loader, in.flags, model)) {
        return;
    }
    const std::string& first = model.tensors.begin()->first;
    std::vector<float> values;
    loader.load_float_tensor(first, values, 1, (in.flags & kFlagMmap) != 0);
}

// The values of a host tensor as F32 (types ggml can widen).
inline std::vector<float> host_floats(const ggml_tensor* t) {
    std::vector<float> out(static_cast<size_t>(ggml_nelements(t)));
    if (t->type == GGML_TYPE_F32) {
        std::memcpy(out.data(), t->data, out.size() * sizeof(float));
    } else {
        const auto* traits = ggml_get_type_traits(t->type);
        if (traits->to_float == nullptr) {
            return {};
        }
        traits->to_float(t->data, out.data(), ggml_nelements(t));
    }
    return out;
}

// The run-time stack on one layer: a linear (a 2-D weight) on three rows, or
// a 3x3-padded convolution (a 4-D weight) on a 5x4 image.
inline void run_layer_with_lora(const std::shared_ptr<GGMLLoraModel>& lora, const std::string& name,
                                const ggml_tensor* weight) {
    const bool conv = ggml_n_dims(weight) == 4;
    if (!conv && ggml_n_dims(weight) != 2) {
        return;
    }
    std::vector<float> w = host_floats(weight);
    if (w.empty()) {
        return;
    }
    const std::vector<int64_t> w_ne(weight->ne, weight->ne + (conv ? 4 : 2));
    const std::vector<int64_t> x_ne =
        conv ? std::vector<int64_t>{5, 4, weight->ne[2], 1} : std::vector<int64_t>{weight->ne[0], 3};
    int64_t x_count = 1;
    for (int64_t e : x_ne) x_count *= e;
    if (x_count > (1 << 20)) {
        return;
    }
    const sd::Tensor<float> x(x_ne, std::vector<float>(static_cast<size_t>(x_count), 0.5f));
    const sd::Tensor<float> wt(w_ne, std::move(w));
    auto adapter = std::make_shared<MultiLoraAdapter>(std::vector<std::shared_ptr<GGMLLoraModel>>{lora});
    const std::string prefix = name.substr(0, name.size() - 6);  // without "weight"
    lora->compute<float>(
        [&]() -> ggml_cgraph* {
            ggml_cgraph* gf = lora->new_graph_custom(adapter->get_extra_graph_size() + 1024);
            ggml_tensor* xi = lora->make_input(x);
            ggml_tensor* wi = lora->make_input(wt);
            WeightAdapter::ForwardParams fp;
            if (conv) {
                fp.op_type = WeightAdapter::op_type_t::OP_CONV2D;
                fp.conv2d_params.p0 = fp.conv2d_params.p1 = static_cast<int>(weight->ne[0] / 2);
                wi = ggml_cast(lora->compute_ctx, wi, GGML_TYPE_F16);
            }
            ggml_tensor* y = adapter->forward_with_lora(lora->compute_ctx, lora->runtime_backend, xi, wi, nullptr,
                                                        prefix, fp);
            if (y == nullptr) {
                return nullptr;
            }
            ggml_build_forward_expand(gf, ggml_cont(lora->compute_ctx, y));
            return gf;
        },
        1);
}

// One input of the LoRA target: the first file is a small model opened in
// the input's role and loaded, the second a LoRA-family file; the file is
// loaded against the model, applied at run time to the layers it names and
// then merged into the loaded weights.
inline void run_lora(const uint8_t* data, size_t size) {
    init_once();
    const Input in = split_input(data, size);
    if (in.parts.size() < 2) {
        return;
    }
    Scratch& s = scratch();
    s.clear();
    const std::string model_path = s.write("model.bin", in.parts[0]);
    const std::string lora_path  = s.write("lora.safetensors", in.parts[1]);
    ModelLoader loader;
    if (!open_in_role(loader, in.role, model_path)) {
        return;
    }
    LoadedModel model;
    if (!load_model(loader, in.flags & ~kFlagMmap, model)) {
        return;
    }
    const SDVersion version = model.version == VERSION_COUNT ? VERSION_SD1 : model.version;
    const std::string prefix = (in.flags & kFlagHighNoise) ? "model.high_noise_" : "";
    auto lora = std::make_shared<GGMLLoraModel>("fuzz", cpu(), lora_path, prefix, version, cpu());
    if (!lora->load_from_file(1, nullptr)) {
        return;
    }
    std::set<std::string> names;
    for (const auto& entry : model.tensors) {
        names.insert(entry.first);
    }
    if (verbosity() > 1) {
        std::fprintf(stderr, "version %s\n", model_version_to_str[version]);
        for (const auto& name : names) std::fprintf(stderr, "model: %s\n", name.c_str());
        for (const auto& t : lora->lora_tensors) std::fprintf(stderr, "lora: %s\n", t.first.c_str());
    }
    lora->preprocess_lora_tensors(names);
    lora->tensors_without_target(names);
    // A few of the layers the file names: two linears and two convolutions.
    std::set<std::string> keys;
    for (const auto& t : lora->lora_tensors) {
        keys.insert(t.first);
    }
    int linears = 0, convs = 0;
    for (const auto& entry : model.tensors) {
        const std::string& name = entry.first;
        int& count = ggml_n_dims(entry.second) == 4 ? convs : linears;
        if (count >= 2 || name.size() < 7 || name.compare(name.size() - 7, 7, ".weight") != 0) {
            continue;
        }
        const std::string stem = "lora." + prefix + name.substr(0, name.size() - 6);
        auto it = keys.lower_bound(stem);
        if (it != keys.end() && it->compare(0, stem.size(), stem) == 0) {
            run_layer_with_lora(lora, name, entry.second);
            count++;
        }
    }
    lora->apply(model.tensors, names, version, 1);
}

}  // namespace qd_fuzz
