/*
 * Turns the single-file test sets of three networks into the layout of a diffusers folder and
 * writes it to disk. Each tensor set is built with an empty prefix, then renamed, split, reshaped
 * or dropped tensor by tensor. The value name and value shape of a converted tensor still point at
 * its single-file source, and the row and swap fields say which part of that source it takes. The
 * config texts are built from the same size structs as the tensors, so the two agree. Writing puts
 * the tensor files first and the configs after them.
 */
#include "test_model/minimax_h3_folder.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "test_model/minimax_h3_video_vae.h"

namespace qd_test {

namespace {

// The length test comes first because s.size() - tail.size() would wrap around for a name shorter
// than the tail.
bool ends(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// name with the first occurrence of from replaced (unchanged without one).
std::string replaced(std::string name, const std::string& from, const std::string& to) {
    const size_t at = name.find(from);
    if (at != std::string::npos) name.replace(at, from.size(), to);
    return name;
}

// The three parts q, k, v of the fused projection t (named fused_name, with
// `fused` the word to replace), each `heads` runs of its head's rows (heads
// 1: the stacked thirds), under the names to_q, to_k, to_v.
void split_qkv(const TestModelTensor& t, const std::string& fused, const std::string& fused_name, int64_t heads,
               std::vector<TestModelTensor>& out) {
    // rows is the height of one part and run the rows one head has in it, so the first axis must
    // divide by 3 and then by heads. A 96-row projection with 2 heads gives rows 32 and run 16.
    const int64_t rows = t.value_shape[0] / 3;
    const int64_t run  = rows / heads;
    const char* parts[3] = {"to_q", "to_k", "to_v"};
    for (int j = 0; j < 3; j++) {
        // The copy keeps the fused value name and value shape, so all three parts pick rows out of
        // the same source values. Just the first axis of the stored shape changes, which makes
        // this work for a bias {96} as well as for a weight {96, 32}.
        TestModelTensor p  = t;
        p.name             = replaced(fused_name, fused, parts[j]);
        p.torch_shape[0]   = rows;
        // With 2 heads and run 16 the source order is q, k, v of head 0, then q, k, v of head 1.
        // to_k then begins at row 16 and steps by 48, taking rows 16-31 and 64-79. With 1 head and
        // 96 rows, to_k is the single run 32-63 and needs no stride.
        p.value_row_begin  = heads > 1 ? j * run : j * rows;
        p.value_row_count  = run;
        p.value_row_stride = heads > 1 ? 3 * run : 0;
        out.push_back(std::move(p));
    }
}

std::string number_list(const std::vector<float>& v) {
    std::ostringstream s;
    // Nine significant digits are enough for a float to read back as the same value; the stream's
    // default of six is not.
    s.precision(9);
    s << "[";
    for (size_t i = 0; i < v.size(); i++) s << (i ? ", " : "") << v[i];
    s << "]";
    return s.str();
}

}  // namespace

MiniMaxH3FolderFiles minimax_h3_folder_files(const MiniMaxH3TestSpec& spec,
                                             const minimax_h3_vae_sizes_testing::Sizes& vae,
                                             const MiniMaxH3AudioSizes& audio) {
    MiniMaxH3FolderFiles f;
    // Transformer: the converter's renames, q/k/v stacked, the gated MLP
    // input as [value; gate]; the rotary frequencies live in the config.
    static const std::vector<std::pair<std::string, std::string>> heads = {
        {"blocks.", "transformer_blocks."},
        {"token_refiner.blocks.", "token_refiner.refiner_blocks."},
        {"time_embedder.proj_in.", "time_embedder.linear_1."},
        {"time_embedder.proj_out.", "time_embedder.linear_2."},
        {"video_patch_proj.", "proj_in."},
        {"audio_patch_proj.", "audio_proj_in."},
        {"condition_proj.", "context_embedder."},
        {"final_layer.norm.", "norm_out.norm."},
        {"final_layer.adaln_proj.linear.", "norm_out.linear."},
        {"final_layer.video_out.", "proj_out."},
        {"final_layer.audio_out.", "audio_proj_out."},
    };
    static const std::vector<std::pair<std::string, std::string>> parts = {
        {".attn.q_norm.", ".attn.norm_q."},   {".attn.k_norm.", ".attn.norm_k."}, {".attn.out_proj.", ".attn.to_out.0."},
        {".mlp.fc1.", ".ff.net.0.proj."},     {".mlp.fc2.", ".ff.net.2."},
    };
    for (TestModelTensor t : minimax_h3_test_tensors(spec, "")) {
        if (t.name == "rope.inv_freq") continue;
        // Renaming touches the stored name alone; value_name keeps the checkpoint name, which
        // selects the values. The tests below therefore have to look for the new names.
        t.name = renamed(t.name, heads, parts);
        // No rename entry covers qkv_proj, so the old ending still matches here. The heads count
        // passed is 1 because this projection is stacked as whole thirds.
        if (ends(t.name, ".attn.qkv_proj.weight")) {
            split_qkv(t, "qkv_proj", t.name, 1, f.transformer);
            continue;
        }
        // This MLP has no biases, so testing for the weight's ending finds all there is to swap.
        if (ends(t.name, ".ff.net.0.proj.weight")) t.value_swap_halves = true;
        f.transformer.push_back(std::move(t));
    }
    std::ostringstream tc;
    // num_layers is the number of blocks listed, not the highest block number: {0, 1} gives 2.
    tc << "{\"_class_name\": \"MiniMaxH3Transformer3DModel\", \"num_attention_heads\": " << spec.heads
       << ", \"attention_head_dim\": " << spec.head_dim << ", \"hidden_size\": " << spec.hidden
       << ", \"num_layers\": " << spec.blocks.size() << ", \"num_refiner_layers\": " << spec.refiner_blocks
       << ", \"ffn_dim\": " << spec.ffn << ", \"in_channels\": " << spec.in_channels
       << ", \"audio_in_channels\": " << spec.audio_channels << ", \"text_dim\": " << spec.text_dim
       << ", \"freq_dim\": " << spec.time_freq_dim << ", \"time_embed_hidden_dim\": " << spec.time_hidden
       << ", \"time_embed_dim\": " << spec.time_embed_dim << ", \"rope_freq_dim\": " << spec.rope_freqs
       << ", \"rope_theta\": 10000.0}\n";
    f.transformer_config = tc.str();

    // Video autoencoder: diffusers' module names, per-head q/k/v split, the
    // feed-forward halves swapped, register tokens with a batch axis, no
    // mask token.
    static const std::vector<std::pair<std::string, std::string>> vae_parts = {
        {".down.", ".down_blocks."},
        {".block.", ".resnets."},
        {".nin_shortcut.", ".conv_shortcut."},
        {".downsample.conv.", ".downsamplers.0.conv."},
        {"decoder.x_embedder.", "decoder.proj_in."},
        {".attn.to_out.", ".attn.to_out.0."},
        {".ff.w1.", ".ff.net.0.proj."},
        {".ff.w2.", ".ff.net.2."},
    };
    for (TestModelTensor t : minimax_h3_video_vae_test_tensors(vae, "")) {
        if (t.name == "decoder.mask_token") continue;
        t.name = renamed(t.name, {}, vae_parts);
        // The new leading axis of 1 leaves the element count alone: {4, 32} is stored as {1, 4,
        // 32}, while the value shape stays {4, 32}.
        if (t.name == "decoder.register_tokens") t.torch_shape.insert(t.torch_shape.begin(), 1);
        // A search inside the name, not at its end, catches both the weight and the bias, and both
        // have to be split.
        if (t.name.find(".attn.to_qkv.") != std::string::npos) {
            split_qkv(t, "to_qkv", t.name, vae.decoder_heads, f.vae);
            continue;
        }
        // The bias has the same two halves as the weight, so both must be swapped to stay matched.
        if (t.name.find(".ff.net.0.proj.") != std::string::npos) t.value_swap_halves = true;
        f.vae.push_back(std::move(t));
    }
    std::ostringstream vc;
    vc << "{\"_class_name\": \"AutoencoderKLMiniMaxH3\", \"block_out_channels\": [";
    // These multipliers must stay equal to those in minimax_h3_video_vae_test_tensors, or the
    // config would describe other widths than the tensors have. A base of 16 gives 16, 32, 32, 64,
    // 64, 128.
    static const int mult[6] = {1, 2, 2, 4, 4, 8};
    for (int i = 0; i < 6; i++) vc << (i ? ", " : "") << vae.encoder_base * mult[i];
    vc << "], \"norm_num_groups\": " << vae.encoder_groups << ", \"decoder_num_layers\": " << vae.decoder_blocks
       << ", \"decoder_num_attention_heads\": " << vae.decoder_heads
       << ", \"decoder_attention_head_dim\": " << vae.decoder_hidden / vae.decoder_heads << "}\n";
    f.vae_config = vc.str();

    // Audio autoencoder: convolutions of the encoder and the decoder weight-
    // normed as (g, v) with v the values, the attention's zero key bias kept,
    // the latent statistics in the config.
    std::vector<float> mean, std;
    for (TestModelTensor t : minimax_h3_audio_vae_test_tensors(audio)) {
        // The two statistics leave the tensor list here and are held until the config text is put
        // together after the loop.
        if (t.name == "latents_mean") {
            mean = test_model_values(t);
            continue;
        }
        if (t.name == "latents_std") {
            std = test_model_values(t);
            continue;
        }
        // Three axes mark a one-dimensional convolution's weight; biases and weights outside the
        // encoder and decoder are stored as they are.
        const bool normed = (t.name.rfind("encoder.", 0) == 0 || t.name.rfind("decoder.", 0) == 0) &&
                            ends(t.name, ".weight") && t.torch_shape.size() == 3;
        if (normed) {
            // g is copied before t gets its _v name. Weight norm computes g * v / |v|, so with g
            // the norm of each row of v the result is v again, the weight of the single-file set.
            TestModelTensor g = t;
            g.name            = t.name + "_g";
            g.torch_shape     = {t.torch_shape[0], 1, 1};
            g.value_row_norms = true;
            t.name += "_v";
            f.audio_vae.push_back(std::move(g));
        }
        // Both facts are read before t is moved into the list, since its name and shape are not to
        // be relied on afterwards.
        const bool qkv = t.name == "pre_block.attn.qkv.weight";
        const int64_t width = qkv ? t.torch_shape[1] : 0;
        f.audio_vae.push_back(std::move(t));
        if (qkv) {
            TestModelTensor zero;
            zero.name        = "pre_block.attn.zero_k_bias";
            zero.torch_shape = {width};
            zero.value_name  = zero.name;
            zero.value_shape = zero.torch_shape;
            // A scale of zero makes the values zero whatever the fixture for this name would be.
            zero.value_scale = 0.0f;
            f.audio_vae.push_back(std::move(zero));
        }
    }
    f.audio_vae_config = "{\"_class_name\": \"AutoencoderKLMiniMaxH3Audio\", \"encoder_dim\": " +
                         std::to_string(audio.encoder_dim) + ", \"latent_dim\": " + std::to_string(audio.latent_dim) +
                         ", \"decoder_dim\": " + std::to_string(audio.decoder_dim) +
                         ", \"latents_mean\": " + number_list(mean) + ", \"latents_std\": " + number_list(std) + "}\n";
    return f;
}

bool write_minimax_h3_folder(const std::string& dir, const MiniMaxH3TestSpec& spec,
                             const minimax_h3_vae_sizes_testing::Sizes& vae, const MiniMaxH3AudioSizes& audio,
                             const std::vector<TestModelTensor>& text_encoder, std::string* error) {
    const MiniMaxH3FolderFiles f = minimax_h3_folder_files(spec, vae, audio);
    std::map<std::string, std::vector<TestModelTensor>> files = {
        {"transformer/diffusion_pytorch_model.safetensors", f.transformer},
        {"vae/diffusion_pytorch_model.safetensors", f.vae},
        {"audio_vae/diffusion_pytorch_model.safetensors", f.audio_vae},
    };
    // Without a text encoder no entry is added, so no empty model file is asked for.
    if (!text_encoder.empty()) files["text_encoder/model.safetensors"] = text_encoder;
    // The tensor files go first because an ofstream creates no directories: the configs need the
    // three subfolders to be there already.
    if (!write_folder_files(dir, files, error)) return false;
    for (const auto& c : {std::make_pair("transformer", f.transformer_config), std::make_pair("vae", f.vae_config),
                          std::make_pair("audio_vae", f.audio_vae_config)}) {
        std::ofstream out(std::filesystem::path(dir) / c.first / "config.json");
        out << c.second;
        // A failed open also leaves the stream in a failed state, so this one check covers it.
        // Files written before the failure stay on disk.
        if (!out) {
            if (error) *error = std::string("cannot write ") + c.first + "/config.json in " + dir;
            return false;
        }
    }
    return true;
}

}  // namespace qd_test
