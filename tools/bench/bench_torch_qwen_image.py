#!/usr/bin/env python3
"""Times the Qwen Image transformer at its published width cut to 4 blocks
(24 heads of 128, text width 3584) on a 128 x 128 latent (4096 image tokens)
with 256 text tokens in PyTorch (diffusers QwenImageTransformer2DModel),
then the engine's bench_qwen_image binary on the same network, on the same
thread count, one after the other in the same run, and prints a table with
the ratio and the peak resident size of each side.

    .refenv/bin/python tools/bench/bench_torch_qwen_image.py --bench build/bench_qwen_image --threads 4
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_common import one_network_main, quick_side, torch_timing  # noqa: E402


def torch_run(threads, repeat):
    import torch
    from diffusers import QwenImageTransformer2DModel

    torch.set_num_threads(threads)
    torch.manual_seed(0)
    with torch.inference_mode():
        model = QwenImageTransformer2DModel(num_layers=4).eval()
        side = quick_side(64)
        x = torch.randn(1, side * side, 64)
        ctx = torch.randn(1, 256, 3584)
        t = torch.full((1,), 0.999)
        call = lambda: model(hidden_states=x, encoder_hidden_states=ctx, timestep=t,
                             img_shapes=[[(1, side, side)]], return_dict=False)[0]
        return torch_timing(model, call, repeat)


def main():
    one_network_main(__file__, "bench_qwen_image", "qwen", "BM_QwenImage4Blocks/%s/iterations:1/real_time", torch_run)


if __name__ == "__main__":
    main()
