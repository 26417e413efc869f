#!/usr/bin/env python3
"""Reference outputs of PiD's low-quality latent projection and gates,
written in PyTorch from the family's description (no published module of
this network is at hand: weaker evidence than a library class).

Tiny sizes: width 32, patch 4, low-quality stack 8 wide with 4 residual
blocks (group norms of 4 groups), 2 injections (2 patch blocks, one gate per
block). Weights are the shared fixture values (tools/fixture_weights.py)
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

OUT = os.path.join(os.path.dirname(__file__), "..", "tests", "fixtures", "pid")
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


if __name__ == "__main__":
    main()
