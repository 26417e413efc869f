#!/usr/bin/env python3
"""Times the SD3-medium-size transformer (24 joint blocks, width 1536) on a
128 x 128 latent with 154 context tokens in PyTorch (diffusers
SD3Transformer2DModel), then the engine's bench_mmdit binary on the same
network, on the same thread count, one after the other in the same run, and
prints a table with the ratio and the peak resident size of each side.

    .refenv/bin/python tools/bench/bench_torch_mmdit.py --bench build/bench_mmdit --threads 4
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_common import one_network_main, torch_timing  # noqa: E402


def torch_run(threads, repeat):
    import torch
    from diffusers import SD3Transformer2DModel

    torch.set_num_threads(threads)
    torch.manual_seed(0)
    with torch.inference_mode():
        model = SD3Transformer2DModel(sample_size=128, num_layers=24, attention_head_dim=64, num_attention_heads=24,
                                      joint_attention_dim=4096, caption_projection_dim=1536,
                                      pooled_projection_dim=2048, pos_embed_max_size=192).eval()
        x = torch.randn(1, 16, 128, 128)
        ctx = torch.randn(1, 154, 4096)
        y = torch.randn(1, 2048)
        t = torch.full((1,), 999.0)
        call = lambda: model(hidden_states=x, encoder_hidden_states=ctx, pooled_projections=y, timestep=t).sample
        return torch_timing(model, call, repeat)


def main():
    one_network_main(__file__, "bench_mmdit", "mmdit", "BM_MMDiTSD3Medium/%s/iterations:1/real_time", torch_run)


if __name__ == "__main__":
    main()
