/*
 * Lists the tensors of an image autoencoder with fixed sizes; the caller chooses just the prefix
 * and the storage type. File-local helpers append convolutions, linear layers, norms and whole
 * blocks to one list in call order. The encoder under "student.dconv_encoder" comes first, then
 * the decoder under "pipeline", and last the latent decoder nested in the latter's y_embedder.
 */
#include "test_model/mage_vae.h"

#include <cstdint>
#include <utility>

#include "test_model/network_set.h"

namespace qd_test {

namespace {

using Entries = std::vector<std::pair<std::string, std::vector<int64_t>>>;

void conv(Entries& e, const std::string& name, int64_t in, int64_t out, int64_t k, bool bias = true,
          int64_t groups = 1) {
    // A grouped kernel sees in / groups channels, so in must be divisible by groups. With groups
    // equal to in, as in conv2 of dico, the second dimension is 1.
    e.push_back({name + ".weight", {out, in / groups, k, k}});
    if (bias) e.push_back({name + ".bias", {out}});
}

void linear(Entries& e, const std::string& name, int64_t in, int64_t out) {
    e.push_back({name + ".weight", {out, in}});
    e.push_back({name + ".bias", {out}});
}

void norm(Entries& e, const std::string& name, int64_t c) {
    e.push_back({name + ".weight", {c}});
    e.push_back({name + ".bias", {c}});
}

// A modulated block has no norm weights; instead a linear layer produces 6 vectors of width d from
// the conditioning. An unmodulated block carries two learned norms and no such layer.
void dico(Entries& e, const std::string& p, int64_t d, bool modulated) {
    conv(e, p + ".conv1", d, d, 1);
    conv(e, p + ".conv2", d, d, 3, true, d);
    conv(e, p + ".conv3", d, d, 1);
    conv(e, p + ".ca.1", d, d, 1);
    conv(e, p + ".conv4", d, 4 * d, 1);
    conv(e, p + ".conv5", 4 * d, d, 1);
    if (modulated) {
        linear(e, p + ".adaLN_modulation.1", d, 6 * d);
    } else {
        norm(e, p + ".norm1", d);
        norm(e, p + ".norm2", d);
    }
}

// The output width of 384 must equal the d of the modulated blocks, whose modulation layer takes
// it as input.
void timestep_embedder(Entries& e, const std::string& p) {
    linear(e, p + ".mlp.0", 256, 384);
    linear(e, p + ".mlp.2", 384, 384);
}

}  // namespace

std::vector<TestModelTensor> mage_vae_test_tensors(const std::string& prefix, bool f16) {
    Entries e;
    const std::string enc = "student.dconv_encoder";
    conv(e, enc + ".patch_cond_embed", 3, 768, 16);
    // These run at the patch width of 768 and without a timestep, so they carry their own norms.
    for (int i = 0; i < 2; i++) dico(e, enc + ".head_blocks." + std::to_string(i), 768, false);
    conv(e, enc + ".proj_down", 768, 384, 1);
    conv(e, enc + ".z_proj", 128, 384, 1);
    conv(e, enc + ".fuse_proj", 768, 384, 1);
    timestep_embedder(e, enc + ".t_embedder");
    for (int i = 0; i < 21; i++) dico(e, enc + ".blocks." + std::to_string(i), 384, true);
    norm(e, enc + ".norm_out", 384);
    conv(e, enc + ".proj_out", 384, 256, 1);

    const std::string dec = "pipeline";
    timestep_embedder(e, dec + ".t_embedder");
    // Its 384 input channels match the output of y_embedder.decoder.conv_out, the last entry of
    // the list.
    conv(e, dec + ".y_embedder_x", 384, 8192, 1);
    linear(e, dec + ".x_embedder.embedder.0", 99, 32);
    conv(e, dec + ".s_embedder.proj1", 3, 128, 16, false);
    conv(e, dec + ".s_embedder.proj2", 512, 384, 1);
    for (int i = 0; i < 21; i++) dico(e, dec + ".blocks." + std::to_string(i), 384, true);
    linear(e, dec + ".dec_net.cond_embed", 384, 8192);
    linear(e, dec + ".dec_net.input_proj", 32, 32);
    for (int i = 0; i < 3; i++) {
        const std::string r = dec + ".dec_net.res_blocks." + std::to_string(i);
        norm(e, r + ".in_ln", 32);
        linear(e, r + ".mlp.0", 32, 32);
        linear(e, r + ".mlp.2", 32, 32);
        // Three vectors of width 32 per block, hence 96.
        linear(e, r + ".adaLN_modulation.1", 32, 96);
    }
    // Pushed directly because norm() would add a bias, which this layer lacks.
    e.push_back({dec + ".final_layer.norm.weight", {32}});
    linear(e, dec + ".final_layer.linear", 32, 3);

    const std::string lat = dec + ".y_embedder.decoder";
    conv(e, lat + ".conv_in", 128, 384, 3);
    for (int i = 0; i < 5; i++) {
        const std::string b = lat + ".block." + std::to_string(i);
        // Even indices (0, 2, 4) are residual blocks and odd ones (1, 3) are attention blocks,
        // whose projections are stored as 1 x 1 convolutions with 4-D weights.
        if (i % 2 == 0) {
            norm(e, b + ".norm1", 384);
            conv(e, b + ".conv1", 384, 384, 3);
            norm(e, b + ".norm2", 384);
            conv(e, b + ".conv2", 384, 384, 3);
        } else {
            norm(e, b + ".norm", 384);
            for (const char* n : {"q", "k", "v", "proj_out"}) conv(e, b + "." + n, 384, 384, 1);
        }
    }
    norm(e, lat + ".norm_out", 384);
    conv(e, lat + ".conv_out", 384, 384, 3);
    return prefixed_test_tensors(e, prefix, f16);
}

}  // namespace qd_test
