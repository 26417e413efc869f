#!/usr/bin/env python3
"""Times ESRGAN x4 (23 blocks) on a 256x256 tile with spandrel's RRDBNet and
a tiny-autoencoder decode of a 128x128 latent with diffusers'
AutoencoderTiny, then the engine's bench_esrgan binary on the same networks,
on the same thread count, one after the other in the same run, and prints a
table with the ratio and the peak resident size of each side.

Every measurement runs in its own process so that its peak resident size
(VmHWM) belongs to that network alone. PyTorch runs in F32 with its default
random initialisation; the engine keeps convolution kernels in F16.

    .refenv/bin/python tools/bench/bench_torch_upscale.py --bench build/bench_esrgan --threads 4
"""
import argparse
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_common import print_table, quick_side, side_by_side, torch_timing  # noqa: E402


def torch_run(net, threads, repeat):
    import torch

    torch.set_num_threads(threads)
    torch.manual_seed(0)
    with torch.inference_mode():
        if net == "esrgan":
            from spandrel.architectures.ESRGAN.__arch.RRDB import RRDBNet
            model = RRDBNet(num_blocks=23, scale=4).eval()
            x = torch.rand(1, 3, quick_side(256), quick_side(256))
            call = lambda: model(x)
        else:
            from diffusers import AutoencoderTiny
            model = AutoencoderTiny(latent_channels=4).eval()
            z = torch.randn(1, 4, quick_side(128), quick_side(128))
            call = lambda: model.decoder(z)
        return torch_timing(model, call, repeat)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bench", help="path of the bench_esrgan binary")
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--repeat", type=int, default=1, help="PyTorch calls per network (best is kept)")
    ap.add_argument("--torch-child", choices=["esrgan", "taesd"], help=argparse.SUPPRESS)
    a = ap.parse_args()
    if a.torch_child:
        print(json.dumps(torch_run(a.torch_child, a.threads, a.repeat)))
        return
    if not a.bench:
        ap.error("--bench is required")
    pairs = [("esrgan", "BM_EsrganX4Tile256/iterations:1/real_time"),
             ("taesd", "BM_TaesdDecode128/iterations:1/real_time")]
    rows, load_before, load_after = side_by_side(__file__, a.bench, a.threads, a.repeat, pairs)
    print_table("threads %d, PyTorch F32 (torch %s), engine F16 kernels, load average before %s, after %s" %
                (a.threads, rows[0][1]["torch"], " ".join(load_before), " ".join(load_after)), "network", rows)


if __name__ == "__main__":
    main()
