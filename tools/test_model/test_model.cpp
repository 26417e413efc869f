/*
 * Builds lists of tensor descriptions for a small test model and turns them into files. A
 * TestModelTensor carries no data: it names the fixture values it stands for and how to reshape
 * them, and test_model_values produces the floats when a file is written. The lists come from
 * add_clip and the text files of the fixture directory; the diffusers functions then copy entries
 * under other names while the value fields stay as they were, so both layouts hold the same
 * weights. Writing ends in write_tensor_file, which declares the whole list to a streaming writer
 * before sending data in the same order.
 */
#include "test_model/test_model.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <sstream>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "common/fixture_weights.h"
#include "ggml.h"
#include "model_io/gguf_io.h"
#include "model_io/safetensors_io.h"

namespace qd_test {

namespace {

// Ends in text_model., one level deeper than the prefix diffusers_files strips, so the names in
// the text_encoder file still begin with text_model.
const char* const kClipPrefix = "cond_stage_model.transformer.text_model.";

// Shapes are in PyTorch order, so a linear weight is {outputs, inputs}: mlp.fc1 widens 768 to 3072
// and is {3072, 768}, and its bias has 3072 entries. Entries are appended in the order the writers
// later store them.
void add_clip(std::vector<TestModelTensor>& out) {
    const int64_t width = 768, layers = 12, mlp = 3072, vocab = 49408, positions = 77;
    auto add = [&](const std::string& rest, std::vector<int64_t> shape) {
        TestModelTensor t;
        t.name = kClipPrefix + rest;
        // Rank alone picks the storage type: embeddings and weight matrices become F16, while
        // biases and layer norm weights, having one dimension, stay F32.
        t.f16 = shape.size() >= 2;
        t.torch_shape = std::move(shape);
        // The values are keyed by the full checkpoint name, prefix included, so changing the
        // prefix or a name also changes the numbers the tensor holds.
        t.value_name = t.name;
        t.value_shape = t.torch_shape;
        out.push_back(std::move(t));
    };
    add("embeddings.token_embedding.weight", {vocab, width});
    add("embeddings.position_embedding.weight", {positions, width});
    for (int64_t i = 0; i < layers; i++) {
        const std::string p = "encoder.layers." + std::to_string(i) + ".";
        for (const char* proj : {"k_proj", "v_proj", "q_proj", "out_proj"}) {
            add(p + "self_attn." + proj + ".weight", {width, width});
            add(p + "self_attn." + proj + ".bias", {width});
        }
        add(p + "layer_norm1.weight", {width});
        add(p + "layer_norm1.bias", {width});
        add(p + "mlp.fc1.weight", {mlp, width});
        add(p + "mlp.fc1.bias", {mlp});
        add(p + "mlp.fc2.weight", {width, mlp});
        add(p + "mlp.fc2.bias", {width});
        add(p + "layer_norm2.weight", {width});
        add(p + "layer_norm2.bias", {width});
    }
    add("final_layer_norm.weight", {width});
    add("final_layer_norm.bias", {width});
}

}  // namespace

// Appends to lines without clearing it. Only a '#' in the first column marks a comment; a line of
// blanks is kept, and the callers that split lines into fields then reject it.
bool read_list_lines(const std::string& path, std::vector<std::string>& lines, std::string* error) {
    std::ifstream in(path);
    if (!in) {
        if (error) *error = "cannot read " + path;
        return false;
    }
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line[0] != '#') {
            lines.push_back(line);
        }
    }
    return true;
}

// Empty text gives an empty shape. A piece that does not start with a number makes std::stoll
// throw instead of returning an error.
std::vector<int64_t> parse_shape(const std::string& text) {
    std::vector<int64_t> shape;
    std::istringstream dims(text);
    std::string d;
    while (std::getline(dims, d, ',')) {
        shape.push_back(std::stoll(d));
    }
    return shape;
}

// At most one head row applies, so a longer prefix must stand before a shorter one that it begins
// with. The parts rows all run in order, each on the result of the one before: with parts {a, b}
// and {b, c}, the name "a" ends as "c".
std::string renamed(std::string name, const RenameRows& heads, const RenameRows& parts) {
    for (const auto& h : heads) {
        if (name.compare(0, h.first.size(), h.first) == 0) {
            name = h.second + name.substr(h.first.size());
            break;
        }
    }
    for (const auto& p : parts) {
        const size_t at = name.find(p.first);
        if (at != std::string::npos) name.replace(at, p.first.size(), p.second);
    }
    return name;
}

// Appends, so several lists can be joined in one vector. When a line is bad, the tensors read
// before it stay in out. Text after the shape field is ignored.
bool read_listed_tensors(const std::string& path, std::vector<TestModelTensor>& out, std::string* error) {
    std::vector<std::string> lines;
    if (!read_list_lines(path, lines, error)) {
        return false;
    }
    for (const std::string& line : lines) {
        std::istringstream fields(line);
        TestModelTensor t;
        std::string shape;
        if (!(fields >> t.name >> shape)) {
            if (error) *error = "bad line in " + path + ": " + line;
            return false;
        }
        t.torch_shape = parse_shape(shape);
        t.f16 = t.torch_shape.size() >= 2;
        t.value_name = t.name;
        t.value_shape = t.torch_shape;
        out.push_back(std::move(t));
    }
    return true;
}

namespace {

// The rows of each group of `head` moved from adjacent-pair order to
// rotate-half order (row 2i + p to row i + p * head / 2), or back.
std::vector<float> moved_head_rows(const std::vector<float>& values, size_t rows, size_t head, bool to_halves) {
    // rows must divide the number of values and be a multiple of head, and head must be even;
    // test_model_values checks the head conditions before calling.
    const size_t row = values.size() / rows;
    std::vector<float> moved(values.size());
    for (size_t r = 0; r < rows; r++) {
        // h is the head and k the row inside it. With head 8, row 3 is pair 1, member 1, and goes
        // to 1 + 1 * 4 = 5; the way back takes row 5 to 2 * (5 % 4) + 5 / 4 = 3.
        const size_t h = r / head, k = r % head;
        const size_t to = to_halves ? h * head + k / 2 + (k % 2) * (head / 2)
                                    : h * head + 2 * (k % (head / 2)) + k / (head / 2);
        std::copy(values.begin() + static_cast<std::ptrdiff_t>(r * row),
                  values.begin() + static_cast<std::ptrdiff_t>((r + 1) * row),
                  moved.begin() + static_cast<std::ptrdiff_t>(to * row));
    }
    return moved;
}

TensorWritePlan plan_of(const TestModelTensor& t) {
    TensorWritePlan plan;
    plan.name = t.name;
    // BF16 wins when both flags are set. write_tensor_file tests the flags in the same order, and
    // the two must agree or the bytes sent would not match the declared type.
    plan.type = t.bf16 ? GGML_TYPE_BF16 : t.f16 ? GGML_TYPE_F16 : GGML_TYPE_F32;
    plan.n_dims = static_cast<int32_t>(t.torch_shape.size());
    for (size_t i = 0; i < t.torch_shape.size(); i++) {
        // ggml counts dimensions from the innermost, so the PyTorch shape is reversed: {320, 4, 3,
        // 3} becomes ne = {3, 3, 4, 320}. The data itself needs no reordering.
        plan.ne[i] = t.torch_shape[t.torch_shape.size() - 1 - i];
    }
    return plan;
}

}  // namespace

const char* test_model_fixtures_dir() {
    return QD_TEST_MODEL_FIXTURES;
}

std::string ensure_test_model(TestModelFormat format, std::string* error) {
    // Each format has its own cache name, so the three forms of the set can lie side by side in
    // one directory.
    const std::string name = format == TestModelFormat::GGUF        ? "sd1-test.gguf"
                             : format == TestModelFormat::Diffusers ? "sd1-test-diffusers"
                                                                    : "sd1-test.safetensors";
    return ensure_cached_model(
        name, [format](const std::string& path, std::string* err) {
            // Writes to the path handed in, not to one built from name, because the cache gives a
            // temporary path first.
            return write_test_model(path, format, test_model_fixtures_dir(), err);
        },
        error);
}

bool test_model_tensors(const std::string& fixtures_dir, std::vector<TestModelTensor>& out, std::string* error) {
    // Unlike the list readers this starts from an empty vector, so the order is text encoder,
    // UNet, autoencoder. A failure in either list leaves a partial set in out.
    out.clear();
    add_clip(out);
    return read_listed_tensors(fixtures_dir + "/unet/tensors.txt", out, error) &&
           read_listed_tensors(fixtures_dir + "/vae/tensors.txt", out, error);
}

bool kl16_test_vae_tensors(const std::string& fixtures_dir, std::vector<TestModelTensor>& out, std::string* error) {
    std::vector<TestModelTensor> sd1;
    if (!test_model_tensors(fixtures_dir, sd1, error)) return false;
    const std::string vae = "first_stage_model.";
    // Takes a copy of each tensor because its shape is edited below. Results are appended to out,
    // which is not cleared.
    for (auto t : sd1) {
        // The search for quant_conv also matches post_quant_conv, so both convolutions are
        // dropped.
        if (t.name.compare(0, vae.size(), vae) != 0 || t.name.find("quant_conv") != std::string::npos) continue;
        // 16 latent channels instead of 4 (the encoder gives mean and log variance).
        if (t.name == vae + "decoder.conv_in.weight") t.torch_shape[1] = 16;
        // 32 is 16 means plus 16 log variances. The bias changes too because it has one entry per
        // output channel; the decoder's input convolution changes only its input axis, so its bias
        // keeps its size.
        if (t.name == vae + "encoder.conv_out.weight" || t.name == vae + "encoder.conv_out.bias") t.torch_shape[0] = 32;
        // The value shape has to follow the edit, or the fixture generator would still return the
        // number of values for 4 channels.
        t.value_shape = t.torch_shape;
        t.f16         = t.torch_shape.size() > 1;
        out.push_back(t);
    }
    return true;
}

namespace {

// One line of the diffusers name list: component folder, diffusers name,
// checkpoint name, diffusers shape.
struct DiffusersRow {
    std::string component, diffusers_name, checkpoint_name;
    std::vector<int64_t> shape;
};

bool read_diffusers_rows(const std::string& fixtures_dir, std::vector<DiffusersRow>& rows, std::string* error) {
    const std::string list = fixtures_dir + "/e2e/diffusers_names.txt";
    std::vector<std::string> lines;
    if (!read_list_lines(list, lines, error)) {
        return false;
    }
    // Rows keep the order of the list, which becomes the tensor order in the files built from
    // them.
    for (const std::string& line : lines) {
        std::istringstream fields(line);
        DiffusersRow r;
        std::string shape;
        if (!(fields >> r.component >> r.diffusers_name >> r.checkpoint_name >> shape)) {
            if (error) *error = "bad line in " + list + ": " + line;
            return false;
        }
        r.shape = parse_shape(shape);
        rows.push_back(std::move(r));
    }
    return true;
}

// The same weights under diffusers names, grouped by the file of the folder
// they go to.
bool diffusers_files(const std::vector<TestModelTensor>& tensors, const std::string& fixtures_dir,
                     std::map<std::string, std::vector<TestModelTensor>>& files, std::string* error) {
    // Holds pointers into tensors, so that vector must not change while the map is in use. If a
    // name occurs twice, the last one wins.
    std::map<std::string, const TestModelTensor*> by_name;
    for (const auto& t : tensors) {
        by_name[t.name] = &t;
    }
    // The text encoder needs no rows in the name list: cutting this prefix is the whole rename,
    // for instance to text_model.final_layer_norm.bias.
    const std::string clip_prefix = "cond_stage_model.transformer.";
    for (const auto& t : tensors) {
        if (t.name.compare(0, clip_prefix.size(), clip_prefix) == 0) {
            TestModelTensor d = t;
            d.name = t.name.substr(clip_prefix.size());
            files["text_encoder/model.safetensors"].push_back(std::move(d));
        }
    }
    std::vector<DiffusersRow> rows;
    if (!read_diffusers_rows(fixtures_dir, rows, error)) {
        return false;
    }
    for (const DiffusersRow& r : rows) {
        auto it = by_name.find(r.checkpoint_name);
        // A row without its tensor is an error, but a tensor without a row is silently left out of
        // the folder.
        if (it == by_name.end()) {
            if (error) *error = "no checkpoint tensor " + r.checkpoint_name;
            return false;
        }
        // The copy keeps value_name, value_shape and the storage flags of the checkpoint tensor;
        // only the name and the declared shape change. The new shape must therefore have the same
        // number of elements.
        TestModelTensor d = *it->second;
        d.name = r.diffusers_name;
        d.torch_shape = r.shape;
        files[r.component + "/diffusion_pytorch_model.safetensors"].push_back(std::move(d));
    }
    return true;
}

bool write_diffusers(const std::string& dir, const std::vector<TestModelTensor>& tensors,
                     const std::string& fixtures_dir, std::string* error) {
    std::map<std::string, std::vector<TestModelTensor>> files;
    // All file lists are built before anything is written, so a bad name list leaves no partial
    // folder.
    return diffusers_files(tensors, fixtures_dir, files, error) && write_folder_files(dir, files, error);
}

}  // namespace

bool write_folder_files(const std::string& dir, const std::map<std::string, std::vector<TestModelTensor>>& files,
                        std::string* error) {
    for (const auto& entry : files) {
        // The map key is a path relative to dir, such as text_encoder/model.safetensors, so its
        // parent is the component folder.
        const std::filesystem::path path = std::filesystem::path(dir) / entry.first;
        std::error_code ec;
        // The error_code form does not throw. The code is not examined here, and success is judged
        // by the write that follows. Files written before a failing one stay in place.
        std::filesystem::create_directories(path.parent_path(), ec);
        if (!write_tensor_file(path.string(), TestModelFormat::Safetensors, entry.second, error)) {
            return false;
        }
    }
    return true;
}

bool diffusers_vae_tensors(const std::vector<TestModelTensor>& tensors, const std::string& fixtures_dir,
                           std::vector<TestModelTensor>& out, std::string* error) {
    std::map<std::string, const TestModelTensor*> by_name;
    for (const auto& t : tensors) by_name[t.name] = &t;
    std::vector<DiffusersRow> rows;
    if (!read_diffusers_rows(fixtures_dir, rows, error)) return false;
    // Number of elements of a shape, 1 for an empty one.
    auto count = [](const std::vector<int64_t>& shape) {
        int64_t n = 1;
        for (int64_t d : shape) n *= d;
        return n;
    };
    for (const DiffusersRow& r : rows) {
        auto it = by_name.find(r.checkpoint_name);
        // Here a listed tensor that is absent is skipped, where diffusers_files fails: a derived
        // set may have dropped some, as kl16_test_vae_tensors drops the quant convolutions.
        if (r.component != "vae" || it == by_name.end()) continue;
        TestModelTensor d = *it->second;
        d.name = r.diffusers_name;
        // The listed shape is taken only if it regroups the same elements: {512, 512} can replace
        // {512, 512, 1, 1}, both being 262144. A decoder input kernel widened from 4 to 16
        // channels has four times the listed count and keeps its own shape.
        if (count(r.shape) == count(d.torch_shape)) d.torch_shape = r.shape;
        out.push_back(std::move(d));
    }
    return true;
}

std::vector<TestModelTensor> named_test_tensors(
    const std::string& prefix, const std::vector<std::pair<std::string, std::vector<int64_t>>>& shapes, bool f16) {
    std::vector<TestModelTensor> out;
    for (const auto& [name, shape] : shapes) {
        TestModelTensor t;
        t.name        = prefix + name;
        t.torch_shape = shape;
        t.value_name  = t.name;
        t.value_shape = shape;
        // The flag is applied to each tensor whatever its rank, so a caller wanting F32 vectors
        // beside F16 matrices needs separate calls.
        t.f16         = f16;
        out.push_back(std::move(t));
    }
    return out;
}

// The steps run in a fixed order, each on the result of the one before, and a step whose
// conditions do not hold is skipped without an error. Bounds are checked against value_shape, the
// shape before any selection. The caller must see to it that the final count fits torch_shape.
std::vector<float> test_model_values(const TestModelTensor& t) {
    std::vector<float> values = fixture_tensor(t.value_name, t.value_shape);
    if (t.value_third >= 0 && t.value_third < 3 && values.size() % 3 == 0) {
        // The outermost axis varies slowest, so a third of it is one contiguous run: of 12 values,
        // third 1 is values 4 to 7.
        const size_t part = values.size() / 3;
        values = std::vector<float>(values.begin() + static_cast<std::ptrdiff_t>(part * t.value_third),
                                    values.begin() + static_cast<std::ptrdiff_t>(part * (t.value_third + 1)));
    }
    if (t.value_row_count > 0 && t.value_row_stride > 0 && !t.value_shape.empty() && t.value_shape[0] > 0 &&
        t.value_row_begin >= 0) {
        const size_t row = values.size() / static_cast<size_t>(t.value_shape[0]);
        std::vector<float> runs;
        // With 12 rows, begin 4, count 2 and stride 6 this takes rows 4-5 and 10-11. A run that
        // would pass the last row is dropped whole.
        for (int64_t b = t.value_row_begin; b + t.value_row_count <= t.value_shape[0]; b += t.value_row_stride) {
            runs.insert(runs.end(), values.begin() + static_cast<std::ptrdiff_t>(row * b),
                        values.begin() + static_cast<std::ptrdiff_t>(row * (b + t.value_row_count)));
        }
        // The single run, used when no stride is set. One that does not fit inside the rows leaves
        // the values unselected.
        values = std::move(runs);
    } else if (t.value_row_count > 0 && !t.value_shape.empty() && t.value_shape[0] > 0 &&
        t.value_row_begin >= 0 && t.value_row_begin + t.value_row_count <= t.value_shape[0]) {
        const size_t row = values.size() / static_cast<size_t>(t.value_shape[0]);
        values = std::vector<float>(values.begin() + static_cast<std::ptrdiff_t>(row * t.value_row_begin),
                                    values.begin() + static_cast<std::ptrdiff_t>(row * (t.value_row_begin + t.value_row_count)));
    }
    if (t.value_repeat > 1) {
        // The copy is needed because inserting a vector's own range into itself is not allowed:
        // growth would invalidate the source iterators.
        const std::vector<float> once = values;
        for (int r = 1; r < t.value_repeat; r++) values.insert(values.end(), once.begin(), once.end());
    }
    if (t.value_frame >= 0 && t.value_shape.size() == 5 && t.value_frame < t.value_shape[2]) {
        const size_t outer = static_cast<size_t>(t.value_shape[0] * t.value_shape[1]);
        const size_t frames = static_cast<size_t>(t.value_shape[2]);
        const size_t plane  = static_cast<size_t>(t.value_shape[3] * t.value_shape[4]);
        std::vector<float> frame(outer * plane);
        for (size_t o = 0; o < outer; o++) {
            // Frames lie inside each out/in pair, so a frame is gathered from many places. For
            // shape {2, 3, 4, 1, 1}, frame 2 picks values 2, 6, 10 and so on to 22. The offsets
            // assume the whole kernel is still present, so this does not combine with an earlier
            // selection.
            const auto src = values.begin() + static_cast<std::ptrdiff_t>((o * frames + static_cast<size_t>(t.value_frame)) * plane);
            std::copy(src, src + static_cast<std::ptrdiff_t>(plane),
                      frame.begin() + static_cast<std::ptrdiff_t>(o * plane));
        }
        values = std::move(frame);
    }
    std::vector<std::string> then = t.value_then_names;
    // The single name goes in front of the list, so its values directly follow those of
    // value_name.
    if (!t.value_then_name.empty()) then.insert(then.begin(), t.value_then_name);
    for (const std::string& name : then) {
        // The further tensors are added whole: the third, row, repeat and frame choices above do
        // not touch them, while the steps below act on the joined values.
        const std::vector<float> more = fixture_tensor(name, t.value_shape);
        values.insert(values.end(), more.begin(), more.end());
    }
    const size_t dims = t.value_shape.size();
    if (t.value_transposed && (dims == 2 || dims == 3)) {
        const size_t rows = static_cast<size_t>(t.value_shape[dims - 2]), cols = static_cast<size_t>(t.value_shape[dims - 1]);
        const size_t matrices = dims == 3 ? static_cast<size_t>(t.value_shape[0]) : 1;
        // Values that were cut or joined no longer fill value_shape and are left as they are.
        // Otherwise a 2 x 3 matrix a b c / d e f becomes a d b e c f.
        if (values.size() == matrices * rows * cols) {
            std::vector<float> swapped(values.size());
            for (size_t m = 0; m < matrices; m++) {
                const size_t base = m * rows * cols;
                for (size_t i = 0; i < rows; i++) {
                    for (size_t j = 0; j < cols; j++) swapped[base + j * rows + i] = values[base + i * cols + j];
                }
            }
            values = std::move(swapped);
        }
    }
    // Row 2i + p of each head moves to row i + p * head / 2, or back.
    for (const bool to_halves : {true, false}) {
        // Both directions are tried in turn, so setting both fields to the same size would cancel
        // out.
        const int64_t group = to_halves ? t.value_rotate_half_head : t.value_interleave_head;
        // Heads must be even in size and divide the rows exactly, otherwise rows would be moved
        // across head boundaries.
        if (group > 1 && group % 2 == 0 && !t.value_shape.empty() && t.value_shape[0] % group == 0) {
            values = moved_head_rows(values, static_cast<size_t>(t.value_shape[0]), static_cast<size_t>(group),
                                     to_halves);
        }
    }
    if (t.value_swap_halves && values.size() % 2 == 0) {
        // Rotating by half the length exchanges the halves: 1 2 3 4 becomes 3 4 1 2.
        std::rotate(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2), values.end());
    }
    if (t.value_scale != 1.0f || t.value_offset != 0.0f) {
        for (float& v : values) v = v * t.value_scale + t.value_offset;
    }
    if (t.value_round_f16) {
        // Comes after scaling, so it is the final values that carry F16 precision, and before the
        // norms, which are thus taken from rounded values but are not rounded themselves.
        for (float& v : values) v = ggml_fp16_to_fp32(ggml_fp32_to_fp16(v));
    }
    if (t.value_row_norms && !t.value_shape.empty() && t.value_shape[0] > 0) {
        // Leaves one value per outermost row, so a row 3 4 becomes 5. The sum is kept in double to
        // limit rounding error over long rows.
        const size_t rows = static_cast<size_t>(t.value_shape[0]);
        const size_t row  = values.size() / rows;
        std::vector<float> norms(rows);
        for (size_t o = 0; o < rows; o++) {
            double sum = 0;
            for (size_t i = 0; i < row; i++) sum += static_cast<double>(values[o * row + i]) * values[o * row + i];
            norms[o] = static_cast<float>(std::sqrt(sum));
        }
        values = std::move(norms);
    }
    return values;
}

bool write_tensor_file(const std::string& path, TestModelFormat format, const std::vector<TestModelTensor>& tensors,
                       std::string* error, const std::vector<std::pair<std::string, std::string>>& gguf_strings) {
    std::vector<TensorWritePlan> plans;
    plans.reserve(tensors.size());
    for (const auto& t : tensors) {
        plans.push_back(plan_of(t));
    }
    SafetensorsStreamingWriter st_writer;
    GGUFStreamingWriter gguf_writer;
    gguf_writer.string_keys = gguf_strings;
    // Both writers exist but only the chosen one is used. Any format other than GGUF goes to the
    // safetensors writer, which does not receive gguf_strings.
    StreamingModelWriter& writer = format == TestModelFormat::GGUF ? static_cast<StreamingModelWriter&>(gguf_writer)
                                                                   : static_cast<StreamingModelWriter&>(st_writer);
    // The writer puts the file in place only once finished: one it could not
    // finish (a full disk, a size limit) leaves whatever was at the path.
    if (!writer.write_metadata(path, plans, error)) {
        return false;
    }
    // Conversion buffers live outside the loop so their storage is reused. Values are made one
    // tensor at a time, which keeps the whole set from being in memory at once.
    std::vector<ggml_fp16_t> half;
    std::vector<ggml_bf16_t> brain;
    for (size_t i = 0; i < tensors.size(); i++) {
        const std::vector<float> values = test_model_values(tensors[i]);
        // data points into values, brain or half, so it is good only until the next pass of the
        // loop.
        const void* data = values.data();
        uint64_t nbytes = values.size() * sizeof(float);
        if (tensors[i].bf16) {
            brain.resize(values.size());
            ggml_fp32_to_bf16_row(values.data(), brain.data(), static_cast<int64_t>(values.size()));
            data = brain.data();
            nbytes = brain.size() * sizeof(ggml_bf16_t);
        } else if (tensors[i].f16) {
            half.resize(values.size());
            ggml_fp32_to_fp16_row(values.data(), half.data(), static_cast<int64_t>(values.size()));
            data = half.data();
            nbytes = half.size() * sizeof(ggml_fp16_t);
        }
        // The index refers to the plan at the same position, so tensors and plans must keep one
        // order.
        if (!writer.write_tensor(i, data, nbytes, error)) {
            return false;
        }
    }
    return writer.finish(error);
}

bool write_test_vae(const std::string& path, const std::string& value_salt, const std::string& fixtures_dir,
                    std::string* error) {
    std::vector<TestModelTensor> tensors;
    std::map<std::string, std::vector<TestModelTensor>> files;
    // The whole set is built even though one file is wanted, since the renaming looks up the UNet
    // rows of the list as well.
    if (!test_model_tensors(fixtures_dir, tensors, error) || !diffusers_files(tensors, fixtures_dir, files, error)) {
        return false;
    }
    std::vector<TestModelTensor> vae = files["vae/diffusion_pytorch_model.safetensors"];
    for (auto& t : vae) {
        // Only the key of the values is salted. The tensor names and shapes stay those of the set,
        // so the file loads in the same way with other numbers.
        t.value_name = value_salt + t.value_name;
    }
    return write_tensor_file(path, TestModelFormat::Safetensors, vae, error);
}

bool write_test_model(const std::string& path, TestModelFormat format, const std::string& fixtures_dir,
                      std::string* error) {
    std::vector<TestModelTensor> tensors;
    if (!test_model_tensors(fixtures_dir, tensors, error)) {
        return false;
    }
    // Diffusers must branch off here because path is then a folder, which write_tensor_file cannot
    // produce.
    if (format == TestModelFormat::Diffusers) {
        return write_diffusers(path, tensors, fixtures_dir, error);
    }
    return write_tensor_file(path, format, tensors, error);
}

}  // namespace qd_test
