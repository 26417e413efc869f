#!/usr/bin/env python3
"""Reference outputs of the ESRGAN upscaler for the engine's tests.

Builds spandrel's RRDBNet (the older sequential layout, pinned in
requirements-ref.txt) with 1 or 2 blocks at scales 1, 2 and 4, fills every
weight with the shared fixture values of its name in the RRDB-net layout
(conv_first, body.i.rdbR.convC, conv_body, conv_up1, conv_up2, conv_hr,
conv_last; kernels rounded through float16 as the engine holds them), and
writes the upscaled images of a fixed input to
tests/fixtures/esrgan/.
"""
import os
import re
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(__file__))
from fixture_weights import conv_kernel_as_held, fixture_tensor, uniform_pm1  # noqa: E402
from spandrel.architectures.ESRGAN.__arch.RRDB import RRDBNet  # noqa: E402

OUT = os.path.join(os.path.dirname(__file__), "..", "..", "tests", "fixtures", "esrgan")
CASES = ((1, 1), (2, 2), (4, 1))  # (scale, blocks)


def rrdb_name(seq: str, scale: int, blocks: int) -> str:
    """Sequential-layout parameter name -> RRDB-net name."""
    m = re.match(r"model\.1\.sub\.(\d+)\.RDB(\d)\.conv(\d)\.0\.(weight|bias)$", seq)
    if m:
        return "body.%s.rdb%s.conv%s.%s" % m.groups()
    m = re.match(r"model\.(\d+)\.(weight|bias)$", seq)
    if m:
        idx, kind = int(m.group(1)), m.group(2)
        tail = {4: {3: "conv_up1", 6: "conv_up2", 8: "conv_hr", 10: "conv_last"},
                2: {3: "conv_up1", 5: "conv_hr", 7: "conv_last"},
                1: {2: "conv_hr", 4: "conv_last"}}[scale]
        return ("conv_first" if idx == 0 else tail[idx]) + "." + kind
    m = re.match(r"model\.1\.sub\.(\d+)\.(weight|bias)$", seq)
    if m and int(m.group(1)) == blocks:
        return "conv_body." + m.group(2)
    raise ValueError(seq)


def main():
    os.makedirs(OUT, exist_ok=True)
    x = torch.from_numpy((uniform_pm1("esrgan.image", 3 * 10 * 12).reshape(1, 3, 10, 12) + 1) / 2)
    with torch.no_grad():
        for scale, blocks in CASES:
            net = RRDBNet(num_blocks=blocks, scale=scale).eval()
            for name, p in net.named_parameters():
                p.copy_(torch.from_numpy(conv_kernel_as_held(fixture_tensor(rrdb_name(name, scale, blocks),
                                                                               tuple(p.shape)))))
            y = net(x)
            fn = "x%d_b%d.bin" % (scale, blocks)
            y.numpy().astype("<f4").tofile(os.path.join(OUT, fn))
            print(fn, tuple(y.shape), "max |v| %.4f" % float(y.abs().max()))


if __name__ == "__main__":
    main()
