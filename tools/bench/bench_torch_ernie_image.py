#!/usr/bin/env python3
"""Times the Ernie Image transformer at its published width cut to 4 layers
(4096, 32 heads of 128, feed-forward 12288, text width 3072) on a 64 x 64
latent of 128 channels (4096 image tokens) with 128 text tokens in PyTorch
(diffusers ErnieImageTransformer2DModel), then the engine's bench_ernie_image
binary on the same network, on the same thread count, one after the other in
the same run, and prints a table with the ratio and the peak resident size
of each side.

    .refenv/bin/python tools/bench/bench_torch_ernie_image.py --bench build/bench_ernie_image --threads 4
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_common import one_network_main, torch_timing  # noqa: E402


def torch_run(threads, repeat):
    import torch
    from diffusers import ErnieImageTransformer2DModel

    torch.set_num_threads(threads)
    torch.manual_seed(0)
    with torch.inference_mode():
        model = ErnieImageTransformer2DModel(hidden_size=4096, num_attention_heads=32, num_layers=4,
                                             ffn_hidden_size=12288, text_in_dim=3072).eval()
        x = torch.randn(1, 128, 64, 64)
        ctx = torch.randn(1, 128, 3072)
        t = torch.full((1,), 500.0)
        lens = torch.tensor([128])
        call = lambda: model(x, t, ctx, lens, return_dict=False)[0]
        return torch_timing(model, call, repeat)


def main():
    one_network_main(__file__, "bench_ernie_image", "ernie_image", "BM_ErnieImage4Layers/%s/iterations:1/real_time",
                     torch_run)


if __name__ == "__main__":
    main()
