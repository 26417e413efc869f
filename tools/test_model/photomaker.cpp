/*
 * Builds one PhotoMaker tensor list that can be named in two ways: with the published file names
 * or with the engine's block paths. The vision tower comes first from the clip_vision helpers,
 * then the second projection and the fuse module, and for v2 the face resampler is appended. The
 * small lambdas pass each name pair down to add, which picks the stored name but takes the value
 * name from the engine path in both cases, so the two layouts hold equal weights.
 */
#include "test_model/photomaker.h"

namespace qd_test {

std::vector<TestModelTensor> photomaker_test_tensors(const PhotoMakerTestSpec& s, bool published) {
    ClipVisionTestSpec tower = s.tower;
    tower.f16 = s.f16;
    const std::string head = published ? "" : "pmid.";
    std::vector<TestModelTensor> out =
        published ? clip_vision_published_tensors(tower, head) : clip_vision_test_tensors(tower, head);
    // ours: the engine's block path; file: the published name when it differs
    auto add = [&](const std::string& ours, std::vector<int64_t> shape, const std::string& file = "") {
        TestModelTensor t;
        // An empty file name means that both layouts agree on this tensor.
        t.name = head + (published && !file.empty() ? file : ours);
        t.torch_shape = shape;
        t.f16 = s.f16 && shape.size() > 1;
        t.value_name = "pmid." + ours;
        t.value_shape = shape;
        out.push_back(t);
    };
    auto linear = [&](const std::string& name, int64_t in, int64_t o, bool bias, const std::string& file = "") {
        // Shapes are in PyTorch order, outputs first: a layer from 512 to 256 has the weight {256,
        // 512}.
        add(name + ".weight", {o, in}, file.empty() ? "" : file + ".weight");
        if (bias) add(name + ".bias", {o}, file.empty() ? "" : file + ".bias");
    };
    auto norm = [&](const std::string& name, int64_t n) {
        add(name + ".weight", {n});
        add(name + ".bias", {n});
    };
    const int64_t h = s.tower.hidden;
    const int64_t c = s.embed_dim();
    linear("visual_projection_2", h, s.projection_2, false);
    for (const char* m : {"mlp1", "mlp2"}) {
        const std::string b = std::string("fuse_module.") + m;
        // The fourth character tells the two apart: mlp1 reads two joined embeddings, mlp2 one.
        // With c = 256 the inputs are 512 and 256, and the layer norm follows the input width.
        const int64_t in = m[3] == '1' ? 2 * c : c;
        linear(b + ".fc1", in, c, true);
        linear(b + ".fc2", c, c, true);
        norm(b + ".layernorm", in);
    }
    norm("fuse_module.layer_norm", c);
    if (!s.v2) return out;
    const std::string q = "qformer_perceiver.";
    linear(q + "token_proj.fc1", s.id_dim, 4 * s.id_dim, true, q + "token_proj.0");
    linear(q + "token_proj.fc2", 4 * s.id_dim, 2 * c, true, q + "token_proj.2");
    norm(q + "token_norm", c);
    const std::string r = q + "perceiver_resampler.";
    linear(r + "proj_in", h, c, true);
    linear(r + "proj_out", c, c, true);
    norm(r + "norm_out", c);
    for (int64_t i = 0; i < s.depth; i++) {
        const std::string l = r + "layers." + std::to_string(i) + ".";
        norm(l + "0.norm1", c);
        norm(l + "0.norm2", c);
        linear(l + "0.to_q", c, c, false);
        linear(l + "0.to_kv", c, 2 * c, false);
        linear(l + "0.to_out", c, c, false);
        norm(l + "1.0", c);
        linear(l + "1.1.fc1", c, s.ff_mult * c, false, l + "1.1");
        linear(l + "1.1.fc2", s.ff_mult * c, c, false, l + "1.3");
    }
    return out;
}

}  // namespace qd_test
