/*
 * Builds the ggml graphs of layers that several networks share. Each constructor registers its
 * child layers under string names and the matching forward fetches them by the same names, so the
 * two have to change together. The forwards only add nodes to the context in ctx; the values are
 * computed when the graph runs. Shapes are in ggml order, with the fastest-varying axis first.
 * FeedForward drives GEGLU through its separate projection and gate steps, so that the output
 * layer can take over the gating, while ResBlock picks its convolutions and the way it adds the
 * embedding by its dims.
 */
#include "model/common/block.h"

#include "core/kernels/ggml_geglu_rows.h"
#include "core/kernels/graph_backend.h"

GELU::GELU(int64_t dim_in, int64_t dim_out) {
    blocks["proj"] = std::make_shared<Linear>(dim_in, dim_out);
}

ggml_tensor* GELU::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_tensor* y = child<Linear>("proj")->forward(ctx, x);
    // The activation below needs contiguous data, so a projection that comes back as a strided
    // view is copied first.
    if (!ggml_is_contiguous(y)) {
        y = ggml_cont(ctx->ggml_ctx, y);
    }
    return ggml_gelu_inplace(ctx->ggml_ctx, y);
}

GEGLU::GEGLU(int64_t dim_in, int64_t dim_out) : dim_in(dim_in), dim_out(dim_out) {
    // The projection is twice as wide as the result because one half of each row gates the other:
    // dim_out 1280 gives rows of 2560.
    blocks["proj"] = std::make_shared<Linear>(dim_in, dim_out * 2);
}

ggml_tensor* GEGLU::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    return gate(ctx, project(ctx, x));
}

// Kept apart from the gate so that FeedForward can pass the ungated rows straight to its output
// layer.
ggml_tensor* GEGLU::project(GGMLRunnerContext* ctx, ggml_tensor* x) {
    return child<Linear>("proj")->forward(ctx, x);
}

// Takes rows of 2 * dim_out and returns rows of dim_out. The CPU row kernel is tried first, and
// only for tensors it reports as supported.
ggml_tensor* GEGLU::gate(GGMLRunnerContext* ctx, ggml_tensor* p) {
    ggml_context* gctx = ctx->ggml_ctx;
    if (ggml_ext_context_on_cpu(gctx) && ggml_geglu_rows_supported(p)) {
        // ggml's values from its own GELU table, read by vector gathers on
        // all threads: ggml's op converts and looks up one element at a
        // time, far below the memory's speed.
        return ggml_geglu_rows(gctx, p);
    }
    if (ggml_is_contiguous_1(p) && p->ne[0] % 2 == 0) {
        // ggml's gated GELU (GELU of the second half times the first) reads
        // both halves in one pass: the same GELU and product as below,
        // without the copy of the gate and two passes over it.
        return ggml_geglu_swapped(gctx, p);
    }
    // The halves are views into p. The gate is copied before the in-place GELU, which would
    // otherwise overwrite the second half of p; the first half is only read and can stay a view.
    auto halves        = ggml_ext_chunk(gctx, p, 2, 0, false);
    ggml_tensor* gate  = ggml_cont(gctx, halves[1]);
    gate               = ggml_ext_cont(gctx, gate);
    gate               = ggml_gelu_inplace(gctx, gate);
    return ggml_mul(gctx, halves[0], gate);
}

FeedForward::FeedForward(long long dim, long long dim_out, long long mult, Activation activation,
                         bool scaled_output) {
    // Both activations hand inner values per row to net.2, since GEGLU doubles the width itself.
    // With dim 320 and mult 4, inner is 1280 and GEGLU's projection is 2560 wide before gating
    // brings it back to 1280.
    long long inner = dim * mult;
    if (activation == GELU_ACT) {
        blocks["net.0"] = std::make_shared<GELU>(dim, inner);
    } else {
        blocks["net.0"] = std::make_shared<GEGLU>(dim, inner);
    }
    float scale     = scaled_output ? 1.f / 128.f : 1.f;
    blocks["net.2"] = std::make_shared<Linear>(inner, dim_out, true, false, false, scale);
}

ggml_tensor* FeedForward::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    Linear* out = child<Linear>("net.2");
    // The backend is known only from ctx, so the flag is set here rather than in the constructor.
    // It has to precede both ways of building the output product below.
    if (ggml_ext_backend_is(ctx->backend, "Vulkan") || ggml_ext_backend_is(ctx->backend, "ROCm")) {
        out->force_prec_f32 = true;
    }
    auto geglu = std::dynamic_pointer_cast<GEGLU>(blocks["net.0"]);
    if (geglu != nullptr) {
        // The output product gates the projection while packing its
        // activations, where it takes them that way: the projection is
        // read once and the gated rows are never written (the same values
        // as the gate followed by the product).
        ggml_tensor* p = geglu->project(ctx, x);
        // A null result means the layer does not take the projection in this form. The gate and
        // the ordinary product then continue from the same p, so the projection enters the graph
        // once either way.
        ggml_tensor* y = out->forward_geglu(ctx, p);
        return y != nullptr ? y : out->forward(ctx, geglu->gate(ctx, p));
    }
    auto net0      = std::dynamic_pointer_cast<UnaryBlock>(blocks["net.0"]);
    ggml_tensor* h = net0->forward(ctx, x);
    return out->forward(ctx, h);
}

Mlp::Mlp(long long in_features, long long hidden_features, long long out_features, bool bias, bool exact_gelu)
    : exact_gelu(exact_gelu) {
    // Both -1 defaults are resolved before the layers are made, since their shapes depend on them:
    // in_features 768 with hidden_features 3072 alone gives 768 to 3072 and back to 768.
    if (hidden_features == -1) {
        hidden_features = in_features;
    }
    if (out_features == -1) {
        out_features = in_features;
    }
    blocks["fc1"] = std::make_shared<Linear>(in_features, hidden_features, bias);
    blocks["fc2"] = std::make_shared<Linear>(hidden_features, out_features, bias);
}

ggml_tensor* Mlp::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_tensor* h = child<Linear>("fc1")->forward(ctx, x);
    h              = ggml_ext_cont(ctx->ggml_ctx, h);
    // The in-place form reuses the memory of h, which nothing else reads afterwards; the erf form
    // makes a new tensor.
    h              = exact_gelu ? ggml_gelu_erf(ctx->ggml_ctx, h) : ggml_gelu_inplace(ctx->ggml_ctx, h);
    return child<Linear>("fc2")->forward(ctx, h);
}

TimestepEmbedder::TimestepEmbedder(long long hidden_size, int freq_dim, long long out_channels)
    : freq_dim(freq_dim) {
    // Zero, the default, or a negative count keeps the output as wide as the hidden layer.
    if (out_channels <= 0) {
        out_channels = hidden_size;
    }
    blocks["mlp.0"] = std::make_shared<Linear>(freq_dim, hidden_size, true, true);
    blocks["mlp.2"] = std::make_shared<Linear>(hidden_size, out_channels, true, true);
}

ggml_tensor* TimestepEmbedder::forward(GGMLRunnerContext* ctx, ggml_tensor* t) {
    // Expands each timestep into freq_dim sinusoidal features with a longest period of 10000. This
    // width has to equal the input width of mlp.0, which the constructor takes from the same
    // freq_dim.
    ggml_tensor* e = ggml_ext_timestep_embedding(ctx->ggml_ctx, t, freq_dim, 10000, 1.f);
    ggml_tensor* h = child<Linear>("mlp.0")->forward(ctx, e);
    h              = ggml_silu_inplace(ctx->ggml_ctx, h);
    return child<Linear>("mlp.2")->forward(ctx, h);
}

PatchEmbed::PatchEmbed(int64_t in_channels, bool is_3d, bool flatten, bool pad_input, int patch_t, int patch_h,
                       int patch_w, int64_t embed_dim)
    : is_3d(is_3d),
      flatten(flatten),
      pad_input(pad_input),
      patch_t(patch_t),
      patch_h(patch_h),
      patch_w(patch_w),
      embed_dim(embed_dim) {
    // Stride equals kernel size and there is no padding, so the patches do not overlap and each
    // one becomes a single output position.
    if (is_3d) {
        blocks["proj"] = std::make_shared<Conv3d>(in_channels, embed_dim, std::make_tuple(patch_t, patch_h, patch_w),
                                                  std::make_tuple(patch_t, patch_h, patch_w),
                                                  std::make_tuple(0, 0, 0), std::make_tuple(1, 1, 1), true);
    } else {
        blocks["proj"] = std::make_shared<Conv2d>(in_channels, embed_dim, std::make_pair(patch_h, patch_w),
                                                  std::make_pair(patch_h, patch_w), std::make_pair(0, 0),
                                                  std::make_pair(1, 1), true);
    }
}

ggml_tensor* PatchEmbed::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* gctx = ctx->ggml_ctx;
    if (pad_input) {
        // Rounds each side up to a whole number of patches by adding zeros at its end. With
        // patch_w 2, a width of 65 gets (2 - 1) % 2 = 1 column; for 64 the outer remainder turns 2
        // into 0, so no extra patch is added.
        int p0 = (int)((patch_w - x->ne[0] % patch_w) % patch_w);
        int p1 = (int)((patch_h - x->ne[1] % patch_h) % patch_h);
        int p2 = is_3d ? (int)((patch_t - x->ne[2] % patch_t) % patch_t) : 0;
        x      = ggml_pad(gctx, x, p0, p1, p2, 0);
    }
    auto proj      = std::dynamic_pointer_cast<UnaryBlock>(blocks["proj"]);
    ggml_tensor* y = proj->forward(ctx, x);
    if (flatten) {
        if (is_3d) {
            // The 3D convolution leaves channels and batch multiplied together on the last axis,
            // [w, h, t, embed_dim * batch]. Dividing by embed_dim recovers the batch and gives [w
            // * h * t, embed_dim, batch].
            y = ggml_reshape_3d(gctx, y, y->ne[0] * y->ne[1] * y->ne[2], embed_dim, y->ne[3] / embed_dim);
        } else {
            y = ggml_reshape_3d(gctx, y, y->ne[0] * y->ne[1], y->ne[2], y->ne[3]);
        }
        // Swaps the first two axes to give [embed_dim, patches, batch], one row per patch. The
        // permute only changes strides; the copy makes the rows contiguous for later layers.
        y = ggml_cont(gctx, ggml_permute(gctx, y, 1, 0, 2, 3));
    }
    return y;
}

DownSampleBlock::DownSampleBlock(int channels, int out_channels, bool vae_style)
    : channels(channels), out_channels(out_channels), vae_style(vae_style) {
    // The two styles differ in where the padding goes. This convolution has none, because forward
    // pads the right and bottom edges itself; the other pads one on every side. Both turn a width
    // of 64 into 32, but 65 gives 32 here and 33 there.
    if (vae_style) {
        blocks["conv"] = std::make_shared<Conv2d>(channels, out_channels, std::make_pair(3, 3), std::make_pair(2, 2),
                                                  std::make_pair(0, 0), std::make_pair(1, 1), true);
    } else {
        blocks["op"] = std::make_shared<Conv2d>(channels, out_channels, std::make_pair(3, 3), std::make_pair(2, 2),
                                                std::make_pair(1, 1), std::make_pair(1, 1), true);
    }
}

ggml_tensor* DownSampleBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    if (!vae_style) {
        return child<Conv2d>("op")->forward(ctx, x);
    }
    ggml_context* gctx = ctx->ggml_ctx;
    const bool cx      = ctx->circular_x_enabled;
    const bool cy      = ctx->circular_y_enabled;
    // Adds one column on the right and one row at the bottom. An axis marked circular wraps round
    // to its opposite edge and the other is filled with zeros, which takes two pads when just one
    // axis wraps.
    if (cx && cy) {
        x = ggml_pad_ext_circular(gctx, x, 0, 1, 0, 1, 0, 0, 0, 0);
    } else if (cx) {
        x = ggml_pad_ext_circular(gctx, x, 0, 1, 0, 0, 0, 0, 0, 0);
        x = ggml_pad_ext(gctx, x, 0, 0, 0, 1, 0, 0, 0, 0);
    } else if (cy) {
        x = ggml_pad_ext_circular(gctx, x, 0, 0, 0, 1, 0, 0, 0, 0);
        x = ggml_pad_ext(gctx, x, 0, 1, 0, 0, 0, 0, 0, 0);
    } else {
        x = ggml_pad_ext(gctx, x, 0, 1, 0, 1, 0, 0, 0, 0);
    }
    return child<Conv2d>("conv")->forward(ctx, x);
}

ResBlock::ResBlock(long long channels, long long emb_channels, long long out_channels,
                   std::pair<int, int> kernel_size, int dims, bool swap_emb_axes, bool skip_t_emb)
    : channels(channels),
      emb_channels(emb_channels),
      out_channels(out_channels),
      kernel_size(kernel_size),
      dims(dims),
      skip_t_emb(skip_t_emb),
      swap_emb_axes(swap_emb_axes) {
    // Half the kernel size keeps the length unchanged for odd kernels: 3 pads by 1, and n + 2 - 3
    // + 1 = n. The closing residual add relies on h and x having the same extent.
    std::pair<int, int> padding = {kernel_size.first / 2, kernel_size.second / 2};
    blocks["in_layers.0"]       = std::make_shared<GroupNorm32>(channels);
    blocks["in_layers.2"]       = conv_nd(dims, channels, out_channels, kernel_size, padding);
    if (!skip_t_emb) {
        blocks["emb_layers.1"] = std::make_shared<Linear>(emb_channels, out_channels);
    }
    blocks["out_layers.0"] = std::make_shared<GroupNorm32>(out_channels);
    blocks["out_layers.3"] = conv_nd(dims, out_channels, out_channels, kernel_size, padding);
    // A 1x1 convolution brings the input to the new channel count for the residual add; with equal
    // counts the input is added as it is and this child does not exist.
    if (channels != out_channels) {
        blocks["skip_connection"] = conv_nd(dims, channels, out_channels, {1, 1}, {0, 0});
    }
}

std::shared_ptr<GGMLBlock> ResBlock::conv_nd(int dims, long long in_channels, long long out_channels,
                                             std::pair<int, int> kernel_size, std::pair<int, int> padding) {
    GGML_ASSERT(dims == 2 || dims == 3);
    // For dims 3 the kernel spans frames only: kernel_size.first and padding.first apply to time,
    // both spatial sizes are 1, and the second members go unused.
    if (dims == 3) {
        return std::make_shared<Conv3d>(in_channels, out_channels, std::make_tuple(kernel_size.first, 1, 1),
                                        std::make_tuple(1, 1, 1), std::make_tuple(padding.first, 0, 0),
                                        std::make_tuple(1, 1, 1), true);
    }
    return std::make_shared<Conv2d>(in_channels, out_channels, kernel_size, std::make_pair(1, 1), padding,
                                    std::make_pair(1, 1), true);
}

ggml_tensor* ResBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* emb) {
    ggml_context* gctx = ctx->ggml_ctx;
    // The embedding may be left out only when the block was built without its projection; a block
    // built to skip it ignores any that is passed.
    if (emb == nullptr) {
        GGML_ASSERT(skip_t_emb);
    }
    auto unary = [&](const char* name) { return std::dynamic_pointer_cast<UnaryBlock>(blocks[name]); };
    // With dims 3 the block works on [space, frames, channels, batch], so the
    // group norms see the channels on axis 2; the temporal convolution takes
    // the same memory as its [space, 1, frames, channels x batch].
    auto conv = [&](const char* name, ggml_tensor* t) {
        if (dims != 3) {
            return unary(name)->forward(ctx, t);
        }
        const int64_t S = t->ne[0], T = t->ne[1], B = t->ne[3];
        // Reshaping needs contiguous memory, hence the copy of strided input. The channel count
        // can change in the convolution, so afterwards it is recovered as ne[3] / B: 640 channels
        // with a batch of 2 come back as 1280 / 2.
        t = ggml_reshape_4d(gctx, ggml_is_contiguous(t) ? t : ggml_cont(gctx, t), S, 1, T, t->ne[2] * B);
        t = unary(name)->forward(ctx, t);
        return ggml_reshape_4d(gctx, t, S, T, t->ne[3] / B, B);
    };
    ggml_tensor* h = child<GroupNorm>("in_layers.0")->forward(ctx, x);
    h              = ggml_silu_inplace(gctx, h);
    h              = conv("in_layers.2", h);
    ggml_tensor* emb_added = nullptr;
    if (!skip_t_emb) {
        // Not done in place, because emb belongs to the caller and may feed further blocks.
        ggml_tensor* e = child<Linear>("emb_layers.1")->forward(ctx, ggml_silu(gctx, emb));
        if (dims == 2) {
            // Added within the norm that follows.
            emb_added = ggml_reshape_4d(gctx, e, 1, 1, e->ne[0], e->ne[1]);
        } else {
            // The projection starts with channels first, giving [1, channels, frames, batch].
            // Swapping the middle axes yields [1, frames, channels, batch], which lines up with h
            // and repeats over its space axis.
            e = ggml_reshape_4d(gctx, e, 1, e->ne[0], e->ne[1], e->ne[2]);
            if (swap_emb_axes) {
                e = ggml_cont(gctx, ggml_permute(gctx, e, 0, 2, 1, 3));
            }
            h = ggml_add(gctx, h, e);
        }
    }
    // emb_added is null when the embedding is skipped or, for dims 3, has already been added to h.
    h = child<GroupNorm>("out_layers.0")->forward_added(ctx, h, emb_added);
    h = ggml_silu_inplace(gctx, h);
    h = conv("out_layers.3", h);
    if (channels != out_channels) {
        x = conv("skip_connection", x);
    }
    return ggml_add(gctx, h, x);
}
