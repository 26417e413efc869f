#!/usr/bin/env python3
"""Reference predictions of the Flux.2 transformer (and Flux.2 klein, the
same network without a guidance embedder) from diffusers'
Flux2Transformer2DModel, filled with the shared fixture values under the
original single-file names that tools/test_model/flux.cpp writes with
FluxTestSpec::flux2, converted here to diffusers' names.

Tiny set: width 256 = 2 heads of 128, rotary axes 32/32/32/32 with base
2000, 2 double and 2 single blocks, feed-forward 3 x 256 gated by SiLU, no
biases, text width 64, 128 latent channels with patch 1.

Inputs are the fixture streams of the C++ test: "flux2.x" the latent
[1, 128, H, W], "flux.context" the text [1, 6, 64]; time 0.7, guidance 3.5
(klein: none). Position ids as the Flux.2 pipeline makes them: image
(0, row, column, 0), text (0, 0, 0, token).

Each case goes to tests/fixtures/flux/<case>.txt (format of ref_flux.py).
"""
import os
import sys

import torch

sys.path.insert(0, os.path.dirname(__file__))
from ref_flux import CTX, HEADS, HIDDEN, T, stream, write  # noqa: E402

from diffusers import Flux2Transformer2DModel  # noqa: E402

DOUBLE, SINGLE, LATENT_C = 2, 2, 128
MLP = HIDDEN * 3


def original_tensors(guidance, ctx=CTX, double=DOUBLE, single=SINGLE):
    t = {}

    def linear(n, i, o):
        t[n + ".weight"] = (o, i)

    linear("img_in", LATENT_C, HIDDEN)
    linear("time_in.in_layer", 256, HIDDEN)
    linear("time_in.out_layer", HIDDEN, HIDDEN)
    if guidance:
        linear("guidance_in.in_layer", 256, HIDDEN)
        linear("guidance_in.out_layer", HIDDEN, HIDDEN)
    linear("txt_in", ctx, HIDDEN)
    hd = HIDDEN // HEADS
    for i in range(double):
        for s in ("img", "txt"):
            p = f"double_blocks.{i}.{s}"
            linear(p + "_attn.qkv", HIDDEN, 3 * HIDDEN)
            t[p + "_attn.norm.query_norm.scale"] = (hd,)
            t[p + "_attn.norm.key_norm.scale"] = (hd,)
            linear(p + "_attn.proj", HIDDEN, HIDDEN)
            linear(p + "_mlp.0", HIDDEN, 2 * MLP)
            linear(p + "_mlp.2", MLP, HIDDEN)
    for i in range(single):
        p = f"single_blocks.{i}."
        linear(p + "linear1", HIDDEN, 3 * HIDDEN + 2 * MLP)
        linear(p + "linear2", HIDDEN + MLP, HIDDEN)
        t[p + "norm.query_norm.scale"] = (hd,)
        t[p + "norm.key_norm.scale"] = (hd,)
    linear("double_stream_modulation_img.lin", HIDDEN, 6 * HIDDEN)
    linear("double_stream_modulation_txt.lin", HIDDEN, 6 * HIDDEN)
    linear("single_stream_modulation.lin", HIDDEN, 3 * HIDDEN)
    linear("final_layer.adaLN_modulation.1", HIDDEN, 2 * HIDDEN)
    linear("final_layer.linear", HIDDEN, LATENT_C)
    return t


def to_diffusers(sd, double=DOUBLE, single=SINGLE):
    out = {}

    def mv(src, dst):
        if src + ".weight" in sd:
            out[dst + ".weight"] = sd[src + ".weight"]

    mv("img_in", "x_embedder")
    mv("txt_in", "context_embedder")
    mv("time_in.in_layer", "time_guidance_embed.timestep_embedder.linear_1")
    mv("time_in.out_layer", "time_guidance_embed.timestep_embedder.linear_2")
    mv("guidance_in.in_layer", "time_guidance_embed.guidance_embedder.linear_1")
    mv("guidance_in.out_layer", "time_guidance_embed.guidance_embedder.linear_2")
    for n in ("double_stream_modulation_img", "double_stream_modulation_txt", "single_stream_modulation"):
        mv(n + ".lin", n + ".linear")
    # diffusers' final norm holds (scale, shift), the original (shift, scale).
    shift, scale = torch.chunk(sd["final_layer.adaLN_modulation.1.weight"], 2, dim=0)
    out["norm_out.linear.weight"] = torch.cat([scale, shift], dim=0)
    mv("final_layer.linear", "proj_out")
    for i in range(double):
        o, d = f"double_blocks.{i}.", f"transformer_blocks.{i}."
        q, k, v = torch.chunk(sd[o + "img_attn.qkv.weight"], 3, dim=0)
        out[d + "attn.to_q.weight"], out[d + "attn.to_k.weight"], out[d + "attn.to_v.weight"] = q, k, v
        q, k, v = torch.chunk(sd[o + "txt_attn.qkv.weight"], 3, dim=0)
        out[d + "attn.add_q_proj.weight"], out[d + "attn.add_k_proj.weight"], out[d + "attn.add_v_proj.weight"] = (
            q, k, v)
        out[d + "attn.norm_q.weight"] = sd[o + "img_attn.norm.query_norm.scale"]
        out[d + "attn.norm_k.weight"] = sd[o + "img_attn.norm.key_norm.scale"]
        out[d + "attn.norm_added_q.weight"] = sd[o + "txt_attn.norm.query_norm.scale"]
        out[d + "attn.norm_added_k.weight"] = sd[o + "txt_attn.norm.key_norm.scale"]
        mv(o + "img_attn.proj", d + "attn.to_out.0")
        mv(o + "txt_attn.proj", d + "attn.to_add_out")
        mv(o + "img_mlp.0", d + "ff.linear_in")
        mv(o + "img_mlp.2", d + "ff.linear_out")
        mv(o + "txt_mlp.0", d + "ff_context.linear_in")
        mv(o + "txt_mlp.2", d + "ff_context.linear_out")
    for i in range(single):
        o, d = f"single_blocks.{i}.", f"single_transformer_blocks.{i}."
        mv(o + "linear1", d + "attn.to_qkv_mlp_proj")
        mv(o + "linear2", d + "attn.to_out")
        out[d + "attn.norm_q.weight"] = sd[o + "norm.query_norm.scale"]
        out[d + "attn.norm_k.weight"] = sd[o + "norm.key_norm.scale"]
    return out


def build(guidance, ctx=CTX, double=DOUBLE, single=SINGLE):
    """The network with the given text width and block counts (the whole-run
    sets take a wider text and the published Flux.2's 48 single blocks)."""
    model = Flux2Transformer2DModel(
        patch_size=1, in_channels=LATENT_C, num_layers=double, num_single_layers=single,
        attention_head_dim=HIDDEN // HEADS, num_attention_heads=HEADS, joint_attention_dim=ctx,
        mlp_ratio=3.0, axes_dims_rope=(32, 32, 32, 32), rope_theta=2000, guidance_embeds=guidance)
    sd = {n: T(n, s) for n, s in original_tensors(guidance, ctx, double, single).items()}
    missing, unexpected = model.load_state_dict(to_diffusers(sd, double, single), strict=True)
    assert not missing and not unexpected, (missing, unexpected)
    return model.eval()


def run(model, H, W, guidance, n_txt=6):
    x = stream("flux2.x", (1, LATENT_C, H, W))
    ctx = stream("flux.context", (1, n_txt, CTX))
    packed = x.permute(0, 2, 3, 1).reshape(1, H * W, LATENT_C)
    img_ids = torch.zeros(H, W, 4)
    img_ids[..., 1] = torch.arange(H)[:, None]
    img_ids[..., 2] = torch.arange(W)[None, :]
    txt_ids = torch.zeros(n_txt, 4)
    txt_ids[:, 3] = torch.arange(n_txt)
    with torch.no_grad():
        out = model(hidden_states=packed, encoder_hidden_states=ctx, timestep=torch.tensor([0.7]),
                    img_ids=img_ids.reshape(H * W, 4), txt_ids=txt_ids,
                    guidance=torch.tensor([3.5]) if guidance else None, return_dict=False)[0]
    return out.reshape(1, H, W, LATENT_C).permute(0, 3, 1, 2)


def main():
    for name, guidance in (("flux2", True), ("flux2_klein", False)):
        model = build(guidance)
        write(name + "_4x6", run(model, 4, 6, guidance))


if __name__ == "__main__":
    main()
