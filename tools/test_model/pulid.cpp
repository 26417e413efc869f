/*
 * Provides the two inputs of a PuLID test: the tensor records of the cross-attention blocks, to be
 * added to a Flux set, and a small GGUF file with one identity tensor. The blocks are only
 * described here and written elsewhere, while the identity file is filled in memory by ggml and
 * written at once.
 */
#include "test_model/pulid.h"

#include <cstring>

#include "common/fixture_weights.h"
#include "gguf.h"

namespace qd_test {

std::vector<TestModelTensor> pulid_block_tensors(int64_t hidden, int count, const std::string& prefix) {
    const int64_t inner = 128 * 16, kv = 2048;
    std::vector<TestModelTensor> out;
    auto add = [&](const std::string& name, std::vector<int64_t> shape) {
        TestModelTensor t;
        t.name = prefix + name;
        t.torch_shape = shape;
        // The value name keeps the full network prefix whatever prefix the tensor is stored under,
        // so a set with bare names holds the same weights.
        t.value_name = "model.diffusion_model." + name;
        t.value_shape = shape;
        out.push_back(t);
    };
    for (int k = 0; k < count; k++) {
        const std::string b = "pulid_ca." + std::to_string(k) + ".";
        add(b + "norm1.weight", {kv});
        add(b + "norm1.bias", {kv});
        add(b + "norm2.weight", {hidden});
        add(b + "norm2.bias", {hidden});
        add(b + "to_q.weight", {inner, hidden});
        // Keys and values share one matrix: 2 * 2048 = 4096 rows.
        add(b + "to_kv.weight", {2 * inner, kv});
        add(b + "to_out.weight", {hidden, inner});
    }
    return out;
}

bool write_pulid_id_file(const std::string& path, const std::string& name, ggml_type type,
                         const std::vector<int64_t>& ne, std::string* error) {
    int64_t n = 1;
    for (int64_t e : ne) n *= e;
    ggml_init_params ip{};
    // Four bytes an element covers the widest types filled below, F32 and I32; the extra megabyte
    // holds ggml's own records and padding.
    ip.mem_size = static_cast<size_t>(n) * 4 + 1024 * 1024;
    // The tensor's data must be allocated in the context, as the loop writes through t->data.
    ip.no_alloc = false;
    ggml_context* ctx = ggml_init(ip);
    if (ctx == nullptr) {
        if (error) *error = "cannot make a ggml context";
        return false;
    }
    int64_t e[4] = {1, 1, 1, 1};
    for (size_t i = 0; i < ne.size() && i < 4; i++) e[i] = ne[i];
    ggml_tensor* t = ggml_new_tensor(ctx, type, static_cast<int>(ne.size()), e);
    ggml_set_name(t, name.c_str());
    const uint32_t seed = fnv1a32("input.pulid.id");
    for (int64_t i = 0; i < n; i++) {
        // The value depends on the index alone, so the float types hold the same numbers up to
        // their rounding.
        const float v = fixture_uniform_pm1(seed, static_cast<uint32_t>(i));
        switch (type) {
            case GGML_TYPE_F32: static_cast<float*>(t->data)[i] = v; break;
            case GGML_TYPE_F16: static_cast<ggml_fp16_t*>(t->data)[i] = ggml_fp32_to_fp16(v); break;
            case GGML_TYPE_BF16: static_cast<ggml_bf16_t*>(t->data)[i] = ggml_fp32_to_bf16(v); break;
            default: static_cast<int32_t*>(t->data)[i] = static_cast<int32_t>(i); break;
        }
    }
    gguf_context* g = gguf_init_empty();
    gguf_add_tensor(g, t);
    // The GGUF context refers to the tensor's data without copying it, so ctx may be freed only
    // after this write. The false asks for the data as well as the metadata.
    const bool ok = gguf_write_to_file(g, path.c_str(), false);
    gguf_free(g);
    ggml_free(ctx);
    if (!ok && error) *error = "cannot write " + path;
    return ok;
}

}  // namespace qd_test
