#!/usr/bin/env python3
"""Krea2 predictions with reference latents, from a plain PyTorch
transcription of the Krea2 network as this project describes it (blocks,
text fusion, shared and split modulation, position rows of references in
the three index modes). No published implementation computes reference
tokens or the timestep-zero modulation of references, so this is the only
check of that path; it is weaker evidence than a published reference.

The transcription is first held against diffusers' Krea2Transformer2DModel
(tools/ref/ref_krea2.py) without references: it must agree to 1e-5 of the peak,
which checks the shared part (blocks, text fusion, rotary table, final
layer) before its reference path is used.

Tiny set of tools/test_model/krea2.cpp: width 64 = 2 query heads of 32
sharing 1 key/value head, rotary axes 8/12/12 with theta 1000, 2 blocks,
SwiGLU 256; text fusion over 3 layers of 32, 2 heads of 16 sharing 1, SwiGLU
128; RMS norm eps 1e-5 with unit offset; 16 latent channels, patch 2.

Inputs are fixture streams (values 2u - 1, ggml order): "krea2.x" the latent
[W, H, 16, 1], "krea2.context" the text [96, S, 1], "krea2.ref.<k>" the k-th
reference latent [Wr, Hr, 16, 1]; time 0.7.

Each case goes to tests/fixtures/krea2/refs/<case>.txt: the line "W H S",
one line per reference "Wr Hr", the line "mode force", then the prediction
[W, H, 16, 1] in ggml order.

    .refenv/bin/python tools/ref/ref_krea2_refs.py
"""
import math
import os
import sys

import numpy as np
import torch
import torch.nn.functional as Fn

sys.path.insert(0, os.path.dirname(__file__))
import ref_krea2  # noqa: E402
from fixture_weights import fixture_tensor, uniform_pm1  # noqa: E402

OUT = os.path.join(os.path.dirname(__file__), "..", "..", "tests", "fixtures", "krea2", "refs")
F, HEADS, KV, LAYERS, C, D, L, TH, TKV = 64, 2, 1, 2, 16, 32, 3, 2, 1
P, EPS, THETA, TDIM = 2, 1e-5, 1000.0, 256
AXES = (8, 12, 12)


def W(name, shape):
    return torch.from_numpy(fixture_tensor(name, tuple(shape)).astype(np.float64).copy())


def swiglu_width(d):
    return ((4 * (2 * d // 3)) + 127) // 128 * 128


def linear(x, name, out, inp, bias):
    y = x @ W(name + ".weight", (out, inp)).T
    return y + W(name + ".bias", (out,)) if bias else y


def rms(x, name, n):
    w = W(name + ".scale", (n,))
    return x * torch.rsqrt((x * x).mean(-1, keepdim=True) + EPS) * (w + 1.0)


def modulate(h, scale, shift):
    return h + h * scale + shift


def rope_table(ids):
    """[N, 3] position rows -> [N, 16, 2, 2] rotations, the axes one after another."""
    mats = []
    for a, d in enumerate(AXES):
        j = torch.arange(d // 2, dtype=torch.float64)
        ang = ids[:, a:a + 1].double() * THETA ** (-2.0 * j / d)
        c, s = torch.cos(ang), torch.sin(ang)
        mats.append(torch.stack([torch.stack([c, -s], -1), torch.stack([s, c], -1)], -2))
    return torch.cat(mats, dim=1)


def apply_rope(x, pe):
    """x [N, h, a]: adjacent pairs (2i, 2i+1) rotated by the i-th rotation of the token's row."""
    n, h, a = x.shape
    pairs = x.reshape(n, h, a // 2, 2)
    m = pe[:, None]  # [N, 1, a/2, 2, 2]
    out = torch.stack([m[..., 0, 0] * pairs[..., 0] + m[..., 0, 1] * pairs[..., 1],
                       m[..., 1, 0] * pairs[..., 0] + m[..., 1, 1] * pairs[..., 1]], -1)
    return out.reshape(n, h, a)


def attention(x, name, d, h, g, pe):
    """x [B, N, d]; gated grouped-query attention with per-head RMS norms."""
    a = d // h
    B, N, _ = x.shape
    q = linear(x, name + ".wq", h * a, d, False).reshape(B, N, h, a)
    k = linear(x, name + ".wk", g * a, d, False).reshape(B, N, g, a)
    v = linear(x, name + ".wv", g * a, d, False).reshape(B, N, g, a)
    q = rms(q, name + ".qknorm.qnorm", a)
    k = rms(k, name + ".qknorm.knorm", a)
    if pe is not None:
        q = torch.stack([apply_rope(q[b], pe) for b in range(B)])
        k = torch.stack([apply_rope(k[b], pe) for b in range(B)])
    k = k.repeat_interleave(h // g, dim=2)
    v = v.repeat_interleave(h // g, dim=2)
    s = torch.einsum("bnha,bmha->bhnm", q, k) / math.sqrt(a)
    o = torch.einsum("bhnm,bmha->bnha", torch.softmax(s, -1), v).reshape(B, N, h * a)
    o = o * torch.sigmoid(linear(x, name + ".gate", d, d, False))
    return linear(o, name + ".wo", d, d, False)


def swiglu(x, name, d):
    m = swiglu_width(d)
    return linear(Fn.silu(linear(x, name + ".gate", m, d, False)) * linear(x, name + ".up", m, d, False),
                  name + ".down", d, m, False)


def fusion_block(x, name):
    x = x + attention(rms(x, name + ".prenorm", D), name + ".attn", D, TH, TKV, None)
    return x + swiglu(rms(x, name + ".postnorm", D), name + ".mlp", D)


def text_fusion(c):
    """c [T, L*D] layer-major -> [T, D]."""
    T = c.shape[0]
    x = c.reshape(T, L, D)
    for i in range(2):
        x = fusion_block(x, f"txtfusion.layerwise_blocks.{i}")
    x = torch.einsum("tld,l->td", x, W("txtfusion.projector.weight", (1, L))[0])
    x = x[None]
    for i in range(2):
        x = fusion_block(x, f"txtfusion.refiner_blocks.{i}")
    return x[0]


def gelu(x):
    return Fn.gelu(x, approximate="tanh")


def timestep_embedding(t):
    half = TDIM // 2
    freqs = torch.exp(-math.log(10000.0) * torch.arange(half, dtype=torch.float64) / half)
    args = t * 1000.0 * freqs
    return torch.cat([torch.cos(args), torch.sin(args)])


def time_paths(t):
    temb = linear(gelu(linear(timestep_embedding(t), "tmlp.0", F, TDIM, True)), "tmlp.2", F, F, True)
    v = linear(gelu(temb), "tproj.1", 6 * F, F, True)
    return temb, v


def block(z, i, v, v_ref, pe, n_main):
    name = f"blocks.{i}"
    lin = W(name + ".mod.lin", (6 * F,))
    m = (v + lin).reshape(6, F)
    r = (v_ref + lin).reshape(6, F) if v_ref is not None else m
    N = z.shape[0]

    def per_group(fn):
        """Applies fn(rows, pieces) with the main pieces to the first n_main rows and the reference pieces to
        the rest."""
        def go(x):
            return torch.cat([fn(x[:n_main], m), fn(x[n_main:], r)], 0) if n_main < N else fn(x, m)
        return go

    h = rms(z, name + ".prenorm", F)
    a = per_group(lambda x, k: modulate(x, k[0], k[1]))(h)
    o = attention(a[None], name + ".attn", F, HEADS, KV, pe)[0]
    z1 = z + per_group(lambda x, k: x * k[2])(o)
    y = rms(z1, name + ".postnorm", F)
    b = per_group(lambda x, k: modulate(x, k[3], k[4]))(y)
    f = swiglu(b, name + ".mlp", F)
    return z1 + per_group(lambda x, k: x * k[5])(f)


def patch_tokens(x):
    """x [C, H, W] -> zero-padded patch tokens [n, C*p*p] (channel, row, column inside a patch), grid size."""
    Cc, H, Wd = x.shape
    x = Fn.pad(x, (0, (-Wd) % P, 0, (-H) % P))
    hp, wp = x.shape[1] // P, x.shape[2] // P
    t = x.reshape(Cc, hp, P, wp, P).permute(1, 3, 0, 2, 4).reshape(hp * wp, Cc * P * P)
    return t, hp, wp


def grid_ids(hp, wp, index, h_off, w_off):
    rows = torch.arange(hp, dtype=torch.float64).view(hp, 1).expand(hp, wp).reshape(-1) + h_off
    cols = torch.arange(wp, dtype=torch.float64).view(1, wp).expand(hp, wp).reshape(-1) + w_off
    return torch.stack([torch.full((hp * wp,), float(index), dtype=torch.float64), rows, cols], -1)


def ref_ids(refs, mode):
    """Rows of every reference in order, start index 1, no centring. refs: list of [C, Hr, Wr]."""
    out, index, h_max, w_max = [], 1, 0, 0
    for x in refs:
        rh, rw = x.shape[1], x.shape[2]
        hp, wp = (rh + P // 2) // P, (rw + P // 2) // P
        h_off = w_off = 0
        if mode == "fixed":
            if rw + w_max < rh + h_max:
                w_off = w_max
            else:
                h_off = h_max
            h_max, w_max = max(h_max, h_off + rh), max(w_max, w_off + rw)
            out.append(grid_ids(hp, wp, index, h_off, w_off))
        elif mode == "increase":
            out.append(grid_ids(hp, wp, index, 0, 0))
            index += 1
        else:  # decrease
            index -= 1
            out.append(grid_ids(hp, wp, index, 0, 0))
    return torch.cat(out, 0) if out else torch.zeros(0, 3, dtype=torch.float64)


def forward(x, c, t, refs, mode, force_zero):
    """x [C, H, W], c [T, L*D], refs list of [C, Hr, Wr] -> prediction [C, H, W]."""
    _, H, Wd = x.shape
    T = c.shape[0]
    img, hp, wp = patch_tokens(x)
    ref_tok = [patch_tokens(r)[0] for r in refs]
    tokens = torch.cat([img] + ref_tok, 0)
    h = linear(tokens, "first", F, C * P * P, True)
    temb, v = time_paths(t)
    v_ref = time_paths(0.0)[1] if refs and force_zero else None
    s = linear(gelu(linear(rms(text_fusion(c), "txtmlp.0", D), "txtmlp.1", F, D, True)), "txtmlp.3", F, F, True)
    z = torch.cat([s, h], 0)
    n_main = T + img.shape[0]
    ids = torch.cat([torch.zeros(T, 3, dtype=torch.float64), grid_ids(hp, wp, 0, 0, 0), ref_ids(refs, mode)], 0)
    pe = rope_table(ids)
    for i in range(LAYERS):
        z = block(z, i, v, v_ref, pe, n_main)
    zi = z[T:n_main]
    mod = W("last.modulation.lin", (2, F)) + temb
    y = linear(modulate(rms(zi, "last.norm", F), mod[0], mod[1]), "last.linear", P * P * C, F, True)
    y = y.reshape(hp, wp, C, P, P).permute(2, 0, 3, 1, 4).reshape(C, hp * P, wp * P)
    return y[:, :H, :Wd]


def stream(name, ggml_shape):
    return uniform_pm1(name, int(np.prod(ggml_shape))).reshape(tuple(reversed(ggml_shape)))


def latent(name, w, h):
    return torch.from_numpy(stream(name, (w, h, C, 1))[0].astype(np.float64).copy())


def context(s):
    return torch.from_numpy(stream("krea2.context", (D * L, s, 1))[0].astype(np.float64).copy())


def check_against_diffusers():
    m = ref_krea2.build()
    for w, h, s in ((8, 8, 5), (7, 5, 9)):
        want = ref_krea2.predict(m, w, h, s)
        got = forward(latent("krea2.x", w, h), context(s), 0.7, [], "increase", False).numpy()
        gap, peak = float(np.abs(got - want).max()), float(np.abs(want).max())
        assert gap <= 1e-5 * peak, "transcription off diffusers by %g (peak %g)" % (gap, peak)
        print("%dx%d: transcription vs diffusers %.3g (peak %.3g)" % (w, h, gap, peak))


def main():
    check_against_diffusers()
    os.makedirs(OUT, exist_ok=True)
    Wd, H, S = 8, 6, 5
    sizes = [(6, 4), (4, 8)]
    refs = [latent("krea2.ref.%d" % k, w, h) for k, (w, h) in enumerate(sizes)]
    x, c = latent("krea2.x", Wd, H), context(S)
    for mode in ("fixed", "increase", "decrease"):
        for force in (False, True):
            out = forward(x, c, 0.7, refs, mode, force).numpy().reshape(-1)
            name = "krea2_refs_%s_%s" % (mode, "zero" if force else "same")
            with open(os.path.join(OUT, name + ".txt"), "w") as f:
                f.write("%d %d %d\n" % (Wd, H, S))
                for w, h in sizes:
                    f.write("%d %d\n" % (w, h))
                f.write("%s %d\n" % (mode, int(force)))
                for val in out:
                    f.write("%.8g\n" % val)
            print(name, "peak", float(np.abs(out).max()))


if __name__ == "__main__":
    main()
