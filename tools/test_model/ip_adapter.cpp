/*
 * Makes the tensors of a small image adapter and writes them as a PyTorch checkpoint. Two tables
 * give the index and width of each attention layer of the tiny UNets, and the set builder adds a
 * key and a value matrix for each entry behind one of two image projections. The writer groups the
 * tensors by the first piece of their names, turns the values into bytes, and then emits either
 * the legacy stream or a zip archive with a hand-built pickle.
 */
#include "test_model/ip_adapter.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "ggml.h"
#include "test_model/torch_legacy_writer.h"
#include "test_model/torch_pickle.h"
#include "test_model/zip_writer.h"

namespace qd_test {

std::vector<std::pair<int, int64_t>> ip_adapter_tiny_unet_layers() {
    // Down blocks (two layers per level at 32, 64, 128), up blocks (three
    // per level at 128, 64, 32), then the middle block: the order in which
    // the adapter files count the UNet's attention layers.
    const int64_t widths[] = {32, 32, 64, 64, 128, 128, 128, 128, 128, 64, 64, 64, 32, 32, 32, 128};
    std::vector<std::pair<int, int64_t>> out;
    for (int i = 0; i < 16; ++i) {
        // Layer i gets the odd index 2i + 1, so the 16 layers run from 1 to 31.
        out.emplace_back(2 * i + 1, widths[i]);
    }
    return out;
}

std::vector<std::pair<int, int64_t>> ip_adapter_tiny_sdxl_layers() {
    // Transformer blocks per attention layer and its width, in the files'
    // order: down blocks (level 1: two layers of 2 blocks at 64; level 2:
    // two of 10 at 128), up blocks (three of 10 at 128, three of 2 at 64),
    // then the middle block (10 at 128).
    const std::pair<int, int64_t> layers[] = {{2, 64},  {2, 64},  {10, 128}, {10, 128}, {10, 128}, {10, 128},
                                              {10, 128}, {2, 64}, {2, 64},   {2, 64},   {10, 128}};
    std::vector<std::pair<int, int64_t>> out;
    for (const auto& [blocks, width] : layers) {
        for (int b = 0; b < blocks; ++b) {
            // The count so far gives the next index, continuing across attention layers: the third
            // one starts after 2 + 2 blocks, at 2 * 4 + 1 = 9. The 70 blocks end at 139.
            out.emplace_back(2 * static_cast<int>(out.size()) + 1, width);
        }
    }
    return out;
}

std::vector<TestModelTensor> ip_adapter_test_tensors(const IPAdapterTestSpec& s) {
    std::vector<TestModelTensor> out;
    auto add = [&](const std::string& name, std::vector<int64_t> shape) {
        TestModelTensor t;
        t.name = name;
        t.torch_shape = shape;
        // Everything with more than one dimension follows the F16 switch, the resampler's latents
        // included; biases and norms stay F32.
        t.f16 = s.f16 && shape.size() > 1;
        t.value_name = name;
        t.value_shape = shape;
        out.push_back(t);
    };
    auto norm = [&](const std::string& name, int64_t width) {
        add(name + ".weight", {width});
        add(name + ".bias", {width});
    };
    const std::string p = "image_proj.";
    if (s.resampler) {
        add(p + "latents", {1, s.tokens, s.dim});
        add(p + "proj_in.weight", {s.dim, s.image_width});
        add(p + "proj_in.bias", {s.dim});
        add(p + "proj_out.weight", {s.token_width, s.dim});
        add(p + "proj_out.bias", {s.token_width});
        norm(p + "norm_out", s.token_width);
        for (int64_t i = 0; i < s.depth; ++i) {
            // A skipped layer keeps its number free: depth 3 without layer 1 writes layers 0 and
            // 2, not 0 and 1.
            if (std::find(s.missing_layers.begin(), s.missing_layers.end(), i) != s.missing_layers.end()) {
                continue;
            }
            const std::string l = p + "layers." + std::to_string(i);
            norm(l + ".0.norm1", s.dim);
            norm(l + ".0.norm2", s.dim);
            add(l + ".0.to_q.weight", {s.dim, s.dim});
            // Keys and values share one matrix, hence twice dim rows.
            add(l + ".0.to_kv.weight", {2 * s.dim, s.dim});
            add(l + ".0.to_out.weight", {s.dim, s.dim});
            norm(l + ".1.0", s.dim);
            add(l + ".1.1.weight", {s.ff_inner, s.dim});
            add(l + ".1.3.weight", {s.dim, s.ff_inner});
        }
    } else {
        // One matrix produces all tokens at once, 4 * 768 = 3072 rows by default, while the norm
        // below has the width of a single token.
        add(p + "proj.weight", {s.tokens * s.token_width, s.image_width});
        add(p + "proj.bias", {s.tokens * s.token_width});
        norm(p + "norm", s.token_width);
    }
    if (s.unet_branches) {
        for (const auto& layer : s.sdxl ? ip_adapter_tiny_sdxl_layers() : ip_adapter_tiny_unet_layers()) {
            const std::string l = "ip_adapter." + std::to_string(layer.first);
            // The rows follow the width of the UNet layer and the columns the token width, so the
            // spec's token_width must be the one the UNet's cross-attention reads.
            add(l + ".to_k_ip.weight", {layer.second, s.token_width});
            add(l + ".to_v_ip.weight", {layer.second, s.token_width});
        }
    }
    return out;
}

// Each tensor name needs a dot: the group is the part before it, and taking the rest of a name
// without one would throw.
bool write_ip_adapter_checkpoint(const std::string& path, const std::vector<TestModelTensor>& tensors,
                                 std::string* error, TorchForm form) {
    // The groups hold indices, not tensors, so a tensor's storage can be found by its place in the
    // input. The map sorts by name, which puts "image_proj" ahead of "ip_adapter".
    std::map<std::string, std::vector<size_t>> groups;
    for (size_t i = 0; i < tensors.size(); ++i) {
        const size_t dot = tensors[i].name.find('.');
        groups[tensors[i].name.substr(0, dot)].push_back(i);
    }
    // One byte buffer per tensor, in input order. The zip form refers to buffers by this index, so
    // the order must not change after this point.
    std::vector<std::vector<uint8_t>> storages(tensors.size());
    for (size_t i = 0; i < tensors.size(); ++i) {
        const std::vector<float> v = test_model_values(tensors[i]);
        if (tensors[i].f16) {
            std::vector<ggml_fp16_t> h(v.size());
            ggml_fp32_to_fp16_row(v.data(), h.data(), static_cast<int64_t>(v.size()));
            storages[i].resize(h.size() * sizeof(ggml_fp16_t));
            std::memcpy(storages[i].data(), h.data(), storages[i].size());
        } else {
            storages[i].resize(v.size() * sizeof(float));
            std::memcpy(storages[i].data(), v.data(), storages[i].size());
        }
    }
    if (form == TorchForm::Legacy) {
        std::vector<TorchLegacyGroup> legacy;
        for (const auto& g : groups) {
            legacy.push_back({g.first, {}});
            for (size_t i : g.second) {
                const TestModelTensor& t = tensors[i];
                // Moving the bytes out is fine here because each index sits in exactly one group
                // and this branch returns without using storages again.
                legacy.back().tensors.push_back(
                    {t.name.substr(g.first.size() + 1), t.f16, t.torch_shape, std::move(storages[i])});
            }
        }
        return write_torch_legacy_groups(path, legacy, error);
    }
    TorchPickle pk;
    pk.op(0x7D).op(0x28);  // EMPTY_DICT, MARK
    for (const auto& g : groups) {
        // The group name is the key and a new dict its value. The second mark opens inside the
        // outer one, so the group's SETITEMS collects only its own pairs and leaves the outer mark
        // for the last SETITEMS.
        pk.str(g.first).op(0x7D).op(0x28);
        for (size_t i : g.second) {
            const TestModelTensor& t = tensors[i];
            // The pickle states the storage length in elements, not bytes: 32768 bytes are 16384
            // F16 values or 8192 F32 values.
            const int64_t count = static_cast<int64_t>(storages[i].size() / (t.f16 ? 2 : 4));
            pk.str(t.name.substr(g.first.size() + 1)).tensor(t.f16, t.torch_shape, i, count);
        }
        pk.op(0x75);  // SETITEMS of the group
    }
    pk.op(0x75).op(0x2E);  // SETITEMS, STOP
    return write_torch_archive(path, pk.b, storages, error);
}

}  // namespace qd_test
