#include "test_model/flux.h"

#include "test_model/t5.h"

namespace qd_test {

std::vector<TestModelTensor> flux_test_tensors(const FluxTestSpec& s, const std::string& prefix) {
    std::vector<std::pair<std::string, std::vector<int64_t>>> e;
    const int64_t h = s.hidden, mlp = h * 4, hd = h / s.heads;
    auto linear = [&](const std::string& name, int64_t in, int64_t out) {
        e.push_back({name + ".weight", {out, in}});
        e.push_back({name + ".bias", {out}});
    };
    linear("img_in", s.in_channels, h);
    if (s.chroma) {
        const int64_t inner = s.chroma_inner;
        linear("distilled_guidance_layer.in_proj", 64, inner);
        for (int i = 0; i < 5; i++) {
            const std::string n = std::to_string(i);
            e.push_back({"distilled_guidance_layer.norms." + n + ".scale", {inner}});
            linear("distilled_guidance_layer.layers." + n + ".in_layer", inner, inner);
            linear("distilled_guidance_layer.layers." + n + ".out_layer", inner, inner);
        }
        linear("distilled_guidance_layer.out_proj", inner, h);
    } else {
        linear("time_in.in_layer", 256, h);
        linear("time_in.out_layer", h, h);
        if (s.vec_dim > 0) {
            linear("vector_in.in_layer", s.vec_dim, h);
            linear("vector_in.out_layer", h, h);
        }
        if (s.guidance) {
            linear("guidance_in.in_layer", 256, h);
            linear("guidance_in.out_layer", h, h);
        }
    }
    linear("txt_in", s.context_dim, h);
    for (int64_t i = 0; i < s.double_blocks; i++) {
        const std::string b = "double_blocks." + std::to_string(i) + ".";
        for (const char* st : {"img", "txt"}) {
            const std::string p = b + st;
            if (!s.chroma) linear(p + "_mod.lin", h, 6 * h);
            linear(p + "_attn.qkv", h, 3 * h);
            e.push_back({p + "_attn.norm.query_norm.scale", {hd}});
            e.push_back({p + "_attn.norm.key_norm.scale", {hd}});
            linear(p + "_attn.proj", h, h);
            linear(p + "_mlp.0", h, mlp);
            linear(p + "_mlp.2", mlp, h);
        }
    }
    for (int64_t i = 0; i < s.single_blocks; i++) {
        const std::string b = "single_blocks." + std::to_string(i) + ".";
        linear(b + "linear1", h, 3 * h + mlp);
        linear(b + "linear2", h + mlp, h);
        e.push_back({b + "norm.query_norm.scale", {hd}});
        e.push_back({b + "norm.key_norm.scale", {hd}});
        if (!s.chroma) linear(b + "modulation.lin", h, 3 * h);
    }
    if (!s.chroma) linear("final_layer.adaLN_modulation.1", h, 2 * h);
    linear("final_layer.linear", h, s.out_channels);

    std::vector<TestModelTensor> out;
    for (auto& t : e) {
        TestModelTensor m;
        m.name        = prefix + t.first;
        m.torch_shape = t.second;
        m.f16         = s.f16 && t.second.size() > 1;
        m.value_name  = t.first;
        m.value_shape = t.second;
        out.push_back(std::move(m));
    }
    return out;
}

ClipTextTestSpec flux_set_clip_spec() {
    // The transformer's pooled-vector input is fixed at CLIP-L's 768; one
    // narrow-MLP layer keeps the tower cheap.
    ClipTextTestSpec s;
    s.hidden = 768;
    s.intermediate = 128;
    s.heads = 2;
    s.layers = 1;
    return s;
}

bool flux_set_tensors(const FluxTestSpec& spec, const std::string& fixtures_dir, std::vector<TestModelTensor>& out,
                      std::string* error) {
    out = flux_test_tensors(spec, "model.diffusion_model.");
    if (!spec.chroma) {
        // The embedding tables as F16 keep the file small; a lookup reads
        // them exactly, while F16 matrices would round the activations of
        // every product and blur the comparison with the reference.
        for (TestModelTensor t :
             clip_text_test_tensors(flux_set_clip_spec(), "text_encoders.clip_l.transformer.text_model.")) {
            t.f16 = t.name.find("embedding") != std::string::npos;
            out.push_back(std::move(t));
        }
    }
    T5TestSpec t5;
    t5.model_dim = spec.context_dim;
    const auto t5_tensors = t5_test_tensors(t5, "text_encoders.t5xxl.transformer.");
    out.insert(out.end(), t5_tensors.begin(), t5_tensors.end());

    std::vector<TestModelTensor> sd_set;
    if (!test_model_tensors(fixtures_dir, sd_set, error)) {
        return false;
    }
    const std::string vae = "first_stage_model.";
    const int64_t latent = 16;
    for (TestModelTensor t : sd_set) {
        if (t.name.compare(0, vae.size(), vae) != 0 || t.name.find("quant_conv") != std::string::npos) {
            continue;
        }
        const std::string rest = t.name.substr(vae.size());
        if (rest == "encoder.conv_out.weight" || rest == "encoder.conv_out.bias") {
            t.torch_shape[0] = 2 * latent;  // mean and log-variance
        } else if (rest == "decoder.conv_in.weight") {
            t.torch_shape[1] = latent;
        }
        t.value_shape = t.torch_shape;
        out.push_back(std::move(t));
    }
    return true;
}

bool write_flux_set(const std::string& path, TestModelFormat format, const FluxTestSpec& spec,
                    const std::string& fixtures_dir, std::string* error) {
    if (format == TestModelFormat::Diffusers) {
        if (error) *error = "the Flux set is written as one file only";
        return false;
    }
    std::vector<TestModelTensor> tensors;
    return flux_set_tensors(spec, fixtures_dir, tensors, error) && write_tensor_file(path, format, tensors, error);
}

}  // namespace qd_test
