#!/usr/bin/env python3
"""Times one PiD network evaluation at the published widths (patch tokens
1536 wide in 24 heads, SwiGLU 4096, patch 16, 16 features a pixel, pixel
attention 1152 in 16 heads, text 2304 wide, low-quality stack 512 wide with
4 residual blocks) cut to 2 patch blocks (one gate each) and 1 pixel block,
on a 512 x 512 image (1024 patches) with 300 text tokens and a 64 x 64 x 16
low-quality latent, in PyTorch (the transcription of tools/ref/ref_pid.py at
these sizes, random weights), then the engine's bench_pid binary on the same
network, on the same thread count, one after the other in the same run, and
prints a table with the ratio and the peak resident size of each side.

The transcription fetches its weights by name; the first call creates them
and is not timed (the timed call is the second one).

    .refenv/bin/python tools/bench/bench_torch_pid.py --bench build/bench_pid --threads 4
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_common import one_network_main, torch_timing  # noqa: E402

SIDE, TEXT, LQ_SIDE = 512, 300, 64


def torch_run(threads, repeat):
    import torch

    import ref_pid as net

    torch.set_num_threads(threads)
    torch.manual_seed(0)
    net.D, net.HEADS, net.HD, net.MLP = 1536, 24, 64, 4096
    net.PATCH, net.DEPTH, net.PIXEL_DEPTH, net.INJECTIONS = 16, 2, 1, 2
    net.C, net.PP, net.G, net.PH = 16, 256, 1152, 16
    net.CTX, net.L, net.RES = 2304, 512, 4
    weights = {}

    def weight(name, shape):
        key = (name, tuple(shape))
        if key not in weights:
            fan_in = shape[-1] if len(shape) == 2 else (shape[1] * shape[2] * shape[3] if len(shape) == 4 else 1)
            weights[key] = torch.nn.Parameter(torch.randn(*shape) / fan_in ** 0.5, requires_grad=False)
        return weights[key]

    net.fx = lambda name, shape, conv=False: weight(net.P + name, shape)
    net.bx = lambda name, shape: weight(net.PRE["patch"] + name, shape)
    net.px = lambda name, shape: weight(net.PRE.get("pixel", net.PX) + name, shape)
    net.nx_ = lambda name, shape: weight(net.NET + name, shape)
    with torch.inference_mode():
        x = torch.randn(3, SIDE, SIDE)
        context = torch.randn(TEXT, net.CTX)
        z = torch.randn(1, 16, LQ_SIDE, LQ_SIDE)

        def call():
            return net.network(x, 500.0, context, z, 1, False, False, False, 64)
        call()
        model = torch.nn.ParameterList(list(weights.values()))
        return torch_timing(model, call, repeat)


def main():
    one_network_main(__file__, "bench_pid", "pid", "BM_PiD2And1Blocks/%s/iterations:1/real_time", torch_run)


if __name__ == "__main__":
    main()
