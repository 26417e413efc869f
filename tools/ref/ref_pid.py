#!/usr/bin/env python3
"""Reference outputs of PiD's low-quality latent projection and gates,
written in PyTorch from the family's description (no published module of
this network is at hand: weaker evidence than a library class).

Tiny sizes: width 32, patch 4, low-quality stack 8 wide with 4 residual
blocks (group norms of 4 groups), 2 injections (2 patch blocks, one gate per
block). Weights are the shared fixture values (tools/ref/fixture_weights.py)
under "model.diffusion_model.net.lq_proj.*", convolution kernels rounded
through float16 as the engine holds them.

  * replicate pad: every border element repeats its nearest edge element;
  * residual block: x + conv(pad(silu(gn(conv(pad(silu(gn(x))))))));
    group norms with eps 1e-6; padding inside the convolution (zeros) or
    replicate padding before it (version 1.5);
  * projection: channels folded back into f x f space (channel c f^2 +
    py f + px -> channel c at (px, py)), nearest resize to the patch grid
    when the sizes differ, conv 3x3, SiLU, conv 3x3, the residual blocks,
    then one linear head per injection (and the pixel-level head for
    version 1.5) on the tokens in row-major order;
  * gate: x + lq * sigmoid(content_proj([x; lq]) - exp(log_alpha) sigma).

The patch-level block (width 32, 2 heads of 16, SwiGLU 48): both streams
modulated from c (six chunks: shift, scale, gate twice; n + n scale +
shift), per-stream fused q/k/v with per-head RMS norms, text first in the
joint sequence, interleaved rotary pairs from the patch table (positions
spread over 0..16 per axis, x and y pairs alternating, bases 10000 stretched
by (cells / 64)^(h / (h - 2)), h = 8) and the text table (positions 0..K-1,
base 10000), plain softmax attention, output projections, gated residuals.
Writes tests/fixtures/pid/block_<case>.txt: "Lx Ly", then the new patch
tokens and the new text tokens (token major).

The pixel-level block (4 features a pixel, patch 4, condition width 32,
attention 16 wide in 2 heads of 8, MLP 16 with tanh GELU): six per-pixel
modulation chunks (pixel j's chunk k at (6 j + k) c of its patch's linear
output), the modulated pixels of a patch flattened (j c + channel) and
compressed to one token, rotary self-attention over the patches (the patch
table with head 8), expanded back, gated residual, per-pixel MLP. Writes
tests/fixtures/pid/pixel_<case>.txt: "T", then the new pixels (patch, pixel,
feature order).

Writes tests/fixtures/pid/lq_<case>.txt: a line "<outputs> <tokens>", then
one line per output (its values, token major) and, for the gate cases, the
gated tokens.
"""
import os
import sys

import numpy as np
import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.dirname(__file__))
from fixture_weights import conv_kernel_as_held, fixture_tensor, uniform_pm1  # noqa: E402

OUT = os.path.join(os.path.dirname(__file__), "..", "..", "tests", "fixtures", "pid")
P = "model.diffusion_model.net.lq_proj."
D, L, RES, INJECTIONS = 32, 8, 4, 2


def fx(name, shape, conv=False):
    v = fixture_tensor(P + name, tuple(shape))
    return torch.from_numpy(np.ascontiguousarray(conv_kernel_as_held(v) if conv else v))


def conv(x, name, cin, cout, replicate):
    if replicate:
        x = F.pad(x, (1, 1, 1, 1), mode="replicate")
    return F.conv2d(x, fx(name + ".weight", (cout, cin, 3, 3), conv=True), fx(name + ".bias", (cout,)),
                    padding=0 if replicate else 1)


def group_norm(x, name, c):
    return F.group_norm(x, 4, fx(name + ".weight", (c,)), fx(name + ".bias", (c,)), eps=1e-6)


def res_block(x, k, replicate):
    b = "latent_proj.%d.block." % (3 + k)
    u = F.silu(group_norm(x, b + "0", L))
    u = conv(u, b + "2", L, L, replicate)
    u = F.silu(group_norm(u, b + "3", L))
    u = conv(u, b + "5", L, L, replicate)
    return x + u


def linear(x, name, out, inp):
    return x @ fx(name + ".weight", (out, inp)).T + fx(name + ".bias", (out,))


def project(z, grid_h, grid_w, f, replicate, pit_head):
    """z [1, C, h, w] -> list of [Hp * Wp, D] token rows."""
    if f > 1:
        n, c, h, w = z.shape
        z = z.reshape(n, c // (f * f), f, f, h, w).permute(0, 1, 4, 2, 5, 3).reshape(n, c // (f * f), h * f, w * f)
    if z.shape[2] != grid_h or z.shape[3] != grid_w:
        z = F.interpolate(z, size=(grid_h, grid_w), mode="nearest")
    cin = z.shape[1]
    z = F.silu(conv(z, "latent_proj.0", cin, L, replicate))
    z = conv(z, "latent_proj.2", L, L, replicate)
    for k in range(RES):
        z = res_block(z, k, replicate)
    tokens = z[0].permute(1, 2, 0).reshape(grid_h * grid_w, L)
    outs = [linear(tokens, "output_heads.%d" % k, D, L) for k in range(INJECTIONS)]
    if pit_head:
        outs.append(linear(tokens, "pit_head", D, L))
    return outs


def gate(x, lq, k, scalar, sigma):
    name = "gate_modules.%d." % k
    logits = linear(torch.cat([x, lq], dim=1), name + "content_proj", 1 if scalar else D, 2 * D)
    offset = torch.exp(fx(name + "log_alpha", (1,))) * sigma
    return x + lq * torch.sigmoid(logits - offset)


def stream(name, ggml_shape):
    n = int(np.prod(ggml_shape))
    return torch.from_numpy(uniform_pm1(name, n).reshape(tuple(reversed(ggml_shape))).copy())


HD, HEADS, MLP = 16, 2, 48
# patch side, patch blocks (one gate each), pixel blocks
PATCH, DEPTH, PIXEL_DEPTH = 4, 2, 1
B = "model.diffusion_model.net.patch_blocks.0."


PRE = {"patch": B}


def bx(name, shape):
    return torch.from_numpy(fixture_tensor(PRE["patch"] + name, tuple(shape)).copy())


def rms(x, name, dim):
    return x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + 1e-6) * bx(name + ".weight", (dim,))


def blin(x, name, out, inp, bias=True):
    y = x @ bx(name + ".weight", (out, inp)).T
    return y + bx(name + ".bias", (out,)) if bias else y


def axis_angles(pos, base, pairs):
    # pair j of an axis turns by pos * base^(-2 j / (2 pairs))
    j = torch.arange(pairs, dtype=torch.float64)
    return torch.tensor(pos, dtype=torch.float64)[:, None] * base ** (-2.0 * j / (2 * pairs))


def patch_angles(gh, gw, ref=None):
    ref = ref or PRE.get("ref", 64)
    px = [c * 16.0 / (gw - 1) if gw > 1 else 0.0 for r in range(gh) for c in range(gw)]
    py = [r * 16.0 / (gh - 1) if gh > 1 else 0.0 for r in range(gh) for c in range(gw)]
    h = HD // 2
    a = h / (h - 2)
    ax = axis_angles(px, 10000.0 * (gw / ref) ** a, HD // 4)
    ay = axis_angles(py, 10000.0 * (gh / ref) ** a, HD // 4)
    return torch.stack([ax, ay], dim=-1).reshape(len(px), HD // 2)  # x, y alternating


def text_angles(k):
    return axis_angles(list(range(k)), 10000.0, HD // 2)


def rotate(t, ang):
    # t [L, heads, hd]; pairs (2i, 2i + 1) turned by ang [L, hd / 2]
    c, s_ = torch.cos(ang).float()[:, None], torch.sin(ang).float()[:, None]
    a, b = t[..., 0::2], t[..., 1::2]
    return torch.stack([a * c - b * s_, a * s_ + b * c], dim=-1).reshape(t.shape)


def stream_heads(x, k):
    qkv = blin(x, "attn.qkv_" + k, 3 * D, D, bias=False).reshape(x.shape[0], 3, HEADS, HD)
    q = rms(qkv[:, 0], "attn.q_norm_" + k, HD)
    kk = rms(qkv[:, 1], "attn.k_norm_" + k, HD)
    return q, kk, qkv[:, 2]


def swiglu(x, k):
    a = F.silu(blin(x, "mlp_%s.w1" % k, MLP, D, bias=False)) * blin(x, "mlp_%s.w3" % k, MLP, D, bias=False)
    return blin(a, "mlp_%s.w2" % k, D, MLP, bias=False)


def patch_block(x, y, c, gh, gw):
    ci = blin(c, "adaLN_modulation_img.0", 6 * D, D).reshape(6, D)
    ct = blin(c, "adaLN_modulation_txt.0", 6 * D, D).reshape(6, D)

    def mod(n, shift, scale):
        return n + n * scale + shift
    xa = mod(rms(x, "norm_x1", D), ci[0], ci[1])
    ya = mod(rms(y, "norm_y1", D), ct[0], ct[1])
    qi, ki, vi = stream_heads(xa, "x")
    qt, kt, vt = stream_heads(ya, "y")
    ang = torch.cat([text_angles(y.shape[0]), patch_angles(gh, gw)])
    q = rotate(torch.cat([qt, qi]), ang)
    k = rotate(torch.cat([kt, ki]), ang)
    v = torch.cat([vt, vi])
    att = torch.softmax(torch.einsum("qhd,khd->hqk", q, k) / HD ** 0.5, dim=-1)
    o = torch.einsum("hqk,khd->qhd", att, v).reshape(-1, D)
    ly = y.shape[0]
    x = x + blin(o[ly:], "attn.proj_x", D, D) * ci[2]
    y = y + blin(o[:ly], "attn.proj_y", D, D) * ct[2]
    x = x + swiglu(mod(rms(x, "norm_x2", D), ci[3], ci[4]), "x") * ci[5]
    y = y + swiglu(mod(rms(y, "norm_y2", D), ct[3], ct[4]), "y") * ct[5]
    return x, y


PX = "model.diffusion_model.net.pixel_blocks.0."
C, PP, G, PH = 4, 16, 16, 2


def px(name, shape):
    return torch.from_numpy(fixture_tensor(PRE.get("pixel", PX) + name, tuple(shape)).copy())


def plin(x, name, out, inp, bias=True):
    y = x @ px(name + ".weight", (out, inp)).T
    return y + px(name + ".bias", (out,)) if bias else y


def prms(x, name, dim):
    return x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + 1e-6) * px(name + ".weight", (dim,))


def pixel_angles(gh, gw):
    pxs = [c * 16.0 / (gw - 1) if gw > 1 else 0.0 for r in range(gh) for c in range(gw)]
    pys = [r * 16.0 / (gh - 1) if gh > 1 else 0.0 for r in range(gh) for c in range(gw)]
    hd = G // PH
    h = hd // 2
    a = h / (h - 2)
    ref = PRE.get("ref", 64)
    ax = axis_angles(pxs, 10000.0 * (gw / ref) ** a, hd // 4)
    ay = axis_angles(pys, 10000.0 * (gh / ref) ** a, hd // 4)
    return torch.stack([ax, ay], dim=-1).reshape(len(pxs), hd // 2)


def pixel_block(x, s_, gh, gw):
    T = x.shape[0]
    m = plin(s_, "adaLN_modulation.0", 6 * PP * C, D).reshape(T, PP, 6, C)

    def mod(n, shift, scale):
        return n + n * scale + shift
    a = mod(prms(x, "norm1", C), m[:, :, 0], m[:, :, 1])
    a = plin(a.reshape(T, PP * C), "compress_to_attn", G, PP * C)
    hd = G // PH
    qkv = plin(a, "attn.qkv", 3 * G, G, bias=False).reshape(T, 3, PH, hd)
    ang = pixel_angles(gh, gw)
    q = rotate(prms(qkv[:, 0], "attn.q_norm", hd), ang)
    k = rotate(prms(qkv[:, 1], "attn.k_norm", hd), ang)
    att = torch.softmax(torch.einsum("qhd,khd->hqk", q, k) / hd ** 0.5, dim=-1)
    o = plin(torch.einsum("hqk,khd->qhd", att, qkv[:, 2]).reshape(T, G), "attn.proj", G, G)
    r = plin(o, "expand_from_attn", PP * C, G).reshape(T, PP, C)
    x = x + r * m[:, :, 2]
    w = mod(prms(x, "norm2", C), m[:, :, 3], m[:, :, 4])
    h1 = F.gelu(plin(w, "mlp.fc1", 4 * C, C), approximate="tanh")
    return x + plin(h1, "mlp.fc2", C, 4 * C) * m[:, :, 5]


NET = "model.diffusion_model.net."
CTX = 64


def nx_(name, shape):
    return torch.from_numpy(fixture_tensor(NET + name, tuple(shape)).copy())


def nlin(x, name, out, inp):
    return x @ nx_(name + ".weight", (out, inp)).T + nx_(name + ".bias", (out,))


def network(x, t, context, z, f, rep, pit, scalar, ref):
    """x [3, H0, W0]; t the timestep value; context [Lc, CTX]; z [1, Cz, h, w]."""
    p = PATCH
    _, H0, W0 = x.shape
    Hpad, Wpad = -(-H0 // p) * p, -(-W0 // p) * p
    gh, gw = Hpad // p, Wpad // p
    xp = torch.zeros(3, Hpad, Wpad)
    xp[:, :H0, :W0] = x
    patches = xp.reshape(3, gh, p, gw, p).permute(1, 3, 0, 2, 4).reshape(gh * gw, 3 * p * p)
    freqs = torch.exp(-np.log(10.0) * torch.arange(128, dtype=torch.float32) / 128)
    args = torch.tensor(t, dtype=torch.float32) * freqs
    e0 = torch.cat([torch.cos(args), torch.sin(args)])[None]
    temb = nlin(F.silu(nlin(e0, "t_embedder.mlp.0", D, 256)), "t_embedder.mlp.2", D, D)
    cvec = F.silu(temb)[0]
    K = min(context.shape[0], 300)
    y = nlin(context[:K], "y_embedder.proj", D, CTX)
    y = y * torch.rsqrt(y.pow(2).mean(-1, keepdim=True) + 1e-6) * nx_("y_embedder.norm.weight", (D,))
    y = y + nx_("y_pos_embedding", (1, 300, D))[0, :K]
    PRE["ref"] = ref
    lqs = project(z, gh, gw, f, rep, pit)
    pit_feat = lqs.pop() if pit else None
    s_ = nlin(patches, "s_embedder.proj", D, 3 * p * p)
    for i in range(DEPTH):
        if i < len(lqs):
            s_ = gate(s_, lqs[i], i, scalar, 0.0)
        PRE["patch"] = NET + "patch_blocks.%d." % i
        s_, y = patch_block(s_, y, cvec, gh, gw)
    cond = F.silu(s_ + temb)
    if pit_feat is not None:
        logits = nlin(torch.cat([cond, pit_feat], dim=1), "pit_lq_gate.content_proj", 1 if scalar else D, 2 * D)
        cond = cond + pit_feat * torch.sigmoid(logits - torch.exp(nx_("pit_lq_gate.log_alpha", (1,))) * 0.0)
    pix = xp.permute(1, 2, 0).reshape(Hpad * Wpad, 3)
    pix = nlin(pix, "pixel_embedder.proj", C, 3)
    rows, cols = torch.meshgrid(torch.arange(Hpad, dtype=torch.float32), torch.arange(Wpad, dtype=torch.float32),
                                indexing="ij")
    w = torch.exp(torch.tensor(-np.log(10000.0) * np.arange(C // 4) / (C // 4), dtype=torch.float64)).float()
    xs, ys = cols.reshape(-1, 1) * w, rows.reshape(-1, 1) * w
    pix = pix + torch.cat([torch.sin(xs), torch.cos(xs), torch.sin(ys), torch.cos(ys)], dim=1)
    pix = pix.reshape(gh, p, gw, p, C).permute(0, 2, 1, 3, 4).reshape(gh * gw, p * p, C)
    for j in range(PIXEL_DEPTH):
        PRE["pixel"] = NET + "pixel_blocks.%d." % j
        pix = pixel_block(pix, cond, gh, gw)
    o = pix * torch.rsqrt(pix.pow(2).mean(-1, keepdim=True) + 1e-6) * nx_("final_layer.norm.weight", (C,))
    o = nlin(o, "final_layer.linear", 3, C)  # [T, P, 3]
    o = o.reshape(gh, gw, p, p, 3).permute(4, 0, 2, 1, 3).reshape(3, Hpad, Wpad)
    return o[:, :H0, :W0]


NET_CASES = [
    # case, image (W0, H0), text tokens, latent [w, h, C], t, unpatchify f, version 1.5
    ("net_v1_10x7", (10, 7), 5, (3, 2, 16), 700.0, 1, False),
    ("net_v15_8x12", (8, 12), 3, (1, 2, 128), 250.0, 2, True),
]


PIXEL_CASES = [
    # case, grid (Hp, Wp)
    ("3x2", (3, 2)),
    ("1x1", (1, 1)),
]


BLOCK_CASES = [
    # case, grid (Hp, Wp), text tokens
    ("3x4_text5", (3, 4), 5),
    ("1x1_text1", (1, 1), 1),
]


CASES = [
    # case, latent [w, h, C], grid (Hp, Wp), unpatchify f, replicate pad, pixel head, scalar gates
    ("v1_on_grid", (6, 5, 16), (5, 6), 1, False, False, False),
    ("v1_resized", (6, 5, 16), (3, 4), 1, False, False, False),
    ("v15_unpatchify", (3, 2, 128), (4, 6), 2, True, True, True),
]


def main():
    os.makedirs(OUT, exist_ok=True)
    with torch.no_grad():
        for case, zshape, (gh, gw), f, rep, pit, scalar in CASES:
            z = stream("pid.lq", zshape)[None]
            outs = project(z, gh, gw, f, rep, pit)
            x = stream("pid.tokens", (D, gh * gw)).reshape(gh * gw, D)
            gated = [gate(x, outs[k], k, scalar, 0.0) for k in range(INJECTIONS)]
            with open(os.path.join(OUT, "lq_%s.txt" % case), "w") as fh:
                fh.write("%d %d\n" % (len(outs) + len(gated), gh * gw))
                for o in outs + gated:
                    fh.write(" ".join("%.8g" % v for v in o.reshape(-1).tolist()) + "\n")
            print(case, [tuple(o.shape) for o in outs], "peak %.4g" % max(float(o.abs().max()) for o in outs + gated))
        for case, (gh, gw), k in BLOCK_CASES:
            x = stream("pid.patches", (32, gh * gw)).reshape(gh * gw, 32)
            y = stream("pid.text", (32, k)).reshape(k, 32)
            c = stream("pid.cond", (32,))
            nx, ny = patch_block(x, y, c, gh, gw)
            with open(os.path.join(OUT, "block_%s.txt" % case), "w") as fh:
                fh.write("%d %d\n" % (gh * gw, k))
                fh.write(" ".join("%.8g" % v for v in nx.reshape(-1).tolist()) + "\n")
                fh.write(" ".join("%.8g" % v for v in ny.reshape(-1).tolist()) + "\n")
            print("block", case, "peak %.4g" % max(float(nx.abs().max()), float(ny.abs().max())))
        for case, (W0, H0), k, zs, t, f, v15 in NET_CASES:
            x = stream("pid.x", (W0, H0, 3))
            ctx = stream("pid.context", (CTX, k)).reshape(k, CTX)
            z = stream("pid.lq", zs)[None]
            out = network(x, t, ctx, z, f, v15, v15, v15, 128 if v15 else 64)
            with open(os.path.join(OUT, "%s.txt" % case), "w") as fh:
                fh.write("%d %d 3 1\n%d 1\n" % (W0, H0, k))
                fh.write("\n".join("%.8g" % v for v in out.reshape(-1).tolist()) + "\n")
            print("network", case, "peak %.4g" % float(out.abs().max()))
            PRE.clear()
            PRE["patch"] = B
        for case, (gh, gw) in PIXEL_CASES:
            T = gh * gw
            x = stream("pid.pixels", (C, PP, T)).reshape(T, PP, C)
            s_ = stream("pid.patch_cond", (32, T)).reshape(T, 32)
            out = pixel_block(x, s_, gh, gw)
            with open(os.path.join(OUT, "pixel_%s.txt" % case), "w") as fh:
                fh.write("%d\n" % T)
                fh.write(" ".join("%.8g" % v for v in out.reshape(-1).tolist()) + "\n")
            print("pixel", case, "peak %.4g" % float(out.abs().max()))


if __name__ == "__main__":
    main()
