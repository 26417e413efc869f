#!/usr/bin/env python3
"""Times the WAN 2.1 text-to-video 1.3B transformer (30 blocks, width 1536,
12 heads, FFN 8960) on a 5 x 30 x 52 latent with 512 text tokens in PyTorch
(diffusers WanTransformer3DModel), then the engine's bench_wan binary on the
same network, on the same thread count, one after the other in the same run,
and prints a table with the ratio and the peak resident size of each side.

    .refenv/bin/python tools/bench/bench_torch_wan.py --bench build/bench_wan --threads 4
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_common import one_network_main, torch_timing  # noqa: E402


def torch_run(threads, repeat):
    import torch
    from diffusers import WanTransformer3DModel

    torch.set_num_threads(threads)
    torch.manual_seed(0)
    with torch.inference_mode():
        model = WanTransformer3DModel(patch_size=(1, 2, 2), num_attention_heads=12, attention_head_dim=128,
                                      in_channels=16, out_channels=16, text_dim=4096, freq_dim=256, ffn_dim=8960,
                                      num_layers=30, cross_attn_norm=True, qk_norm="rms_norm_across_heads",
                                      eps=1e-6).eval()
        x = torch.randn(1, 16, 5, 30, 52)
        ctx = torch.randn(1, 512, 4096)
        t = torch.full((1,), 999.0)
        call = lambda: model(hidden_states=x, timestep=t, encoder_hidden_states=ctx, return_dict=False)[0]
        return torch_timing(model, call, repeat)


def main():
    one_network_main(__file__, "bench_wan", "wan", "BM_Wan21T2V13B/%s/iterations:1/real_time", torch_run)


if __name__ == "__main__":
    main()
