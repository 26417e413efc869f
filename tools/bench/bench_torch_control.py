#!/usr/bin/env python3
"""Times one ControlNet-guided step of the SD 1.5-size networks and one
evaluation of the SVD-size video UNet in PyTorch (diffusers), then the
engine's bench_control binary on the same networks, on the same thread
count, one after the other in the same run, and prints a table with the
ratio and the peak resident size of each side.

Each measurement runs in its own process (peak resident size per network).
PyTorch runs in F32 with the default random initialisation; the engine
declares its weights F16 unless --engine-f32 is given.

    .refenv/bin/python tools/bench/bench_torch_control.py --bench build/bench_control --threads 4
"""
import argparse
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_common import print_table, side_by_side, torch_timing  # noqa: E402


def torch_run(net, threads, repeat):
    import torch
    from diffusers import ControlNetModel, UNet2DConditionModel, UNetSpatioTemporalConditionModel

    torch.set_num_threads(threads)
    torch.manual_seed(0)
    with torch.inference_mode():
        if net == "control":
            # Class defaults are the SD 1.x networks except the context width.
            unet = UNet2DConditionModel(sample_size=64, cross_attention_dim=768).eval()
            cn = ControlNetModel(cross_attention_dim=768).eval()
            x = torch.randn(2, 4, 64, 64)
            hint = torch.rand(2, 3, 512, 512)
            t = torch.full((2,), 999.0)
            ctx = torch.randn(2, 77, 768)

            def call():
                down, mid = cn(x, t, encoder_hidden_states=ctx, controlnet_cond=hint, return_dict=False)
                return unet(x, t, encoder_hidden_states=ctx, down_block_additional_residuals=down,
                            mid_block_additional_residual=mid).sample
            model = torch.nn.ModuleList([unet, cn])
        else:
            # Class defaults are the SVD UNet.
            unet = UNetSpatioTemporalConditionModel().eval()
            side = 16 if net == "svd16" else 32
            x = torch.randn(1, 4, 8, side, side)
            ctx = torch.randn(1, 1, 1024)
            ids = torch.tensor([[6.0, 127.0, 0.02]])
            call = lambda: unet(x, torch.tensor([700.0]), encoder_hidden_states=ctx, added_time_ids=ids).sample
            model = unet
        return torch_timing(model, call, repeat)

def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bench", help="path of the bench_control binary")
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--repeat", type=int, default=1)
    ap.add_argument("--engine-f32", action="store_true")
    ap.add_argument("--only", choices=["control", "svd"])
    ap.add_argument("--svd-side", type=int, choices=[16, 32], default=32,
                    help="latent side of the SVD evaluation (4 frames); 32 is the published size")
    ap.add_argument("--torch-child", choices=["control", "svd", "svd16"], help=argparse.SUPPRESS)
    a = ap.parse_args()
    if a.torch_child:
        print(json.dumps(torch_run(a.torch_child, a.threads, a.repeat)))
        return
    if not a.bench:
        ap.error("--bench is required")
    arg = 0 if a.engine_f32 else 1
    pairs = [("control", "BM_ControlNetStepSD15/%d/iterations:1/real_time" % arg),
             ("svd" if a.svd_side == 32 else "svd16", "BM_SVDUNet/%d/%d/4/iterations:1/real_time" % (arg, a.svd_side))]
    pairs = [p for p in pairs if not a.only or p[0].startswith(a.only)]
    rows, before, after = side_by_side(__file__, a.bench, a.threads, a.repeat, pairs)
    print_table("threads %d, engine weights %s, PyTorch F32, load average before %s, after %s" %
                (a.threads, "F32" if a.engine_f32 else "F16", " ".join(before), " ".join(after)), "network", rows)

if __name__ == "__main__":
    main()
