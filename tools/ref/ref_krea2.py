#!/usr/bin/env python3
"""Reference predictions of the Krea2 transformer from diffusers'
Krea2Transformer2DModel (text to image: no reference tokens), filled with the
shared fixture values (tools/ref/fixture_weights.py) under the original
single-file names of the test set of tools/test_model/krea2.cpp, converted
here to diffusers' names.

Tiny set: width 64 = 2 query heads of 32 sharing 1 key/value head, rotary
axes 8/12/12 (the split of a 32-wide head), 2 blocks, SwiGLU 256; text
fusion over 3 stacked layers of width 32 with 2 heads of 16 sharing 1,
SwiGLU 128; 16 latent channels with patch 2.

Inputs are the fixture streams of the C++ test (values 2u - 1, ggml order):
"krea2.x" the latent [W, H, 16, 1], "krea2.context" the stacked text
[96, S, 1] (3 layers of 32 per token, layer-major); flow time 0.7. The
latent is packed channel-major per patch as the pipeline packs it; a latent
whose sides are not even is padded with zeros and the prediction cropped.

Each case goes to tests/fixtures/krea2/<case>.txt: the ggml shape line, a
line "S stride", then every stride-th value of the prediction in ggml order.

With the argument "names" it writes instead tests/fixtures/krea2/
diffusers_names.txt: each parameter of the tiny Krea2Transformer2DModel as
"name d0,d1,..." (PyTorch shape), the layout of a diffusers folder's
transformer/ that the engine's name conversion has to read.
"""
import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(__file__))
from fixture_weights import fixture_tensor, uniform_pm1  # noqa: E402
from ref_common import write_prediction  # noqa: E402

from diffusers import Krea2Transformer2DModel  # noqa: E402

OUT = os.path.join(os.path.dirname(__file__), "..", "..", "tests", "fixtures", "krea2")
F, HEADS, KV, LAYERS, C, D, L, TH, TKV = 64, 2, 1, 2, 16, 32, 3, 2, 1


def T(name, shape):
    return torch.from_numpy(fixture_tensor(name, tuple(shape)).copy())


def swiglu(d):
    return ((4 * (2 * d // 3)) + 127) // 128 * 128


def module():
    return Krea2Transformer2DModel(in_channels=4 * C, num_layers=LAYERS, attention_head_dim=F // HEADS,
                                num_attention_heads=HEADS, num_key_value_heads=KV, intermediate_size=swiglu(F),
                                timestep_embed_dim=256, text_hidden_dim=D, num_text_layers=L,
                                text_num_attention_heads=TH, text_num_key_value_heads=TKV,
                                text_intermediate_size=swiglu(D), axes_dims_rope=(8, 12, 12), rope_theta=1000.0)


def build():
    m = module()
    sd = {}

    def lin(dst, src, out, inp, bias):
        sd[dst + ".weight"] = T(src + ".weight", (out, inp))
        if bias:
            sd[dst + ".bias"] = T(src + ".bias", (out,))

    def attn(dst, src, d, h, g):
        a = d // h
        lin(dst + "to_q", src + "wq", h * a, d, False)
        lin(dst + "to_k", src + "wk", g * a, d, False)
        lin(dst + "to_v", src + "wv", g * a, d, False)
        lin(dst + "to_gate", src + "gate", d, d, False)
        lin(dst + "to_out.0", src + "wo", d, d, False)
        sd[dst + "norm_q.weight"] = T(src + "qknorm.qnorm.scale", (a,))
        sd[dst + "norm_k.weight"] = T(src + "qknorm.knorm.scale", (a,))

    def ff(dst, src, d):
        for n in ("gate", "up"):
            lin(dst + n, src + n, swiglu(d), d, False)
        lin(dst + "down", src + "down", d, swiglu(d), False)

    lin("img_in", "first", F, 4 * C, True)
    lin("time_embed.linear_1", "tmlp.0", F, 256, True)
    lin("time_embed.linear_2", "tmlp.2", F, F, True)
    lin("time_mod_proj", "tproj.1", 6 * F, F, True)
    for kind in ("layerwise_blocks", "refiner_blocks"):
        for i in range(2):
            dst, src = f"text_fusion.{kind}.{i}.", f"txtfusion.{kind}.{i}."
            sd[dst + "norm1.weight"] = T(src + "prenorm.scale", (D,))
            sd[dst + "norm2.weight"] = T(src + "postnorm.scale", (D,))
            attn(dst + "attn.", src + "attn.", D, TH, TKV)
            ff(dst + "ff.", src + "mlp.", D)
    sd["text_fusion.projector.weight"] = T("txtfusion.projector.weight", (1, L))
    sd["txt_in.norm.weight"] = T("txtmlp.0.scale", (D,))
    lin("txt_in.linear_1", "txtmlp.1", F, D, True)
    lin("txt_in.linear_2", "txtmlp.3", F, F, True)
    for i in range(LAYERS):
        dst, src = f"transformer_blocks.{i}.", f"blocks.{i}."
        sd[dst + "scale_shift_table"] = T(src + "mod.lin", (6 * F,)).reshape(6, F)
        sd[dst + "norm1.weight"] = T(src + "prenorm.scale", (F,))
        sd[dst + "norm2.weight"] = T(src + "postnorm.scale", (F,))
        attn(dst + "attn.", src + "attn.", F, HEADS, KV)
        ff(dst + "ff.", src + "mlp.", F)
    sd["final_layer.scale_shift_table"] = T("last.modulation.lin", (2, F))
    sd["final_layer.norm.weight"] = T("last.norm.scale", (F,))
    lin("final_layer.linear", "last.linear", 4 * C, F, True)
    m.load_state_dict(sd, strict=True)
    return m.eval()


def stream(name, ggml_shape):
    return uniform_pm1(name, int(np.prod(ggml_shape))).reshape(tuple(reversed(ggml_shape)))


def predict(m, W, H, S, t=0.7):
    x = torch.from_numpy(stream("krea2.x", (W, H, C, 1)).copy())  # [1, C, H, W]
    ctx = torch.from_numpy(stream("krea2.context", (D * L, S, 1)).copy())  # [1, S, L*D] layer-major
    ctx = ctx.reshape(1, S, L, D)
    x = torch.nn.functional.pad(x, (0, (-W) % 2, 0, (-H) % 2))
    Hp, Wp = x.shape[2] // 2, x.shape[3] // 2
    packed = x.view(1, C, Hp, 2, Wp, 2).permute(0, 2, 4, 1, 3, 5).reshape(1, Hp * Wp, C * 4)
    rows = torch.arange(Hp, dtype=torch.float32).view(Hp, 1).expand(Hp, Wp).reshape(-1)
    cols = torch.arange(Wp, dtype=torch.float32).view(1, Wp).expand(Hp, Wp).reshape(-1)
    img_ids = torch.stack([torch.zeros(Hp * Wp), rows, cols], dim=-1)
    ids = torch.cat([torch.zeros(S, 3), img_ids], dim=0)
    with torch.no_grad():
        out = m(packed, ctx, torch.tensor([t]), ids, return_dict=False)[0]
    out = out.view(1, Hp, Wp, C, 2, 2).permute(0, 3, 1, 4, 2, 5).reshape(1, C, Hp * 2, Wp * 2)
    return out[0, :, :H, :W].numpy()


def write_names():
    with open(os.path.join(OUT, "diffusers_names.txt"), "w") as f:
        for name, p in sorted(module().state_dict().items()):
            f.write(name + " " + ",".join(str(d) for d in p.shape) + "\n")


def main():
    os.makedirs(OUT, exist_ok=True)
    if sys.argv[1:] == ["names"]:
        write_names()
        return
    m = build()
    cases = [("krea2_8x8", 8, 8, 5, 1), ("krea2_odd_7x5", 7, 5, 9, 1), ("krea2_127x3", 127, 3, 5, 3),
             ("krea2_129x65", 129, 65, 5, 29)]
    for name, W, H, S, stride in cases:
        out = predict(m, W, H, S).reshape(-1)
        write_prediction(OUT, name, (W, H, C, 1), S, stride, out)


if __name__ == "__main__":
    main()
