/*
 * Makes LoRA adapter tensors in the kohya naming and writes tensor lists as safetensors, GGUF or a
 * torch checkpoint. test_set_kohya_lora picks the target modules, from a name list for the UNet
 * and from fixed sizes for the text encoder, and add_pair gives each a down factor, an up factor
 * and an alpha. write_lora_tensors checks the value counts first and then hands over to one writer
 * per format. The writers share stored_bytes, so a tensor has the same bytes in each format that
 * accepts its type. Failures return false, with a message if error is not null.
 */
#include "test_model/lora.h"

#include <fstream>
#include <memory>
#include <sstream>

#include "common/fixture_weights.h"
#include "common/st_writer.h"
#include "ggml.h"
#include "model_io/gguf_io.h"
#include "model_io/safetensors_io.h"
#include "test_model/torch_pickle.h"
#include "test_model/zip_writer.h"

namespace qd_test {

namespace {

using Bytes = std::vector<uint8_t>;

// An empty shape gives 1, which is how a scalar such as alpha passes the value check with its
// single value.
int64_t element_count(const LoraTensor& t) {
    int64_t n = 1;
    for (int64_t s : t.torch_shape) n *= s;
    return n;
}

// Only F32 and F16 are checked; other types pass, as their values are not converted.
bool check_values(const LoraTensor& t, std::string* error) {
    if ((t.dtype == "F32" || t.dtype == "F16") && (int64_t)t.values.size() != element_count(t)) {
        if (error) *error = "tensor '" + t.name + "' has " + std::to_string(t.values.size()) + " values for " +
                            std::to_string(element_count(t)) + " elements";
        return false;
    }
    return true;
}

// Types other than F32 and F16 get zero bytes, one per entry of values and at least one, so the
// tensor is never empty.
Bytes stored_bytes(const LoraTensor& t) {
    if (t.dtype == "F16") {
        std::vector<ggml_fp16_t> half(t.values.size());
        ggml_fp32_to_fp16_row(t.values.data(), half.data(), (int64_t)half.size());
        return as_bytes(half);
    }
    if (t.dtype == "F32") {
        return as_bytes(t.values);
    }
    return Bytes(std::max<size_t>(1, t.values.size()), 0);
}

bool write_st(const std::string& path, const std::vector<LoraTensor>& tensors, std::string* error,
              const std::map<std::string, std::string>& metadata) {
    std::vector<StTensor> st;
    for (const LoraTensor& t : tensors) {
        st.push_back({t.name, t.dtype, t.torch_shape, stored_bytes(t)});
    }
    write_safetensors(path, st, metadata);
    std::ifstream check(path, std::ios::binary);
    if (!check) {
        if (error) *error = "cannot write " + path;
        return false;
    }
    return true;
}

bool write_gg(const std::string& path, const std::vector<LoraTensor>& tensors, std::string* error) {
    // The last field turns allocation off: the context holds only tensor headers, and the data
    // stays in the byte vectors below.
    ggml_init_params p{ggml_tensor_overhead() * (tensors.size() + 1), nullptr, true};
    std::unique_ptr<ggml_context, decltype(&ggml_free)> ctx(ggml_init(p), ggml_free);
    std::vector<Bytes> data;
    data.reserve(tensors.size());
    std::vector<TensorWriteInfo> infos;
    for (const LoraTensor& t : tensors) {
        if (t.dtype != "F32" && t.dtype != "F16") {
            if (error) *error = "GGUF test files hold F32 and F16 only ('" + t.name + "')";
            return false;
        }
        // ggml lists the innermost dimension first, so torch {320, 4} becomes {4, 320}. The bytes
        // need no reordering.
        std::vector<int64_t> ne(t.torch_shape.rbegin(), t.torch_shape.rend());
        // A scalar is written as one dimension of size 1.
        if (ne.empty()) ne.push_back(1);
        ggml_tensor* g = ggml_new_tensor(ctx.get(), t.dtype == "F16" ? GGML_TYPE_F16 : GGML_TYPE_F32, (int)ne.size(),
                                         ne.data());
        ggml_set_name(g, t.name.c_str());
        data.push_back(stored_bytes(t));
        // The tensor only borrows this buffer, so data has to live until write_gguf_file returns.
        g->data = data.back().data();
        TensorWriteInfo info;
        for (size_t k = 0; k < ne.size(); k++) info.ne[k] = ne[k];
        info.n_dims = (int32_t)ne.size();
        info.tensor = g;
        infos.push_back(info);
    }
    return write_gguf_file(path, infos, error);
}

bool write_ckpt(const std::string& path, const std::vector<LoraTensor>& tensors, std::string* error) {
    TorchPickle pk;
    // 0x28 is the pickle MARK. The names and tensors pushed after it are gathered by the closing
    // SETITEMS into the dict.
    pk.ordered_dict().op(0x28);
    for (size_t i = 0; i < tensors.size(); i++) {
        if (tensors[i].dtype != "F32" && tensors[i].dtype != "F16") {
            if (error) *error = "checkpoint test files hold F32 and F16 only ('" + tensors[i].name + "')";
            return false;
        }
        // i names the storage that holds this tensor, so storages below must be filled in the same
        // order as tensors.
        pk.str(tensors[i].name).tensor(tensors[i].dtype == "F16", tensors[i].torch_shape, i, element_count(tensors[i]));
    }
    pk.op(0x75).op(0x2E);  // SETITEMS, STOP

    std::vector<Bytes> storages;
    for (const LoraTensor& t : tensors) storages.push_back(stored_bytes(t));
    return write_torch_archive(path, pk.b, storages, error);
}

// Selects by ending: the attention projections, the projections around a first attention, and a
// single convolution, which brings a four-dimensional weight into the set.
bool is_unet_target(const std::string& diffusers_name) {
    static const char* const suffixes[] = {
        ".to_q.weight", ".to_k.weight", ".to_v.weight", ".to_out.0.weight", "attentions.0.proj_in.weight",
        "attentions.0.proj_out.weight", "down_blocks.0.resnets.0.conv1.weight",
    };
    for (const char* s : suffixes) {
        const std::string suffix = s;
        if (diffusers_name.size() >= suffix.size() &&
            diffusers_name.compare(diffusers_name.size() - suffix.size(), suffix.size(), suffix) == 0) {
            return true;
        }
    }
    return false;
}

// Only the module part is changed: "mid_block.attentions.0.proj_in" becomes
// "lora_unet_mid_block_attentions_0_proj_in".
std::string kohya_key(const std::string& prefix, std::string module) {
    for (char& c : module) {
        if (c == '.') c = '_';
    }
    return prefix + module;
}

// down [r, in, (kh, kw)] and up [out, r, (1, 1)] for a module whose weight
// has the given shape; the up factor is halved so the adapter changes the
// networks without swamping them.
void add_pair(const std::string& key, const std::vector<int64_t>& weight_shape, const TestSetLoraOptions& o,
              std::vector<LoraTensor>& out) {
    // At rank 4 a convolution of {320, 320, 3, 3} gives down {4, 320, 3, 3} and up {320, 4, 1, 1};
    // a linear of {3072, 768} gives {4, 768} and {3072, 4}. The kernel stays with the down factor.
    std::vector<int64_t> down_shape = weight_shape;
    down_shape[0] = o.rank;
    std::vector<int64_t> up_shape = {weight_shape[0], o.rank};
    if (weight_shape.size() == 4) {
        up_shape.push_back(1);
        up_shape.push_back(1);
    }
    LoraTensor down{key + ".lora_down.weight", down_shape, fixture_tensor("lora:" + key + ".lora_down.weight", down_shape)};
    LoraTensor up{key + ".lora_up.weight", up_shape, fixture_tensor("lora:" + key + ".lora_up.weight", up_shape)};
    for (float& v : up.values) v *= 0.5f;
    out.push_back(std::move(down));
    out.push_back(std::move(up));
    out.push_back({key + ".alpha", {}, {o.alpha}});
}

}  // namespace

bool write_lora_tensors(const std::string& path, LoraFileFormat format, const std::vector<LoraTensor>& tensors,
                        std::string* error, const std::map<std::string, std::string>& metadata) {
    // Every tensor is checked before a writer starts, so a wrong count leaves no file behind.
    for (const LoraTensor& t : tensors) {
        if (!check_values(t, error)) return false;
    }
    switch (format) {
        case LoraFileFormat::Safetensors:
            return write_st(path, tensors, error, metadata);
        case LoraFileFormat::GGUF:
            return write_gg(path, tensors, error);
        case LoraFileFormat::Ckpt:
            return write_ckpt(path, tensors, error);
    }
    return false;
}

// Appends to out without clearing it. The UNet modules come first, in the order of the list file,
// then the text encoder layers.
bool test_set_kohya_lora(const std::string& fixtures_dir, const TestSetLoraOptions& options,
                         std::vector<LoraTensor>& out, std::string* error) {
    if (options.rank < 1) {
        if (error) *error = "rank must be at least 1";
        return false;
    }
    if (options.unet) {
        const std::string list_path = fixtures_dir + "/e2e/diffusers_names.txt";
        std::ifstream list(list_path);
        if (!list) {
            if (error) *error = "cannot read " + list_path;
            return false;
        }
        std::string line;
        while (std::getline(list, line)) {
            std::istringstream fields(line);
            std::string component, diffusers_name, checkpoint_name, shape_text;
            // Lines with fewer than four fields are skipped like those of other components, not
            // reported. checkpoint_name is read only to reach the shape after it.
            if (!(fields >> component >> diffusers_name >> checkpoint_name >> shape_text) || component != "unet" ||
                !is_unet_target(diffusers_name)) {
                continue;
            }
            std::vector<int64_t> shape;
            std::stringstream ss(shape_text);
            std::string d;
            while (std::getline(ss, d, ',')) shape.push_back(std::stoll(d));
            // Cutting 7 characters is valid because each ending accepted by is_unet_target
            // finishes in ".weight".
            const std::string module = diffusers_name.substr(0, diffusers_name.size() - 7);  // ".weight"
            add_pair(kohya_key("lora_unet_", module), shape, options, out);
        }
    }
    if (options.text_encoder) {
        // Shapes are {out, in}, so fc1 is {3072, 768} and fc2 the reverse. Six modules in each of
        // 12 layers give 72 modules, or 216 tensors.
        const int64_t width = 768, mlp = 3072;
        for (int layer = 0; layer < 12; layer++) {
            const std::string base = "text_model.encoder.layers." + std::to_string(layer) + ".";
            for (const char* proj : {"q_proj", "k_proj", "v_proj", "out_proj"}) {
                add_pair(kohya_key("lora_te_", base + "self_attn." + proj), {width, width}, options, out);
            }
            add_pair(kohya_key("lora_te_", base + "mlp.fc1"), {mlp, width}, options, out);
            add_pair(kohya_key("lora_te_", base + "mlp.fc2"), {width, mlp}, options, out);
        }
    }
    return true;
}

}  // namespace qd_test
