/*
 * Builds the tensor lists of small Flux-family test models and writes them as one file or as a
 * diffusers folder. A single builder covers the variants by switching layers on the spec's flags,
 * and the set functions add matching text encoders and an autoencoder. For folders, the
 * transformer is renamed tensor by tensor, with fused projections cut into row ranges that still
 * point at the original's values. Both layouts therefore describe the same weights, and a layer
 * added to the builder also needs an entry in the rename tables.
 */
#include "test_model/flux.h"

#include <map>

#include "test_model/ernie_image.h"
#include "test_model/t5.h"

namespace qd_test {

std::vector<TestModelTensor> flux_test_tensors(const FluxTestSpec& s, const std::string& prefix) {
    std::vector<std::pair<std::string, std::vector<int64_t>>> e;
    // The feed-forward width is three times the hidden width for Flux.2 and four times otherwise;
    // hd is the width of one attention head, which the query and key norms scale.
    const int64_t h = s.hidden, mlp = h * (s.flux2 ? 3 : 4), hd = h / s.heads;
    const int64_t gate = s.flux2 || s.ovis ? 2 : 1;  // gated feed-forward: gate and value halves
    // Flux.2 carries no biases, so leaving them out here covers each of its linear layers at once.
    auto linear = [&](const std::string& name, int64_t in, int64_t out) {
        e.push_back({name + ".weight", {out, in}});
        if (!s.flux2) e.push_back({name + ".bias", {out}});
    };
    const int64_t image_channels = 3;
    if (s.radiance) {
        // The patch embedding is a convolution straight over RGB pixels, in place of a linear
        // layer over latent channels.
        const int64_t k = s.patch_kernel;
        e.push_back({"img_in_patch.weight", {h, image_channels, k, k}});
        e.push_back({"img_in_patch.bias", {h}});
        // A one-element tensor whose presence alone sets the x0 variant apart by its names.
        if (s.x0) e.push_back({"__x0__", {1}});
    } else {
        linear("img_in", s.in_channels, h);
    }
    // One small network replaces the time, vector and guidance embedders. Its 64 inputs and h
    // outputs are fixed by its interface, and only the width between them is free. These models
    // also skip the modulation layers in the blocks below.
    if (s.chroma || s.radiance) {
        const int64_t inner = s.chroma_inner;
        linear("distilled_guidance_layer.in_proj", 64, inner);
        for (int i = 0; i < 5; i++) {
            const std::string n = std::to_string(i);
            e.push_back({"distilled_guidance_layer.norms." + n + ".scale", {inner}});
            linear("distilled_guidance_layer.layers." + n + ".in_layer", inner, inner);
            linear("distilled_guidance_layer.layers." + n + ".out_layer", inner, inner);
        }
        linear("distilled_guidance_layer.out_proj", inner, h);
    } else if (s.sefi) {
        // Each embedder is half the hidden width, so the two outputs side by side fill h.
        for (const char* which : {"semantic_embedder", "texture_embedder"}) {
            const std::string b = std::string("dual_time_embed.") + which;
            linear(b + ".linear_1", 256, h / 2);
            linear(b + ".linear_2", h / 2, h / 2);
        }
    } else {
        linear("time_in.in_layer", 256, h);
        linear("time_in.out_layer", h, h);
        // A vec_dim of zero means the model takes no pooled text vector, and Flux.2 has no such
        // input whatever the value.
        if (s.vec_dim > 0 && !s.flux2) {
            linear("vector_in.in_layer", s.vec_dim, h);
            linear("vector_in.out_layer", h, h);
        }
        if (s.guidance) {
            linear("guidance_in.in_layer", 256, h);
            linear("guidance_in.out_layer", h, h);
        }
    }
    if (s.ovis) e.push_back({"txt_norm.scale", {s.context_dim}});
    linear("txt_in", s.context_dim, h);
    for (int64_t i = 0; i < s.double_blocks; i++) {
        const std::string b = "double_blocks." + std::to_string(i) + ".";
        for (const char* st : {"img", "txt"}) {
            const std::string p = b + st;
            // Six rows of h: shift, scale and gate for attention, then for the feed-forward.
            // Chroma and Radiance get these from the guidance network and Flux.2 from three layers
            // shared by all blocks, added further down.
            if (!s.chroma && !s.radiance && !s.flux2) linear(p + "_mod.lin", h, 6 * h);
            // Query, key and value are fused along the output axis in that order, which the
            // diffusers split relies on.
            linear(p + "_attn.qkv", h, 3 * h);
            e.push_back({p + "_attn.norm.query_norm.scale", {hd}});
            e.push_back({p + "_attn.norm.key_norm.scale", {hd}});
            linear(p + "_attn.proj", h, h);
            // Ovis keeps gate and value as separate layers in the double blocks, so the doubled
            // width in gate applies only to its single blocks.
            if (s.ovis) {
                linear(p + "_mlp.gate_proj", h, mlp);
                linear(p + "_mlp.up_proj", h, mlp);
                linear(p + "_mlp.down_proj", mlp, h);
            } else {
                linear(p + "_mlp.0", h, gate * mlp);
                linear(p + "_mlp.2", mlp, h);
            }
        }
    }
    for (int64_t i = 0; i < s.single_blocks; i++) {
        const std::string b = "single_blocks." + std::to_string(i) + ".";
        // Attention and feed-forward inputs share one projection. With h = 128, Flux gives 384 +
        // 512 = 896 rows, Flux.2 gives 384 + 2 * 384 = 1152, and Ovis gives 384 + 2 * 512 = 1408.
        linear(b + "linear1", h, 3 * h + gate * mlp);
        // The gate has been multiplied in by this point, so only one mlp width enters next to the
        // attention output: 128 + 512 = 640 for Flux at h = 128.
        linear(b + "linear2", h + mlp, h);
        e.push_back({b + "norm.query_norm.scale", {hd}});
        e.push_back({b + "norm.key_norm.scale", {hd}});
        if (!s.chroma && !s.radiance && !s.flux2) linear(b + "modulation.lin", h, 3 * h);
    }
    if (s.flux2) {
        linear("double_stream_modulation_img.lin", h, 6 * h);
        linear("double_stream_modulation_txt.lin", h, 6 * h);
        linear("single_stream_modulation.lin", h, 3 * h);
    }
    if (s.radiance) {
        const int64_t d = s.nerf_hidden;
        // The input is the pixel's colour next to a square grid of position frequencies; 8
        // frequencies would give 3 + 64 = 67 inputs.
        linear("nerf_image_embedder.embedder.0", image_channels + s.nerf_freqs * s.nerf_freqs, d);
        for (int64_t i = 0; i < s.nerf_blocks; i++) {
            const std::string b = "nerf_blocks." + std::to_string(i) + ".";
            // Generates the weights of a gated pixel network from the block's hidden state: three
            // matrices of d by d * ratio. With d = 16 and ratio 4 that is 3 * 16 * 16 * 4 = 3072
            // outputs.
            linear(b + "param_generator", h, 3 * d * d * s.nerf_ratio);
            e.push_back({b + "norm.scale", {d}});
        }
        e.push_back({"nerf_final_layer_conv.norm.scale", {d}});
        e.push_back({"nerf_final_layer_conv.conv.weight", {image_channels, d, 3, 3}});
        e.push_back({"nerf_final_layer_conv.conv.bias", {image_channels}});
    } else {
        // Chroma has no modulation layer at the end either, since the guidance network supplies
        // that shift and scale.
        if (!s.chroma) linear("final_layer.adaLN_modulation.1", h, 2 * h);
        linear("final_layer.linear", h, s.out_channels);
    }

    std::vector<TestModelTensor> out;
    for (auto& t : e) {
        TestModelTensor m;
        m.name        = prefix + t.first;
        m.torch_shape = t.second;
        m.f16         = s.f16 && t.second.size() > 1;
        // The value name leaves out the prefix, so a tensor's values do not depend on where the
        // caller places the network.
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

// One block of each kind is the least that still covers both block layouts.
FluxTestSpec one_block_flux_spec() {
    FluxTestSpec s;
    s.double_blocks = 1;
    s.single_blocks = 1;
    return s;
}

FluxTestSpec one_block_chroma_spec() {
    FluxTestSpec s = one_block_flux_spec();
    s.chroma = true;
    // This does not alter the tensor list, since the Chroma branch of flux_test_tensors is taken
    // before guidance is looked at.
    s.guidance = false;
    return s;
}

// Out is replaced first and then appended to, so earlier contents are lost. A failure while
// reading the autoencoder leaves the transformer and encoders in it.
bool flux_set_tensors(const FluxTestSpec& spec, const std::string& fixtures_dir, std::vector<TestModelTensor>& out,
                      std::string* error) {
    out = flux_test_tensors(spec, "model.diffusion_model.");
    // Chroma and Radiance take no pooled vector, so their sets hold T5 alone.
    if (!spec.chroma && !spec.radiance) {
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
    // T5's output feeds txt_in directly, so its width must be the context width the transformer
    // was built with.
    t5.model_dim = spec.context_dim;
    const auto t5_tensors = t5_test_tensors(t5, "text_encoders.t5xxl.transformer.");
    out.insert(out.end(), t5_tensors.begin(), t5_tensors.end());
    if (spec.radiance) {
        return true;  // denoises pixels: no autoencoder
    }

    return kl_vae_tensors(fixtures_dir, 16, out, error);
}

// Appends the SD test autoencoder, resized for the given number of latent channels. Only the
// layers touching the latent change: for 16 channels the encoder's last convolution gets 32
// outputs and the decoder's first gets 16 inputs.
bool kl_vae_tensors(const std::string& fixtures_dir, int64_t latent, std::vector<TestModelTensor>& out,
                    std::string* error) {
    std::vector<TestModelTensor> sd_set;
    if (!test_model_tensors(fixtures_dir, sd_set, error)) {
        return false;
    }
    const std::string vae = "first_stage_model.";
    for (TestModelTensor t : sd_set) {
        // The text also occurs in "post_quant_conv", so both convolutions are dropped together
        // unless the latent has 32 channels.
        const bool quant = t.name.find("quant_conv") != std::string::npos;
        if (t.name.compare(0, vae.size(), vae) != 0 || (quant && latent != 32)) {
            continue;
        }
        const std::string rest = t.name.substr(vae.size());
        if (quant) {
            // 1x1 convolutions over the latent (post) or mean and log-variance.
            const int64_t c = rest.compare(0, 5, "post_") == 0 ? latent : 2 * latent;
            t.torch_shape[0] = c;
            // The convolutions are square, so both leading axes get the same size; a bias has only
            // the first. For 32 channels, quant_conv becomes 64 by 64 and post_quant_conv 32 by
            // 32.
            if (t.torch_shape.size() > 1) t.torch_shape[1] = c;
        } else if (rest == "encoder.conv_out.weight" || rest == "encoder.conv_out.bias") {
            t.torch_shape[0] = 2 * latent;  // mean and log-variance
        } else if (rest == "decoder.conv_in.weight") {
            t.torch_shape[1] = latent;
        }
        t.value_shape = t.torch_shape;
        out.push_back(std::move(t));
    }
    return true;
}

bool flux_llm_set_tensors(const FluxTestSpec& spec, const LLMTestSpec& llm, const std::string& fixtures_dir,
                          std::vector<TestModelTensor>& out, std::string* error) {
    out = flux_test_tensors(spec, "model.diffusion_model.");
    for (TestModelTensor& t : llm_test_tensors(llm, "text_encoders.llm.")) out.push_back(std::move(t));
    // The autoencoder follows the transformer: Flux.2 reads a folded latent and needs the one with
    // running statistics, while the others use the plain 16-channel form.
    return spec.flux2 ? folded_vae_test_tensors(fixtures_dir, out, error) : kl_vae_tensors(fixtures_dir, 16, out, error);
}

namespace {

// Where one tensor of the original layout goes in the diffusers layout (bare
// names, as transformer/ holds them): the
// name ending that replaces the original's, and the run of outermost rows
// it holds when the original is a fused projection (count 0: all of it).
struct DiffusersPart {
    const char* name;
    int64_t first_row, rows;  // in units of the width (negative: all)
};

// Every name in original must carry the transformer prefix, as it is cut off by length. Each
// tensor is then tried against the global names, the guidance network, the block norms and last
// the block table; the first match decides its new name. One input can give several outputs (a
// split projection), one, or none (an Ovis gate layer).
std::vector<TestModelTensor> flux_diffusers_transformer(const FluxTestSpec& s,
                                                        const std::vector<TestModelTensor>& original) {
    const std::string pre = "model.diffusion_model.";
    const int64_t h = s.hidden;
    // Block-relative original names (without .weight / .bias) -> parts.
    std::map<std::string, std::vector<DiffusersPart>> block_map = {
        {"img_mod.lin", {{"norm1.linear", 0, -1}}},
        {"txt_mod.lin", {{"norm1_context.linear", 0, -1}}},
        {"img_attn.qkv", {{"attn.to_q", 0, 1}, {"attn.to_k", 1, 1}, {"attn.to_v", 2, 1}}},
        {"txt_attn.qkv", {{"attn.add_q_proj", 0, 1}, {"attn.add_k_proj", 1, 1}, {"attn.add_v_proj", 2, 1}}},
        {"img_attn.proj", {{"attn.to_out.0", 0, -1}}},
        {"txt_attn.proj", {{"attn.to_add_out", 0, -1}}},
        {"img_mlp.0", {{"ff.net.0.proj", 0, -1}}},
        {"img_mlp.2", {{"ff.net.2", 0, -1}}},
        {"txt_mlp.0", {{"ff_context.net.0.proj", 0, -1}}},
        {"txt_mlp.2", {{"ff_context.net.2", 0, -1}}},
        {"linear1", {{"attn.to_q", 0, 1}, {"attn.to_k", 1, 1}, {"attn.to_v", 2, 1}, {"proj_mlp", 3, 4}}},
        {"linear2", {{"proj_out", 0, -1}}},
        {"modulation.lin", {{"norm.linear", 0, -1}}},
    };
    // These entries replace the Flux ones set above. A row count of -1 makes emit copy the whole
    // tensor, so the fused projections are not cut.
    if (s.flux2) {
        // Flux.2's diffusers names: gated feed-forward in and out, and the
        // single blocks' fused projections kept whole.
        block_map["img_mlp.0"] = {{"ff.linear_in", 0, -1}};
        block_map["img_mlp.2"] = {{"ff.linear_out", 0, -1}};
        block_map["txt_mlp.0"] = {{"ff_context.linear_in", 0, -1}};
        block_map["txt_mlp.2"] = {{"ff_context.linear_out", 0, -1}};
        block_map["linear1"]   = {{"attn.to_qkv_mlp_proj", 0, -1}};
        block_map["linear2"]   = {{"attn.to_out", 0, -1}};
    }
    // These keys contain the ".scale" ending because only ".weight" and ".bias" are stripped
    // before lookup; the replacement therefore brings its own ".weight".
    const std::map<std::string, std::string> norms = {
        {"img_attn.norm.query_norm.scale", "attn.norm_q.weight"},
        {"img_attn.norm.key_norm.scale", "attn.norm_k.weight"},
        {"txt_attn.norm.query_norm.scale", "attn.norm_added_q.weight"},
        {"txt_attn.norm.key_norm.scale", "attn.norm_added_k.weight"},
        {"norm.query_norm.scale", "attn.norm_q.weight"},
        {"norm.key_norm.scale", "attn.norm_k.weight"},
    };
    std::map<std::string, std::string> globals = {
        {"img_in", "x_embedder"},
        {"txt_in", "context_embedder"},
        {"time_in.in_layer", "time_text_embed.timestep_embedder.linear_1"},
        {"time_in.out_layer", "time_text_embed.timestep_embedder.linear_2"},
        {"vector_in.in_layer", "time_text_embed.text_embedder.linear_1"},
        {"vector_in.out_layer", "time_text_embed.text_embedder.linear_2"},
        {"guidance_in.in_layer", "time_text_embed.guidance_embedder.linear_1"},
        {"guidance_in.out_layer", "time_text_embed.guidance_embedder.linear_2"},
        {"final_layer.linear", "proj_out"},
        {"final_layer.adaLN_modulation.1", "norm_out.linear"},
        {"distilled_guidance_layer.in_proj", "distilled_guidance_layer.in_proj"},
        {"distilled_guidance_layer.out_proj", "distilled_guidance_layer.out_proj"},
    };
    // The variant has no flag of its own and is recognised by the absence of both inputs. The
    // other families are excluded first because they can lack them too.
    if (!s.flux2 && !s.chroma && !s.ovis && s.vec_dim == 0 && !s.guidance) {
        // Longcat-Image (the Flux layout without pooled vector or guidance)
        // names its time embedder on its own.
        globals["time_in.in_layer"]  = "time_embed.timestep_embedder.linear_1";
        globals["time_in.out_layer"] = "time_embed.timestep_embedder.linear_2";
    }
    if (s.ovis) {
        // Ovis Image: a bare time embedder and the text norm.
        globals["time_in.in_layer"]  = "timestep_embedder.linear_1";
        globals["time_in.out_layer"] = "timestep_embedder.linear_2";
        globals["txt_norm.scale"]    = "context_embedder_norm.weight";
        // Its double blocks' gated input is one projection, value rows
        // (up_proj) first and gate rows second (written with the value rows).
        block_map["img_mlp.up_proj"]   = {{"ff.net.0.proj", 0, -1}};
        // The empty list is needed: block_map.at would throw on a missing key, whereas an empty
        // list makes the loop emit nothing for the gate.
        block_map["img_mlp.gate_proj"] = {};
        block_map["img_mlp.down_proj"] = {{"ff.net.2", 0, -1}};
        block_map["txt_mlp.up_proj"]   = {{"ff_context.net.0.proj", 0, -1}};
        block_map["txt_mlp.gate_proj"] = {};
        block_map["txt_mlp.down_proj"] = {{"ff_context.net.2", 0, -1}};
        // The single blocks' feed-forward input holds both halves (2 x 4 x width).
        block_map["linear1"].back().rows = 8;
    }
    if (s.flux2) {
        globals["time_in.in_layer"]      = "time_guidance_embed.timestep_embedder.linear_1";
        globals["time_in.out_layer"]     = "time_guidance_embed.timestep_embedder.linear_2";
        globals["guidance_in.in_layer"]  = "time_guidance_embed.guidance_embedder.linear_1";
        globals["guidance_in.out_layer"] = "time_guidance_embed.guidance_embedder.linear_2";
        for (const char* m : {"double_stream_modulation_img", "double_stream_modulation_txt", "single_stream_modulation"}) {
            globals[std::string(m) + ".lin"] = std::string(m) + ".linear";
        }
    }
    std::vector<TestModelTensor> out;
    for (const TestModelTensor& t : original) {
        // Weight and bias of a layer share one table entry, so the ending is taken off for the
        // lookup and put back on the new name. Names with another ending, such as ".scale", stay
        // whole and leave ending empty.
        std::string name = t.name.substr(pre.size());
        std::string ending;
        for (const char* e : {".weight", ".bias"}) {
            const std::string es = e;
            if (name.size() > es.size() && name.compare(name.size() - es.size(), es.size(), es) == 0) {
                ending = es;
                name.resize(name.size() - es.size());
                break;
            }
        }
        auto emit = [&](const std::string& renamed, int64_t first_row, int64_t rows) {
            TestModelTensor d = t;
            d.name = renamed;
            // Cuts a run of rows from a fused tensor. With h = 128, the key part of a {384, 128}
            // qkv weight becomes {128, 128} starting at row 128. The value shape stays that of the
            // fused tensor, so the row range refers to the fused values, and a bias is cut the
            // same way along its only axis.
            if (rows > 0) {
                d.torch_shape[0] = rows * h;
                d.value_row_begin = first_row * h;
                d.value_row_count = rows * h;
            }
            out.push_back(std::move(d));
        };
        const auto g = globals.find(name);
        if (g != globals.end()) {
            TestModelTensor d = t;
            d.name = g->second + ending;
            // diffusers keeps the final norm's (scale, shift) rows in the
            // other order.
            d.value_swap_halves = name == "final_layer.adaLN_modulation.1";
            out.push_back(std::move(d));
            continue;
        }
        // Only the numbered layers and norms need rewriting here: "layers.0.in_layer" becomes
        // "layers.0.linear_1" and "norms.0.scale" becomes "norms.0.weight". The in and out
        // projections were already handled as globals.
        const std::string approx = "distilled_guidance_layer.";
        if (name.compare(0, approx.size(), approx) == 0) {
            std::string rest = name.substr(approx.size());  // layers.N.in_layer / norms.N.scale
            for (const auto& r : std::vector<std::pair<std::string, std::string>>{
                     {".in_layer", ".linear_1"}, {".out_layer", ".linear_2"}, {".scale", ".weight"}}) {
                if (rest.size() > r.first.size() &&
                    rest.compare(rest.size() - r.first.size(), r.first.size(), r.first) == 0) {
                    rest = rest.substr(0, rest.size() - r.first.size()) + r.second;
                }
            }
            emit(approx + rest + ending, 0, 0);
            continue;
        }
        // double_blocks.N.<rest> / single_blocks.N.<rest> (both heads 14 long)
        const size_t head_len = 14;
        const bool is_double = name.compare(0, head_len, "double_blocks.") == 0;
        // The search starts after the head, so block numbers of any length work:
        // "double_blocks.12.img_attn.qkv" gives index "12" and rest "img_attn.qkv".
        const size_t dot = name.find('.', head_len);
        const std::string index = name.substr(head_len, dot - head_len);
        const std::string head =
            (is_double ? "transformer_blocks." : "single_transformer_blocks.") + index + ".";
        const std::string rest = name.substr(dot + 1);
        const auto n = norms.find(rest + ending);
        if (n != norms.end()) {
            emit(head + n->second, 0, 0);
            continue;
        }
        // Handled before the block table loop, which would write the value rows alone. The merged
        // tensor has twice the rows, {512, 128} becoming {1024, 128} at h = 128, and draws its
        // second half from the gate layer's values.
        if (s.ovis && (rest == "img_mlp.up_proj" || rest == "txt_mlp.up_proj")) {
            TestModelTensor d = t;
            d.name            = head + block_map.at(rest)[0].name + ending;
            d.torch_shape[0] *= 2;
            const std::string up = "up_proj" + ending;
            // Swaps the last part of the value name, so "img_mlp.up_proj.weight" leads to
            // "img_mlp.gate_proj.weight" of the same block.
            d.value_then_name = t.value_name.substr(0, t.value_name.size() - up.size()) + "gate_proj" + ending;
            out.push_back(std::move(d));
            continue;
        }
        // A block tensor without an entry makes at throw, so a new layer in flux_test_tensors
        // cannot slip through under its old name.
        for (const DiffusersPart& part : block_map.at(rest)) {
            emit(head + part.name + ending, part.first_row, part.rows);
        }
    }
    return out;
}

}  // namespace

// Renames only the transformer inside a complete set. The other tensors come first in the result,
// unchanged and in order, and the renamed ones follow.
std::vector<TestModelTensor> flux_llm_diffusers_names(const FluxTestSpec& spec,
                                                      const std::vector<TestModelTensor>& set) {
    const std::string pre = "model.diffusion_model.";
    std::vector<TestModelTensor> network, out;
    for (const TestModelTensor& t : set) {
        (t.name.compare(0, pre.size(), pre) == 0 ? network : out).push_back(t);
    }
    for (TestModelTensor& t : flux_diffusers_transformer(spec, network)) {
        // The prefix is put back because write_llm_family_set sorts by it and strips it again when
        // filling transformer/.
        t.name = pre + t.name;
        out.push_back(std::move(t));
    }
    return out;
}

// Sorts a complete set into the files of a diffusers folder, keyed by relative path. Encoder
// tensors are appended to their entries, while the transformer and autoencoder entries are
// overwritten. If the autoencoder cannot be converted, the function returns false with the other
// entries already filled.
bool flux_diffusers_files(const FluxTestSpec& spec, const std::vector<TestModelTensor>& set,
                          const std::string& fixtures_dir, std::map<std::string, std::vector<TestModelTensor>>& files,
                          std::string* error) {
    std::vector<TestModelTensor> network, vae;
    const std::string pre = "model.diffusion_model.", clip = "text_encoders.clip_l.transformer.",
                      t5 = "text_encoders.t5xxl.transformer.";
    for (const TestModelTensor& t : set) {
        if (t.name.compare(0, pre.size(), pre) == 0) {
            network.push_back(t);
        } else if (t.name.compare(0, clip.size(), clip) == 0 || t.name.compare(0, t5.size(), t5) == 0) {
            // The pipelines number their encoders: CLIP-L first when present.
            const bool is_clip = t.name.compare(0, clip.size(), clip) == 0;
            TestModelTensor d = t;
            d.name = t.name.substr(is_clip ? clip.size() : t5.size());
            // Chroma has no CLIP-L, so its T5 takes the first encoder folder; elsewhere T5 goes to
            // the second.
            files[std::string(is_clip || spec.chroma ? "text_encoder" : "text_encoder_2") + "/model.safetensors"]
                .push_back(std::move(d));
        }
    }
    files["transformer/diffusion_pytorch_model.safetensors"] = flux_diffusers_transformer(spec, network);
    // Receives the whole set, since the loop above collects no autoencoder tensors.
    if (!diffusers_vae_tensors(set, fixtures_dir, vae, error)) return false;
    files["vae/diffusion_pytorch_model.safetensors"] = vae;
    return true;
}

// The complete set is built for either format, so a fixture that cannot be read fails before
// anything is written.
bool write_flux_set(const std::string& path, TestModelFormat format, const FluxTestSpec& spec,
                    const std::string& fixtures_dir, std::string* error) {
    std::vector<TestModelTensor> tensors;
    if (!flux_set_tensors(spec, fixtures_dir, tensors, error)) return false;
    if (format == TestModelFormat::Diffusers) {
        if (spec.radiance) {
            if (error) *error = "the pixel model has no diffusers layout";
            return false;
        }
        std::map<std::string, std::vector<TestModelTensor>> files;
        return flux_diffusers_files(spec, tensors, fixtures_dir, files, error) &&
               write_folder_files(path, files, error);
    }
    return write_tensor_file(path, format, tensors, error);
}

}  // namespace qd_test
