/*
 * Builds the tensor lists of the SD3 test set and writes them as one file or as a diffusers
 * folder. Transformer and autoencoder lists come from text fixtures, the text encoders from their
 * specs. Entries name the fixture values they hold, so the transformer and autoencoder carry the
 * same weights in both layouts. The ensure functions pass write_sd3_test_model to the shared
 * cache, and failures travel up as false with the reason in error.
 */
#include "test_model/sd3.h"

#include <filesystem>
#include <map>
#include <sstream>
#include <utility>

#include "test_model/t5.h"

namespace qd_test {

namespace {

const char* const kDiffusion = "model.diffusion_model.";
// vae_tensors cuts this many characters off a checkpoint name to get the local one; substr throws
// if a name is shorter.
const char* const kVae = "first_stage_model.";

ClipTextTestSpec clip_l_spec() {
    ClipTextTestSpec s;
    s.hidden = 768;
    s.intermediate = 3072;
    s.heads = 12;
    s.layers = 12;
    return s;
}

// Only the width and storage type are set. With the default 2 heads of 64, a query matrix is 128 x
// 4096. The f16 flag makes t5_test_tensors mark the matrices itself, so this list does not go
// through with_f16.
T5TestSpec t5_spec() {
    T5TestSpec s;
    s.model_dim = 4096;
    s.f16 = true;
    return s;
}

// Lines of a fixture list split into fields.
bool read_fields(const std::string& path, size_t count, std::vector<std::vector<std::string>>& rows,
                 std::string* error) {
    // A row may have more than count fields but not fewer, so callers can index up to count - 1
    // unchecked. After a bad line, rows still holds the rows read before it.
    std::vector<std::string> lines;
    if (!read_list_lines(path, lines, error)) return false;
    for (const std::string& line : lines) {
        std::istringstream fields(line);
        std::vector<std::string> row;
        for (std::string f; fields >> f;) row.push_back(f);
        if (row.size() < count) {
            if (error) *error = "bad line in " + path + ": " + line;
            return false;
        }
        rows.push_back(std::move(row));
    }
    return true;
}

// Marks tensors of two or more dimensions as F16 and clears the mark on the others, such as biases
// and norms.
std::vector<TestModelTensor> with_f16(std::vector<TestModelTensor> t) {
    for (auto& x : t) x.f16 = x.torch_shape.size() >= 2;
    return t;
}

// The autoencoder: the SD 1.x set's layout (decoder ch 32, encoder ch 128)
// with 16 latent channels and no quant convolutions. (checkpoint name,
// diffusers name) of each tensor with its shapes.
bool vae_tensors(std::vector<TestModelTensor>& original, std::vector<TestModelTensor>& diffusers, std::string* error) {
    // Columns: component, diffusers name, checkpoint name, checkpoint shape.
    std::vector<std::vector<std::string>> rows;
    if (!read_fields(std::string(test_model_fixtures_dir()) + "/e2e/diffusers_names.txt", 4, rows, error)) {
        return false;
    }
    for (const auto& r : rows) {
        // The substring also matches post_quant_conv, so the convolutions on both sides of the
        // latent are left out.
        if (r[0] != "vae" || r[2].find("quant_conv") != std::string::npos) continue;
        std::vector<int64_t> ckpt = parse_shape(r[3]);
        std::vector<int64_t> diff = ckpt;
        const std::string local = r[2].substr(std::string(kVae).size());
        // Layers touching the latent are resized. Weights are {out, in, k, k}, so index 1 is the
        // decoder's input, 16; the encoder puts out 32, a mean and a log variance for each latent
        // channel, and its bias must follow.
        if (local == "decoder.conv_in.weight") ckpt[1] = 16;
        if (local == "encoder.conv_out.weight" || local == "encoder.conv_out.bias") ckpt[0] = 32;
        // diffusers stores the attention projections as matrices.
        if (ckpt.size() == 4 && ckpt[2] == 1 && ckpt[3] == 1 && r[1].find("attentions") != std::string::npos) {
            diff = {ckpt[0], ckpt[1]};
        } else {
            diff = ckpt;
        }
        // One record serves both lists: the first push_back copies it, then only the name and
        // stored shape change. value_name and value_shape stay the checkpoint's, so both layouts
        // hold equal values.
        TestModelTensor t;
        t.name = r[2];
        t.torch_shape = ckpt;
        t.value_name = r[2];
        t.value_shape = ckpt;
        t.f16 = ckpt.size() >= 2;
        original.push_back(t);
        t.name = r[1];
        t.torch_shape = diff;
        diffusers.push_back(std::move(t));
    }
    return true;
}

// The tensor lists of a variant: "mmdit_tensors.txt" for "rms", else
// "mmdit_tensors_<variant>.txt" (likewise for the diffusers list).
bool variant_list(const std::string& stem, const std::string& variant, std::string& path, std::string* error) {
    // Checked first, so that a mistyped variant gets its own message. "ln" with the stem
    // "mmdit_tensors" gives "/sd3/mmdit_tensors_ln.txt"; "rms" gets no suffix.
    if (variant != "rms" && variant != "ln" && variant != "plain") {
        if (error) *error = "unknown SD3 test variant '" + variant + "'";
        return false;
    }
    path = std::string(test_model_fixtures_dir()) + "/sd3/" + stem + (variant == "rms" ? "" : "_" + variant) + ".txt";
    return true;
}

bool mmdit_tensors(const std::string& variant, std::vector<TestModelTensor>& out, std::string* error) {
    std::vector<std::vector<std::string>> rows;
    std::string list;
    if (!variant_list("mmdit_tensors", variant, list, error) || !read_fields(list, 2, rows, error)) {
        return false;
    }
    for (const auto& r : rows) {
        TestModelTensor t;
        t.name = r[0];
        t.torch_shape = parse_shape(r[1]);
        t.value_name = r[0];
        t.value_shape = t.torch_shape;
        out.push_back(std::move(t));
    }
    return true;
}

// Joins two lists: each diffusers row names the original tensor its values come from, whose shape
// is looked up in the original list. value_shape can therefore differ from torch_shape.
bool mmdit_diffusers(const std::string& variant, std::vector<TestModelTensor>& out, std::string* error) {
    std::vector<std::vector<std::string>> rows;
    std::vector<TestModelTensor> original;
    std::string list;
    if (!variant_list("mmdit_diffusers", variant, list, error) || !read_fields(list, 5, rows, error) ||
        !mmdit_tensors(variant, original, error)) {
        return false;
    }
    std::map<std::string, std::vector<int64_t>> shapes;
    for (const auto& t : original) shapes[t.name] = t.torch_shape;
    for (const auto& r : rows) {
        auto it = shapes.find(r[2]);
        if (it == shapes.end()) {
            if (error) *error = "no transformer tensor " + r[2];
            return false;
        }
        TestModelTensor t;
        t.name = r[0];
        t.torch_shape = parse_shape(r[1]);
        t.value_name = r[2];
        t.value_shape = it->second;
        t.value_third = std::stoi(r[3]);
        t.value_swap_halves = r[4] == "1";
        out.push_back(std::move(t));
    }
    return true;
}

void append(std::vector<TestModelTensor>& out, const std::vector<TestModelTensor>& more) {
    out.insert(out.end(), more.begin(), more.end());
}

}  // namespace

// The tensor list and the installed sizes both come from this spec, so a change here keeps the
// file and the engine in step.
ClipTextTestSpec sd3_clip_g_spec() {
    ClipTextTestSpec s;
    s.hidden = 48;
    s.intermediate = 96;
    s.projection = 40;
    s.gelu = true;
    return s;
}

CLIPSizes sd3_clip_g_sizes() { return clip_text_test_sizes(sd3_clip_g_spec()); }

// On failure out may already hold some parts, so use it only when the result is true.
bool sd3_test_tensors(const SD3TestSpec& spec, std::vector<TestModelTensor>& out, std::string* error) {
    out.clear();
    if (!mmdit_tensors(spec.variant, out, error)) return false;
    if (spec.clip_l) append(out, with_f16(clip_text_test_tensors(clip_l_spec(), "text_encoders.clip_l.transformer.text_model.")));
    if (spec.clip_g) append(out, with_f16(clip_text_test_tensors(sd3_clip_g_spec(), "text_encoders.clip_g.transformer.text_model.")));
    if (spec.t5) append(out, t5_test_tensors(t5_spec(), "text_encoders.t5xxl.transformer."));
    std::vector<TestModelTensor> vae, unused;
    if (!vae_tensors(vae, unused, error)) return false;
    append(out, vae);
    return true;
}

bool sd3_diffusers_files(const SD3TestSpec& spec,
                         std::vector<std::pair<std::string, std::vector<TestModelTensor>>>& out, std::string* error) {
    out.clear();
    std::vector<TestModelTensor> transformer, vae, unused;
    // Both fixture lists are read before the first push_back, so a failure leaves out empty.
    if (!mmdit_diffusers(spec.variant, transformer, error) || !vae_tensors(unused, vae, error)) return false;
    out.push_back({"transformer/diffusion_pytorch_model.safetensors", transformer});
    out.push_back({"vae/diffusion_pytorch_model.safetensors", vae});
    if (spec.clip_l) out.push_back({"text_encoder/model.safetensors", with_f16(clip_text_test_tensors(clip_l_spec(), "text_model."))});
    if (spec.clip_g) out.push_back({"text_encoder_2/model.safetensors", with_f16(clip_text_test_tensors(sd3_clip_g_spec(), "text_model."))});
    if (spec.t5) out.push_back({"text_encoder_3/model.safetensors", t5_test_tensors(t5_spec(), "")});
    return true;
}

bool write_sd3_test_model(const std::string& path, TestModelFormat format, const SD3TestSpec& spec,
                          std::string* error) {
    if (format != TestModelFormat::Diffusers) {
        std::vector<TestModelTensor> tensors;
        return sd3_test_tensors(spec, tensors, error) && write_tensor_file(path, format, tensors, error);
    }
    std::vector<std::pair<std::string, std::vector<TestModelTensor>>> files;
    if (!sd3_diffusers_files(spec, files, error)) return false;
    for (const auto& f : files) {
        const std::filesystem::path file = std::filesystem::path(path) / f.first;
        std::error_code ec;
        // The file's subfolder must exist before the write; the error_code overload does not
        // throw.
        std::filesystem::create_directories(file.parent_path(), ec);
        if (!write_tensor_file(file.string(), TestModelFormat::Safetensors, f.second, error)) return false;
    }
    return true;
}

std::string ensure_sd3_test_model(TestModelFormat format, std::string* error) {
    // Each layout needs its own cache name, or one would be taken for another. The default spec
    // below means the "rms" transformer with all three text encoders.
    const std::string name = format == TestModelFormat::GGUF        ? "sd3-test.gguf"
                             : format == TestModelFormat::Diffusers ? "sd3-test-diffusers"
                                                                    : "sd3-test.safetensors";
    return ensure_cached_model(
        name, [format](const std::string& path, std::string* err) {
            return write_sd3_test_model(path, format, SD3TestSpec{}, err);
        },
        error);
}

// The variant is part of the file name, so variants do not collide; "rms" gives
// sd3-test-rms.safetensors beside the main set's sd3-test.safetensors.
std::string ensure_sd3_variant_model(const std::string& variant, std::string* error) {
    SD3TestSpec spec;
    spec.variant = variant;
    return ensure_cached_model(
        "sd3-test-" + variant + ".safetensors",
        [spec](const std::string& path, std::string* err) {
            return write_sd3_test_model(path, TestModelFormat::Safetensors, spec, err);
        },
        error);
}

}  // namespace qd_test
