#!/usr/bin/env python3
"""Writes the reference float8 -> float16 tables the loader tests compare with.

PyTorch's float8 dtypes are an independent implementation of the two formats.
"""
import os
import torch

out_dir = os.path.join(os.path.dirname(__file__), "..", "..", "tests", "fixtures", "loader")
os.makedirs(out_dir, exist_ok=True)
codes = torch.arange(256, dtype=torch.int32).to(torch.uint8)
for name, dtype in (("e4m3", torch.float8_e4m3fn), ("e5m2", torch.float8_e5m2)):
    halves = codes.view(dtype).to(torch.float16).view(torch.int16).to(torch.int32) & 0xFFFF
    with open(os.path.join(out_dir, f"f8_{name}_to_f16.txt"), "w") as f:
        f.write(f"# float8 {name} byte -> float16 bits, from torch {torch.__version__}\n")
        for b, h in enumerate(halves.tolist()):
            f.write(f"{b:02x} {h:04x}\n")
