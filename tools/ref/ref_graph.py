#!/usr/bin/env python3
"""Writes the small reference fixtures of the graph-layer tests.

Each case draws small random weights and inputs, computes the output with
PyTorch (an implementation independent of the engine), and writes one file
tests/fixtures/graph/<case>.bin. Parameters are stored under "p:<name>" with
the block tree's tensor names, inputs under "in:<name>" and the expected
output under "out". Arrays are written in ggml axis order (the reverse of
PyTorch's), as float32.

Weights that the engine keeps in F16 (convolutions) are rounded to F16 here
first, so the comparison measures the computation, not the storage type.

Run once with the reference environment; CI only reads the fixtures.
"""
import math
import os
import struct
import sys

import torch
import torch.nn.functional as F

OUT_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "fixtures", "graph")


def write_fixture(name, arrays):
    os.makedirs(OUT_DIR, exist_ok=True)
    path = os.path.join(OUT_DIR, name + ".bin")
    with open(path, "wb") as f:
        for key, t in arrays.items():
            t = t.detach().to(torch.float32).contiguous()
            shape = list(reversed(t.shape)) if t.dim() > 0 else [1]
            kb = key.encode()
            f.write(struct.pack("<I", len(kb)))
            f.write(kb)
            f.write(struct.pack("<I", len(shape)))
            for e in shape:
                f.write(struct.pack("<q", int(e)))
            f.write(t.numpy().astype("<f4").tobytes())
    print(path, os.path.getsize(path), "bytes")


def f16(t):
    return t.to(torch.float16).to(torch.float32)


def rnd(*shape, scale=1.0):
    return torch.randn(*shape) * scale


def gelu_tanh(x):
    return F.gelu(x, approximate="tanh")


def timestep_embedding(t, dim, max_period=10000):
    half = dim // 2
    freqs = torch.exp(-math.log(max_period) * torch.arange(half, dtype=torch.float32) / half)
    args = t[:, None].float() * freqs[None]
    emb = torch.cat([torch.cos(args), torch.sin(args)], dim=-1)
    if dim % 2:
        emb = torch.cat([emb, torch.zeros_like(emb[:, :1])], dim=-1)
    return emb


def case_linear():
    x = rnd(2, 5, 8)
    w = rnd(6, 8, scale=0.5)
    b = rnd(6)
    write_fixture("linear", {"p:weight": w, "p:bias": b, "in:x": x, "out": F.linear(x, w, b)})


def case_conv2d():
    # name, stride, padding, dilation, circular
    cases = [("conv2d_s1p1", 1, 1, 1, False), ("conv2d_s2p0", 2, 0, 1, False),
             ("conv2d_d2p2", 1, 2, 2, False), ("conv2d_circular", 1, 1, 1, True)]
    for name, s, p, d, circ in cases:
        x = f16(rnd(1, 3, 7, 9))
        w = f16(rnd(4, 3, 3, 3, scale=0.3))
        b = rnd(4)
        if circ:
            y = F.conv2d(F.pad(x, (p, p, p, p), mode="circular"), w, b, stride=s, dilation=d)
        else:
            y = F.conv2d(x, w, b, stride=s, padding=p, dilation=d)
        write_fixture(name, {"p:weight": w, "p:bias": b, "in:x": x, "out": y})


def case_conv2d_circular_x():
    # wrap-around on the width only, zeros on the height
    x = f16(rnd(1, 3, 6, 8))
    w = f16(rnd(4, 3, 3, 3, scale=0.3))
    b = rnd(4)
    xp = F.pad(x, (1, 1, 0, 0), mode="circular")
    xp = F.pad(xp, (0, 0, 1, 1))
    y = F.conv2d(xp, w, b)
    write_fixture("conv2d_circular_x", {"p:weight": w, "p:bias": b, "in:x": x, "out": y})


def case_conv2d_grouped():
    x = f16(rnd(1, 6, 5, 5))
    w = f16(rnd(6, 2, 3, 3, scale=0.3))
    b = rnd(6)
    y = F.conv2d(x, w, b, padding=1, groups=3)
    write_fixture("conv2d_grouped3", {"p:weight": w, "p:bias": b, "in:x": x, "out": y})
    wd = f16(rnd(6, 1, 3, 3, scale=0.3))
    y = F.conv2d(x, wd, b, padding=1, groups=6)
    write_fixture("conv2d_depthwise", {"p:weight": wd, "p:bias": b, "in:x": x, "out": y})


def case_conv3d():
    x = f16(rnd(1, 2, 4, 5, 6))
    w = f16(rnd(3, 2, 3, 3, 3, scale=0.3))
    b = rnd(3)
    y = F.conv3d(x, w, b, padding=(1, 1, 1))
    # ggml keeps the kernel as [kw, kh, kt, IC*OC] and the input as [W, H, T, C*N]
    write_fixture("conv3d", {"p:weight": w, "p:bias": b, "in:x": x, "out": y})


def case_norms():
    x = rnd(2, 3, 16)
    w = rnd(16)
    b = rnd(16)
    write_fixture("layernorm", {"p:weight": w, "p:bias": b, "in:x": x,
                                "out": F.layer_norm(x, (16,), w, b, eps=1e-5)})
    write_fixture("layernorm_noaffine", {"in:x": x, "out": F.layer_norm(x, (16,), eps=1e-6)})
    rms = x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + 1e-6) * w
    write_fixture("rmsnorm", {"p:weight": w, "in:x": x, "out": rms})
    xi = rnd(2, 8, 4, 5)  # N, C, H, W
    gw = rnd(8)
    gb = rnd(8)
    write_fixture("groupnorm", {"p:weight": gw, "p:bias": gb, "in:x": xi,
                                "out": F.group_norm(xi, 4, gw, gb, eps=1e-5)})
    x2 = rnd(3, 8)  # 2-D input: [C, L] in ggml order -> torch (L, C)
    # ggml groups along its axis 2; a 2-D tensor has one slice there, so the
    # whole tensor is one group, and weight and bias apply along axis 0.
    mean = x2.mean()
    var = x2.var(unbiased=False)
    y2 = (x2 - mean) / torch.sqrt(var + 1e-6) * gw + gb
    write_fixture("groupnorm_2d", {"p:weight": gw, "p:bias": gb, "in:x": x2, "out": y2})


def case_embedding():
    table = rnd(10, 6)
    ids = torch.tensor([[1, 0, 9, 3], [7, 7, 2, 5]])
    write_fixture("embedding", {"p:weight": table, "in:ids": ids.float(), "out": table[ids]})


def case_blocks():
    # FeedForward, GEGLU projection (activation 0)
    dim, inner, out = 8, 32, 8
    x = rnd(2, 5, dim)
    w0 = rnd(2 * inner, dim, scale=0.3)
    b0 = rnd(2 * inner)
    w2 = rnd(out, inner, scale=0.3)
    b2 = rnd(out)
    p = F.linear(x, w0, b0)
    h = p[..., :inner] * gelu_tanh(p[..., inner:])
    write_fixture("ff_geglu", {"p:net.0.proj.weight": w0, "p:net.0.proj.bias": b0, "p:net.2.weight": w2,
                               "p:net.2.bias": b2, "in:x": x, "out": F.linear(h, w2, b2)})
    # FeedForward, GELU projection (activation 1) with scaled output
    w0 = rnd(inner, dim, scale=0.3)
    b0 = rnd(inner)
    h = gelu_tanh(F.linear(x, w0, b0))
    write_fixture("ff_gelu", {"p:net.0.proj.weight": w0, "p:net.0.proj.bias": b0, "p:net.2.weight": w2,
                              "p:net.2.bias": b2, "in:x": x, "out": F.linear(h, w2, b2)})
    # Mlp(8, 16, 4)
    w1 = rnd(16, 8, scale=0.3)
    b1 = rnd(16)
    w2 = rnd(4, 16, scale=0.3)
    b2 = rnd(4)
    y = F.linear(gelu_tanh(F.linear(x, w1, b1)), w2, b2)
    write_fixture("mlp", {"p:fc1.weight": w1, "p:fc1.bias": b1, "p:fc2.weight": w2, "p:fc2.bias": b2,
                          "in:x": x, "out": y})
    # TimestepEmbedder(hidden 12, freq 16, out 0)
    t = torch.tensor([0.0, 250.0, 999.0])
    w0 = rnd(12, 16, scale=0.3)
    b0 = rnd(12)
    w2 = rnd(12, 12, scale=0.3)
    b2 = rnd(12)
    e = timestep_embedding(t, 16)
    y = F.linear(F.silu(F.linear(e, w0, b0)), w2, b2)
    write_fixture("timestep_embedder", {"p:mlp.0.weight": w0, "p:mlp.0.bias": b0, "p:mlp.2.weight": w2,
                                        "p:mlp.2.bias": b2, "in:t": t, "out": y})
    write_fixture("timestep_embedding_odd", {"in:t": t, "out": timestep_embedding(t, 5)})
    # PatchEmbed 2-D, patch 2, pad_input, flatten; input width 5 is padded to 6
    x = f16(rnd(1, 3, 4, 5))
    w = f16(rnd(6, 3, 2, 2, scale=0.3))
    b = rnd(6)
    y = F.conv2d(F.pad(x, (0, 1, 0, 0)), w, b, stride=2)  # (1, 6, 2, 3)
    y = y.flatten(2).transpose(1, 2)  # (1, patches, 6)
    write_fixture("patch_embed", {"p:proj.weight": w, "p:proj.bias": b, "in:x": x, "out": y})
    # DownSampleBlock
    x = f16(rnd(1, 4, 7, 7))
    w = f16(rnd(4, 4, 3, 3, scale=0.3))
    b = rnd(4)
    write_fixture("downsample_op", {"p:op.weight": w, "p:op.bias": b, "in:x": x,
                                    "out": F.conv2d(x, w, b, stride=2, padding=1)})
    write_fixture("downsample_vae", {"p:conv.weight": w, "p:conv.bias": b, "in:x": x,
                                     "out": F.conv2d(F.pad(x, (0, 1, 0, 1)), w, b, stride=2)})
    # ResBlock(32 -> 64 channels, emb 16, 3x3)
    C, OC, E = 32, 64, 16
    x = f16(rnd(2, C, 4, 4))
    emb = rnd(2, E)
    p = {
        "in_layers.0.weight": rnd(C), "in_layers.0.bias": rnd(C),
        "in_layers.2.weight": f16(rnd(OC, C, 3, 3, scale=0.05)), "in_layers.2.bias": rnd(OC),
        "emb_layers.1.weight": rnd(OC, E, scale=0.3), "emb_layers.1.bias": rnd(OC),
        "out_layers.0.weight": rnd(OC), "out_layers.0.bias": rnd(OC),
        "out_layers.3.weight": f16(rnd(OC, OC, 3, 3, scale=0.05)), "out_layers.3.bias": rnd(OC),
        "skip_connection.weight": f16(rnd(OC, C, 1, 1, scale=0.2)), "skip_connection.bias": rnd(OC),
    }
    h = F.silu(F.group_norm(x, 32, p["in_layers.0.weight"], p["in_layers.0.bias"], eps=1e-6))
    h = F.conv2d(h, p["in_layers.2.weight"], p["in_layers.2.bias"], padding=1)
    e = F.linear(F.silu(emb), p["emb_layers.1.weight"], p["emb_layers.1.bias"])
    h = h + e[:, :, None, None]
    h = F.silu(F.group_norm(h, 32, p["out_layers.0.weight"], p["out_layers.0.bias"], eps=1e-6))
    h = F.conv2d(h, p["out_layers.3.weight"], p["out_layers.3.bias"], padding=1)
    y = h + F.conv2d(x, p["skip_connection.weight"], p["skip_connection.bias"])
    arrays = {"p:" + k: v for k, v in p.items()}
    arrays.update({"in:x": x, "in:emb": emb, "out": y})
    write_fixture("resblock", arrays)


def case_attention():
    N, Lq, Lk, H, Hkv, D = 2, 5, 7, 4, 2, 8
    q = rnd(N, Lq, H * D)
    k = rnd(N, Lk, Hkv * D)
    v = rnd(N, Lk, Hkv * D)
    mask = rnd(Lq, Lk)
    qh = q.view(N, Lq, H, D).transpose(1, 2)
    kh = k.view(N, Lk, Hkv, D).transpose(1, 2).repeat_interleave(H // Hkv, dim=1)
    vh = v.view(N, Lk, Hkv, D).transpose(1, 2).repeat_interleave(H // Hkv, dim=1)
    y = F.scaled_dot_product_attention(qh, kh, vh).transpose(1, 2).reshape(N, Lq, H * D)
    ym = F.scaled_dot_product_attention(qh, kh, vh, attn_mask=mask).transpose(1, 2).reshape(N, Lq, H * D)
    write_fixture("attention_gqa", {"in:q": q, "in:k": k, "in:v": v, "in:mask": mask, "out": y, "out_mask": ym})


def case_attention_d40():
    # The SD 1.x UNet's first-level head width with token counts that leave
    # partial tiles in the engine's flash kernel (64 queries, 64 keys a tile).
    torch.manual_seed(40)
    N, Lq, Lk, H, D = 1, 67, 71, 2, 40
    q = rnd(N, Lq, H * D)
    k = rnd(N, Lk, H * D)
    v = rnd(N, Lk, H * D)
    heads = lambda t, L: t.view(N, L, H, D).transpose(1, 2)
    y = F.scaled_dot_product_attention(heads(q, Lq), heads(k, Lk), heads(v, Lk)).transpose(1, 2).reshape(N, Lq, H * D)
    write_fixture("attention_d40", {"in:q": q, "in:k": k, "in:v": v, "out": y})


def case_attention_widths():
    # Head widths of the published models with odd token counts, grouped
    # key/value heads, batch 2 and masks (one row per query, with -inf; one
    # row for all queries), in the attention helper's [H * D, L, N] layout.
    torch.manual_seed(64)
    arrays = {}
    for name, (N, Lq, Lk, H, Hkv, D, mask_rows) in {
        "a": (1, 17, 40, 2, 1, 64, 17),
        "b": (2, 5, 33, 1, 1, 80, 0),
        "c": (1, 3, 9, 1, 1, 128, 1),
    }.items():
        q = rnd(N, Lq, H * D)
        k = rnd(N, Lk, Hkv * D)
        v = rnd(N, Lk, Hkv * D)
        qh = q.view(N, Lq, H, D).transpose(1, 2)
        kh = k.view(N, Lk, Hkv, D).transpose(1, 2).repeat_interleave(H // Hkv, dim=1)
        vh = v.view(N, Lk, Hkv, D).transpose(1, 2).repeat_interleave(H // Hkv, dim=1)
        mask = None
        if mask_rows:
            mask = rnd(mask_rows, Lk)
            mask[:, : Lk // 4] = float("-inf")
            arrays[name + ":mask"] = mask
        y = F.scaled_dot_product_attention(qh, kh, vh, attn_mask=mask).transpose(1, 2).reshape(N, Lq, H * D)
        arrays.update({name + ":q": q, name + ":k": k, name + ":v": v, name + ":out": y})
    write_fixture("attention_widths", arrays)


def main():
    if len(sys.argv) > 1:
        # Only the named cases (e.g. attention_widths): the others keep their files.
        for name in sys.argv[1:]:
            globals()["case_" + name]()
        return 0
    torch.manual_seed(1234)
    case_linear()
    case_conv2d()
    case_conv2d_circular_x()
    case_conv2d_grouped()
    case_conv3d()
    case_norms()
    case_embedding()
    case_blocks()
    case_attention()
    case_attention_d40()
    case_attention_widths()
    return 0


if __name__ == "__main__":
    sys.exit(main())
