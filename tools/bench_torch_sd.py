#!/usr/bin/env python3
"""Times the SD 1.5-size UNet and the SD KL decoder in PyTorch (diffusers),
then the engine's bench_sd binary on the same networks, on the same thread
count, one after the other in the same run, and prints a table with the
ratio and the peak resident size of each side.

Every measurement runs in its own process so that its peak resident size
(VmHWM) belongs to that network alone. PyTorch runs in F32 with the default
random initialisation; the engine declares its conv and linear weights F16
(as a half-precision checkpoint) unless --engine-f32 is given; the engine's
attention runs as plain products unless --flash-attn is given.

    /work/refenv/bin/python tools/bench_torch_sd.py --bench build/bench_sd --threads 4
"""
import argparse
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_common import print_table, side_by_side, torch_timing  # noqa: E402


def torch_run(net, threads, repeat):
    import torch
    from diffusers import AutoencoderKL, UNet2DConditionModel

    torch.set_num_threads(threads)
    torch.manual_seed(0)
    with torch.inference_mode():
        if net == "unet":
            # Class defaults are the SD 1.x UNet except the context width.
            model = UNet2DConditionModel(sample_size=64, cross_attention_dim=768).eval()
            x = torch.randn(2, 4, 64, 64)
            t = torch.full((2,), 999.0)
            ctx = torch.randn(2, 77, 768)
            call = lambda: model(x, t, encoder_hidden_states=ctx).sample
        else:
            model = AutoencoderKL(
                block_out_channels=(128, 256, 512, 512),
                down_block_types=("DownEncoderBlock2D",) * 4,
                up_block_types=("UpDecoderBlock2D",) * 4,
                latent_channels=4,
                layers_per_block=2,
                sample_size=512,
            ).eval()
            z = torch.randn(1, 4, 64, 64)
            call = lambda: model.decode(z).sample
        return torch_timing(model, call, repeat)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bench", help="path of the bench_sd binary")
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--repeat", type=int, default=1, help="PyTorch calls per network (best is kept)")
    ap.add_argument("--engine-f32", action="store_true", help="engine weights in F32 instead of F16")
    ap.add_argument("--flash-attn", action="store_true", help="engine attention through flash attention")
    ap.add_argument("--only", choices=["unet", "vae"], help="one network")
    ap.add_argument("--torch-child", choices=["unet", "vae"], help=argparse.SUPPRESS)
    a = ap.parse_args()

    if a.torch_child:
        print(json.dumps(torch_run(a.torch_child, a.threads, a.repeat)))
        return
    if not a.bench:
        ap.error("--bench is required")

    arg = "%d/%d" % (0 if a.engine_f32 else 1, 1 if a.flash_attn else 0)
    pairs = [(net, name) for net, name in (("unet", "BM_UNetSD15/%s/iterations:1/real_time" % arg),
                                           ("vae", "BM_KLDecodeSD/%s/iterations:1/real_time" % arg))
             if not a.only or a.only == net]
    rows, load_before, load_after = side_by_side(__file__, a.bench, a.threads, a.repeat, pairs)
    print_table("threads %d, engine weights %s, engine flash attention %s, PyTorch F32 (torch %s), load average before %s, after %s" %
                (a.threads, "F32" if a.engine_f32 else "F16", "on" if a.flash_attn else "off",
                 rows[0][1]["torch"] if rows else "?", " ".join(load_before), " ".join(load_after)), "network", rows)


if __name__ == "__main__":
    main()
