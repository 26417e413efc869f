#!/usr/bin/env python3
"""Times Mage Flow's networks in PyTorch and in the engine (bench_mage), one
after the other in the same run on the same thread count, and prints a table
with the ratio and the peak resident size of each side:

  vae   one decode of a 64 x 64 latent (1024 x 1024 pixels) by the float32
        form of the transcription in tools/ref/ref_mage_vae.py (published size);
  flow  one evaluation of the transformer at published width cut to 2 blocks
        on 4096 image and 256 text tokens: diffusers' Qwen Image network with
        Mage Flow's sizes (patch 1, 128 channels, text width 2560).

    .refenv/bin/python tools/bench/bench_torch_mage.py --bench build/bench_mage --threads 4
"""
import argparse
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_common import print_table, side_by_side, torch_timing  # noqa: E402


class Weights:
    """What torch_timing counts for a transcription without a module."""

    def __init__(self, cache):
        self.cache = cache

    def parameters(self):
        return []


def torch_vae(threads, repeat):
    import torch

    import ref_mage_vae as r

    torch.set_num_threads(threads)
    torch.set_default_dtype(torch.float32)
    z = torch.randn(1, 128, 64, 64)
    with torch.inference_mode():
        r.denoiser("pipeline", torch.randn(1, 128, 1, 1), r.Sizes())  # builds the weight cache
        return torch_timing(Weights(r.param), lambda: r.denoiser("pipeline", z, r.Sizes()), repeat)


def torch_flow(threads, repeat):
    import torch
    from diffusers import QwenImageTransformer2DModel

    torch.set_num_threads(threads)
    torch.manual_seed(0)
    with torch.inference_mode():
        model = QwenImageTransformer2DModel(patch_size=1, in_channels=128, out_channels=128, num_layers=2,
                                            joint_attention_dim=2560).eval()
        x = torch.randn(1, 64 * 64, 128)
        ctx = torch.randn(1, 256, 2560)
        t = torch.full((1,), 0.999)
        call = lambda: model(hidden_states=x, encoder_hidden_states=ctx, timestep=t, img_shapes=[[(1, 64, 64)]],
                             return_dict=False)[0]
        return torch_timing(model, call, repeat)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bench", help="path of the bench_mage binary")
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--repeat", type=int, default=1)
    ap.add_argument("--engine-f32", action="store_true", help="engine matrices in F32 instead of F16")
    ap.add_argument("--only", choices=["vae", "flow"])
    ap.add_argument("--torch-child", choices=["vae", "flow"], help=argparse.SUPPRESS)
    ap.add_argument("--warm", action="store_true", help=argparse.SUPPRESS)
    a = ap.parse_args()
    if a.torch_child:
        run = torch_vae if a.torch_child == "vae" else torch_flow
        print(json.dumps(run(a.threads, a.repeat)))
        return
    if not a.bench:
        ap.error("--bench is required")
    arg = "%d/0" % (0 if a.engine_f32 else 1)
    pairs = [("vae", "BM_MageVAEDecode64/%s/iterations:1/real_time" % arg),
             ("flow", "BM_MageFlow2Blocks/%s/iterations:1/real_time" % arg)]
    pairs = [p for p in pairs if a.only in (None, p[0])]
    rows, before, after = side_by_side(__file__, a.bench, a.threads, a.repeat, pairs)
    print_table("threads %d, engine matrices %s, PyTorch F32, load average before %s, after %s" %
                (a.threads, "F32" if a.engine_f32 else "F16", " ".join(before), " ".join(after)), "network", rows)


if __name__ == "__main__":
    main()
