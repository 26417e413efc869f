#!/usr/bin/env python3
"""Reference predictions of the Ovis Image and Longcat-Image transformers
(Flux-family networks without a pooled vector or guidance embedder) from
diffusers' OvisImageTransformer2DModel and LongCatImageTransformer2DModel,
filled with the shared fixture values under the original single-file names
that tools/test_model/flux.cpp writes (FluxTestSpec::ovis for Ovis, the
plain Flux layout for Longcat), converted here to diffusers' names.

Tiny sets: width 256 = 2 heads of 128, rotary axes 16/56/56, 2 double and 2
single blocks, feed-forward 4 x 256, text width 64, 16 latent channels
with patch 2 (64 features a token).
- Ovis: RMS norm on the text before its projection; SiLU-gated feed-forward
  (value half first, gate half second) in both kinds of block.
- Longcat: GELU (tanh) feed-forward as Flux.

Inputs as in ref_flux.py ("flux.x", "flux.context"), time 0.7. Position
ids as the pipelines make them: Ovis text (0, token, token), image
(0, row, column); Longcat text (0, token, token), image (1, 512 + row,
512 + column).

Each case goes to tests/fixtures/flux/<case>.txt (format of ref_flux.py).
"""
import os
import sys

import torch

sys.path.insert(0, os.path.dirname(__file__))
from ref_flux import CTX, HEADS, HIDDEN, LATENT_C, T, double_attention_to_diffusers, stream, write  # noqa: E402

from diffusers import LongCatImageTransformer2DModel, OvisImageTransformer2DModel  # noqa: E402

DOUBLE, SINGLE = 2, 2
MLP = HIDDEN * 4
LONGCAT_TEXT_LEN = 512  # the pipeline starts image positions after its text length


def original_tensors(ovis):
    t = {}

    def linear(n, i, o):
        t[n + ".weight"] = (o, i)
        t[n + ".bias"] = (o,)

    linear("img_in", LATENT_C * 4, HIDDEN)
    linear("time_in.in_layer", 256, HIDDEN)
    linear("time_in.out_layer", HIDDEN, HIDDEN)
    if ovis:
        t["txt_norm.scale"] = (CTX,)
    linear("txt_in", CTX, HIDDEN)
    hd = HIDDEN // HEADS
    for i in range(DOUBLE):
        for s in ("img", "txt"):
            p = f"double_blocks.{i}.{s}"
            linear(p + "_mod.lin", HIDDEN, 6 * HIDDEN)
            linear(p + "_attn.qkv", HIDDEN, 3 * HIDDEN)
            t[p + "_attn.norm.query_norm.scale"] = (hd,)
            t[p + "_attn.norm.key_norm.scale"] = (hd,)
            linear(p + "_attn.proj", HIDDEN, HIDDEN)
            if ovis:
                linear(p + "_mlp.gate_proj", HIDDEN, MLP)
                linear(p + "_mlp.up_proj", HIDDEN, MLP)
                linear(p + "_mlp.down_proj", MLP, HIDDEN)
            else:
                linear(p + "_mlp.0", HIDDEN, MLP)
                linear(p + "_mlp.2", MLP, HIDDEN)
    for i in range(SINGLE):
        p = f"single_blocks.{i}."
        linear(p + "linear1", HIDDEN, 3 * HIDDEN + (2 if ovis else 1) * MLP)
        linear(p + "linear2", HIDDEN + MLP, HIDDEN)
        t[p + "norm.query_norm.scale"] = (hd,)
        t[p + "norm.key_norm.scale"] = (hd,)
        linear(p + "modulation.lin", HIDDEN, 3 * HIDDEN)
    linear("final_layer.adaLN_modulation.1", HIDDEN, 2 * HIDDEN)
    linear("final_layer.linear", HIDDEN, LATENT_C * 4)
    return t


def to_diffusers(sd, ovis):
    out = {}

    def mv(src, dst):
        for suf in (".weight", ".bias"):
            out[dst + suf] = sd[src + suf]

    time = "timestep_embedder" if ovis else "time_embed.timestep_embedder"
    mv("img_in", "x_embedder")
    mv("txt_in", "context_embedder")
    mv("time_in.in_layer", time + ".linear_1")
    mv("time_in.out_layer", time + ".linear_2")
    if ovis:
        out["context_embedder_norm.weight"] = sd["txt_norm.scale"]
    for suf in (".weight", ".bias"):
        shift, scale = torch.chunk(sd["final_layer.adaLN_modulation.1" + suf], 2, dim=0)
        out["norm_out.linear" + suf] = torch.cat([scale, shift], dim=0)
    mv("final_layer.linear", "proj_out")
    for i in range(DOUBLE):
        o, d = f"double_blocks.{i}.", f"transformer_blocks.{i}."
        double_attention_to_diffusers(sd, out, mv, o, d)
        for s, ff in (("img", "ff"), ("txt", "ff_context")):
            if ovis:
                # diffusers' gated projection holds the value half first.
                for suf in (".weight", ".bias"):
                    out[d + ff + ".net.0.proj" + suf] = torch.cat(
                        [sd[o + s + "_mlp.up_proj" + suf], sd[o + s + "_mlp.gate_proj" + suf]], dim=0)
                mv(o + s + "_mlp.down_proj", d + ff + ".net.2")
            else:
                mv(o + s + "_mlp.0", d + ff + ".net.0.proj")
                mv(o + s + "_mlp.2", d + ff + ".net.2")
    for i in range(SINGLE):
        o, d = f"single_blocks.{i}.", f"single_transformer_blocks.{i}."
        mv(o + "modulation.lin", d + "norm.linear")
        for suf in (".weight", ".bias"):
            q, k, v, m = torch.split(sd[o + "linear1" + suf], (HIDDEN, HIDDEN, HIDDEN, (2 if ovis else 1) * MLP), dim=0)
            out[d + "attn.to_q" + suf], out[d + "attn.to_k" + suf], out[d + "attn.to_v" + suf] = q, k, v
            out[d + "proj_mlp" + suf] = m
        out[d + "attn.norm_q.weight"] = sd[o + "norm.query_norm.scale"]
        out[d + "attn.norm_k.weight"] = sd[o + "norm.key_norm.scale"]
        mv(o + "linear2", d + "proj_out")
    return out


def build(ovis):
    cls = OvisImageTransformer2DModel if ovis else LongCatImageTransformer2DModel
    kw = dict(patch_size=1, in_channels=LATENT_C * 4, num_layers=DOUBLE, num_single_layers=SINGLE,
              attention_head_dim=HIDDEN // HEADS, num_attention_heads=HEADS, joint_attention_dim=CTX,
              axes_dims_rope=(16, 56, 56))
    if ovis:
        kw["out_channels"] = LATENT_C * 4
    else:
        kw["pooled_projection_dim"] = CTX
    model = cls(**kw)
    sd = {n: T(n, s) for n, s in original_tensors(ovis).items()}
    missing, unexpected = model.load_state_dict(to_diffusers(sd, ovis), strict=True)
    assert not missing and not unexpected, (missing, unexpected)
    return model.eval()


def run(model, H, W, ovis, n_txt=6):
    x = stream("flux.x", (1, LATENT_C, H, W))
    ctx = stream("flux.context", (1, n_txt, CTX))
    Hp, Wp = H + H % 2, W + W % 2
    xp = torch.zeros(1, LATENT_C, Hp, Wp)
    xp[:, :, :H, :W] = x
    h, w = Hp // 2, Wp // 2
    packed = xp.view(1, LATENT_C, h, 2, w, 2).permute(0, 2, 4, 1, 3, 5).reshape(1, h * w, LATENT_C * 4)
    start = 0 if ovis else LONGCAT_TEXT_LEN
    img_ids = torch.zeros(h, w, 3)
    img_ids[..., 0] = 0 if ovis else 1
    img_ids[..., 1] = torch.arange(h)[:, None] + start
    img_ids[..., 2] = torch.arange(w)[None, :] + start
    txt_ids = torch.zeros(n_txt, 3)
    txt_ids[:, 1] = torch.arange(n_txt)
    txt_ids[:, 2] = torch.arange(n_txt)
    with torch.no_grad():
        out = model(hidden_states=packed, encoder_hidden_states=ctx, timestep=torch.tensor([0.7]),
                    img_ids=img_ids.reshape(h * w, 3), txt_ids=txt_ids, return_dict=False)[0]
    out = out.view(1, h, w, LATENT_C, 2, 2).permute(0, 3, 1, 4, 2, 5).reshape(1, LATENT_C, Hp, Wp)
    return out[:, :, :H, :W]


def main():
    for name, ovis in (("ovis", True), ("longcat", False)):
        model = build(ovis)
        write(name + "_8x6", run(model, 8, 6, ovis))
        write(name + "_odd_5x7", run(model, 5, 7, ovis))


if __name__ == "__main__":
    main()
