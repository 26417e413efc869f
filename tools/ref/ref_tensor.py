#!/usr/bin/env python3
"""Writes reference resampling results computed with PyTorch into
tests/fixtures/tensor/interp_ref.json. Run once by hand with the reference
environment; the tests only read the JSON.

Layout: PyTorch NCHW memory order equals the host tensor's [W, H, C, N]
order, so the flat lists are shared as they are."""
import json
import os
import sys

import torch
import torch.nn.functional as F

root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
out_path = os.path.join(root, "tests", "fixtures", "tensor", "interp_ref.json")

g = torch.Generator().manual_seed(1234)
cases = []


def add(name, mode, antialias, x, size):
    kwargs = {}
    if mode in ("bilinear", "bicubic"):
        kwargs["align_corners"] = False
        kwargs["antialias"] = antialias
    y = F.interpolate(x, size=size, mode=mode, **kwargs)
    n, c, h, w = x.shape
    cases.append({
        "name": name,
        "mode": mode,
        "antialias": antialias,
        "in_shape": [w, h, c, n],
        "out_shape": [size[1], size[0], c, n],
        "input": [float(v) for v in x.flatten().tolist()],
        "output": [float(v) for v in y.flatten().tolist()],
    })


x = torch.rand(1, 2, 7, 5, generator=g, dtype=torch.float32)
for mode in ("bilinear", "bicubic"):
    for aa in (False, True):
        add(f"{mode}_up_aa{int(aa)}", mode, aa, x, (13, 11))
        add(f"{mode}_down_aa{int(aa)}", mode, aa, x, (3, 2))
        add(f"{mode}_mixed_aa{int(aa)}", mode, aa, x, (4, 9))
xb = torch.rand(1, 1, 24, 30, generator=g, dtype=torch.float32)
add("bilinear_down_big_aa1", "bilinear", True, xb, (5, 6))
add("bilinear_down_big_aa0", "bilinear", False, xb, (5, 6))
add("bicubic_down_big_aa0", "bicubic", False, xb, (5, 6))
add("nearest_up", "nearest", False, x, (13, 11))
add("nearest_down", "nearest", False, x, (3, 2))
add("nearest_exact_up", "nearest-exact", False, x, (13, 11))
add("nearest_exact_down", "nearest-exact", False, x, (3, 2))
add("area_down", "area", False, x, (3, 2))

with open(out_path, "w") as f:
    json.dump({"generator": "torch " + torch.__version__, "cases": cases}, f, separators=(",", ":"))
print("wrote", out_path, file=sys.stderr)
