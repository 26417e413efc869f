#!/usr/bin/env python3
"""Reference predictions of the Qwen Image transformer from diffusers'
QwenImageTransformer2DModel, filled with the shared fixture values
(tools/ref/fixture_weights.py) under the checkpoint names (the test set of
tools/test_model/qwen_image.cpp; diffusers uses the same names).

Tiny set: width 256 = 2 heads of 128, rotary axes 16/56/56, text width 64,
64 input channels (16 latent channels, patch 2), 16 output channels.

Inputs are the fixture streams of the C++ test (values 2u - 1 of the named
stream, in ggml order): "qwen.x" the latent, "qwen.context" the text
[1, 6, 64], "qwen.ref<i>" reference latents. The engine passes timesteps in
the network's scale (0..1000); diffusers takes them divided by 1000.

Each case goes to tests/fixtures/qwen_image/<case>.txt: the ggml shape
line, then the prediction in ggml order (innermost first), one value a line.
"""
import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(__file__))
from fixture_weights import fixture_tensor, uniform_pm1  # noqa: E402
from ref_common import write_tensor  # noqa: E402

from diffusers import QwenImageTransformer2DModel  # noqa: E402

OUT = os.path.join(os.path.dirname(__file__), "..", "..", "tests", "fixtures", "qwen_image")
HEADS, HEAD_DIM, CTX, LATENT_C = 2, 128, 64, 16
T_ENGINE = 700.0
N_TXT = 6


def build(blocks, layered=False, zero_cond_t=False, heads=HEADS, ctx=CTX):
    model = QwenImageTransformer2DModel(
        patch_size=2, in_channels=LATENT_C * 4, out_channels=LATENT_C, num_layers=blocks,
        attention_head_dim=HEAD_DIM, num_attention_heads=heads, joint_attention_dim=ctx,
        axes_dims_rope=(16, 56, 56), zero_cond_t=zero_cond_t, use_additional_t_cond=layered,
        use_layer3d_rope=layered)
    sd = {n: torch.from_numpy(fixture_tensor(n, tuple(p.shape)).copy()) for n, p in model.state_dict().items()}
    model.load_state_dict(sd, strict=True)
    return model.eval()


def stream(name, torch_shape):
    n = int(np.prod(torch_shape))
    return torch.from_numpy(uniform_pm1(name, n).astype(np.float32).reshape(torch_shape).copy())


def pack(x):
    """[1, C, H, W] (even sides) -> [1, h*w, C*4], channel outermost."""
    _, c, H, W = x.shape
    h, w = H // 2, W // 2
    return x.view(1, c, h, 2, w, 2).permute(0, 2, 4, 1, 3, 5).reshape(1, h * w, c * 4), (1, h, w)


def pad(x):
    H, W = x.shape[-2], x.shape[-1]
    Hp, Wp = H + H % 2, W + W % 2
    out = torch.zeros(*x.shape[:-2], Hp, Wp)
    out[..., :H, :W] = x
    return out


def run_image(model, H, W, refs=(), ctx_width=CTX):
    x = stream("qwen.x", (1, LATENT_C, H, W))
    ctx = stream("qwen.context", (1, N_TXT, ctx_width))
    packed, shape = pack(pad(x))
    n_img = packed.shape[1]
    shapes = [shape]
    seq = [packed]
    for i, (rh, rw) in enumerate(refs):
        r = stream("qwen.ref%d" % i, (1, LATENT_C, rh, rw))
        rp, rs = pack(pad(r))
        seq.append(rp)
        shapes.append(rs)
    with torch.no_grad():
        out = model(hidden_states=torch.cat(seq, 1), encoder_hidden_states=ctx,
                    timestep=torch.tensor([T_ENGINE / 1000.0]), img_shapes=[shapes], return_dict=False)[0]
    out = out[:, :n_img]
    h, w = shape[1], shape[2]
    out = out.view(1, h, w, LATENT_C, 2, 2).permute(0, 3, 1, 4, 2, 5).reshape(1, LATENT_C, h * 2, w * 2)
    return out[:, :, :H, :W]


def run_layered(model, H, W, L):
    x = stream("qwen.x", (1, LATENT_C, L, H, W))
    cond = stream("qwen.ref0", (1, LATENT_C, H, W))
    ctx = stream("qwen.context", (1, N_TXT, CTX))
    h, w = H // 2, W // 2
    packed = x.view(1, LATENT_C, L, h, 2, w, 2).permute(0, 2, 3, 5, 1, 4, 6).reshape(1, L * h * w, LATENT_C * 4)
    cp, cs = pack(cond)
    shapes = [(1, h, w)] * L + [cs]
    with torch.no_grad():
        out = model(hidden_states=torch.cat([packed, cp], 1), encoder_hidden_states=ctx,
                    timestep=torch.tensor([T_ENGINE / 1000.0]), img_shapes=[shapes],
                    additional_t_cond=torch.tensor([0]), return_dict=False)[0]
    out = out[:, :L * h * w]
    return out.view(1, L, h, w, LATENT_C, 2, 2).permute(0, 4, 1, 2, 5, 3, 6).reshape(1, LATENT_C, L, H, W)


def write(name, t, out=OUT):
    """The ggml shape line, then the values in ggml order, one a line."""
    write_tensor(out, name, t)


def rebuild_positions(W, H, L, n_txt, cx, cy, zc, mode, refs, p=2):
    """Host positions of one call rebuilt from the runner's rules: text rows
    at max(h, w) / 2 + j on all three axes; latent tokens (layer,
    row - h / 2, column - w / 2); references with index 1, 2, ...
    ("increase") or -1, -2, ... ("decrease") and centred rows and columns;
    wrap periods per axis (columns on axis 2 for circular x, rows on axis 1
    for circular y); modulation index 0 for every latent token of every
    layer, 1 for reference tokens. refs are (W, H) pairs."""
    h, w = (H + p // 2) // p, (W + p // 2) // p
    start = max(h, w) // 2
    ids = [[start + j] * 3 for j in range(n_txt)]
    ids += [[t, r - h // 2, c - w // 2] for t in range(L) for r in range(h) for c in range(w)]
    for i, (rw, rh) in enumerate(refs):
        idx = (i + 1) if mode == "increase" else -(i + 1)
        a, b = (rh + p // 2) // p, (rw + p // 2) // p
        ids += [[idx, r - a // 2, c - b // 2] for r in range(a) for c in range(b)]
    wrap = []
    if cx or cy:
        wrap = [[0] * len(ids) for _ in range(3)]
        pos = n_txt
        spans = [(L * (-(-H // p)) * (-(-W // p)), -(-H // p), -(-W // p))]
        spans += [((-(-rh // p)) * (-(-rw // p)), -(-rh // p), -(-rw // p)) for rw, rh in refs]
        for count, rows, cols in spans:
            for _ in range(count):
                if cx:
                    wrap[2][pos] = cols
                if cy:
                    wrap[1][pos] = rows
                pos += 1
    index = []
    if zc:
        index = [0] * (L * h * w) + [1] * sum(((rh + 1) // 2) * ((rw + 1) // 2) for rw, rh in refs)
    return ids, wrap, index


def positions():
    """The rebuilt positions of a table of calls, written to positions.txt."""
    cases = [
        # name, W, H, layers, n_txt, circular x, circular y, zero_cond_t, mode, refs (W, H)
        ("grid_64x48", 128, 96, 1, 3, 0, 0, 0, "increase", []),
        ("layered_two_refs", 8, 8, 3, 2, 0, 0, 1, "decrease", [(8, 8), (6, 4)]),
        ("increase_two_refs", 8, 6, 1, 2, 0, 0, 1, "increase", [(8, 8), (4, 8)]),
        ("wrap_x_9", 18, 8, 1, 2, 1, 0, 0, "increase", []),
        ("wrap_both_with_ref", 18, 8, 1, 1, 1, 1, 0, "increase", [(6, 10)]),
    ]
    lines = []
    for name, W, H, L, n_txt, cx, cy, zc, mode, refs in cases:
        ids, wrap, index = rebuild_positions(W, H, L, n_txt, cx, cy, zc, mode, refs)
        head = "case %s %d %d %d %d %d %d %d %s %d" % (name, W, H, L, n_txt, cx, cy, zc, mode, len(refs))
        head += "".join(" %d %d" % r for r in refs)
        lines.append(head)
        lines.append("ids " + " ".join(str(v) for r in ids for v in r))
        lines.append("wrap " + " ".join(str(v) for a in wrap for v in a))
        lines.append("index " + " ".join(str(v) for v in index))
    os.makedirs(OUT, exist_ok=True)
    with open(os.path.join(OUT, "positions.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")


TWO_PI_F32 = float(np.float32(6.2831855))


def rotary_angles(pos, dim, wrap, theta=10000.0):
    """Angles of one rotary axis for a list of positions. Frequencies are
    1 / theta^s for s = linspace(0, (dim - 2) / dim, dim / 2) in float32. A
    token with wrap period P >= 1 gets each frequency replaced by the
    nearest multiple of 2 pi / P (halves rounded away from zero), so that
    positions x and x + P rotate alike."""
    half = dim // 2
    s = np.linspace(0.0, (dim - 2.0) / dim, half, dtype=np.float32)
    omega = (np.float32(1.0) / np.power(np.float32(theta), s)).astype(np.float64)
    out = np.zeros((len(pos), half))
    for i, x in enumerate(pos):
        P = wrap[i] if wrap else 0
        if P > 0:
            k = np.sign(omega * P / TWO_PI_F32) * np.floor(np.abs(omega * P / TWO_PI_F32) + 0.5)
            out[i] = k * (x * TWO_PI_F32) / P
        else:
            out[i] = x * omega
    return out


def rotary_table(ids, wrap, axes=(16, 56, 56)):
    """Complex rotations per token [tokens, sum(axes) / 2], axes in order,
    as diffusers' attention multiplies them onto (even, odd) pairs."""
    parts = []
    for k, d in enumerate(axes):
        parts.append(rotary_angles([r[k] for r in ids], d, wrap[k] if wrap else []))
    a = torch.from_numpy(np.concatenate(parts, axis=1))
    return torch.polar(torch.ones_like(a), a).to(torch.complex64)


def wrap_pad(x, cx, cy):
    """Pad the last two axes up to even sizes: wrapped around (the first
    rows / columns appended after the last) on a circular axis, zeros on the
    other."""
    H, W = x.shape[-2], x.shape[-1]
    if W % 2:
        x = torch.cat([x, x[..., :, :1] if cx else torch.zeros_like(x[..., :, :1])], -1)
    if H % 2:
        x = torch.cat([x, x[..., :1, :] if cy else torch.zeros_like(x[..., :1, :])], -2)
    return x


def run_circular(model, H, W, cx, cy, refs=()):
    """Image-form call with circular padding. diffusers has neither wrap
    periods nor wrap padding, so both come from the rebuild above: the
    latent is padded by wrapping and the model's rotary module is replaced
    by the table of the rebuilt positions and wrap periods; the blocks,
    attention and output are diffusers' own."""
    x = stream("qwen.x", (1, LATENT_C, H, W))
    ctx = stream("qwen.context", (1, N_TXT, CTX))
    packed, shape = pack(wrap_pad(x, cx, cy))
    n_img = packed.shape[1]
    shapes, seq = [shape], [packed]
    for i, (rh, rw) in enumerate(refs):
        rp, rs = pack(wrap_pad(stream("qwen.ref%d" % i, (1, LATENT_C, rh, rw)), cx, cy))
        seq.append(rp)
        shapes.append(rs)
    ids, wrap, _ = rebuild_positions(W, H, 1, N_TXT, cx, cy, 0, "increase", [(rw, rh) for rh, rw in refs])
    table = rotary_table(ids, wrap)
    model.pos_embed.forward = lambda *a, **k: (table[N_TXT:], table[:N_TXT])
    with torch.no_grad():
        out = model(hidden_states=torch.cat(seq, 1), encoder_hidden_states=ctx,
                    timestep=torch.tensor([T_ENGINE / 1000.0]), img_shapes=[shapes], return_dict=False)[0]
    out = out[:, :n_img]
    h, w = shape[1], shape[2]
    out = out.view(1, h, w, LATENT_C, 2, 2).permute(0, 3, 1, 4, 2, 5).reshape(1, LATENT_C, h * 2, w * 2)
    return out[:, :, :H, :W]


def main():
    torch.manual_seed(0)
    positions()
    if len(sys.argv) > 1 and sys.argv[1] == "--positions":
        return
    two = build(2)
    write("qwen_8x8", run_image(two, 8, 8))
    # Width 7 is padded to whole patches and cropped back.
    write("qwen_w7_h8", run_image(two, 8, 7))
    write("qwen_0blocks", run_image(build(0), 8, 8))
    # Three layers and the condition image: layer index 0, 1, 2, the
    # condition at -1. The grid is 6 x 6 tokens so the text start
    # (max(h, w) / 2 = 3) equals the layer count diffusers also considers.
    write("qwen_layered_3", run_layered(build(2, layered=True), 12, 12, 3))
    # Two references taking the timestep-zero modulation; neither is larger
    # than the latent (diffusers counts references in the text start).
    write("qwen_zero_cond_2refs", run_image(build(2, zero_cond_t=True), 8, 8, refs=((8, 8), (8, 4))))
    # The published widths (24 heads of 128, text 3584) with no blocks: the
    # set every file layout is written in.
    write("qwen_real_0blocks", run_image(build(0, heads=24, ctx=3584), 4, 4, ctx_width=3584))
    # Circular padding: odd width wrapped on x only (height zero-padded),
    # then both axes wrapped with an odd height and a reference.
    write("qwen_circular_x_h5_w7", run_circular(build(2), 5, 7, cx=1, cy=0))
    write("qwen_circular_xy_h5_w7_ref", run_circular(build(2), 5, 7, cx=1, cy=1, refs=((4, 6),)))


if __name__ == "__main__":
    main()
