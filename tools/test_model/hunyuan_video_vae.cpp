/*
 * Builds the tensor list of a small 3D-convolution autoencoder and maps its names to the diffusers
 * layout. The set builder collects name and shape pairs through nested helpers (resnet uses norm
 * and conv, mid uses resnet), the optional encoder first and the decoder after it, and adds the
 * prefix only when it turns the pairs into tensors. The name mapper expects names without that
 * prefix, because it finds the stack in the second dotted piece.
 */
#include "test_model/hunyuan_video_vae.h"

namespace qd_test {

// b needs at least five widths, since each of the first four levels also reads the width of the
// level after it.
std::vector<TestModelTensor> hunyuan_video_vae_test_tensors(const std::vector<int64_t>& b, const std::string& prefix,
                                                            bool with_encoder) {
    const int64_t latent = 32;
    const int L          = (int)b.size();
    // S levels halve or double space (2^4 = 16). Time changes in two of them (2^2 = 4): encoder
    // levels 2 and 3, from Q on, and decoder levels 0 and 1, below R.
    const int S = 4, R = 2, Q = 2;  // 16x space, 4x time
    std::vector<std::pair<std::string, std::vector<int64_t>>> e;
    auto conv = [&](const std::string& n, int64_t in, int64_t out, int64_t k) {
        e.push_back({n + ".weight", {out, in, k, k, k}});
        e.push_back({n + ".bias", {out}});
    };
    auto norm = [&](const std::string& n, int64_t c) { e.push_back({n + ".gamma", {c, 1, 1, 1}}); };
    auto resnet = [&](const std::string& n, int64_t in, int64_t out) {
        norm(n + "norm1", in);
        conv(n + "conv1.conv", in, out, 3);
        norm(n + "norm2", out);
        conv(n + "conv2.conv", out, out, 3);
        // The 1x1x1 shortcut exists only where the width changes, so within a level only block 0
        // can have one.
        if (in != out) conv(n + "nin_shortcut.conv", in, out, 1);
    };
    auto mid = [&](const std::string& n, int64_t c) {
        resnet(n + "block_1.", c, c);
        norm(n + "attn_1.norm", c);
        for (const char* p : {"q", "k", "v", "proj_out"}) conv(n + "attn_1." + p, c, c, 1);
        resnet(n + "block_2.", c, c);
    };
    if (with_encoder) {
        conv("encoder.conv_in.conv", 3, b[0], 3);
        int64_t in = b[0];
        for (int i = 0; i < L; i++) {
            const std::string n = "encoder.down." + std::to_string(i) + ".";
            for (int j = 0; j < 2; j++) resnet(n + "block." + std::to_string(j) + ".", j == 0 ? in : b[i], b[i]);
            if (i < S) {
                // The convolution writes the next width divided by the positions folded into
                // channels: 2x2x2 = 8 with time, 2x2 = 4 without. A next width of 64 gives 8 or 16
                // channels, so widths must divide evenly.
                const int64_t factor = i >= Q ? 8 : 4;
                conv(n + "downsample.conv.conv", b[i], b[i + 1] / factor, 3);
                in = b[i + 1];
            } else {
                in = b[i];
            }
        }
        mid("encoder.mid.", b[L - 1]);
        norm("encoder.norm_out", b[L - 1]);
        conv("encoder.conv_out.conv", b[L - 1], 2 * latent, 3);
    }
    const std::vector<int64_t> d(b.rbegin(), b.rend());
    conv("decoder.conv_in.conv", latent, d[0], 3);
    mid("decoder.mid.", d[0]);
    int64_t in = d[0];
    for (int i = 0; i < L; i++) {
        const std::string n = "decoder.up." + std::to_string(i) + ".";
        for (int j = 0; j < 3; j++) resnet(n + "block." + std::to_string(j) + ".", j == 0 ? in : d[i], d[i]);
        if (i < S || i < R) {
            // The reverse of the encoder: the convolution writes factor times the next width, to
            // be unfolded into 8 or 4 positions.
            const int64_t factor = i < R ? 8 : 4;
            conv(n + "upsample.conv.conv", d[i], d[i + 1] * factor, 3);
            in = d[i + 1];
        } else {
            in = d[i];
        }
    }
    norm("decoder.norm_out", d[L - 1]);
    conv("decoder.conv_out.conv", d[L - 1], 3, 3);

    std::vector<TestModelTensor> out;
    for (auto& t : e) {
        TestModelTensor m;
        m.name        = prefix + t.first;
        m.torch_shape = t.second;
        m.value_name  = t.first;
        m.value_shape = t.second;
        out.push_back(std::move(m));
    }
    return out;
}

std::string hunyuan_video_vae_diffusers_name(const std::string& name) {
    std::vector<std::string> p;
    for (size_t at = 0;;) {
        const size_t dot = name.find('.', at);
        // On the last piece dot is npos and the huge length is cut to the end of the name, so the
        // piece is stored before the loop breaks.
        p.push_back(name.substr(at, dot - at));
        if (dot == std::string::npos) break;
        at = dot + 1;
    }
    // Puts a dot before each piece and gives an empty string when i is past the end, so callers
    // append it without a check.
    auto join_from = [&](size_t i) {
        std::string r;
        for (; i < p.size(); i++) r += "." + p[i];
        return r;
    };
    if (p.size() > 3 && (p[1] == "down" || p[1] == "up")) {
        const std::string stack = p[1] + "_blocks." + p[2];
        // "encoder.down.0.block.1.conv1.conv.weight" becomes
        // "encoder.down_blocks.0.resnets.1.conv1.conv.weight".
        if (p[3] == "block") return p[0] + "." + stack + ".resnets." + p[4] + join_from(5);
        return p[0] + "." + stack + "." + p[3] + "rs.0" + join_from(4);  // downsample -> downsamplers.0
    }
    if (p.size() > 3 && p[1] == "mid") {
        if (p[2] == "block_1" || p[2] == "block_2") {
            return p[0] + ".mid_block.resnets." + (p[2] == "block_1" ? "0" : "1") + join_from(3);
        }
        // Only q, k and v gain "to_"; norm and proj_out keep their names.
        const std::string part = (p[3] == "q" || p[3] == "k" || p[3] == "v") ? "to_" + p[3] : p[3];
        return p[0] + ".mid_block.attentions.0." + part + join_from(4);
    }
    return name;
}

}  // namespace qd_test

