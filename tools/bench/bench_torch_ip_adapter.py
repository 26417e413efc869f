#!/usr/bin/env python3
"""Times the IP-Adapter perceiver resampler at the size of the published
SDXL "plus" adapters (diffusers' IPAdapterPlusImageProjection: embed 1280,
hidden 1280, 20 heads of 64, depth 4, 16 queries, feed-forward x4, output
2048) on [1, 257, 1280] ViT-H hidden states in PyTorch, then the engine's
bench_ip_adapter binary on the same network, on the same thread count, one
after the other in the same run, and prints a table with the ratio and the
peak resident size of each side.

    .refenv/bin/python tools/bench/bench_torch_ip_adapter.py --bench build/bench_ip_adapter --threads 4
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_common import one_network_main, torch_timing  # noqa: E402


def torch_run(threads, repeat):
    import torch
    from diffusers.models.embeddings import IPAdapterPlusImageProjection

    torch.set_num_threads(threads)
    torch.manual_seed(0)
    with torch.inference_mode():
        model = IPAdapterPlusImageProjection(embed_dims=1280, output_dims=2048, hidden_dims=1280, depth=4,
                                             dim_head=64, heads=20, num_queries=16, ffn_ratio=4).eval()
        x = torch.randn(1, 257, 1280)
        return torch_timing(model, lambda: model(x), repeat)


def main():
    one_network_main(__file__, "bench_ip_adapter", "ip_adapter", "BM_IPAdapterResampler/%s/iterations:1/real_time",
                     torch_run)


if __name__ == "__main__":
    main()
