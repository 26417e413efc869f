#include "test_model/hunyuan_video.h"

namespace qd_test {

std::string hunyuan_video_checkpoint_name(const std::string& engine_name) {
    static const std::pair<const char*, const char*> rows[] = {
        {"_attn.qkv.", "_attn_qkv."},
        {"_attn.proj.", "_attn_proj."},
        {"_attn.norm.query_norm.scale", "_attn_q_norm.weight"},
        {"_attn.norm.key_norm.scale", "_attn_k_norm.weight"},
        {"mlp.0.", "mlp.fc1."},
        {"mlp.2.", "mlp.fc2."},
        {"_mod.lin.", "_mod.linear."},
        {".modulation.lin.", ".modulation.linear."},
        {"txt_in.c_embedder.in_layer.", "txt_in.c_embedder.linear_1."},
        {"txt_in.c_embedder.out_layer.", "txt_in.c_embedder.linear_2."},
        {".in_layer.", ".mlp.0."},
        {".out_layer.", ".mlp.2."},
    };
    std::string n = "." + engine_name;
    for (const auto& r : rows) {
        const size_t at = n.find(r.first);
        if (at != std::string::npos) {
            n.replace(at, std::string(r.first).size(), r.second);
            break;
        }
    }
    return n.substr(1);
}

std::vector<TestModelTensor> hunyuan_video_test_tensors(const HunyuanVideoTestSpec& s, const std::string& prefix) {
    std::vector<std::pair<std::string, std::vector<int64_t>>> e;
    const int64_t d        = s.hidden;
    const int64_t head_dim = s.head_dim_override > 0 ? s.head_dim_override : d / s.heads;
    auto linear = [&](const std::string& name, int64_t in, int64_t out, bool bias = true) {
        e.push_back({name + ".weight", {out, in}});
        if (bias) e.push_back({name + ".bias", {out}});
    };
    auto norm = [&](const std::string& name, int64_t n) {
        e.push_back({name + ".weight", {n}});
        e.push_back({name + ".bias", {n}});
    };
    auto embedder = [&](const std::string& name, int64_t in) {
        linear(name + ".in_layer", in, d);
        linear(name + ".out_layer", d, d);
    };
    const int64_t P = (int64_t)s.patch[0] * s.patch[1] * s.patch[2];

    e.push_back({"img_in.proj.weight", {d, s.in_channels, s.patch[0], s.patch[1], s.patch[2]}});
    e.push_back({"img_in.proj.bias", {d}});
    linear("txt_in.input_embedder", s.context_dim, d);
    embedder("txt_in.t_embedder", 256);
    embedder("txt_in.c_embedder", s.context_dim);
    for (int j = 0; j < 2; j++) {
        const std::string b = "txt_in.individual_token_refiner.blocks." + std::to_string(j) + ".";
        norm(b + "norm1", d);
        linear(b + "self_attn.qkv", d, 3 * d);
        linear(b + "self_attn.proj", d, d);
        norm(b + "norm2", d);
        linear(b + "mlp.0", d, 4 * d);
        linear(b + "mlp.2", 4 * d, d);
        linear(b + "adaLN_modulation.1", d, 2 * d);
    }
    embedder("time_in", 256);
    if (s.vec_in_dim > 0) embedder("vector_in", s.vec_in_dim);
    if (s.guidance) embedder("guidance_in", 256);
    if (s.time_r) embedder("time_r_in", 256);
    if (s.vision_in_dim > 0) {
        norm("vision_in.proj.0", s.vision_in_dim);
        linear("vision_in.proj.1", s.vision_in_dim, s.vision_in_dim);
        linear("vision_in.proj.3", s.vision_in_dim, d);
        norm("vision_in.proj.4", d);
    }
    if (s.byt5) {
        norm("byt5_in.layernorm", 1472);
        linear("byt5_in.fc1", 1472, 2048);
        linear("byt5_in.fc2", 2048, 2048);
        linear("byt5_in.fc3", 2048, d);
    }
    if (s.cond_type) e.push_back({"cond_type_embedding.weight", {3, d}});
    for (int i = 0; i < s.double_blocks; i++) {
        const std::string b = "double_blocks." + std::to_string(i) + ".";
        for (const char* stream : {"img", "txt"}) {
            const std::string p = b + stream;
            linear(p + "_mod.lin", d, 6 * d);
            linear(p + "_attn.qkv", d, 3 * d);
            e.push_back({p + "_attn.norm.query_norm.scale", {head_dim}});
            e.push_back({p + "_attn.norm.key_norm.scale", {head_dim}});
            linear(p + "_attn.proj", d, d);
            linear(p + "_mlp.0", d, 4 * d);
            linear(p + "_mlp.2", 4 * d, d);
        }
    }
    for (int i = 0; i < s.single_blocks; i++) {
        const std::string b = "single_blocks." + std::to_string(i) + ".";
        linear(b + "linear1", d, 3 * d + 4 * d);
        linear(b + "linear2", d + 4 * d, d);
        e.push_back({b + "norm.query_norm.scale", {head_dim}});
        e.push_back({b + "norm.key_norm.scale", {head_dim}});
        linear(b + "modulation.lin", d, 3 * d);
    }
    linear("final_layer.linear", d, s.out_channels * P);
    linear("final_layer.adaLN_modulation.1", d, 2 * d);

    std::vector<TestModelTensor> out;
    for (auto& t : e) {
        TestModelTensor m;
        m.name        = prefix + (s.checkpoint_names ? hunyuan_video_checkpoint_name(t.first) : t.first);
        m.torch_shape = t.second;
        m.f16         = s.f16 && t.second.size() > 1 && t.first.find("cond_type") == std::string::npos;
        m.value_name  = t.first;
        m.value_shape = t.second;
        out.push_back(std::move(m));
    }
    return out;
}

}  // namespace qd_test
