#!/usr/bin/env python3
"""Times one LTX video autoencoder decode in PyTorch (diffusers'
AutoencoderKLLTX2Video decoder at the published widths: stages of 1024, 512,
256 and 128 channels, 5 residual blocks each) and then the engine's
bench_ltx_vae binary on the same work, same threads, one after the other in
the same run, and prints a table with the ratio and peak resident sizes.

The diffusers decoder is built as the engine's network is: non-causal, zero
spatial padding, no shortcut around the upsamplers. The latent has 3 frames
(17 frames out), 8 x 8 (256 x 256 pixels) or, with --large, 15 x 26
(480 x 832 pixels).

    /work/refenv/bin/python tools/bench_torch_ltx_vae.py --bench build/bench_ltx_vae --threads 4
"""
import argparse
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_common import print_table, side_by_side, torch_timing  # noqa: E402


def torch_run(threads, repeat, large):
    import torch

    torch.set_num_threads(threads)
    torch.manual_seed(0)
    with torch.inference_mode():
        from diffusers import AutoencoderKLLTX2Video

        vae = AutoencoderKLLTX2Video(upsample_residual=(False, False, False), decoder_causal=False,
                                     decoder_spatial_padding_mode="zeros").eval()
        model = vae.decoder
        z = torch.randn(1, 128, 3, 15, 26) if large else torch.randn(1, 128, 3, 8, 8)
        call = lambda: model(z, None, causal=False)
        return torch_timing(model, call, repeat)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bench", help="path of the bench_ltx_vae binary")
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--repeat", type=int, default=1, help="PyTorch calls (best is kept)")
    ap.add_argument("--engine-f32", action="store_true", help="engine kernels in F32 instead of F16")
    ap.add_argument("--large", action="store_true", help="decode a 15 x 26 latent instead of 8 x 8")
    ap.add_argument("--torch-child", choices=["decode", "decode_large"], help=argparse.SUPPRESS)
    a = ap.parse_args()
    if a.torch_child:
        print(json.dumps(torch_run(a.threads, a.repeat, a.torch_child == "decode_large")))
        return
    if not a.bench:
        ap.error("--bench is required")
    arg = 0 if a.engine_f32 else 1
    size = "15/26" if a.large else "8/8"
    work = "decode_large" if a.large else "decode"
    pairs = [(work, "BM_LTXVideoDecode/%d/%s/iterations:1/real_time" % (arg, size))]
    rows, load_before, load_after = side_by_side(__file__, a.bench, a.threads, a.repeat, pairs)
    print_table("threads %d, engine kernels %s, PyTorch F32 (torch %s), load average before %s, after %s" %
                (a.threads, "F32" if a.engine_f32 else "F16", rows[0][1]["torch"] if rows else "?",
                 " ".join(load_before), " ".join(load_after)), "work", rows)


if __name__ == "__main__":
    main()
