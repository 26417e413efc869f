#!/usr/bin/env python3
"""Reference predictions of the Flux-family transformer from diffusers'
FluxTransformer2DModel, filled with the shared fixture values
(tools/fixture_weights.py) under the original single-file tensor names
(the test set of tools/test_model/flux.cpp), converted here to diffusers'
names (fused q/k/v split, final shift/scale halves swapped).

Tiny set: width 256 = 2 heads of 128, rotary axes 16/56/56, 2 double and
2 single blocks, text width 64, pooled vector 768, guidance embedder,
16 latent channels with patch 2.

Inputs are the fixture streams of the C++ test (values 2u - 1 of the
named stream, in ggml order): "flux.x" the latent [1, 16, H, W],
"flux.context" the text [1, 6, 64], "flux.y" the pooled vector [1, 768];
time 0.7, guidance 3.5. A latent whose sides are not even is padded with
zeros to whole patches and the prediction cropped back.

Each case goes to tests/fixtures/flux/<case>.txt: the ggml shape line,
then the prediction in ggml order (innermost first), one value a line.
"""
import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(__file__))
from fixture_weights import fixture_tensor, uniform_pm1  # noqa: E402

from diffusers import FluxTransformer2DModel  # noqa: E402

OUT = os.path.join(os.path.dirname(__file__), "..", "tests", "fixtures", "flux")
HIDDEN, HEADS, DOUBLE, SINGLE, CTX, VEC, LATENT_C = 256, 2, 2, 2, 64, 768, 16
MLP = HIDDEN * 4


def T(name, shape):
    return torch.from_numpy(fixture_tensor(name, tuple(shape)).copy())


def original_tensors(double=DOUBLE, single=SINGLE):
    """Name -> shape of the original layout, as the C++ writer lists them."""
    t = {}

    def linear(n, i, o):
        t[n + ".weight"] = (o, i)
        t[n + ".bias"] = (o,)

    linear("img_in", LATENT_C * 4, HIDDEN)
    linear("time_in.in_layer", 256, HIDDEN)
    linear("time_in.out_layer", HIDDEN, HIDDEN)
    linear("vector_in.in_layer", VEC, HIDDEN)
    linear("vector_in.out_layer", HIDDEN, HIDDEN)
    linear("guidance_in.in_layer", 256, HIDDEN)
    linear("guidance_in.out_layer", HIDDEN, HIDDEN)
    linear("txt_in", CTX, HIDDEN)
    hd = HIDDEN // HEADS
    for i in range(double):
        for s in ("img", "txt"):
            p = f"double_blocks.{i}.{s}"
            linear(p + "_mod.lin", HIDDEN, 6 * HIDDEN)
            linear(p + "_attn.qkv", HIDDEN, 3 * HIDDEN)
            t[p + "_attn.norm.query_norm.scale"] = (hd,)
            t[p + "_attn.norm.key_norm.scale"] = (hd,)
            linear(p + "_attn.proj", HIDDEN, HIDDEN)
            linear(p + "_mlp.0", HIDDEN, MLP)
            linear(p + "_mlp.2", MLP, HIDDEN)
    for i in range(single):
        p = f"single_blocks.{i}."
        linear(p + "linear1", HIDDEN, 3 * HIDDEN + MLP)
        linear(p + "linear2", HIDDEN + MLP, HIDDEN)
        t[p + "norm.query_norm.scale"] = (hd,)
        t[p + "norm.key_norm.scale"] = (hd,)
        linear(p + "modulation.lin", HIDDEN, 3 * HIDDEN)
    linear("final_layer.adaLN_modulation.1", HIDDEN, 2 * HIDDEN)
    linear("final_layer.linear", HIDDEN, LATENT_C * 4)
    return t


def to_diffusers(sd, double=DOUBLE, single=SINGLE):
    """Original single-file names to FluxTransformer2DModel names."""
    out = {}

    def mv(src, dst):
        for suf in (".weight", ".bias"):
            out[dst + suf] = sd[src + suf]

    mv("img_in", "x_embedder")
    mv("txt_in", "context_embedder")
    mv("time_in.in_layer", "time_text_embed.timestep_embedder.linear_1")
    mv("time_in.out_layer", "time_text_embed.timestep_embedder.linear_2")
    mv("guidance_in.in_layer", "time_text_embed.guidance_embedder.linear_1")
    mv("guidance_in.out_layer", "time_text_embed.guidance_embedder.linear_2")
    mv("vector_in.in_layer", "time_text_embed.text_embedder.linear_1")
    mv("vector_in.out_layer", "time_text_embed.text_embedder.linear_2")
    for i in range(double):
        o, d = f"double_blocks.{i}.", f"transformer_blocks.{i}."
        mv(o + "img_mod.lin", d + "norm1.linear")
        mv(o + "txt_mod.lin", d + "norm1_context.linear")
        for suf in (".weight", ".bias"):
            q, k, v = torch.chunk(sd[o + "img_attn.qkv" + suf], 3, dim=0)
            out[d + "attn.to_q" + suf], out[d + "attn.to_k" + suf], out[d + "attn.to_v" + suf] = q, k, v
            q, k, v = torch.chunk(sd[o + "txt_attn.qkv" + suf], 3, dim=0)
            out[d + "attn.add_q_proj" + suf], out[d + "attn.add_k_proj" + suf], out[d + "attn.add_v_proj" + suf] = (
                q, k, v)
        out[d + "attn.norm_q.weight"] = sd[o + "img_attn.norm.query_norm.scale"]
        out[d + "attn.norm_k.weight"] = sd[o + "img_attn.norm.key_norm.scale"]
        out[d + "attn.norm_added_q.weight"] = sd[o + "txt_attn.norm.query_norm.scale"]
        out[d + "attn.norm_added_k.weight"] = sd[o + "txt_attn.norm.key_norm.scale"]
        mv(o + "img_attn.proj", d + "attn.to_out.0")
        mv(o + "txt_attn.proj", d + "attn.to_add_out")
        mv(o + "img_mlp.0", d + "ff.net.0.proj")
        mv(o + "img_mlp.2", d + "ff.net.2")
        mv(o + "txt_mlp.0", d + "ff_context.net.0.proj")
        mv(o + "txt_mlp.2", d + "ff_context.net.2")
    for i in range(single):
        o, d = f"single_blocks.{i}.", f"single_transformer_blocks.{i}."
        mv(o + "modulation.lin", d + "norm.linear")
        for suf in (".weight", ".bias"):
            q, k, v, m = torch.split(sd[o + "linear1" + suf], (HIDDEN, HIDDEN, HIDDEN, MLP), dim=0)
            out[d + "attn.to_q" + suf], out[d + "attn.to_k" + suf], out[d + "attn.to_v" + suf] = q, k, v
            out[d + "proj_mlp" + suf] = m
        out[d + "attn.norm_q.weight"] = sd[o + "norm.query_norm.scale"]
        out[d + "attn.norm_k.weight"] = sd[o + "norm.key_norm.scale"]
        mv(o + "linear2", d + "proj_out")
    for suf in (".weight", ".bias"):
        shift, scale = torch.chunk(sd["final_layer.adaLN_modulation.1" + suf], 2, dim=0)
        out["norm_out.linear" + suf] = torch.cat([scale, shift], dim=0)
    mv("final_layer.linear", "proj_out")
    return out


def stream(name, torch_shape):
    n = int(np.prod(torch_shape))
    return torch.from_numpy(uniform_pm1(name, n).astype(np.float32).reshape(torch_shape).copy())


def build(double=DOUBLE, single=SINGLE):
    model = FluxTransformer2DModel(
        patch_size=1, in_channels=LATENT_C * 4, out_channels=LATENT_C * 4, num_layers=double,
        num_single_layers=single, attention_head_dim=HIDDEN // HEADS, num_attention_heads=HEADS,
        joint_attention_dim=CTX, pooled_projection_dim=VEC, guidance_embeds=True, axes_dims_rope=(16, 56, 56))
    sd = {n: T(n, s) for n, s in original_tensors(double, single).items()}
    missing, unexpected = model.load_state_dict(to_diffusers(sd, double, single), strict=True)
    assert not missing and not unexpected
    return model.eval()


def run(model, H, W, n_txt=6):
    x = stream("flux.x", (1, LATENT_C, H, W))
    ctx = stream("flux.context", (1, n_txt, CTX))
    y = stream("flux.y", (1, VEC))
    Hp, Wp = H + H % 2, W + W % 2
    xp = torch.zeros(1, LATENT_C, Hp, Wp)
    xp[:, :, :H, :W] = x
    h, w = Hp // 2, Wp // 2
    packed = xp.view(1, LATENT_C, h, 2, w, 2).permute(0, 2, 4, 1, 3, 5).reshape(1, h * w, LATENT_C * 4)
    img_ids = torch.zeros(h, w, 3)
    img_ids[..., 1] = torch.arange(h)[:, None]
    img_ids[..., 2] = torch.arange(w)[None, :]
    img_ids = img_ids.reshape(h * w, 3)
    txt_ids = torch.zeros(n_txt, 3)
    with torch.no_grad():
        out = model(hidden_states=packed, encoder_hidden_states=ctx, pooled_projections=y,
                    timestep=torch.tensor([0.7]), img_ids=img_ids, txt_ids=txt_ids,
                    guidance=torch.tensor([3.5]), return_dict=False)[0]
    out = out.view(1, h, w, LATENT_C, 2, 2).permute(0, 3, 1, 4, 2, 5).reshape(1, LATENT_C, Hp, Wp)
    return out[:, :, :H, :W]


def write(name, t):
    os.makedirs(OUT, exist_ok=True)
    shape = list(reversed(t.shape))
    with open(os.path.join(OUT, name + ".txt"), "w") as f:
        f.write(" ".join(str(s) for s in shape) + "\n")
        for v in t.contiguous().reshape(-1).tolist():
            f.write("%.8g\n" % v)


def main():
    torch.manual_seed(0)
    model = build()
    write("flux_8x8", run(model, 8, 8))
    write("flux_odd_5x7", run(model, 5, 7))


if __name__ == "__main__":
    main()
