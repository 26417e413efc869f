#!/usr/bin/env python3
"""Times the Z-Image transformer at its published width cut to 4 layers with
its 2 + 2 refiner blocks (30 heads of 128, text width 2560) on a 128 x 128
latent (4096 image tokens) with 128 text tokens in PyTorch (diffusers
ZImageTransformer2DModel), then the engine's bench_z_image binary on the same
network, on the same thread count, one after the other in the same run, and
prints a table with the ratio and the peak resident size of each side.

    .refenv/bin/python tools/bench/bench_torch_z_image.py --bench build/bench_z_image --threads 4
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_common import one_network_main, quick_side, torch_timing  # noqa: E402


def torch_run(threads, repeat):
    import torch
    from diffusers import ZImageTransformer2DModel

    torch.set_num_threads(threads)
    torch.manual_seed(0)
    with torch.inference_mode():
        model = ZImageTransformer2DModel(n_layers=4, n_refiner_layers=2).eval()
        x = [torch.randn(16, 1, quick_side(128), quick_side(128))]
        ctx = [torch.randn(128, 2560)]
        t = torch.full((1,), 0.5)
        call = lambda: model(x, t, ctx, return_dict=False)[0][0]  # the first (only) image of the list
        return torch_timing(model, call, repeat)


def main():
    one_network_main(__file__, "bench_z_image", "z_image", "BM_ZImage4Layers/%s/iterations:1/real_time", torch_run)


if __name__ == "__main__":
    main()
