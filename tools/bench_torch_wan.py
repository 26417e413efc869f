#!/usr/bin/env python3
"""Times the WAN 2.1 text-to-video 1.3B transformer (30 blocks, width 1536,
12 heads, FFN 8960) on a 5 x 30 x 52 latent with 512 text tokens in PyTorch
(diffusers WanTransformer3DModel), then the engine's bench_wan binary on the
same network, on the same thread count, one after the other in the same run,
and prints a table with the ratio and the peak resident size of each side.

    /work/refenv/bin/python tools/bench_torch_wan.py --bench build/bench_wan --threads 4
"""
import argparse
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_common import print_table, side_by_side, torch_timing  # noqa: E402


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
    ap = argparse.ArgumentParser()
    ap.add_argument("--bench", help="path of the bench_wan binary")
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--repeat", type=int, default=1, help="PyTorch calls (best is kept)")
    ap.add_argument("--engine-f32", action="store_true", help="engine weights in F32 instead of F16")
    ap.add_argument("--flash-attn", action="store_true", help="engine attention through flash attention")
    ap.add_argument("--torch-child", choices=["wan"], help=argparse.SUPPRESS)
    a = ap.parse_args()

    if a.torch_child:
        print(json.dumps(torch_run(a.threads, a.repeat)))
        return
    if not a.bench:
        ap.error("--bench is required")
    arg = "%d/%d" % (0 if a.engine_f32 else 1, 1 if a.flash_attn else 0)
    pairs = [("wan", "BM_Wan21T2V13B/%s/iterations:1/real_time" % arg)]
    rows, load_before, load_after = side_by_side(__file__, a.bench, a.threads, a.repeat, pairs)
    print_table("threads %d, engine weights %s, engine flash attention %s, PyTorch F32 (torch %s), load average before %s, after %s" %
                (a.threads, "F32" if a.engine_f32 else "F16", "on" if a.flash_attn else "off",
                 rows[0][1]["torch"] if rows else "?", " ".join(load_before), " ".join(load_after)), "network", rows)


if __name__ == "__main__":
    main()
