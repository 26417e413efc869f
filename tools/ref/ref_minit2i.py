#!/usr/bin/env python3
"""Reference predictions of the MiniT2I pixel-space transformer. No
published PyTorch class of it is at hand, so this is an independent
transcription written from the network's description (bottleneck patch
embedding with its 2-D sine-cosine position embedding, text preamble
blocks, double-stream blocks with one joint attention over text then image
tokens, split-half rotary positions: text positions for the text, patch row
and column for the image, the final layer over both streams), in plain
PyTorch; weaker evidence than a published implementation.

The tables are built for a grid of (H / p) rows by (W / p) columns, so
images that are not square are covered too.

Filled with the shared fixture values (tools/ref/fixture_weights.py) under the
checkpoint names of tools/test_model/minit2i.cpp: width 64, one head of 64,
2 double-stream blocks, 1 text block, patch 4, bottleneck 16, SwiGLU 176,
context 64.

Inputs are the fixture streams of the C++ test (values 2u - 1, ggml order):
"minit2i.x" the image [W, H, 3, 1], "minit2i.context" the text states
[64, L, 1]; the mask is all ones, all zeros, or ones on the first 5
positions.

Each case goes to tests/fixtures/minit2i/<case>.txt: the ggml shape line, a
line "L stride", then every stride-th value of the prediction in ggml order.
The module also offers `forward` for the whole-run reference.
"""
import os
import sys

import numpy as np
import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.dirname(__file__))
from fixture_weights import fixture_tensor, uniform_pm1  # noqa: E402
from ref_common import write_prediction  # noqa: E402

OUT = os.path.join(os.path.dirname(__file__), "..", "..", "tests", "fixtures", "minit2i")
D, HD, HEADS, DOUBLE, TXT, P, BOT, C, CTX, MLP = 64, 64, 1, 2, 1, 4, 16, 3, 64, 176
EPS = 1e-6


def W(name, shape):
    return torch.from_numpy(fixture_tensor(name, tuple(shape)).copy())


def rms(x, w):
    return x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + EPS) * w


def lin(x, name, out, inp, bias=True):
    y = x @ W(name + ".weight", (out, inp)).T
    return y + W(name + ".bias", (out,)) if bias else y


def swiglu(x, b):
    return lin(F.silu(lin(x, b + "w1", MLP, D, False)) * lin(x, b + "w3", MLP, D, False), b + "w2", D, MLP, False)


def rotate(x, cos, sin):
    """x [B, heads, L, hd]; feature i pairs with i + hd/2; cos/sin [L, hd/2]."""
    h = x.shape[-1] // 2
    a, b = x[..., :h], x[..., h:]
    return torch.cat([a * cos - b * sin, a * sin + b * cos], dim=-1)


def text_angles(L):
    i = torch.arange(HD // 2, dtype=torch.float32)
    w = 1.0 / torch.pow(torch.tensor(10000.0), 2 * i / HD)
    return torch.arange(L, dtype=torch.float32)[:, None] * w[None, :]


def image_angles(gh, gw):
    q = HD // 4
    k = torch.arange(q, dtype=torch.float32)
    f = 1.0 / torch.pow(torch.tensor(10000.0), 2 * k / (HD // 2))
    r = torch.arange(gh, dtype=torch.float32).view(gh, 1).expand(gh, gw).reshape(-1)
    c = torch.arange(gw, dtype=torch.float32).view(1, gw).expand(gh, gw).reshape(-1)
    return torch.cat([r[:, None] * f[None, :], c[:, None] * f[None, :]], dim=-1)


def pos_embed(gh, gw):
    n = D // 4
    om = 1.0 / torch.pow(torch.tensor(10000.0), torch.arange(n, dtype=torch.float32) / n)
    r = torch.arange(gh, dtype=torch.float32).view(gh, 1).expand(gh, gw).reshape(-1, 1)
    c = torch.arange(gw, dtype=torch.float32).view(1, gw).expand(gh, gw).reshape(-1, 1)
    return torch.cat([torch.sin(c * om), torch.cos(c * om), torch.sin(r * om), torch.cos(r * om)], dim=-1)


def heads(y):
    """[B, L, 3 heads hd] -> q, k, v [B, heads, L, hd]"""
    B, L, _ = y.shape
    y = y.view(B, L, 3, HEADS, HD).permute(2, 0, 3, 1, 4)
    return y[0], y[1], y[2]


def attend(q, k, v, ang):
    q, k = rotate(q, torch.cos(ang), torch.sin(ang)), rotate(k, torch.cos(ang), torch.sin(ang))
    o = F.scaled_dot_product_attention(q, k, v)
    return o.transpose(1, 2).reshape(q.shape[0], q.shape[2], HEADS * HD)


def forward(x, ctx, mask):
    """x [1, 3, H, W] in pixel space, ctx [1, L, CTX], mask [1, L] or None."""
    if mask is not None:
        m = mask[..., None]
        ctx = ctx * m + W("mask_token", (1, 1, CTX)) * (1 - m)
    t = F.conv2d(x, W("img_embedder.proj1.weight", (BOT, C, P, P)), stride=P)
    t = F.conv2d(t, W("img_embedder.proj2.weight", (D, BOT, 1, 1)), W("img_embedder.proj2.bias", (D,)))
    gh, gw = t.shape[2], t.shape[3]
    img = t.flatten(2).transpose(1, 2) + pos_embed(gh, gw)
    txt = lin(ctx, "txt_embedder", D, CTX, False)
    L = txt.shape[1]
    ta = text_angles(L)
    ja = torch.cat([ta, image_angles(gh, gw)], dim=0)
    for i in range(TXT):
        b = f"txt_preamble_blocks.{i}."
        q, k, v = heads(lin(rms(txt, W(b + "norm1.weight", (D,))), b + "qkv", 3 * HD * HEADS, D))
        q, k = rms(q, W(b + "q_norm.weight", (HD,))), rms(k, W(b + "k_norm.weight", (HD,)))
        txt = txt + lin(attend(q, k, v, ta), b + "attn_proj", D, HEADS * HD)
        txt = txt + swiglu(rms(txt, W(b + "norm2.weight", (D,))), b + "mlp.")
    for j in range(DOUBLE):
        b = f"double_blocks.{j}."
        qi, ki, vi = heads(lin(rms(img, W(b + "img_norm1.weight", (D,))), b + "img_qkv", 3 * HD * HEADS, D))
        qt, kt, vt = heads(lin(rms(txt, W(b + "txt_norm1.weight", (D,))), b + "txt_qkv", 3 * HD * HEADS, D))
        qn, kn = W(b + "q_norm.weight", (HD,)), W(b + "k_norm.weight", (HD,))
        q = torch.cat([rms(qt, qn), rms(qi, qn)], dim=2)
        k = torch.cat([rms(kt, kn), rms(ki, kn)], dim=2)
        v = torch.cat([vt, vi], dim=2)
        a = attend(q, k, v, ja)
        img = img + lin(a[:, L:], b + "img_attn_proj", D, HEADS * HD)
        txt = txt + lin(a[:, :L], b + "txt_attn_proj", D, HEADS * HD)
        img = img + swiglu(rms(img, W(b + "img_norm2.weight", (D,))), b + "img_mlp.")
        txt = txt + swiglu(rms(txt, W(b + "txt_norm2.weight", (D,))), b + "txt_mlp.")
    y = torch.cat([txt, img], dim=1)
    y = lin(rms(y, W("final_layer.norm_final.weight", (D,))), "final_layer.linear", P * P * C, D)[:, L:]
    # Per token: patch row, patch column, channel (channel fastest).
    y = y.view(1, gh, gw, P, P, C).permute(0, 5, 1, 3, 2, 4).reshape(1, C, gh * P, gw * P)
    return y


def stream(name, ggml_shape):
    return uniform_pm1(name, int(np.prod(ggml_shape))).reshape(tuple(reversed(ggml_shape)))


def mask_of(kind, L):
    if kind == "ones":
        return torch.ones(1, L)
    if kind == "zeros":
        return torch.zeros(1, L)
    return (torch.arange(L) < 5).float().view(1, L)


def main():
    os.makedirs(OUT, exist_ok=True)
    # name, W, H, L, mask, stride
    cases = [("minit2i_16x16_ones", 16, 16, 8, "ones", 1), ("minit2i_16x16_zeros", 16, 16, 8, "zeros", 1),
             ("minit2i_24x16_first5", 24, 16, 8, "first5", 1)]
    with torch.no_grad():
        for name, Wd, H, L, kind, stride in cases:
            x = torch.from_numpy(stream("minit2i.x", (Wd, H, C, 1)).copy())
            ctx = torch.from_numpy(stream("minit2i.context", (CTX, L, 1)).copy())
            out = forward(x, ctx, mask_of(kind, L))[0].numpy().reshape(-1)
            write_prediction(OUT, name, (Wd, H, C, 1), L, stride, out)


if __name__ == "__main__":
    main()
