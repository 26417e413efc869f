#!/usr/bin/env python3
"""Times the Ideogram 4 transformer at its published width cut to 4 layers
(18 heads of 256, feed-forward 12288, text of 13 x 4096 features) on a
64 x 64 latent of 128 folded channels (4096 image tokens) with 128 text
tokens in PyTorch (diffusers Ideogram4Transformer2DModel), then the engine's
bench_ideogram4 binary on the same network, on the same thread count, one
after the other in the same run, and prints a table with the ratio and the
peak resident size of each side.

    .refenv/bin/python tools/bench/bench_torch_ideogram4.py --bench build/bench_ideogram4 --threads 4
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_common import one_network_main, torch_timing  # noqa: E402


def torch_run(threads, repeat):
    import torch
    from diffusers import Ideogram4Transformer2DModel

    torch.set_num_threads(threads)
    torch.manual_seed(0)
    with torch.inference_mode():
        model = Ideogram4Transformer2DModel(num_layers=4).eval()
        S, L = 128, 128 + 64 * 64
        hidden = torch.randn(1, L, 128)
        enc = torch.randn(1, L, 53248)
        img = torch.stack(torch.meshgrid(torch.arange(64), torch.arange(64), indexing="ij"), -1).reshape(-1, 2)
        ids = torch.cat([torch.arange(S)[:, None].expand(S, 3),
                         torch.cat([torch.zeros(64 * 64, 1, dtype=torch.long), img], 1) + 65536])[None]
        ind = torch.cat([torch.full((S,), 3), torch.full((64 * 64,), 2)])[None]
        seg = torch.ones_like(ind)
        t = torch.full((1,), 0.5)
        call = lambda: model(hidden, t, enc, ids, seg, ind, return_dict=False)[0]
        return torch_timing(model, call, repeat)


def main():
    one_network_main(__file__, "bench_ideogram4", "ideogram4", "BM_Ideogram4_4Layers/%s/iterations:1/real_time",
                     torch_run)


if __name__ == "__main__":
    main()
