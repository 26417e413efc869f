#!/usr/bin/env python3
"""Reference predictions of the Lens transformer: an independent PyTorch
transcription of the network's description (no reference package has Lens),
written before and apart from the engine's C++; weaker evidence than a
published implementation. Weights are the shared fixture values
(tools/ref/fixture_weights.py) under the checkpoint names without the prefix
(the test set the C++ test builds with the same names).

Tiny set: width 128 = 2 heads of 64, rotary axes 8/28/28, 1 block, image
tokens of 32 channels (patch 2, 8 output channels), text layers 48 wide
(the published ones are 2880; the test overrides the width), 1 or 2 text
layers.

Inputs are the fixture streams of the C++ test (values 2u - 1 of the named
stream, in ggml order): "lens.x" the latent [1, 32, H, W], "lens.context"
the condition [1, T, layers * 48]; timestep 0.6 (scaled by 1000 inside).

Each case goes to tests/fixtures/lens/<case>.txt: the ggml shape line, then
the prediction in ggml order, one value a line.
"""
import math
import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(__file__))
from fixture_weights import fixture_tensor, uniform_pm1  # noqa: E402
from ref_qwen_image import write as write_prediction  # noqa: E402

OUT = os.path.join(os.path.dirname(__file__), "..", "..", "tests", "fixtures", "lens")
HEADS, HEAD_DIM, IN_C, OUT_C, PATCH, TXT_W = 2, 64, 32, 8, 2, 48
AXES = (8, 28, 28)
THETA = 10000.0


def W(name, shape):
    return torch.from_numpy(fixture_tensor(name, tuple(shape)).copy()).double()


def linear(x, name, i, o, bias=True):
    y = x @ W(name + ".weight", (o, i)).T
    return y + W(name + ".bias", (o,)) if bias else y


def rms(x, name, eps):
    w = W(name + ".weight", (x.shape[-1],))
    return x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + eps) * w


def layer_norm(x, eps):
    mu = x.mean(-1, keepdim=True)
    var = (x - mu).pow(2).mean(-1, keepdim=True)
    return (x - mu) / torch.sqrt(var + eps)


def modulate(x, shift, scale):
    return x * (1 + scale[:, None, :]) + shift[:, None, :]


def silu(x):
    return x * torch.sigmoid(x)


def timestep_code(t):
    i = torch.arange(128, dtype=torch.float64)
    f = torch.exp(-math.log(10000.0) * i / 128)
    a = t[:, None] * f[None, :]
    return torch.cat([torch.cos(a), torch.sin(a)], -1)


def positions(H, W, T):
    img = [[0.0, float(r - H // 2), float(c - W // 2)] for r in range(H) for c in range(W)]
    start = float(max(W // 2, H // 2))
    if T == 1:
        txt = [start]
    else:
        step = np.float32((np.float32(start + T) - np.float32(start)) / np.float32(T - 1))
        txt = [float(np.float32(np.float32(i) * step + np.float32(start))) for i in range(T)]
    return img + [[p, p, p] for p in txt]


def rope_angles(ids):
    """[L, sum(axes)/2] rotation angles."""
    cols = []
    for k, dim in enumerate(AXES):
        j = torch.arange(dim // 2, dtype=torch.float64)
        omega = THETA ** (-(2 * j) / dim)
        pos = torch.tensor([r[k] for r in ids], dtype=torch.float64)
        cols.append(pos[:, None] * omega[None, :])
    return torch.cat(cols, -1)


def apply_rope(x, ang):
    """x [N, L, heads, head_dim]; pairs (2j, 2j+1) rotate by ang[l, j]."""
    x0, x1 = x[..., 0::2], x[..., 1::2]
    c, s = torch.cos(ang)[None, :, None, :], torch.sin(ang)[None, :, None, :]
    out = torch.empty_like(x)
    out[..., 0::2] = x0 * c - x1 * s
    out[..., 1::2] = x0 * s + x1 * c
    return out


def block(img, txt, temb, ang, p, d):
    s = silu(temb)
    im = linear(s, p + "img_mod.1", d, 6 * d).chunk(6, -1)
    tm = linear(s, p + "txt_mod.1", d, 6 * d).chunk(6, -1)
    a_img = modulate(rms(img, p + "img_norm1", 1e-6), im[0], im[1])
    a_txt = modulate(rms(txt, p + "txt_norm1", 1e-6), tm[0], tm[1])
    e = HEADS * HEAD_DIM
    N, Li, Lt = img.shape[0], img.shape[1], txt.shape[1]
    qi, ki, vi = linear(a_img, p + "attn.img_qkv", d, 3 * e).split(e, -1)
    qt, kt, vt = linear(a_txt, p + "attn.txt_qkv", d, 3 * e).split(e, -1)
    hv = lambda t, L: t.reshape(N, L, HEADS, HEAD_DIM)
    qi, ki, vi = hv(qi, Li), hv(ki, Li), hv(vi, Li)
    qt, kt, vt = hv(qt, Lt), hv(kt, Lt), hv(vt, Lt)
    qi, ki = rms(qi, p + "attn.norm_q", 1e-5), rms(ki, p + "attn.norm_k", 1e-5)
    qt, kt = rms(qt, p + "attn.norm_added_q", 1e-5), rms(kt, p + "attn.norm_added_k", 1e-5)
    q, k, v = torch.cat([qi, qt], 1), torch.cat([ki, kt], 1), torch.cat([vi, vt], 1)
    q, k = apply_rope(q, ang), apply_rope(k, ang)
    att = torch.einsum("nqhd,nkhd->nhqk", q, k) / math.sqrt(HEAD_DIM)
    o = torch.einsum("nhqk,nkhd->nqhd", att.softmax(-1), v).reshape(N, Li + Lt, e)
    o_img = linear(o[:, :Li], p + "attn.to_out.0", e, d)
    o_txt = linear(o[:, Li:], p + "attn.to_add_out", e, d)
    img = img + o_img * im[2][:, None, :]
    txt = txt + o_txt * tm[2][:, None, :]
    u = (d // 3) * 8

    def mlp(x, n):
        return linear(silu(linear(x, n + ".w1", d, u, False)) * linear(x, n + ".w3", d, u, False), n + ".w2", u, d,
                      False)

    img = img + mlp(modulate(rms(img, p + "img_norm2", 1e-6), im[3], im[4]), p + "img_mlp") * im[5][:, None, :]
    txt = txt + mlp(modulate(rms(txt, p + "txt_norm2", 1e-6), tm[3], tm[4]), p + "txt_mlp") * tm[5][:, None, :]
    return img, txt


def forward(H, W_, T, layers, blocks, t=0.6):
    d = HEADS * HEAD_DIM
    x = torch.from_numpy(uniform_pm1("lens.x", IN_C * H * W_).reshape(1, IN_C, H, W_).copy()).double()
    ctx = torch.from_numpy(uniform_pm1("lens.context", layers * TXT_W * T).reshape(1, T, layers * TXT_W).copy()).double()
    code = timestep_code(torch.tensor([t * 1000.0], dtype=torch.float64))
    temb = linear(silu(linear(code, "time_text_embed.timestep_embedder.linear_1", 256, d)),
                  "time_text_embed.timestep_embedder.linear_2", d, d)
    img = linear(x.reshape(1, IN_C, H * W_).transpose(1, 2), "img_in", IN_C, d)
    pieces = [rms(c, "txt_norm.%d" % i, 1e-5) for i, c in enumerate(ctx.split(TXT_W, -1))]
    txt = linear(torch.cat(pieces, -1), "txt_in", layers * TXT_W, d)
    ang = rope_angles(positions(H, W_, T))
    for i in range(blocks):
        img, txt = block(img, txt, temb, ang, "transformer_blocks.%d." % i, d)
    m = linear(silu(temb), "norm_out.linear", d, 2 * d)
    scale, shift = m.chunk(2, -1)
    y = modulate(layer_norm(img, 1e-6), shift, scale)
    out = linear(y, "proj_out", d, PATCH * PATCH * OUT_C)
    return out.transpose(1, 2).reshape(1, PATCH * PATCH * OUT_C, H, W_)


def write(name, t):
    write_prediction(name, t, OUT)


def main():
    write("lens_6x4_two_layers", forward(4, 6, 5, 2, 1))
    write("lens_5x3_one_layer", forward(3, 5, 1, 1, 1))


if __name__ == "__main__":
    main()
