/*
 * Builds the ggml graphs for both directions of the autoencoder: images to a mean and log-variance
 * per latent element, and latents back to pixels. build_graph picks the direction. Encoding runs
 * DConvEncoder, whose raw moments sample_posterior later turns into a latent. Decoding runs
 * DConvDenoiser, which calls Decoder once and feeds its features both to the patch-level DiCo
 * blocks and to a small MLP that works on single pixels. Constructors register children under
 * string names and the forward methods look them up by the same strings, so the two must change
 * together. The forward methods only add nodes; values exist once the runner computes the graph.
 */
#include "model/vae/mage_vae.h"

#include <cmath>
#include <stdexcept>

#include "core/graph/ggml_modulate.h"
#include "core/tensor/tensor_ops.h"
#include "core/platform/util.h"
#include "model/diffusion/dit.h"

namespace MageVAE {

namespace {

constexpr int64_t kEncoderWidth = 768;
constexpr int64_t kWidth        = 384;
constexpr int64_t kLatent       = 128;
// Shared by DConvEncoder and DConvDenoiser, so a change here alters the depth of both.
constexpr int kBlocks           = 21;
constexpr int kHeadBlocks       = 2;
constexpr int64_t kPixelWidth   = 32;
constexpr int kPixels           = kPatch * kPatch;
constexpr int kResBlocks        = 3;
// Counted in latent positions: a window of 32 positions spans 32 * 16 = 512 image pixels per side.
constexpr int kWindow           = 32;

std::shared_ptr<Conv2d> conv1x1(int64_t in, int64_t out, bool bias = true) {
    return std::make_shared<Conv2d>(in, out, std::make_pair(1, 1), std::make_pair(1, 1), std::make_pair(0, 0),
                                    std::make_pair(1, 1), bias);
}

std::shared_ptr<Conv2d> conv3x3(int64_t in, int64_t out) {
    return std::make_shared<Conv2d>(in, out, std::make_pair(3, 3), std::make_pair(1, 1), std::make_pair(1, 1));
}

// The stride equals the kernel, so patches do not overlap and each 16 x 16 tile becomes one
// position. With no padding, a remainder is dropped: a width of 1030 gives 64 positions and the
// last 6 columns go unread.
std::shared_ptr<Conv2d> patch_conv(int64_t in, int64_t out, bool bias) {
    return std::make_shared<Conv2d>(in, out, std::make_pair(kPatch, kPatch), std::make_pair(kPatch, kPatch),
                                    std::make_pair(0, 0), std::make_pair(1, 1), bias);
}

// The children both DiCo blocks share; norm1 / norm2 are affine only in the
// encoder's form.
void add_dico_children(GGMLBlock& b, int64_t d, bool affine_norms) {
    b.blocks["conv1"] = conv1x1(d, d);
    // The group count equals the channel count, so this convolution mixes positions but not
    // channels; conv1 and conv3 around it do that. Padding 1 keeps W and H, which the residual add
    // needs.
    b.blocks["conv2"] = std::make_shared<Conv2d_grouped>(d, d, static_cast<int32_t>(d), std::make_pair(3, 3),
                                                         std::make_pair(1, 1), std::make_pair(1, 1));
    b.blocks["conv3"] = conv1x1(d, d);
    b.blocks["ca.1"]  = conv1x1(d, d);
    b.blocks["conv4"] = conv1x1(d, 4 * d);
    b.blocks["conv5"] = conv1x1(4 * d, d);
    b.blocks["norm1"] = std::make_shared<LayerNorm2d>(d, affine_norms);
    b.blocks["norm2"] = std::make_shared<LayerNorm2d>(d, affine_norms);
}

// Scales every channel of each image by sigmoid(ca.1(mean over its
// positions)); batch items keep their own statistics.
ggml_tensor* channel_attention(GGMLRunnerContext* ctx, GGMLBlock& b, ggml_tensor* y) {
    ggml_context* g   = ctx->ggml_ctx;
    const int64_t W = y->ne[0], H = y->ne[1], d = y->ne[2], N = y->ne[3];
    // ggml_mean averages along the first axis only, so W and H are first merged into it, giving
    // one mean per channel and image. The reshape needs contiguous data, hence the copy.
    ggml_tensor* m = ggml_mean(g, ggml_reshape_3d(g, ggml_ext_cont(g, y), W * H, d, N));
    // Shaped as a 1 x 1 image, the means can pass through a convolution, and the result broadcasts
    // over W and H in the product below.
    m              = ggml_reshape_4d(g, m, 1, 1, d, N);
    m              = ggml_sigmoid(g, b.child<Conv2d>("ca.1")->forward(ctx, m));
    return ggml_mul(g, y, m);
}

// Both branches of a DiCo block. The modulated form passes (shift, scale,
// gate) per branch as [1, 1, d, N]; the plain form passes nulls.
ggml_tensor* dico_forward(GGMLRunnerContext* ctx, GGMLBlock& b, ggml_tensor* x, ggml_tensor* const* mod) {
    ggml_context* g = ctx->ggml_ctx;
    // Branch 0 reads mod[0] and mod[1], branch 1 reads mod[3] and mod[4]. The list stores shift
    // before scale, while the helper takes scale first.
    auto norm = [&](const char* name, int branch, ggml_tensor* v) {
        ggml_tensor* n = b.child<LayerNorm2d>(name)->forward(ctx, v);
        if (mod == nullptr) return n;
        ggml_tensor* shift = mod[3 * branch], *scale = mod[3 * branch + 1];
        return ggml_ext_scale_shift(g, n, scale, shift);
    };
    // The gate is entry 2 or 5 of the list. It multiplies the branch output just before the
    // residual add, so a gate of zero leaves x as it was.
    auto gated = [&](int branch, ggml_tensor* v) { return mod == nullptr ? v : ggml_mul(g, v, mod[3 * branch + 2]); };

    ggml_tensor* a = b.child<Conv2d>("conv1")->forward(ctx, norm("norm1", 0, x));
    a              = b.child<Conv2d_grouped>("conv2")->forward(ctx, a);
    a              = ggml_ext_gelu_precise(g, a);
    a              = channel_attention(ctx, b, a);
    a              = b.child<Conv2d>("conv3")->forward(ctx, a);
    x              = ggml_add(g, x, gated(0, a));

    // The second branch normalises x after the first branch has been added, so the two cannot be
    // reordered or run side by side.
    ggml_tensor* h = b.child<Conv2d>("conv4")->forward(ctx, norm("norm2", 1, x));
    h              = ggml_ext_gelu_precise(g, h);
    h              = b.child<Conv2d>("conv5")->forward(ctx, h);
    return ggml_add(g, x, gated(1, h));
}

ggml_tensor* zeros(GGMLRunnerContext* ctx, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3) {
    return ggml_ext_full(ctx->ggml_ctx, 0.f, ne0, ne1, ne2, ne3);
}

}  // namespace

ggml_tensor* LayerNorm2d::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* g = ctx->ggml_ctx;
    // The base class normalises along the first axis, so channels must move there. Argument i of
    // ggml_permute names the place axis i goes to: W to 1, H to 2, C to 0. The permute after the
    // norm is the exact inverse.
    ggml_tensor* h  = ggml_cont(g, ggml_permute(g, x, 1, 2, 0, 3));  // [C, W, H, N]
    h               = LayerNorm::forward(ctx, h);
    return ggml_cont(g, ggml_permute(g, h, 2, 0, 1, 3));
}

// With no modulation to supply scale and shift, the norms carry their own learned weight and bias.
EncoderDiCoBlock::EncoderDiCoBlock(int64_t width) : width(width) { add_dico_children(*this, width, true); }

ggml_tensor* EncoderDiCoBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    return dico_forward(ctx, *this, x, nullptr);
}

DiCoBlock::DiCoBlock(int64_t width) : width(width) {
    add_dico_children(*this, width, false);
    // Six values per channel: shift, scale and gate for each of two branches, so 6 * 384 = 2304
    // outputs at the width used here.
    blocks["adaLN_modulation.1"] = std::make_shared<Linear>(width, 6 * width);
}

ggml_tensor* DiCoBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* c) {
    ggml_context* g = ctx->ggml_ctx;
    ggml_tensor* m  = child<Linear>("adaLN_modulation.1")->forward(ctx, ggml_silu(g, c));
    std::vector<ggml_tensor*> parts = ggml_ext_chunk(g, m, 6, 0);  // shift1 scale1 gate1 shift2 scale2 gate2
    // Each part arrives as [width, N] and becomes [1, 1, width, N], so one value per channel and
    // image broadcasts over all positions.
    for (ggml_tensor*& p : parts) p = ggml_reshape_4d(g, p, 1, 1, width, p->ne[1]);
    return dico_forward(ctx, *this, x, parts.data());
}

DConvEncoder::DConvEncoder() {
    blocks["patch_cond_embed"] = patch_conv(3, kEncoderWidth, true);
    for (int i = 0; i < kHeadBlocks; i++) {
        blocks["head_blocks." + std::to_string(i)] = std::make_shared<EncoderDiCoBlock>(kEncoderWidth);
    }
    blocks["proj_down"]  = conv1x1(kEncoderWidth, kWidth);
    blocks["z_proj"]     = conv1x1(kLatent, kWidth);
    // Takes the projected image features and the projected latent side by side: 384 + 384 = 768
    // channels in.
    blocks["fuse_proj"]  = conv1x1(2 * kWidth, kWidth);
    blocks["t_embedder"] = std::make_shared<TimestepEmbedder>(kWidth);
    for (int i = 0; i < kBlocks; i++) blocks["blocks." + std::to_string(i)] = std::make_shared<DiCoBlock>(kWidth);
    blocks["norm_out"] = std::make_shared<LayerNorm2d>(kWidth, true);
    // 256 output channels, 128 means followed by 128 log-variances. get_encoder_output_channels
    // reports the same number and sample_posterior splits at the middle, so all three must agree.
    blocks["proj_out"] = conv1x1(kWidth, 2 * kLatent);
}

ggml_tensor* DConvEncoder::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* g = ctx->ggml_ctx;
    ggml_tensor* h  = child<Conv2d>("patch_cond_embed")->forward(ctx, x);
    for (int i = 0; i < kHeadBlocks; i++) h = child<EncoderDiCoBlock>("head_blocks." + std::to_string(i))->forward(ctx, h);
    h = child<Conv2d>("proj_down")->forward(ctx, h);
    // The encoder is a one-step denoiser whose latent input is all zeros at
    // timestep 0.
    ggml_tensor* z = zeros(ctx, h->ne[0], h->ne[1], kLatent, h->ne[3]);
    // A 1x1 convolution of zeros yields just its bias, so this adds the same learned vector at
    // every position.
    z              = child<Conv2d>("z_proj")->forward(ctx, z);
    // Joined along the channel axis with the image features first; the kernel of fuse_proj depends
    // on that order.
    h              = child<Conv2d>("fuse_proj")->forward(ctx, ggml_concat(g, h, z, 2));
    // One timestep per image of the batch. The embedding is computed once and reused by every
    // block below.
    ggml_tensor* t = zeros(ctx, h->ne[3], 1, 1, 1);
    t              = ggml_reshape_1d(g, t, h->ne[3]);
    ggml_tensor* temb = child<TimestepEmbedder>("t_embedder")->forward(ctx, t);
    for (int i = 0; i < kBlocks; i++) h = child<DiCoBlock>("blocks." + std::to_string(i))->forward(ctx, h, temb);
    h = child<LayerNorm2d>("norm_out")->forward(ctx, h);
    return child<Conv2d>("proj_out")->forward(ctx, h);
}

MageAttnBlock::MageAttnBlock(int64_t width, int window) : width(width), window(window) {
    blocks["norm"] = std::make_shared<GroupNorm32>(width);
    for (const char* n : {"q", "k", "v", "proj_out"}) blocks[n] = conv1x1(width, width);
}

ggml_tensor* MageAttnBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* g = ctx->ggml_ctx;
    const int64_t W = x->ne[0], H = x->ne[1], d = x->ne[2], N = x->ne[3];
    const int64_t ws = window;
    // The outer modulo turns a full window of padding into none: W = 40 gives 32 - 8 = 24 and Wp =
    // 64, whereas W = 64 gives 0 instead of 32.
    const int64_t pad_w = (ws - W % ws) % ws, pad_h = (ws - H % ws) % ws;
    const int64_t Wp = W + pad_w, Hp = H + pad_h;
    const int64_t nW = (Wp / ws) * (Hp / ws);

    ggml_tensor* h = child<GroupNorm>("norm")->forward(ctx, x);
    // Border values, not zeros, fill the part of the last windows beyond
    // the map, so they attend like their neighbours.
    auto fill = [&](ggml_tensor* t) {
        if (pad_w > 0) {
            ggml_tensor* col = ggml_ext_slice(g, t, 0, W - 1, W);
            t                = ggml_concat(g, t, ggml_repeat_4d(g, col, pad_w, t->ne[1], t->ne[2], t->ne[3]), 0);
        }
        if (pad_h > 0) {
            // Taken from t after the columns were added, so the row is already Wp wide and the
            // corner receives the bottom right value. Filling rows first would need the slices and
            // sizes changed to match.
            ggml_tensor* row = ggml_ext_slice(g, t, 1, H - 1, H);
            t                = ggml_concat(g, t, ggml_repeat_4d(g, row, t->ne[0], pad_h, t->ne[2], t->ne[3]), 1);
        }
        return t;
    };
    auto windows = [&](ggml_tensor* t) {
        t = DiT::patchify(g, fill(t), static_cast<int>(ws), static_cast<int>(ws), true);  // [ws*ws*d, nW, N]
        t = ggml_reshape_4d(g, t, ws * ws, d, nW, N);
        t = ggml_cont(g, ggml_permute(g, t, 1, 0, 2, 3));  // [d, ws*ws, nW, N]
        // Windows are folded into the batch axis, which is what keeps attention from crossing
        // their borders. A 40 x 40 map with N = 1 becomes 4 batch items of 1024 tokens each.
        return ggml_reshape_3d(g, t, d, ws * ws, nW * N);
    };
    // Normalising and projecting come before the fill, so repeated border values do not shift the
    // group statistics. A 1x1 projection gives the same result on either side of the fill and
    // handles fewer positions here.
    ggml_tensor* q = windows(child<Conv2d>("q")->forward(ctx, h));
    ggml_tensor* k = windows(child<Conv2d>("k")->forward(ctx, h));
    ggml_tensor* v = windows(child<Conv2d>("v")->forward(ctx, h));

    // BF16 1x1 kernels (kept so on a CPU with the BF16 dot) put the window
    // attention on the dot as well.
    const bool bf16 = bf16_projections({"q", "k"});
    // One head and no mask: the filled positions take part as keys and values, and their own
    // outputs are cropped away below.
    ggml_tensor* o =
        ggml_ext_attention_ext(g, ctx->backend, q, k, v, 1, nullptr, false, ctx->flash_attn_enabled, 1.0f, bf16);
    // From here the steps of windows() are undone in reverse order. The grid passed to unpatchify
    // is height first, then width.
    o              = ggml_reshape_4d(g, o, d, ws * ws, nW, N);
    o              = ggml_cont(g, ggml_permute(g, o, 1, 0, 2, 3));
    o              = ggml_reshape_3d(g, o, ws * ws * d, nW, N);
    o              = DiT::unpatchify(g, o, Hp / ws, Wp / ws, static_cast<int>(ws), static_cast<int>(ws), true);
    // The fill was appended at the far ends, so cropping from 0 recovers the original map and the
    // result fits x in the residual add.
    if (pad_h > 0) o = ggml_ext_slice(g, o, 1, 0, H);
    if (pad_w > 0) o = ggml_ext_slice(g, o, 0, 0, W);
    return ggml_add(g, x, child<Conv2d>("proj_out")->forward(ctx, o));
}

Decoder::Decoder() {
    blocks["conv_in"] = conv3x3(kLatent, kWidth);
    for (int i = 0; i < 5; i++) {
        const std::string name = "block." + std::to_string(i);
        // Blocks 0, 2 and 4 are residual and 1 and 3 are attention. forward reaches both kinds
        // through UnaryBlock, so this choice lives only here.
        if (i % 2 == 0) {
            blocks[name] = std::make_shared<MageResnetBlock>(kWidth);
        } else {
            blocks[name] = std::make_shared<MageAttnBlock>(kWidth, kWindow);
        }
    }
    blocks["norm_out"] = std::make_shared<GroupNorm32>(kWidth);
    blocks["conv_out"] = conv3x3(kWidth, kWidth);
}

ggml_tensor* Decoder::forward(GGMLRunnerContext* ctx, ggml_tensor* z) {
    ggml_tensor* h = child<Conv2d>("conv_in")->forward(ctx, z);
    for (int i = 0; i < 5; i++) h = child<UnaryBlock>("block." + std::to_string(i))->forward(ctx, h);
    h = child<GroupNorm>("norm_out")->forward(ctx, h);
    h = ggml_silu(ctx->ggml_ctx, h);
    return child<Conv2d>("conv_out")->forward(ctx, h);
}

MLPResBlock::MLPResBlock(int64_t width) : width(width) {
    blocks["in_ln"]              = std::make_shared<LayerNorm>(width, 1e-6f, true, true);
    blocks["mlp.0"]              = std::make_shared<Linear>(width, width);
    blocks["mlp.2"]              = std::make_shared<Linear>(width, width);
    blocks["adaLN_modulation.1"] = std::make_shared<Linear>(width, 3 * width);
}

ggml_tensor* MLPResBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* c) {
    ggml_context* g = ctx->ggml_ctx;
    ggml_tensor* m  = child<Linear>("adaLN_modulation.1")->forward(ctx, ggml_silu(g, c));
    std::vector<ggml_tensor*> p = ggml_ext_chunk(g, m, 3, 0);  // shift, scale, gate: one set per pixel
    ggml_tensor* h = child<LayerNorm>("in_ln")->forward(ctx, x);
    // Computes h * (1 + scale) + shift, so zero modulation leaves the normalised input unchanged.
    // The modulation has the full shape of h here, one set per pixel, and nothing is broadcast.
    h              = ggml_add(g, ggml_add(g, h, ggml_mul(g, h, p[1])), p[0]);
    h              = child<Linear>("mlp.0")->forward(ctx, h);
    h              = child<Linear>("mlp.2")->forward(ctx, ggml_silu(g, h));
    return ggml_add(g, x, ggml_mul(g, h, p[2]));
}

DConvDenoiser::DConvDenoiser() {
    blocks["t_embedder"]             = std::make_shared<TimestepEmbedder>(kWidth);
    blocks["y_embedder_x"]           = conv1x1(kWidth, kPixelWidth * kPixels);
    // 3 + 32 + 64 = 99 inputs per pixel: colour, latent features and position, in the order
    // forward concatenates them.
    blocks["x_embedder.embedder.0"]  = std::make_shared<Linear>(3 + kPixelWidth + kPosFeatures, kPixelWidth);
    // Without a bias, the all-zero image produces exactly zero here, so the input of proj2 varies
    // only through the decoder features.
    blocks["s_embedder.proj1"]       = patch_conv(3, kLatent, false);
    blocks["s_embedder.proj2"]       = conv1x1(kLatent + kWidth, kWidth);
    for (int i = 0; i < kBlocks; i++) blocks["blocks." + std::to_string(i)] = std::make_shared<DiCoBlock>(kWidth);
    blocks["dec_net.cond_embed"] = std::make_shared<Linear>(kWidth, kPixelWidth * kPixels);
    blocks["dec_net.input_proj"] = std::make_shared<Linear>(kPixelWidth, kPixelWidth);
    for (int i = 0; i < kResBlocks; i++) {
        blocks["dec_net.res_blocks." + std::to_string(i)] = std::make_shared<MLPResBlock>(kPixelWidth);
    }
    blocks["final_layer.norm"]   = std::make_shared<RMSNorm>(kPixelWidth, 1e-6f);
    blocks["final_layer.linear"] = std::make_shared<Linear>(kPixelWidth, 3);
    blocks["y_embedder.decoder"] = std::make_shared<Decoder>();
}

ggml_tensor* DConvDenoiser::forward(GGMLRunnerContext* ctx, ggml_tensor* z, ggml_tensor* pos) {
    ggml_context* g = ctx->ggml_ctx;
    const int64_t w = z->ne[0], h = z->ne[1], N = z->ne[3];
    // Number of patches over the whole batch. The pixel MLP treats each patch as a batch item of
    // 256 pixels: a 64 x 64 latent with N = 1 gives U = 4096.
    const int64_t U = w * h * N;

    ggml_tensor* y = child<Decoder>("y_embedder.decoder")->forward(ctx, z);  // [w, h, 384, N]
    // One evaluation from an all-zero image at timestep 0: no noise, no
    // schedule, the same image for the same latent.
    ggml_tensor* x_t  = zeros(ctx, w * kPatch, h * kPatch, 3, N);
    ggml_tensor* t    = ggml_reshape_1d(g, zeros(ctx, N, 1, 1, 1), N);
    ggml_tensor* temb = child<TimestepEmbedder>("t_embedder")->forward(ctx, t);

    ggml_tensor* s = child<Conv2d>("s_embedder.proj1")->forward(ctx, x_t);
    s              = child<Conv2d>("s_embedder.proj2")->forward(ctx, ggml_concat(g, s, y, 2));
    for (int i = 0; i < kBlocks; i++) s = child<DiCoBlock>("blocks." + std::to_string(i))->forward(ctx, s, temb);
    s = ggml_cont(g, ggml_permute(g, s, 1, 2, 0, 3));  // [384, w, h, N]
    // Patch order is x fastest, then y, then image. The features in yx are flattened in the same
    // order, which is what pairs each patch's conditioning with its own pixels.
    s = ggml_reshape_2d(g, s, kWidth, U);

    // Output channel j * 256 + p of y_embedder_x is feature j of pixel p.
    ggml_tensor* yx = child<Conv2d>("y_embedder_x")->forward(ctx, y);
    // The 8192 channels split with the pixel index fastest: channel 517 = 2 * 256 + 5 is feature 2
    // of pixel 5. The permute then puts features first, as Linear expects.
    yx              = ggml_reshape_4d(g, yx, w * h, kPixels, kPixelWidth, N);
    yx              = ggml_cont(g, ggml_permute(g, yx, 2, 1, 0, 3));  // [32, 256, w*h, N]
    yx              = ggml_reshape_3d(g, yx, kPixelWidth, kPixels, U);

    // The first three channels stand for the pixels of x_t. Since that image is all zeros, its
    // patches can be written directly as zeros without rearranging it.
    ggml_tensor* tokens = ggml_concat(g, zeros(ctx, 3, kPixels, U, 1), yx, 0);
    // Every patch gets the same table. Its rows follow p = 16 py + px, the pixel order that
    // unpatchify must also see at the end.
    tokens              = ggml_concat(g, tokens, ggml_repeat_4d(g, pos, kPosFeatures, kPixels, U, 1), 0);

    ggml_tensor* a = child<Linear>("x_embedder.embedder.0")->forward(ctx, tokens);
    a              = child<Linear>("dec_net.input_proj")->forward(ctx, a);
    // Here output j + 32 p is feature j of pixel p (a different split than
    // y_embedder_x's).
    ggml_tensor* cond = child<Linear>("dec_net.cond_embed")->forward(ctx, s);
    // Features are fastest in this split: output 517 = 5 + 32 * 16 is feature 5 of pixel 16.
    // Reusing the reshape and permute of yx would scramble features and pixels without any shape
    // error.
    cond              = ggml_reshape_3d(g, cond, kPixelWidth, kPixels, U);
    for (int i = 0; i < kResBlocks; i++) {
        a = child<MLPResBlock>("dec_net.res_blocks." + std::to_string(i))->forward(ctx, a, cond);
    }
    a = child<RMSNorm>("final_layer.norm")->forward(ctx, a);
    a = child<Linear>("final_layer.linear")->forward(ctx, a);  // [3, 256, U]

    a = ggml_reshape_4d(g, a, 3, kPixels, w * h, N);
    // Moves the pixel index in front of colour, so each patch holds 256 values of one channel,
    // then the next. unpatchify is called with its last flag set for this layout and takes the
    // grid height before the width.
    a = ggml_cont(g, ggml_permute(g, a, 1, 0, 2, 3));  // [256, 3, w*h, N]
    a = ggml_reshape_3d(g, a, 3 * kPixels, w * h, N);
    return DiT::unpatchify(g, a, h, w, kPatch, kPatch, true);
}

MageVAEModel::MageVAEModel() {
    blocks["student.dconv_encoder"] = std::make_shared<DConvEncoder>();
    blocks["pipeline"]              = std::make_shared<DConvDenoiser>();
}

std::vector<float> pixel_position_table() {
    float f[8];
    // The eight frequencies run from 0 to 8 in steps of 8/7, not over the integers 0 to 7.
    for (int k = 0; k < 8; k++) f[k] = static_cast<float>(8 * k) / 7.f;
    const float pi = 3.14159265358979323846f;
    std::vector<float> t(static_cast<size_t>(kPixels) * kPosFeatures);
    for (int py = 0; py < kPatch; py++) {
        for (int px = 0; px < kPatch; px++) {
            const int p = kPatch * py + px;
            for (int kx = 0; kx < 8; kx++) {
                for (int ky = 0; ky < 8; ky++) {
                    // Dividing by 15 places the first and last pixel of a patch at exactly 0 and
                    // 1.
                    const float cx = std::cos(pi * f[kx] * (static_cast<float>(px) / 15.f));
                    const float cy = std::cos(pi * f[ky] * (static_cast<float>(py) / 15.f));
                    // The last factor damps pairs of high frequencies: kx = ky = 7 is scaled by
                    // 1/65, while a pair with a zero frequency keeps its full size. Pixel (15, 0)
                    // with kx = 7, ky = 0 gives about 1 at index 64 * 15 + 56 = 1016.
                    t[static_cast<size_t>(kPosFeatures) * p + 8 * kx + ky] = cx * cy * (1.f / (1.f + f[kx] * f[ky]));
                }
            }
        }
    }
    return t;
}

sd::Tensor<float> sample_posterior(const sd::Tensor<float>& moments, RNG& rng) {
    std::vector<sd::Tensor<float>> halves;
    try {
        halves = sd::ops::chunk(moments, 2, 2);
    } catch (const std::invalid_argument& e) {
        LOG_ERROR("mage_vae: the encoder output cannot be split into mean and log-variance: %s", e.what());
        // Returns before any noise is drawn, so a failed split leaves rng where it was. Callers
        // have to check for the empty tensor.
        return {};
    }
    const sd::Tensor<float>& mean = halves[0];
    // The bounds keep the standard deviation between exp(-10), about 0.000045, and exp(5), about
    // 148, so the exponential cannot overflow.
    sd::Tensor<float> logvar      = sd::ops::clamp(halves[1], -20.f, 10.f);
    sd::Tensor<float> noise       = sd::Tensor<float>::randn_like(mean, rng);
    sd::Tensor<float> out         = mean;
    float* o                      = out.data();
    const float* lv               = logvar.data();
    const float* n                = noise.data();
    for (int64_t i = 0; i < out.numel(); i++) {
        // Halving the log-variance gives the log of the standard deviation: -2 becomes exp(-1),
        // about 0.368. The exponential is taken in double and then rounded to float.
        const float std_dev = static_cast<float>(std::exp(static_cast<double>(0.5f * lv[i])));
        o[i] += std_dev * n[i];
    }
    return out;
}

MageVAERunner::MageVAERunner(ggml_backend_t backend, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                             const std::string& prefix, std::shared_ptr<RunnerWeightManager> weight_manager)
    : VAE(VERSION_MAGE_FLOW, backend, prefix, std::move(weight_manager)) {
    model.init(params_ctx, tensor_storage_map, prefix);
    // The table does not depend on the input, so it is built once. As a member it outlives
    // build_graph, which hands its raw pointer to set_input_data.
    pixel_pos_embed = pixel_position_table();
}

void MageVAERunner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    model.get_param_tensors(tensors, prefix);
}

ggml_cgraph* MageVAERunner::build_graph(const sd::Tensor<float>& input, bool decode_graph) {
    // The graph size is fixed up front; a weight adapter, when present, adds the room its own
    // nodes need.
    ggml_cgraph* gf = new_graph_custom(327680 + (weight_adapter ? weight_adapter->get_extra_graph_size() : 0));
    ggml_tensor* x  = make_input(input);
    GGMLRunnerContext rctx = get_context();
    // Half-precision convolution inputs lose more than F32 matrices keep:
    // 23 blocks of rounded activations drift by several 1e-4 of the peak.
    rctx.conv2d_f32_input_enabled = true;
    ggml_tensor* out;
    if (decode_graph) {
        // Holds a single patch's table; the trailing 1 is the axis that DConvDenoiser repeats over
        // all patches. Encoding has no use for it, so the input is created only here.
        ggml_tensor* pos = ggml_new_tensor_3d(compute_ctx, GGML_TYPE_F32, kPosFeatures, kPixels, 1);
        set_input_data(pos, pixel_pos_embed.data());
        out = model.child<DConvDenoiser>("pipeline")->forward(&rctx, x, pos);
    } else {
        out = model.child<DConvEncoder>("student.dconv_encoder")->forward(&rctx, x);
    }
    ggml_build_forward_expand(gf, out);
    return gf;
}

sd::Tensor<float> MageVAERunner::_compute(int n_threads, const sd::Tensor<float>& input, bool decode_graph) {
    auto result = compute<float>([&]() { return build_graph(input, decode_graph); }, n_threads);
    // Trailing axes of size one can be lost on the way out of ggml, as with a batch of one. The
    // result is brought back to the rank of the input.
    return restore_trailing_singleton_dims<float>(std::move(result), input.dim());
}

// The only random step of the runner: the encoder graph yields moments, and drawing from them
// happens here, outside the graph.
sd::Tensor<float> MageVAERunner::vae_output_to_latents(const sd::Tensor<float>& vae_output, RNG& rng) {
    return sample_posterior(vae_output, rng);
}

}  // namespace MageVAE
