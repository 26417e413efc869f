#!/usr/bin/env python3
"""Times the Krea2 transformer at its published width cut to 4 blocks (6144,
48 query heads over 12 key/value heads of 128; text fusion over 12 layers of
2560) on a 128 x 128 latent (4096 image tokens) with 128 text tokens in
PyTorch (diffusers Krea2Transformer2DModel), then the engine's bench_krea2
binary on the same network, on the same thread count, one after the other in
the same run, and prints a table with the ratio and the peak resident size
of each side.

    .refenv/bin/python tools/bench/bench_torch_krea2.py --bench build/bench_krea2 --threads 4
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_common import one_network_main, torch_timing  # noqa: E402


def torch_run(threads, repeat):
    import torch
    from diffusers import Krea2Transformer2DModel

    torch.set_num_threads(threads)
    torch.manual_seed(0)
    with torch.inference_mode():
        model = Krea2Transformer2DModel(num_layers=4).eval()
        x = torch.randn(1, 64 * 64, 64)
        ctx = torch.randn(1, 128, 12, 2560)
        t = torch.full((1,), 0.5)
        rows = torch.arange(64.0).view(64, 1).expand(64, 64).reshape(-1)
        cols = torch.arange(64.0).view(1, 64).expand(64, 64).reshape(-1)
        ids = torch.cat([torch.zeros(128, 3), torch.stack([torch.zeros(4096), rows, cols], -1)], 0)
        call = lambda: model(hidden_states=x, encoder_hidden_states=ctx, timestep=t, position_ids=ids,
                             return_dict=False)[0]
        return torch_timing(model, call, repeat)


def main():
    one_network_main(__file__, "bench_krea2", "krea2", "BM_Krea24Blocks/%s/iterations:1/real_time", torch_run)


if __name__ == "__main__":
    main()
