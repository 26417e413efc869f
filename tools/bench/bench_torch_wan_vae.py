#!/usr/bin/env python3
"""Times the Wan 2.1 video autoencoder in PyTorch (diffusers' AutoencoderKLWan
at its default, published widths) and then the engine's bench_wan_vae binary
on the same work, on the same thread count, one after the other in the same
run, and prints a table with the ratio and the peak resident size of each.

Work: a decode of a 5-frame 32x32 latent (17 frames of 256x256) and an encode
of 17 frames of 256x256. Every measurement runs in its own process so that
its peak resident size (VmHWM) belongs to that work alone. PyTorch runs in
F32 with its default random initialisation; the engine declares its kernels
F16 (as a half-precision checkpoint) unless --engine-f32 is given.

    .refenv/bin/python tools/bench/bench_torch_wan_vae.py --bench build/bench_wan_vae --threads 4
"""
import argparse
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_common import print_table, side_by_side, torch_timing  # noqa: E402


def torch_run(work, threads, repeat):
    import torch
    from diffusers import AutoencoderKLWan

    torch.set_num_threads(threads)
    torch.manual_seed(0)
    with torch.inference_mode():
        model = AutoencoderKLWan().eval()
        if work == "decode":
            z = torch.randn(1, 16, 5, 32, 32)
            call = lambda: model.decode(z).sample
        else:
            x = torch.rand(1, 3, 17, 256, 256) * 2 - 1
            call = lambda: model.encode(x).latent_dist.mean
        return torch_timing(model, call, repeat)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bench", help="path of the bench_wan_vae binary")
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--repeat", type=int, default=1, help="PyTorch calls per work (best is kept)")
    ap.add_argument("--engine-f32", action="store_true", help="engine kernels in F32 instead of F16")
    ap.add_argument("--only", choices=["decode", "encode"], help="one direction")
    ap.add_argument("--torch-child", choices=["decode", "encode"], help=argparse.SUPPRESS)
    a = ap.parse_args()

    if a.torch_child:
        print(json.dumps(torch_run(a.torch_child, a.threads, a.repeat)))
        return
    if not a.bench:
        ap.error("--bench is required")

    arg = 0 if a.engine_f32 else 1
    pairs = [(work, name) for work, name in (("decode", "BM_WanDecode/%d/iterations:1/real_time" % arg),
                                             ("encode", "BM_WanEncode/%d/iterations:1/real_time" % arg))
             if not a.only or a.only == work]
    rows, load_before, load_after = side_by_side(__file__, a.bench, a.threads, a.repeat, pairs)
    print_table("threads %d, engine kernels %s, PyTorch F32 (torch %s), load average before %s, after %s" %
                (a.threads, "F32" if a.engine_f32 else "F16", rows[0][1]["torch"] if rows else "?",
                 " ".join(load_before), " ".join(load_after)), "work", rows)


if __name__ == "__main__":
    main()
