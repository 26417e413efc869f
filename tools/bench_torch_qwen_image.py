#!/usr/bin/env python3
"""Times the Qwen Image transformer at its published width cut to 4 blocks
(24 heads of 128, text width 3584) on a 128 x 128 latent (4096 image tokens)
with 256 text tokens in PyTorch (diffusers QwenImageTransformer2DModel),
then the engine's bench_qwen_image binary on the same network, on the same
thread count, one after the other in the same run, and prints a table with
the ratio and the peak resident size of each side.

    /work/refenv/bin/python tools/bench_torch_qwen_image.py --bench build/bench_qwen_image --threads 4
"""
import argparse
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_common import print_table, side_by_side, torch_timing  # noqa: E402


def torch_run(threads, repeat):
    import torch
    from diffusers import QwenImageTransformer2DModel

    torch.set_num_threads(threads)
    torch.manual_seed(0)
    with torch.inference_mode():
        model = QwenImageTransformer2DModel(num_layers=4).eval()
        x = torch.randn(1, 64 * 64, 64)
        ctx = torch.randn(1, 256, 3584)
        t = torch.full((1,), 0.999)
        call = lambda: model(hidden_states=x, encoder_hidden_states=ctx, timestep=t,
                             img_shapes=[[(1, 64, 64)]], return_dict=False)[0]
        return torch_timing(model, call, repeat)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bench", help="path of the bench_qwen_image binary")
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--repeat", type=int, default=1, help="PyTorch calls (best is kept)")
    ap.add_argument("--engine-f32", action="store_true", help="engine weights in F32 instead of F16")
    ap.add_argument("--flash-attn", action="store_true", help="engine attention through flash attention")
    ap.add_argument("--torch-child", choices=["qwen"], help=argparse.SUPPRESS)
    a = ap.parse_args()

    if a.torch_child:
        print(json.dumps(torch_run(a.threads, a.repeat)))
        return
    if not a.bench:
        ap.error("--bench is required")
    arg = "%d/%d" % (0 if a.engine_f32 else 1, 1 if a.flash_attn else 0)
    pairs = [("qwen", "BM_QwenImage4Blocks/%s/iterations:1/real_time" % arg)]
    rows, load_before, load_after = side_by_side(__file__, a.bench, a.threads, a.repeat, pairs)
    print_table("threads %d, engine weights %s, engine flash attention %s, PyTorch F32 (torch %s), load average before %s, after %s" %
                (a.threads, "F32" if a.engine_f32 else "F16", "on" if a.flash_attn else "off",
                 rows[0][1]["torch"] if rows else "?", " ".join(load_before), " ".join(load_after)), "network", rows)


if __name__ == "__main__":
    main()
