#include "model/diffusion/pid.h"

#include <cstdlib>

#include "core/util.h"
#include "model/common/grid_tables.h"
#include "model/common/rope.h"

namespace Pid {

namespace {

bool starts_with(const std::string& s, const std::string& p) { return s.compare(0, p.size(), p) == 0; }

// The block number after `key` in name, or -1 when there is none.
int64_t number_after(const std::string& name, const std::string& key) {
    const size_t at = name.find(key);
    if (at == std::string::npos) return -1;
    const char* p = name.c_str() + at + key.size();
    if (*p < '0' || *p > '9') return -1;
    char* end      = nullptr;
    const long long v = std::strtoll(p, &end, 10);
    // a block number beyond any network is a damaged name, not a size
    if (v < 0 || v > 4096 || (*end != '.' && *end != 0)) return -2;
    return v;
}

}  // namespace

PixelDiTConfig PixelDiTConfig::detect_from_weights(const OrderedMap<std::string, TensorStorage>& tensors,
                                                   const std::string& prefix) {
    PixelDiTConfig c;
    const std::string P = prefix + ".lq_proj.";
    c.lq_pit_head       = tensors.find(P + "pit_head.weight") != tensors.end();
    int64_t lq_in       = 16;
    int64_t gates       = 0;
    for (const auto& [name, ts] : tensors) {
        if (!starts_with(name, prefix)) continue;
        for (const auto& [key, depth] : {std::make_pair("patch_blocks.", &c.patch_depth),
                                         std::make_pair("pixel_blocks.", &c.pixel_depth)}) {
            const int64_t i = number_after(name, key);
            if (i == -2) {
                c.error = "pid: the block number of '" + name + "' is out of range";
                return c;
            }
            if (i >= 0 && i + 1 > *depth) *depth = i + 1;
        }
        if (name == P + "latent_proj.0.weight") {
            lq_in           = ts.ne[2];
            c.lq_hidden_dim = ts.ne[3];
        }
        if (starts_with(name, P + "gate_modules.")) {
            const int64_t k = number_after(name, P + "gate_modules.");
            if (k == -2) {
                c.error = "pid: the gate number of '" + name + "' is out of range";
                return c;
            }
            if (k >= 0 && k + 1 > gates) gates = k + 1;
        }
        if (name.find("patch_blocks.0.mlp_x.w1.weight") != std::string::npos) c.patch_mlp_hidden_dim = ts.ne[1];
    }
    if (gates >= 1) c.lq_interval = (c.patch_depth + gates - 1) / gates;
    if (!c.lq_pit_head) {
        c.lq_latent_channels    = lq_in;
        c.lq_latent_down_factor = lq_in < 64 ? 8 : 16;
    } else {
        if (lq_in == 32) {
            // a 32-channel latent at 1/8 handed in as 128 channels at 1/16
            c.lq_latent_channels          = 128;
            c.lq_latent_down_factor       = 16;
            c.lq_latent_unpatchify_factor = 2;
        } else if (lq_in != 16) {
            c.error = "pid: a version 1.5 file takes a low-quality latent of 16 or 32 channels, this one " +
                      std::to_string(lq_in);
            return c;
        }
        auto gate = tensors.find(P + "gate_modules.0.content_proj.weight");
        c.lq_scalar_gate   = gate != tensors.end() && gate->second.ne[1] == 1;
        c.lq_replicate_pad = true;
        c.rope_ref_rows = c.rope_ref_cols = 128;
    }
    if (c.lq_hidden_dim <= 0 || c.patch_mlp_hidden_dim <= 0) {
        c.error = "pid: the low-quality stack or the patch feed-forward has no width";
        return c;
    }
    LOG_DEBUG(
        "pid: version = %s, patch_depth = %lld, pixel_depth = %lld, patch_mlp_hidden_dim = %lld, "
        "lq_latent_channels = %lld, lq_hidden_dim = %lld, lq_latent_down_factor = %lld, "
        "lq_latent_unpatchify_factor = %lld, lq_interval = %lld",
        c.version(), (long long)c.patch_depth, (long long)c.pixel_depth, (long long)c.patch_mlp_hidden_dim,
        (long long)c.lq_latent_channels, (long long)c.lq_hidden_dim, (long long)c.lq_latent_down_factor,
        (long long)c.lq_latent_unpatchify_factor, (long long)c.lq_interval);
    return c;
}

std::vector<float> make_pixel_abs_pos(int64_t rows, int64_t cols, int64_t dim) {
    GGML_ASSERT(dim % 4 == 0 && "dim % 4 == 0");
    return GridTables::sincos_2d(rows, cols, GridTables::sincos_frequencies(dim / 4));
}

std::vector<float> patch_rope_table(const PixelDiTConfig& config, int64_t head_dim, int64_t Hp, int64_t Wp) {
    GGML_ASSERT(head_dim % 4 == 0 && "dim % 4 == 0");
    return GridTables::patch_grid_rope(head_dim, Hp, Wp, config.rope_ref_rows, config.rope_ref_cols, 10000.0f);
}

std::vector<float> text_rope_table(const PixelDiTConfig& config, int64_t head_dim, int64_t K) {
    GGML_ASSERT(head_dim % 2 == 0 && "dim % 2 == 0");
    return Rope::flatten(Rope::rope(Rope::linspace<float>(0.f, (float)(K - 1), (int)K), (int)head_dim,
                                    config.rope_theta));
}

}  // namespace Pid
