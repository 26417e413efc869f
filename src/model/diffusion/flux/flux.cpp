/*
 * Infers the shape of a Flux-style diffusion transformer from a checkpoint's tensor names and
 * sizes, registers blocks to match, and builds a ggml graph for each call. A latent is cut into
 * patch tokens, runs through double blocks that keep image and text apart but attend jointly, then
 * through single blocks over one joined sequence, and is reassembled into a latent. Text tokens
 * come before image tokens, an order the rotary table, the mask and the slicing views all share.
 * Detection problems travel as a string in the config. The runner then builds no network, and its
 * compute checks the inputs before graph building can hit an assertion.
 */
#include "model/diffusion/flux/flux.h"

#include <cinttypes>
#include <climits>
#include <cmath>
#include <set>

#include "core/kernels/ggml_gelu_precise.h"
#include "core/kernels/ggml_rope_rows.h"
#include "core/kernels/ggml_transpose_cont.h"
#include "core/kernels/graph_backend.h"
#include "core/platform/util.h"
#include "model/common/rope.h"
#include "model/diffusion/dit.h"
#include "model/diffusion/flux/flux_sizes_testing.h"
#include "model/diffusion/flux/sefi_image.h"

namespace {

// The approximator width every published Chroma checkpoint has.
constexpr int64_t kChromaInnerSize = 5120;
// Zero means no override. Detection reads it once per config, so a change affects only configs
// detected afterwards.
int64_t chroma_inner_size_override = 0;

}  // namespace

namespace flux_sizes_testing {

// A value of zero or less has the same effect as reset, because detection takes the override only
// when it is positive.
void set_chroma_inner_size(int64_t inner_size) {
    chroma_inner_size_override = inner_size;
}

void reset() {
    chroma_inner_size_override = 0;
}

}  // namespace flux_sizes_testing

namespace Flux {

namespace {

// Matches anywhere in the name, so the model prefix and any further parts after the match do not
// matter.
bool contains(const std::string& s, const char* part) {
    return s.find(part) != std::string::npos;
}

// The block index after marker in name: its leading decimal digits. False
// when the digits would overflow an int (a crafted name).
bool block_index_after(const std::string& name, const char* marker, int& index) {
    // Callers have already tested contains with the same marker, so find cannot return npos here.
    size_t pos = name.find(marker);
    pos += std::string(marker).size();
    // Held in 64 bits so that the multiplication by ten cannot overflow before the range check
    // sees the result.
    int64_t v = 0;
    size_t i  = pos;
    // Stops at the first non-digit: "double_blocks.12.img" gives 1, then 12. A name with no digit
    // after the marker yields index 0.
    for (; i < name.size() && name[i] >= '0' && name[i] <= '9'; i++) {
        v = v * 10 + (name[i] - '0');
        // The limit is one below INT_MAX because callers compute index + 1 as a depth.
        if (v > INT_MAX - 1) {
            return false;
        }
    }
    index = (int)v;
    return true;
}

// Runs before the tensor scan, so sizes read from the weights replace the ones set here. Versions
// without a case keep the defaults of FluxConfig.
void apply_version_values(FluxConfig& c) {
    switch (c.version) {
        case VERSION_FLUX_FILL:
            // Counts features per token after the conditioning is joined on in build_graph. With
            // 16 latent channels and a patch of 2 that is (16 + 16 + 64) x 4 = 384.
            c.in_channels = 384;
            break;
        case VERSION_FLUX_CONTROLS:
            // Latent and control patches side by side: (16 + 16) x 4 = 128 for 16 channels each
            // and a patch of 2.
            c.in_channels = 128;
            break;
        case VERSION_FLEX_2:
            // Latent, a first conditioning group, one single channel and a second group: (16 + 16
            // + 1 + 16) x 4 = 196 for 16 channels and a patch of 2.
            c.in_channels = 196;
            break;
        case VERSION_CHROMA_RADIANCE:
            c.in_channels = 3;
            c.patch_size  = 16;
            break;
        case VERSION_FLUX2:
        case VERSION_FLUX2_KLEIN:
        case VERSION_SEFI_IMAGE:
            // With a patch of 1 each latent position becomes one token, so the channel count is
            // the token width on the way in and out.
            c.patch_size       = 1;
            c.in_channels      = c.version == VERSION_SEFI_IMAGE ? 144 : 128;
            c.out_channels     = c.in_channels;
            c.mlp_ratio        = 3.0f;
            c.theta            = 2000;
            // The four axes add up to 128, and detection later rejects weights whose head width
            // differs from that sum.
            c.axes_dim         = {32, 32, 32, 32};
            c.qkv_bias         = false;
            // Zero leaves out the vector_in embedder, and pooled_width then reports that no pooled
            // text vector is wanted.
            c.vec_in_dim       = 0;
            c.disable_bias     = true;
            // The network computes one set of modulations per call and hands it to the blocks,
            // which then register no modulation layer of their own.
            c.share_modulation = true;
            c.use_mlp_silu_act = true;
            c.ref_index_scale  = 10.0f;
            c.use_dual_timestep = c.version == VERSION_SEFI_IMAGE;
            break;
        case VERSION_OVIS_IMAGE:
            c.vec_in_dim   = 0;
            c.use_txt_norm = true;
            c.use_yak_mlp  = true;
            break;
        case VERSION_LONGCAT_IMAGE:
            c.vec_in_dim     = 0;
            // Holds only until the scan meets txt_in.weight, whose input size replaces it.
            c.context_in_dim = 3584;
            break;
        default:
            break;
    }
}

// The pixel head's sizes, read from its weights: the published model has
// width 64, 4 blocks of factor 4 and 8 frequencies, and smaller heads (test
// sets) differ only in these numbers. Returns why the weights cannot make a
// head, or an empty string.
std::string detect_pixel_head(FluxConfig& c, int64_t patch_kernel, int64_t nerf_in, int64_t nerf_width,
                              int64_t nerf_generated, const std::set<int>& nerf_seen) {
    // The kernel size is still 0 when the scan found no such tensor.
    if (patch_kernel <= 0) {
        return "flux: the pixel model has no patch convolution (img_in_patch.weight)";
    }
    // The embedder's input is the pixel channels followed by position features, so it must be
    // wider than the channels alone, as in 3 + 64 = 67.
    if (nerf_width <= 0 || nerf_in <= c.in_channels) {
        return "flux: the pixel model has no usable pixel embedder (nerf_image_embedder.embedder.0.weight)";
    }
    const int64_t features = nerf_in - c.in_channels;
    // Squaring the rounded root back in integers makes the test exact: 64 features give 8 and
    // pass, while 60 also round to 8 but 8 x 8 is not 60.
    int64_t f              = (int64_t)std::llround(std::sqrt((double)features));
    if (f * f != features) {
        return "flux: the pixel embedder's " + std::to_string(features) +
               " position features are not a square number of frequencies";
    }
    // The set is ordered, so its last element is the highest index. Size and depth agree only when
    // every index from 0 is present: {0, 1, 3} gives depth 4 but size 3.
    const int depth = nerf_seen.empty() ? 0 : *nerf_seen.rbegin() + 1;
    if ((size_t)depth != nerf_seen.size()) {
        return "flux: pixel block indices are not contiguous";
    }
    // Without pixel blocks there is nothing to measure, and the default ratio stays.
    int64_t ratio = c.nerf_mlp_ratio;
    if (depth > 0) {
        // Each pixel block generates 3 x ratio x width² weights. For width 64 the unit is 12288,
        // so 49152 generated weights mean a ratio of 4. A missing generator tensor leaves the
        // count at 0, which is rejected too.
        const int64_t square = 3 * nerf_width * nerf_width;
        if (nerf_generated <= 0 || nerf_generated % square != 0 || nerf_generated / square > INT_MAX) {
            return "flux: the pixel blocks generate " + std::to_string(nerf_generated) +
                   " weights, not a multiple of 3 x " + std::to_string(nerf_width) + "²";
        }
        ratio = nerf_generated / square;
    }
    // The config is written only after every check has passed, so a rejected head leaves its
    // defaults untouched.
    c.nerf_hidden_size = nerf_width;
    c.nerf_max_freqs   = (int)f;
    c.nerf_depth       = depth;
    c.nerf_mlp_ratio   = (int)ratio;
    return "";
}

}  // namespace

// Makes one pass over the tensors under the prefix, then cross-checks what it gathered. The first
// failure is put in error and the config is returned partly filled, so callers must test error
// before using it. When no tensor matches the prefix, the version's values come back with zero
// depths and no error.
FluxConfig FluxConfig::detect_from_weights(const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                                           const std::string& prefix, SDVersion version) {
    FluxConfig c;
    c.chroma_inner_size   = chroma_inner_size_override > 0 ? chroma_inner_size_override : kChromaInnerSize;
    c.version             = version;
    c.depth               = 0;
    c.depth_single_blocks = 0;
    c.guidance_embed      = false;
    apply_version_values(c);

    // Starts at -1 rather than 0 so that a norm tensor of size zero is told apart from an absent
    // one: the first is an error, the second keeps the default head count.
    int64_t head_width          = -1;  // none found
    int64_t actual_radiance_patch = 0;
    size_t tensor_count         = 0;
    std::set<int> double_seen, single_seen, nerf_seen;
    int64_t nerf_in = 0, nerf_width = 0, nerf_generated = 0;
    for (const auto& kv : tensor_storage_map) {
        const std::string& name = kv.first;
        const TensorStorage& ts = kv.second;
        // Compares only the leading characters, so an empty prefix accepts every tensor.
        if (name.compare(0, prefix.size(), prefix) != 0) {
            continue;
        }
        tensor_count++;
        if (contains(name, "guidance_in.in_layer.weight")) {
            c.guidance_embed = true;
        }
        // Presence of the name is the whole signal here; the tensor's contents are not read.
        if (contains(name, "__x0__")) {
            LOG_DEBUG("using x0 prediction");
            c.use_x0 = true;
        }
        // Overrides the patch size set from the version, which works because the scan runs after
        // apply_version_values.
        if (contains(name, "__32x32__")) {
            LOG_DEBUG("using patch size 32");
            c.patch_size = 32;
        }
        if (contains(name, "img_in_patch.weight")) {
            // The first dimension of a ggml convolution weight is the kernel width.
            actual_radiance_patch = ts.ne[0];
            LOG_DEBUG("actual radiance patch size: %lld", (long long)actual_radiance_patch);
        }
        // Taken from the weights and not from the version. It switches the blocks to modulation
        // slices cut from one table and turns the pooled text input into a text mask.
        if (contains(name, "distilled_guidance_layer.in_proj.weight")) {
            c.is_chroma = true;
        }
        int index = 0;
        if (contains(name, "double_blocks.")) {
            if (!block_index_after(name, "double_blocks.", index)) {
                c.error = "flux: block index out of range in '" + name + "'";
                return c;
            }
            double_seen.insert(index);
            // Depth is the highest index plus one and not a count; the set of seen indices exposes
            // gaps after the scan.
            c.depth = std::max(c.depth, index + 1);
        }
        if (contains(name, "single_blocks.")) {
            if (!block_index_after(name, "single_blocks.", index)) {
                c.error = "flux: block index out of range in '" + name + "'";
                return c;
            }
            single_seen.insert(index);
            c.depth_single_blocks = std::max(c.depth_single_blocks, index + 1);
        }
        // A ggml linear weight stores its input width in ne[0] and its output width in ne[1], so
        // this one tensor gives both the text width and the model width.
        if (ends_with(name, "txt_in.weight")) {
            c.context_in_dim = ts.ne[0];
            c.hidden_size    = ts.ne[1];
        }
        // The norm acts on one head, so its scale is as long as a head is wide. Either block kind
        // will do, which also covers models that have only one of them.
        if (ends_with(name, "single_blocks.0.norm.key_norm.scale") ||
            ends_with(name, "double_blocks.0.txt_attn.norm.key_norm.scale")) {
            head_width = ts.ne[0];
        }
        if (contains(name, "pulid_ca.")) {
            c.use_pulid = true;
        }
        if (ends_with(name, "nerf_image_embedder.embedder.0.weight")) {
            nerf_in    = ts.ne[0];
            nerf_width = ts.ne[1];
        }
        if (contains(name, "nerf_blocks.")) {
            if (!block_index_after(name, "nerf_blocks.", index)) {
                c.error = "flux: block index out of range in '" + name + "'";
                return c;
            }
            nerf_seen.insert(index);
        }
        // Only block 0 is measured, and all pixel blocks are later built with the ratio derived
        // from it.
        if (ends_with(name, "nerf_blocks.0.param_generator.weight")) {
            nerf_generated = ts.ne[1];
        }
    }
    // Skipped when nothing matched the prefix, since the zero sizes would then be reported as a
    // broken head.
    if (tensor_count > 0 && version == VERSION_CHROMA_RADIANCE) {
        c.error = detect_pixel_head(c, actual_radiance_patch, nerf_in, nerf_width, nerf_generated, nerf_seen);
        if (!c.error.empty()) {
            return c;
        }
    }

    if (tensor_count > 0) {
        // Every block up to the highest index must have tensors: a lone
        // crafted index would otherwise make a network of missing blocks.
        if ((size_t)c.depth != double_seen.size() || (size_t)c.depth_single_blocks != single_seen.size()) {
            c.error = "flux: block indices are not contiguous (" + std::to_string(double_seen.size()) +
                      " double blocks present up to index " + std::to_string(c.depth - 1) + ", " +
                      std::to_string(single_seen.size()) + " single blocks up to index " +
                      std::to_string(c.depth_single_blocks - 1) + ")";
            return c;
        }
        // The patch kernel may equal the patch size or be exactly half of it. A patch size of 32
        // with a kernel of 16 sets the doubling flag, while a kernel of 8 is refused.
        if (actual_radiance_patch > 0 && actual_radiance_patch != c.patch_size) {
            if (c.patch_size != 2 * actual_radiance_patch) {
                c.error = "flux: pixel patch " + std::to_string(actual_radiance_patch) +
                          " is neither the patch size " + std::to_string(c.patch_size) + " nor half of it";
                return c;
            }
            LOG_DEBUG("using fake x2 patch size");
            c.fake_patch_size_x2 = true;
        }
        // Heads follow from the two widths: 3072 with a norm of 128 gives 24. The zero test comes
        // before the remainder, which would otherwise divide by zero.
        if (head_width >= 0) {
            if (head_width == 0 || c.hidden_size <= 0 || c.hidden_size % head_width != 0 ||
                c.hidden_size / head_width > INT_MAX) {
                c.error = "flux: width " + std::to_string(c.hidden_size) + " is not a whole number of heads of " +
                          std::to_string(head_width);
                return c;
            }
            c.num_heads = (int)(c.hidden_size / head_width);
        }
    }
    // Computed even when no tensor matched, because build_graph sizes the rotary input from it.
    // For {32, 32, 32, 32} it is 128.
    c.axes_dim_sum = 0;
    for (int a : c.axes_dim) {
        c.axes_dim_sum += a;
    }
    if (tensor_count > 0) {
        // Needed besides the check above because the head count may still be the default, when no
        // norm tensor was found to derive it from.
        if (c.hidden_size <= 0 || c.num_heads <= 0 || c.hidden_size % c.num_heads != 0) {
            c.error = "flux: width " + std::to_string(c.hidden_size) + " does not split into " +
                      std::to_string(c.num_heads) + " heads";
            return c;
        }
        // The rotary table covers exactly one head.
        if (c.hidden_size / c.num_heads != c.axes_dim_sum) {
            c.error = "flux: head width " + std::to_string(c.hidden_size / c.num_heads) +
                      " does not match the rotary width " + std::to_string(c.axes_dim_sum);
            return c;
        }
        // Pruned blocks find their modulation by a fixed offset plus a multiple of their index, so
        // a block beyond these limits would read slices that belong to another block or lie
        // outside the table.
        if (c.is_chroma && (c.depth > CHROMA_MAX_DOUBLE_BLOCKS || c.depth_single_blocks > CHROMA_MAX_SINGLE_BLOCKS)) {
            c.error = "flux: Chroma modulation has room for " + std::to_string(CHROMA_MAX_DOUBLE_BLOCKS) +
                      " double and " + std::to_string(CHROMA_MAX_SINGLE_BLOCKS) + " single blocks, the file has " +
                      std::to_string(c.depth) + " and " + std::to_string(c.depth_single_blocks);
            return c;
        }
    }
    LOG_DEBUG(
        "flux: depth = %d, depth_single_blocks = %d, guidance_embed = %s, context_in_dim = %lld, hidden_size = %lld, "
        "num_heads = %d",
        c.depth, c.depth_single_blocks, c.guidance_embed ? "true" : "false", (long long)c.context_in_dim,
        (long long)c.hidden_size, c.num_heads);
    return c;
}

// ---------------------------------------------------------------- small blocks

ModulationOut::ModulationOut(GGMLRunnerContext* ctx, ggml_tensor* vec, int64_t k) {
    // Takes slice s of a [dim, N, K] tensor as a [dim, N] view. The byte offset is s x N rows,
    // which is right only if the tensor is packed.
    auto slice = [&](int64_t s) {
        return ggml_view_2d(ctx->ggml_ctx, vec, vec->ne[0], vec->ne[1], vec->nb[1], (size_t)s * vec->ne[1] * vec->nb[1]);
    };
    // Three neighbouring slices make one triple: k = 0 reads slices 0 to 2, and k = 3 reads 3 to
    // 5.
    shift = slice(k);
    scale = slice(k + 1);
    gate  = slice(k + 2);
}

// The leading :: selects the global helper; the bare name would find this function as well.
ggml_tensor* modulate(ggml_context* ctx, ggml_tensor* x, ggml_tensor* shift, ggml_tensor* scale) {
    return ::modulate(ctx, x, shift, scale);
}

// A double block needs two triples, one for attention and one for the feed-forward step, hence 6 x
// dim outputs. A single block has one branch and needs 3 x dim.
Modulation::Modulation(int64_t dim, bool is_double, bool bias) : is_double(is_double), multiplier(is_double ? 6 : 3) {
    blocks["lin"] = std::make_shared<Linear>(dim, dim * multiplier, bias);
}

std::vector<ModulationOut> Modulation::forward(GGMLRunnerContext* ctx, ggml_tensor* vec) {
    ggml_context* g = ctx->ggml_ctx;
    ggml_tensor* h  = ggml_silu(g, vec);
    h               = child<Linear>("lin")->forward(ctx, h);
    const int64_t dim = h->ne[0] / multiplier;
    const int64_t N   = h->ne[1];
    // The linear layer writes the vectors of one sample one after another. Moving that axis to the
    // end gives ModulationOut its layout, and the copy makes the permuted data packed as its
    // offsets require.
    h = ggml_cont(g, ggml_permute(g, ggml_reshape_3d(g, h, dim, multiplier, N), 0, 2, 1, 3));  // [dim, N, m]
    std::vector<ModulationOut> out;
    out.emplace_back(ctx, h, 0);
    if (is_double) {
        out.emplace_back(ctx, h, 3);
    } else {
        // Keeps the result at two entries for both kinds; single blocks read only the first.
        out.emplace_back();
    }
    return out;
}

MLPEmbedder::MLPEmbedder(int64_t in_dim, int64_t hidden_dim, bool bias) {
    blocks["in_layer"]  = std::make_shared<Linear>(in_dim, hidden_dim, bias);
    blocks["out_layer"] = std::make_shared<Linear>(hidden_dim, hidden_dim, bias);
}

ggml_tensor* MLPEmbedder::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    x = child<Linear>("in_layer")->forward(ctx, x);
    // May overwrite its input because the output of in_layer has no other reader.
    x = ggml_silu_inplace(ctx->ggml_ctx, x);
    return child<Linear>("out_layer")->forward(ctx, x);
}

RMSNorm::RMSNorm(int64_t hidden_size, float eps) : hidden_size(hidden_size), eps(eps) {}

// The scale is F32 whatever type the checkpoint uses, since the tensor map is not consulted.
void RMSNorm::init_params(ggml_context* ctx, const OrderedMap<std::string, TensorStorage>&, std::string) {
    params["scale"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, hidden_size);
}

// Divides each row by its root mean square without removing the mean, then multiplies by the
// learned scale, which broadcasts over all remaining dimensions.
ggml_tensor* RMSNorm::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    return ggml_mul(ctx->ggml_ctx, ggml_rms_norm(ctx->ggml_ctx, x, eps), params["scale"]);
}

// Serves as a holder: the stream blocks fetch the two norms by name and pass them to
// normed_rotated, which may apply norms of two streams in one operation.
QKNorm::QKNorm(int64_t dim) {
    blocks["query_norm"] = std::make_shared<RMSNorm>(dim);
    blocks["key_norm"]   = std::make_shared<RMSNorm>(dim);
}

// ---------------------------------------------------------------- attention

SelfAttention::SelfAttention(int64_t dim, int64_t num_heads, bool qkv_bias, bool proj_bias) : num_heads(num_heads) {
    // One projection yields query, key and value side by side. The norms are as wide as one head
    // because they run after the split into heads.
    blocks["qkv"]  = std::make_shared<Linear>(dim, dim * 3, qkv_bias);
    blocks["norm"] = std::make_shared<QKNorm>(dim / num_heads);
    blocks["proj"] = std::make_shared<Linear>(dim, dim, proj_bias);
}

namespace {

// q, k and v as [head_dim, heads, L, N] views of a fused projection whose
// first 3·width features are query, key and value.
std::vector<ggml_tensor*> qkv_views(ggml_context* g, ggml_tensor* h, int64_t width, int64_t heads) {
    // Splits by strides without copying. With width 3072 and 24 heads a head has 128 features,
    // keys start at feature 3072 and values at 6144. Features beyond 3 x width are passed over,
    // which lets a single block keep its feed-forward input in the same tensor.
    const int64_t head_dim = width / heads;
    std::vector<ggml_tensor*> out;
    for (int s = 0; s < 3; s++) {
        out.push_back(ggml_view_4d(g, h, head_dim, heads, h->ne[1], h->ne[2], head_dim * h->nb[0], h->nb[1], h->nb[2],
                                   (size_t)s * width * h->nb[0]));
    }
    return out;
}

}  // namespace

// Expects q, k and v already split into heads, as [head_dim, heads, L, N]. Queries and keys are
// rotated but values are not, because position acts only through the match between the first two.
ggml_tensor* joint_attention(GGMLRunnerContext* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* pe,
                             ggml_tensor* mask, float kv_scale, bool bf16_weights) {
    const int64_t heads = q->ne[1];
    ggml_tensor* qr     = Rope::apply_rope(ctx->ggml_ctx, q, pe, true);
    ggml_tensor* kr     = Rope::apply_rope(ctx->ggml_ctx, k, pe, true);
    return ggml_ext_attention_ext(ctx->ggml_ctx, ctx->backend, qr, kr, v, heads, mask, true, ctx->flash_attn_enabled,
                                  kv_scale, bf16_weights);
}

namespace {

// Queries or keys [head_dim, heads, L, N] of one stream (b null) or of two
// (a's tokens before b's), each normed per head by its own norm and
// rotated: [head_dim, L, heads·N] as the attention reads them. On the CPU
// one pass computes what the norms, the concatenation and the rotation
// give.
ggml_tensor* normed_rotated(GGMLRunnerContext* ctx, ggml_tensor* a, RMSNorm* norm_a, ggml_tensor* b, RMSNorm* norm_b,
                            ggml_tensor* pe) {
    ggml_context* g = ctx->ggml_ctx;
    ggml_tensor* wa = norm_a->params["scale"];
    ggml_tensor* wb = b != nullptr ? norm_b->params["scale"] : nullptr;
    // The combined kernel takes a single epsilon, so two streams may use it only if their norms
    // agree on that value.
    if (ggml_ext_context_on_cpu(g) && (b == nullptr || norm_a->eps == norm_b->eps) &&
        ggml_rms_norm_rope_rows_supported(a, wa, b, wb, pe)) {
        return ggml_rms_norm_rope_rows(g, a, wa, b, wb, norm_a->eps, pe, true);
    }
    // The general route must give what the combined kernel gives, so both have to be changed
    // together.
    ggml_tensor* x = norm_a->forward(ctx, a);
    if (b != nullptr) {
        // Joins along the token axis with a's tokens first; the rows of pe must follow the same
        // order.
        x = ggml_concat(g, x, norm_b->forward(ctx, b), 2);
    }
    return Rope::apply_rope(g, x, pe, true);
}

}  // namespace

// ---------------------------------------------------------------- feed-forward

MLP::MLP(int64_t hidden_size, int64_t mlp_hidden, bool gated, bool bias) : gated(gated) {
    // The gated form projects to twice the hidden width because its activation multiplies one half
    // by the other, leaving mlp_hidden features for the second layer in both cases.
    blocks["0"] = std::make_shared<Linear>(hidden_size, gated ? mlp_hidden * 2 : mlp_hidden, bias);
    blocks["2"] = std::make_shared<Linear>(mlp_hidden, hidden_size, bias);
}

ggml_tensor* MLP::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* g = ctx->ggml_ctx;
    ggml_tensor* h  = child<Linear>("0")->forward(ctx, x);
    if (gated) {
        h = ggml_ext_silu_act(g, h, true);
    } else {
        h = ggml_ext_gelu_precise(g, ggml_ext_cont(g, h));
    }
    return child<Linear>("2")->forward(ctx, h);
}

// Has separate projections for gate and content, where the gated MLP gets both from one layer.
YakMLP::YakMLP(int64_t hidden_size, int64_t mlp_hidden, bool bias) {
    blocks["gate_proj"] = std::make_shared<Linear>(hidden_size, mlp_hidden, bias);
    blocks["up_proj"]   = std::make_shared<Linear>(hidden_size, mlp_hidden, bias);
    blocks["down_proj"] = std::make_shared<Linear>(mlp_hidden, hidden_size, bias);
}

ggml_tensor* YakMLP::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    // The in-place activation is possible because the gate projection feeds nothing else.
    ggml_tensor* gt = ggml_silu_inplace(ctx->ggml_ctx, child<Linear>("gate_proj")->forward(ctx, x));
    ggml_tensor* u  = child<Linear>("up_proj")->forward(ctx, x);
    return child<Linear>("down_proj")->forward(ctx, ggml_mul(ctx->ggml_ctx, u, gt));
}

namespace {

// Truncates toward zero. A width of 3072 gives 12288 at ratio 4 and 9216 at ratio 3, and the
// result must equal the layer sizes in the weights.
int64_t mlp_width(int64_t hidden_size, float mlp_ratio) {
    return (int64_t)((float)hidden_size * mlp_ratio);
}

// For a batch of one the gate is a single row of factors, broadcast over all tokens. Where a
// factor is zero, x passes through unchanged.
ggml_tensor* gated_add(ggml_context* g, ggml_tensor* x, ggml_tensor* branch, ggml_tensor* gate) {
    return ggml_add(g, x, ggml_mul(g, branch, gate));
}

}  // namespace

// ---------------------------------------------------------------- stream blocks

DoubleStreamBlock::DoubleStreamBlock(int64_t hidden_size, int64_t num_heads, float mlp_ratio, int idx, bool qkv_bias,
                                     bool prune_mod, bool share_modulation, bool mlp_proj_bias, bool use_yak_mlp,
                                     bool use_mlp_silu_act)
    : prune_mod(prune_mod), idx(idx) {
    const int64_t mlp_hidden = mlp_width(hidden_size, mlp_ratio);
    // Both streams get the same set of layers with separate weights, told apart only by the name
    // prefix.
    for (const char* s : {"img", "txt"}) {
        const std::string p = s;
        // Without its own modulation layer, the block must get triples from the caller or cut them
        // from vec in forward.
        if (!prune_mod && !share_modulation) {
            blocks[p + "_mod"] = std::make_shared<Modulation>(hidden_size, true, true);
        }
        blocks[p + "_norm1"] = std::make_shared<LayerNorm>(hidden_size, 1e-6f, false);
        blocks[p + "_attn"]  = std::make_shared<SelfAttention>(hidden_size, num_heads, qkv_bias, mlp_proj_bias);
        blocks[p + "_norm2"] = std::make_shared<LayerNorm>(hidden_size, 1e-6f, false);
        if (use_yak_mlp) {
            blocks[p + "_mlp"] = std::make_shared<YakMLP>(hidden_size, mlp_hidden, mlp_proj_bias);
        } else {
            blocks[p + "_mlp"] = std::make_shared<MLP>(hidden_size, mlp_hidden, use_mlp_silu_act, mlp_proj_bias);
        }
    }
}

std::pair<ggml_tensor*, ggml_tensor*> DoubleStreamBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* img,
                                                                 ggml_tensor* txt, ggml_tensor* vec, ggml_tensor* pe,
                                                                 ggml_tensor* mask, std::vector<ModulationOut> img_mods,
                                                                 std::vector<ModulationOut> txt_mods) {
    ggml_context* g = ctx->ggml_ctx;
    // Triples passed by the caller win. Otherwise they are cut from the pruned table or computed
    // by the block's own layer, and the image and text streams decide this independently.
    if (img_mods.empty()) {
        if (prune_mod) {
            // Each block owns six consecutive slices per stream. Block 2 starts 12 after the base,
            // with slices +0 to +2 for attention and +3 to +5 for the feed-forward step.
            img_mods = {ModulationOut(ctx, vec, 6 * idx + CHROMA_DOUBLE_IMG_BASE),
                        ModulationOut(ctx, vec, 6 * idx + CHROMA_DOUBLE_IMG_BASE + 3)};
        } else {
            img_mods = child<Modulation>("img_mod")->forward(ctx, vec);
        }
    }
    if (txt_mods.empty()) {
        if (prune_mod) {
            txt_mods = {ModulationOut(ctx, vec, 6 * idx + CHROMA_DOUBLE_TXT_BASE),
                        ModulationOut(ctx, vec, 6 * idx + CHROMA_DOUBLE_TXT_BASE + 3)};
        } else {
            txt_mods = child<Modulation>("txt_mod")->forward(ctx, vec);
        }
    }
    // Both entries must be filled, so shared modulations passed in here have to be built as double
    // ones.
    const ModulationOut img1 = img_mods[0], img2 = img_mods[1], txt1 = txt_mods[0], txt2 = txt_mods[1];
    SelfAttention* img_attn = child<SelfAttention>("img_attn");
    SelfAttention* txt_attn = child<SelfAttention>("txt_attn");

    // The leading :: is needed because Flux alone names the network class inside this namespace.
    ggml_tensor* a = ::Flux::modulate(g, child<LayerNorm>("img_norm1")->forward(ctx, img), img1.shift, img1.scale);
    ggml_tensor* ih = img_attn->child<Linear>("qkv")->forward(ctx, a);
    auto iq         = qkv_views(g, ih, ih->ne[0] / 3, img_attn->num_heads);
    ggml_tensor* b = ::Flux::modulate(g, child<LayerNorm>("txt_norm1")->forward(ctx, txt), txt1.shift, txt1.scale);
    ggml_tensor* th = txt_attn->child<Linear>("qkv")->forward(ctx, b);
    auto tq         = qkv_views(g, th, th->ne[0] / 3, txt_attn->num_heads);

    QKNorm* inorm  = img_attn->child<QKNorm>("norm");
    QKNorm* tnorm  = txt_attn->child<QKNorm>("norm");
    // Text goes in first and image second, each with the norm of its own stream. Swapping them
    // would pair tokens with the wrong rotations and mask entries.
    ggml_tensor* q = normed_rotated(ctx, tq[0], tnorm->child<RMSNorm>("query_norm"), iq[0],
                                    inorm->child<RMSNorm>("query_norm"), pe);
    ggml_tensor* k = normed_rotated(ctx, tq[1], tnorm->child<RMSNorm>("key_norm"), iq[1],
                                    inorm->child<RMSNorm>("key_norm"), pe);
    // The values as whole token rows of the two projections, joined.
    auto values    = [&](ggml_tensor* h) {
        // Values need neither norm nor rotation, so they can be joined before the split into
        // heads. The last third of each projection row starts at feature 2 x width.
        const int64_t width = h->ne[0] / 3;
        return ggml_view_3d(g, h, width, h->ne[1], h->ne[2], h->nb[1], h->nb[2], (size_t)2 * width * h->nb[0]);
    };
    ggml_tensor* v = ggml_ext_concat(g, values(th), values(ih), 1);
    // The reshape into heads needs packed memory, hence the copy before it.
    v              = ggml_reshape_4d(g, ggml_ext_cont(g, v), iq[2]->ne[0], iq[2]->ne[1], v->ne[1], v->ne[2]);
    // Set only if both streams report it, since q, k and v each hold rows from both projections.
    const bool bf16   = img_attn->bf16_projections({"qkv"}) && txt_attn->bf16_projections({"qkv"});
    ggml_tensor* attn = ggml_ext_attention_ext(g, ctx->backend, q, k, v, img_attn->num_heads, mask, true,
                                               ctx->flash_attn_enabled, 1.f, bf16);  // [hidden, L_txt + L_img, N]

    // The joined result is cut with the same lengths that went in: with 512 text tokens, the image
    // part starts at row 512.
    const int64_t L_txt = txt->ne[1], L_img = img->ne[1];
    ggml_tensor* txt_part = ggml_view_3d(g, attn, attn->ne[0], L_txt, attn->ne[2], attn->nb[1], attn->nb[2], 0);
    ggml_tensor* img_part =
        ggml_view_3d(g, attn, attn->ne[0], L_img, attn->ne[2], attn->nb[1], attn->nb[2], (size_t)L_txt * attn->nb[1]);

    img = gated_add(g, img, img_attn->child<Linear>("proj")->forward(ctx, img_part), img1.gate);
    // The feed-forward step reads img after the attention result was added, so these two
    // statements cannot change places. Fetching the layer as UnaryBlock lets either feed-forward
    // type stand here.
    img = gated_add(g, img,
                    child<UnaryBlock>("img_mlp")->forward(
                        ctx, ::Flux::modulate(g, child<LayerNorm>("img_norm2")->forward(ctx, img), img2.shift, img2.scale)),
                    img2.gate);
    txt = gated_add(g, txt, txt_attn->child<Linear>("proj")->forward(ctx, txt_part), txt1.gate);
    txt = gated_add(g, txt,
                    child<UnaryBlock>("txt_mlp")->forward(
                        ctx, ::Flux::modulate(g, child<LayerNorm>("txt_norm2")->forward(ctx, txt), txt2.shift, txt2.scale)),
                    txt2.gate);
    // The pair is image then text, the reverse of the token order inside the attention.
    return {img, txt};
}

// The multiplier is 2 for both gated activations, which halve their input, and 1 for GELU. It
// widens only the output of linear1.
SingleStreamBlock::SingleStreamBlock(int64_t hidden_size, int64_t num_heads, float mlp_ratio, int idx, float /*qk_scale*/,
                                     bool prune_mod, bool share_modulation, bool mlp_proj_bias, bool use_yak_mlp,
                                     bool use_mlp_silu_act)
    : num_heads(num_heads),
      hidden_size(hidden_size),
      mlp_hidden_dim(mlp_width(hidden_size, mlp_ratio)),
      prune_mod(prune_mod),
      idx(idx),
      use_yak_mlp(use_yak_mlp),
      use_mlp_silu_act(use_mlp_silu_act),
      mlp_mult_factor(use_yak_mlp || use_mlp_silu_act ? 2 : 1) {
    // One layer produces the attention inputs and the feed-forward input together. Width 3072 with
    // ratio 4 and GELU gives 9216 + 12288 = 21504 outputs; ratio 3 with a gated activation gives
    // 9216 + 18432 = 27648.
    blocks["linear1"] =
        std::make_shared<Linear>(hidden_size, hidden_size * 3 + mlp_mult_factor * mlp_hidden_dim, mlp_proj_bias);
    // Takes the attention result followed by the activated features, 3072 + 12288 = 15360 in the
    // GELU case.
    blocks["linear2"]  = std::make_shared<Linear>(hidden_size + mlp_hidden_dim, hidden_size, mlp_proj_bias);
    blocks["norm"]     = std::make_shared<QKNorm>(hidden_size / num_heads);
    blocks["pre_norm"] = std::make_shared<LayerNorm>(hidden_size, 1e-6f, false);
    if (!prune_mod && !share_modulation) {
        blocks["modulation"] = std::make_shared<Modulation>(hidden_size, false, true);
    }
}

ggml_tensor* SingleStreamBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* vec, ggml_tensor* pe,
                                        ggml_tensor* mask, std::vector<ModulationOut> mods) {
    ggml_context* g = ctx->ggml_ctx;
    ModulationOut mod;
    // Same precedence as in the double block: triples from the caller, then the pruned table, then
    // the block's own layer.
    if (!mods.empty()) {
        mod = mods[0];
    } else if (prune_mod) {
        // Single blocks own the start of the table with three slices each, so block 5 reads slices
        // 15, 16 and 17.
        mod = ModulationOut(ctx, vec, 3 * (int64_t)idx);
    } else {
        mod = child<Modulation>("modulation")->forward(ctx, vec)[0];
    }
    ggml_tensor* a = ::Flux::modulate(g, child<LayerNorm>("pre_norm")->forward(ctx, x), mod.shift, mod.scale);
    ggml_tensor* h = child<Linear>("linear1")->forward(ctx, a);
    auto qkv       = qkv_views(g, h, hidden_size, num_heads);
    QKNorm* norm   = child<QKNorm>("norm");
    // x already holds text and image as one sequence, so one norm covers all tokens and no second
    // stream is passed.
    ggml_tensor* q = normed_rotated(ctx, qkv[0], norm->child<RMSNorm>("query_norm"), nullptr, nullptr, pe);
    ggml_tensor* k = normed_rotated(ctx, qkv[1], norm->child<RMSNorm>("key_norm"), nullptr, nullptr, pe);
    ggml_tensor* attn =
        ggml_ext_attention_ext(g, ctx->backend, q, k, qkv[2], num_heads, mask, true, ctx->flash_attn_enabled, 1.f,
                               bf16_projections({"linear1"}));

    // The feed-forward input begins right after query, key and value in each row.
    ggml_tensor* m = ggml_view_3d(g, h, mlp_mult_factor * mlp_hidden_dim, h->ne[1], h->ne[2], h->nb[1], h->nb[2],
                                  (size_t)3 * hidden_size * h->nb[0]);
    // The shortcut covers only the plain GELU form on the CPU. Its result must equal that of the
    // general route below, including the order of attention first and activation second.
    if (!use_yak_mlp && !use_mlp_silu_act && ggml_ext_context_on_cpu(g) &&
        ggml_concat_gelu_precise_rows_supported(attn, m)) {
        // The product's input written in one pass, the activation read from
        // the projection in place: no copy of the MLP half, no separate
        // concatenation.
        ggml_tensor* o = child<Linear>("linear2")->forward(ctx, ggml_concat_gelu_precise_rows(g, attn, m));
        return gated_add(g, x, o, mod.gate);
    }
    // Both gated forms bring the width back to mlp_hidden_dim and differ only in the flag; the
    // gated MLP above passes true as well.
    if (use_yak_mlp) {
        m = ggml_ext_silu_act(g, m, false);
    } else if (use_mlp_silu_act) {
        m = ggml_ext_silu_act(g, m, true);
    } else {
        m = ggml_ext_gelu_precise(g, ggml_ext_cont(g, m));
    }
    // Joined along the feature axis, in the column order that linear2's weights expect.
    ggml_tensor* o = child<Linear>("linear2")->forward(ctx, ggml_concat(g, attn, m, 0));
    return gated_add(g, x, o, mod.gate);
}

// ---------------------------------------------------------------- final layer and approximator

LastLayer::LastLayer(int64_t hidden_size, int64_t patch_size, int64_t out_channels, bool prune_mod, bool bias,
                     int64_t patch_area)
    : prune_mod(prune_mod) {
    // An explicit area takes precedence over the squared patch size. The network passes patch size
    // 1 and area 0, so A is 1 and out_channels already counts all values of a patch.
    const int64_t A       = patch_area > 0 ? patch_area : patch_size * patch_size;
    blocks["norm_final"] = std::make_shared<LayerNorm>(hidden_size, 1e-6f, false);
    blocks["linear"]     = std::make_shared<Linear>(hidden_size, out_channels * A, bias);
    if (!prune_mod) {
        blocks["adaLN_modulation.1"] = std::make_shared<Linear>(hidden_size, 2 * hidden_size, bias);
    }
}

ggml_tensor* LastLayer::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* c) {
    ggml_context* g = ctx->ggml_ctx;
    ggml_tensor *shift, *scale;
    if (prune_mod) {
        // The last two slices of the modulation table belong to this layer. There is no third one
        // because the layer has no residual branch to gate.
        const int64_t K = c->ne[2];
        shift = ggml_view_2d(g, c, c->ne[0], c->ne[1], c->nb[1], (size_t)(K - 2) * c->nb[2]);
        scale = ggml_view_2d(g, c, c->ne[0], c->ne[1], c->nb[1], (size_t)(K - 1) * c->nb[2]);
    } else {
        ggml_tensor* m = child<Linear>("adaLN_modulation.1")->forward(ctx, ggml_silu(g, c));
        // The first half of the features is the shift and the second the scale, as the weights
        // were laid out.
        auto halves    = ggml_ext_chunk(g, m, 2, 0, true);
        shift          = halves[0];
        scale          = halves[1];
    }
    ggml_tensor* y = child<LayerNorm>("norm_final")->forward(ctx, x);
    y              = ::Flux::modulate(g, y, shift, scale);
    return child<Linear>("linear")->forward(ctx, y);
}

// Maps one input row per modulation slot to one vector of the model's width, replacing the
// modulation layers that the pruned blocks lack.
ChromaApproximator::ChromaApproximator(int64_t in_dim, int64_t hidden_size, int64_t inner_size)
    : inner_size(inner_size) {
    blocks["in_proj"] = std::make_shared<Linear>(in_dim, inner_size, true);
    for (int i = 0; i < n_layers; i++) {
        blocks["norms." + std::to_string(i)]  = std::make_shared<RMSNorm>(inner_size);
        blocks["layers." + std::to_string(i)] = std::make_shared<MLPEmbedder>(inner_size, inner_size, true);
    }
    blocks["out_proj"] = std::make_shared<Linear>(inner_size, hidden_size, true);
}

// Each layer adds a correction computed from the normed state. The linear layers act on the first
// dimension only, so an input of [64, N, K] becomes [hidden, N, K] with every slot handled
// independently.
ggml_tensor* ChromaApproximator::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    x = child<Linear>("in_proj")->forward(ctx, x);
    for (int i = 0; i < n_layers; i++) {
        ggml_tensor* r = child<RMSNorm>("norms." + std::to_string(i))->forward(ctx, x);
        // Overwriting x is possible because r, its only other reader, feeds the second operand and
        // is therefore computed before the addition.
        x = ggml_add_inplace(ctx->ggml_ctx, x, child<MLPEmbedder>("layers." + std::to_string(i))->forward(ctx, r));
    }
    return child<Linear>("out_proj")->forward(ctx, x);
}

// ---------------------------------------------------------------- network

Flux::Flux(FluxConfig cfg) : config(std::move(cfg)) {
    const FluxConfig& c = config;
    const bool bias     = !c.disable_bias;
    const bool pixels   = c.version == VERSION_CHROMA_RADIANCE;
    if (pixels) {
        // Kernel and stride are equal, so patches do not overlap. With the doubling flag a patch
        // size of 32 gives a 16 x 16 kernel, the size detection found in the weights.
        const int k = c.fake_patch_size_x2 ? c.patch_size / 2 : c.patch_size;
        blocks["img_in_patch"] = std::make_shared<Conv2d>(c.in_channels, c.hidden_size, std::pair<int, int>{k, k},
                                                          std::pair<int, int>{k, k});
    } else {
        blocks["img_in"] = std::make_shared<Linear>(c.in_channels, c.hidden_size, bias);
    }
    // The three sources of the conditioning vector exclude each other; a Chroma model has no time,
    // pooled or guidance embedder of its own.
    if (c.is_chroma) {
        blocks["distilled_guidance_layer"] =
            std::make_shared<ChromaApproximator>(c.chroma_approximator_in_dim, c.hidden_size, c.chroma_inner_size);
    } else if (c.use_dual_timestep) {
        blocks["dual_time_embed"] = std::make_shared<SefiDualTimestepEmbeddings>(c.hidden_size);
    } else {
        // The input width of 256 must equal the embedding width requested in forward_orig.
        blocks["time_in"] = std::make_shared<MLPEmbedder>(256, c.hidden_size, bias);
        if (c.vec_in_dim > 0) {
            blocks["vector_in"] = std::make_shared<MLPEmbedder>(c.vec_in_dim, c.hidden_size, bias);
        }
        if (c.guidance_embed) {
            blocks["guidance_in"] = std::make_shared<MLPEmbedder>(256, c.hidden_size, bias);
        }
    }
    if (c.use_txt_norm) {
        // As wide as the raw text features, because it runs before txt_in.
        blocks["txt_norm"] = std::make_shared<RMSNorm>(c.context_in_dim);
    }
    blocks["txt_in"] = std::make_shared<Linear>(c.context_in_dim, c.hidden_size, bias);
    for (int i = 0; i < c.depth; i++) {
        // The index i is passed on because pruned blocks locate their modulation slices by it.
        blocks["double_blocks." + std::to_string(i)] = std::make_shared<DoubleStreamBlock>(
            c.hidden_size, c.num_heads, c.mlp_ratio, i, c.qkv_bias, c.is_chroma, c.share_modulation, bias,
            c.use_yak_mlp, c.use_mlp_silu_act);
    }
    for (int i = 0; i < c.depth_single_blocks; i++) {
        blocks["single_blocks." + std::to_string(i)] = std::make_shared<SingleStreamBlock>(
            c.hidden_size, c.num_heads, c.mlp_ratio, i, 0.f, c.is_chroma, c.share_modulation, bias, c.use_yak_mlp,
            c.use_mlp_silu_act);
    }
    if (pixels) {
        // Input width is the pixel channels plus the squared frequency count, the sum that
        // detect_pixel_head took apart: 3 + 8 x 8 = 67.
        blocks["nerf_image_embedder"] = std::make_shared<NerfEmbedder>(
            c.in_channels + (int64_t)c.nerf_max_freqs * c.nerf_max_freqs, c.nerf_hidden_size);
        for (int i = 0; i < c.nerf_depth; i++) {
            blocks["nerf_blocks." + std::to_string(i)] =
                std::make_shared<NerfGLUBlock>(c.hidden_size, c.nerf_hidden_size, c.nerf_mlp_ratio);
        }
        blocks["nerf_final_layer_conv"] = std::make_shared<NerfFinalLayerConv>(c.nerf_hidden_size, c.in_channels);
    } else {
        blocks["final_layer"] = std::make_shared<LastLayer>(c.hidden_size, 1, c.out_channels, c.is_chroma, bias, 0);
    }
    if (c.share_modulation) {
        // The two double-stream layers yield two triples each and the single-stream layer one,
        // matching what the blocks read from the vectors they are given.
        blocks["double_stream_modulation_img"] = std::make_shared<Modulation>(c.hidden_size, true, bias);
        blocks["double_stream_modulation_txt"] = std::make_shared<Modulation>(c.hidden_size, true, bias);
        blocks["single_stream_modulation"]     = std::make_shared<Modulation>(c.hidden_size, false, bias);
    }
    if (c.use_pulid) {
        create_pulid_blocks();
    }
}

// Takes image tokens, text features and times, and returns one output row per image token.
// Reference tokens in img are returned too, so the caller has to cut them off. Without a final
// layer the raw token features come back instead.
ggml_tensor* Flux::forward_orig(GGMLRunnerContext* ctx, ggml_tensor* img, ggml_tensor* txt, ggml_tensor* timesteps,
                                ggml_tensor* y, ggml_tensor* guidance, ggml_tensor* pe, ggml_tensor* mod_index_arange,
                                std::vector<int> skip_layers) {
    ggml_context* g = ctx->ggml_ctx;
    const FluxConfig& c = config;
    if (blocks.count("img_in")) {  // the pixel model hands in embedded patches
        img = child<Linear>("img_in")->forward(ctx, img);
    }

    ggml_tensor* vec  = nullptr;
    ggml_tensor* mask = nullptr;
    if (c.is_chroma) {
        const int64_t N = img->ne[2];
        // Each row of the approximator's input has 16 time, 16 guidance and 32 slot-number
        // features, 64 in all. Only the slot part differs between the rows of one sample.
        ggml_tensor* t_emb = ggml_ext_timestep_embedding(g, timesteps, 16, 10000, 1000.f);
        ggml_tensor* g_emb = ggml_ext_timestep_embedding(g, guidance, 16, 10000, 1000.f);
        GGML_ASSERT(mod_index_arange != nullptr);
        ggml_tensor* idx = ggml_ext_timestep_embedding(g, mod_index_arange, 32, 10000, 1000.f);  // [32, K]
        const int64_t K  = idx->ne[1];
        // The freshly made tensor only supplies the target shape for the repeat; its contents are
        // never used.
        idx = ggml_repeat(g, ggml_reshape_3d(g, idx, 32, K, 1), ggml_new_tensor_3d(g, GGML_TYPE_F32, 32, K, N));
        ggml_tensor* tg = ggml_concat(g, t_emb, g_emb, 0);  // [32, N]
        tg = ggml_repeat(g, ggml_reshape_3d(g, tg, 32, 1, N), ggml_new_tensor_3d(g, GGML_TYPE_F32, 32, K, N));
        ggml_tensor* in = ggml_concat(g, tg, idx, 0);  // [64, K, N]
        in  = ggml_cont(g, ggml_permute(g, in, 0, 2, 1, 3));  // [64, N, K]
        // The slot axis was moved to the end beforehand, so the result is the [hidden, N, K] table
        // from which ModulationOut cuts its slices.
        vec = child<ChromaApproximator>("distilled_guidance_layer")->forward(ctx, in);
        // For Chroma y is the text mask and not a pooled vector. Padding adds a zero for every
        // image token, which leaves an additive mask without effect there: 256 text values and
        // 4096 image tokens give 4352 entries.
        if (y != nullptr) {
            mask = ggml_pad(g, y, (int)img->ne[1], 0, 0, 0);
        }
    } else if (c.use_dual_timestep) {
        vec = child<SefiDualTimestepEmbeddings>("dual_time_embed")->forward(ctx, timesteps);
    } else {
        vec = child<MLPEmbedder>("time_in")->forward(ctx, ggml_ext_timestep_embedding(g, timesteps, 256, 10000, 1000.f));
        if (c.guidance_embed) {
            GGML_ASSERT(guidance != nullptr);
            vec = ggml_add(g, vec,
                           child<MLPEmbedder>("guidance_in")
                               ->forward(ctx, ggml_ext_timestep_embedding(g, guidance, 256, 10000, 1000.f)));
        }
        if (c.vec_in_dim > 0) {
            GGML_ASSERT(y != nullptr);
            vec = ggml_add(g, vec, child<MLPEmbedder>("vector_in")->forward(ctx, y));
        }
    }

    std::vector<ModulationOut> img_mods, txt_mods, single_mods;
    // When modulation is not shared, the three vectors stay empty, and that is what tells the
    // blocks to find their own.
    if (c.share_modulation) {
        img_mods    = child<Modulation>("double_stream_modulation_img")->forward(ctx, vec);
        txt_mods    = child<Modulation>("double_stream_modulation_txt")->forward(ctx, vec);
        single_mods = child<Modulation>("single_stream_modulation")->forward(ctx, vec);
    }
    if (c.use_txt_norm) {
        txt = child<RMSNorm>("txt_norm")->forward(ctx, txt);
    }
    // Brings text to the model width, without which it could not be joined with the image tokens.
    txt = child<Linear>("txt_in")->forward(ctx, txt);

    // Skip numbers count the double blocks first and the single blocks after them: with 19 double
    // blocks, 20 means single block 1.
    auto skipped = [&](int i) {
        return std::find(skip_layers.begin(), skip_layers.end(), i) != skip_layers.end();
    };
    const bool pulid = pulid_active(skip_layers);
    // Declared outside both loops, so the single blocks carry on from whatever value the double
    // blocks leave.
    int pulid_k = 0;
    for (int i = 0; i < c.depth; i++) {
        if (skipped(i)) {
            continue;
        }
        auto r = child<DoubleStreamBlock>("double_blocks." + std::to_string(i))
                     ->forward(ctx, img, txt, vec, pe, mask, img_mods, txt_mods);
        img = r.first;
        txt = r.second;
        // With an interval of 2 this applies after blocks 0, 2, 4 and so on. A skipped block never
        // gets here, so its addition is dropped as well. The interval must not be zero.
        if (pulid && i % c.pulid_double_interval == 0) {
            img = add_pulid(ctx, img, pulid_k);
        }
    }
    const int64_t n_txt = txt->ne[1];
    // Text first again, so the same pe and mask serve both loops.
    ggml_tensor* txt_img = ggml_ext_concat(g, txt, img, 1);
    for (int i = 0; i < c.depth_single_blocks; i++) {
        if (skipped(c.depth + i)) {
            continue;
        }
        txt_img = child<SingleStreamBlock>("single_blocks." + std::to_string(i))
                      ->forward(ctx, txt_img, vec, pe, mask, single_mods);
        if (pulid && i % c.pulid_single_interval == 0) {
            txt_img = add_pulid_to_image_part(ctx, txt_img, n_txt, pulid_k);
        }
    }
    // Drops the text rows. img still has the token count from before the join, which gives the
    // length of the part to keep.
    img = ggml_view_3d(g, txt_img, txt_img->ne[0], img->ne[1], txt_img->ne[2], txt_img->nb[1], txt_img->nb[2],
                       (size_t)n_txt * txt_img->nb[1]);
    img = ggml_cont(g, img);
    if (!blocks.count("final_layer")) {  // the pixel model's head takes the token features
        return img;
    }
    return child<LastLayer>("final_layer")->forward(ctx, img, vec);
}

// ---------------------------------------------------------------- runner

FluxRunner::FluxRunner(ggml_backend_t backend, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                       const std::string& prefix, SDVersion version,
                       std::shared_ptr<RunnerWeightManager> weight_manager, const char* model_args)
    : DiffusionModelRunner(backend, prefix, std::move(weight_manager)), version(version) {
    config = FluxConfig::detect_from_weights(tensor_storage_map, prefix, version);
    if (model_args != nullptr) {
        for (const auto& kv : parse_key_value_args(model_args, "model arg")) {
            // Other keys are passed over silently, while a bad value for this one is logged and
            // leaves the setting as it was.
            if (kv.first != "chroma_use_dit_mask") {
                continue;
            }
            bool v = true;
            if (parse_strict_bool(kv.second, v)) {
                chroma_use_dit_mask = v;
            } else {
                LOG_WARN("ignoring invalid Chroma DiT model arg '%s=%s'", kv.first.c_str(), kv.second.c_str());
            }
        }
    }
    // Returning here leaves network unset, so get_param_tensors adds nothing and no weights are
    // requested.
    if (!config.error.empty()) {
        LOG_ERROR("%s", config.error.c_str());
        return;
    }
    if (config.is_chroma) {
        LOG_INFO("Using pruned modulation (Chroma)");
    }
    // The network gets its own copy of the config, so later changes to the runner's copy would not
    // reach it.
    network = std::make_shared<Flux>(config);
    network->init(params_ctx, tensor_storage_map, prefix);
}

void FluxRunner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& p) {
    if (network) {
        network->get_param_tensors(tensors, p);
    }
}

// Turns the call's tensors into graph inputs, then patchifies, runs the network and reassembles
// the latent. The rotary table, slot numbers and guidance are kept in members because the graph's
// inputs are filled from their memory after this function has returned.
ggml_cgraph* FluxRunner::build_graph(const sd::Tensor<float>& x, const sd::Tensor<float>& timesteps,
                                     const sd::Tensor<float>& context, const sd::Tensor<float>& c_concat,
                                     const sd::Tensor<float>& y, const sd::Tensor<float>& guidance,
                                     const std::vector<sd::Tensor<float>>& ref_latents,
                                     Rope::RefIndexMode ref_index_mode, std::vector<int> skip_layers) {
    ggml_tensor* x_t  = make_input(x);
    ggml_tensor* t_t  = make_input(timesteps);
    ggml_tensor* ctx_t = context.empty() ? nullptr : make_input(context);
    ggml_tensor* cc_t = c_concat.empty() ? nullptr : make_input(c_concat);
    ggml_tensor* y_t  = y.empty() ? nullptr : make_input(y);
    // Guidance is remembered, so a later call may leave it out and reuse the last value.
    if ((config.guidance_embed || config.is_chroma) && !guidance.empty()) {
        kept_guidance = guidance;
        if (config.is_chroma) {
            // Chroma takes only the shape of the guidance; its approximator is fed zeros whatever
            // value the caller gave.
            kept_guidance = sd::Tensor<float>::zeros(guidance.shape());
        }
    }
    ggml_tensor* g_t = kept_guidance.empty() ? nullptr : make_input(kept_guidance);
    std::vector<ggml_tensor*> refs;
    for (const auto& r : ref_latents) {
        refs.push_back(make_input(r));
    }
    // The conditioning slices below take one batch entry, and the gates rely on a single
    // modulation row.
    GGML_ASSERT(x_t->ne[3] == 1);
    ggml_cgraph* gf = new_graph_custom(10240 + (weight_adapter ? weight_adapter->get_extra_graph_size() : 0));
    ggml_context* g = compute_ctx;

    ggml_tensor* mod_index_arange = nullptr;
    if (config.is_chroma) {
        // The slot numbers 0 to CHROMA_MOD_COUNT - 1 are stored as floats because they pass
        // through the same embedding as the times.
        mod_index_values.resize(CHROMA_MOD_COUNT);
        for (int64_t i = 0; i < CHROMA_MOD_COUNT; i++) {
            mod_index_values[(size_t)i] = (float)i;
        }
        mod_index_arange = ggml_new_tensor_1d(g, GGML_TYPE_F32, CHROMA_MOD_COUNT);
        set_input_data(mod_index_arange, mod_index_values.data());
        // With the mask switched off, forward_orig sees a null y and lets the image attend to all
        // text tokens.
        if (!chroma_use_dit_mask) {
            y_t = nullptr;
        }
    }

    std::set<int> text_axes;
    if (version == VERSION_FLUX2 || version == VERSION_FLUX2_KLEIN || version == VERSION_SEFI_IMAGE) {
        text_axes      = {3};
        // Replaces the caller's mode for these versions.
        ref_index_mode = Rope::RefIndexMode::INCREASE;
    } else if (version == VERSION_OVIS_IMAGE) {
        text_axes = {1, 2};
    }
    pe_table = Rope::gen_flux_pe((int)x_t->ne[1], (int)x_t->ne[0], config.patch_size, (int)x_t->ne[3],
                                 (int)ctx_t->ne[1], text_axes, refs, ref_index_mode, config.ref_index_scale,
                                 config.theta, circular_y_enabled, circular_x_enabled, config.axes_dim,
                                 version == VERSION_LONGCAT_IMAGE);
    // Each pair of head features gets one 2 x 2 rotation. A rotary width of 128 means 64 pairs, or
    // 256 floats per token, so a table of 1114112 floats covers 4352 tokens.
    const int64_t half = config.axes_dim_sum / 2;
    ggml_tensor* pe = ggml_new_tensor_4d(g, GGML_TYPE_F32, 2, 2, half, (int64_t)pe_table.size() / half / 4);
    set_input_data(pe, pe_table.data());

    GGMLRunnerContext rctx = get_context();
    if (version == VERSION_CHROMA_RADIANCE) {
        // This path supplies no identity embedding, so the pointer is cleared before the network
        // runs.
        network->pulid_id = nullptr;
        ggml_tensor* out = build_pixel_path(&rctx, x_t, ctx_t, t_t, y_t, g_t, pe, mod_index_arange, skip_layers);
        ggml_build_forward_expand(gf, out);
        return gf;
    }
    const int p  = config.patch_size;
    // The size before padding is kept so that the output can be cropped back to it.
    const int64_t C = x_t->ne[2], H = x_t->ne[1], W = x_t->ne[0];
    ggml_tensor* img = DiT::pad_and_patchify(&rctx, x_t, p, p, true);
    // Counted before references are appended, so that their outputs can be cut off at the end.
    const int64_t n_img = img->ne[1];
    // Cuts channels from up to but not including to out of the conditioning tensor and patchifies
    // them like the latent, so that both have the same number of tokens.
    auto slice = [&](int64_t from, int64_t to) {
        GGML_ASSERT(cc_t != nullptr);
        ggml_tensor* v = ggml_view_4d(g, cc_t, cc_t->ne[0], cc_t->ne[1], to - from, 1, cc_t->nb[1], cc_t->nb[2],
                                      cc_t->nb[3], (size_t)from * cc_t->nb[2]);
        return DiT::pad_and_patchify(&rctx, ggml_cont(g, v), p, p, true);
    };
    // Conditioning is appended to the features of each token, so the token count stays the same.
    // The order of the groups must match the input columns of img_in.
    if (version == VERSION_FLUX_FILL) {
        img = ggml_concat(g, img, ggml_concat(g, slice(0, C), slice(C, C + 64), 0), 0);
    } else if (version == VERSION_FLEX_2) {
        img = ggml_concat(g, img, ggml_concat(g, ggml_concat(g, slice(0, C), slice(C, C + 1), 0), slice(C + 1, 2 * C + 1), 0),
                          0);
    } else if (version == VERSION_FLUX_CONTROLS) {
        GGML_ASSERT(cc_t != nullptr);
        img = ggml_concat(g, img, DiT::pad_and_patchify(&rctx, cc_t, p, p, true), 0);
    }
    for (ggml_tensor* r : refs) {
        // References are appended as extra tokens and not as features, behind the latent's own, so
        // the first n_img rows remain the image to be produced.
        img = ggml_concat(g, img, DiT::pad_and_patchify(&rctx, r, p, p, true), 1);
    }
    // The input tensor belongs to this graph only. The pointer is cleared again after the call so
    // that the network does not keep a tensor of an earlier graph.
    network->pulid_id = pulid_id.empty() ? nullptr : make_input(pulid_id);
    network->pulid_weight = pulid_weight;
    ggml_tensor* out = network->forward_orig(&rctx, img, ctx_t, t_t, y_t, g_t, pe, mod_index_arange, skip_layers);
    network->pulid_id = nullptr;
    // Keeps the first n_img rows: 4096 image and 4096 reference tokens give 8192 outputs, of which
    // the first 4096 are used.
    if (out->ne[1] > n_img) {
        out = ggml_cont(g, ggml_view_3d(g, out, out->ne[0], n_img, out->ne[2], out->nb[1], out->nb[2], 0));
    }
    out = DiT::unpatchify_and_crop(g, out, H, W, p, p, true);
    ggml_build_forward_expand(gf, out);
    return gf;
}

// Returns 0 when no network could be built.
int64_t FluxRunner::context_width() const {
    return ok() ? config.context_in_dim : 0;
}

int64_t FluxRunner::pooled_width() const {
    // Chroma's pooled slot carries the text mask; the dual-timestep layout
    // has no pooled input.
    return ok() && !config.is_chroma && !config.use_dual_timestep && config.vec_in_dim > 0 ? config.vec_in_dim : 0;
}

// Checks every input the graph depends on, then builds and runs it. A failed check is logged and
// gives an empty tensor, whereas the assertions in build_graph and forward_orig would end the
// program.
sd::Tensor<float> FluxRunner::compute(int n_threads, const DiffusionParams& params) {
    if (params.x == nullptr || params.timesteps == nullptr) {
        LOG_ERROR("flux: a call needs a latent and a time");
        return {};
    }
    const FluxDiffusionExtra* extra = std::get_if<FluxDiffusionExtra>(&params.extra);
    // get_if yields null when the variant holds another model's parameters.
    if (extra == nullptr) {
        LOG_ERROR("flux: the call carries no Flux parameters");
        return {};
    }
    if (!ok()) {
        LOG_ERROR("flux: no network (%s)", config.error.c_str());
        return {};
    }
    // The rotary table counts the text tokens, and a guidance-distilled
    // model embeds the guidance: without them the graph would stop.
    if (params.context == nullptr || params.context->empty()) {
        LOG_ERROR("flux: a call needs the text context");
        return {};
    }
    const sd::Tensor<float> guidance = sd::tensor_or_empty(extra->guidance);
    // An empty guidance passes if an earlier call left one in kept_guidance.
    if (config.guidance_embed && !config.is_chroma && guidance.empty() && kept_guidance.empty()) {
        LOG_ERROR("flux: this model needs a guidance value");
        return {};
    }
    // Chroma needs a guidance tensor too, because its shape determines the zeros put in its place.
    if (config.is_chroma && guidance.empty() && kept_guidance.empty()) {
        LOG_ERROR("flux: this model needs a guidance value");
        return {};
    }
    if (config.vec_in_dim > 0 && !config.is_chroma && !config.use_dual_timestep &&
        (params.y == nullptr || params.y->empty())) {
        LOG_ERROR("flux: this model needs the pooled text vector");
        return {};
    }
    // Conditioning channels are cut from c_concat by fixed counts; a short
    // or differently sized one would read past its end.
    if (version == VERSION_FLUX_FILL || version == VERSION_FLEX_2 || version == VERSION_FLUX_CONTROLS) {
        // The third dimension holds the channels; a latent with fewer dimensions counts as one
        // channel. For 16 channels the fill model needs 80, the Flex model 33 and the control
        // model at least 1.
        const int64_t C    = params.x->dim() > 2 ? params.x->shape()[2] : 1;
        const int64_t need = version == VERSION_FLUX_FILL ? C + 64 : version == VERSION_FLEX_2 ? 2 * C + 1 : 1;
        const sd::Tensor<float>* cc = params.c_concat;
        // The dimension count is tested before the third size is read, and width and height must
        // equal the latent's so that the patches line up token by token.
        if (cc == nullptr || cc->empty() || cc->dim() < 3 || cc->shape()[0] != params.x->shape()[0] ||
            cc->shape()[1] != params.x->shape()[1] || cc->shape()[2] < need) {
            LOG_ERROR("flux: this model needs %lld conditioning channels of the latent's size", (long long)need);
            return {};
        }
    }
    // Chroma's text mask covers the text tokens, one additive value each.
    if (config.is_chroma && chroma_use_dit_mask && params.y != nullptr && !params.y->empty() &&
        params.y->numel() != params.context->shape()[1]) {
        LOG_ERROR("flux: the text mask holds %lld values for %lld text tokens", (long long)params.y->numel(),
                  (long long)params.context->shape()[1]);
        return {};
    }
    // A null list means that no block is skipped.
    const std::vector<int> skip = extra->skip_layers != nullptr ? *extra->skip_layers : std::vector<int>{};
    // Must come before the graph is built, since build_graph reads the stored embedding and
    // weight.
    if (!set_pulid_input(extra->pulid_id_embedding, extra->pulid_weight)) {
        return {};
    }
    static const std::vector<sd::Tensor<float>> no_refs;
    // References are used only if the caller supplied them and asked for them to go to the
    // transformer; otherwise an empty list is passed.
    const bool use_refs = params.ref_latents != nullptr && params.ref_image_params.pass_to_dit;
    // The callback captures by reference, so everything it uses has to live until the compute call
    // returns.
    auto result = GGMLRunner::compute<float>(
        [&]() {
            return build_graph(*params.x, *params.timesteps, *params.context, sd::tensor_or_empty(params.c_concat),
                               sd::tensor_or_empty(params.y), guidance, use_refs ? *params.ref_latents : no_refs,
                               params.ref_image_params.ref_index_mode, skip);
        },
        n_threads);
    // ggml does not record trailing dimensions of size one, so the result is brought back to as
    // many dimensions as the latent had, for example from three to four.
    return restore_trailing_singleton_dims<float>(std::move(result), params.x->dim());
}

}  // namespace Flux
