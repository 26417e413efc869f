#!/usr/bin/env python3
"""Times the PhotoMaker version 2 ID encoder at its published size (ViT-L/14
tower, hidden 1024, 24 layers, quick GELU; token projection 512 -> 2048 ->
4096; face resampler width 2048, 16 heads of 128, depth 4; fusion 2048) on
2 ID images, 2 face embeddings and a 77-token prompt with 4 class tokens,
with the PyTorch transcription of tools/ref/ref_photomaker.py (random weights),
then the engine's bench_photomaker binary on the same network, on the same
thread count, one after the other in the same run, and prints a table with
the ratio and the peak resident size of each side.

    .refenv/bin/python tools/bench/bench_torch_photomaker.py --bench build/bench_photomaker --threads 4
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_common import one_network_main, torch_timing  # noqa: E402

FULL = {"hidden": 1024, "intermediate": 4096, "heads": 16, "layers": 24, "projection": 768, "projection_2": 1280,
        "id_dim": 512, "dim_head": 128, "depth": 4}


def torch_run(threads, repeat):
    import torch

    import ref_photomaker as R

    torch.set_num_threads(threads)
    torch.manual_seed(0)
    cache = {}

    def random_weight(name, shape):
        # Random weights of the transcription's shapes, made once.
        if name not in cache:
            t = torch.randn(*shape)
            cache[name] = t / (shape[1] ** 0.5) if len(shape) > 1 else (1 + 0.1 * t if name.endswith(".weight") else 0.1 * t)
        return cache[name]

    R.W = random_weight
    with torch.inference_mode():
        m = R.tower(FULL, fill=False)
        pixels = torch.randn(2, 3, 224, 224)
        prompt = torch.randn(77, 2048)
        face = torch.randn(2, 512)
        R.run(m, 2, pixels, prompt, face, 5, FULL)  # makes the fused weights before timing

        class Params(torch.nn.Module):
            def __init__(self):
                super().__init__()
                self.tower = m
                self.rest = torch.nn.ParameterList([torch.nn.Parameter(v, requires_grad=False) for v in cache.values()])

        return torch_timing(Params(), lambda: R.run(m, 2, pixels, prompt, face, 5, FULL), repeat)


def main():
    one_network_main(__file__, "bench_photomaker", "photomaker", "BM_PhotoMakerV2Encoder/%s/iterations:1/real_time",
                     torch_run)


if __name__ == "__main__":
    main()
