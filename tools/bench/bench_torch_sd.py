#!/usr/bin/env python3
"""Times the SD 1.5-size UNet and the SD KL decoder in PyTorch (diffusers),
then the engine's bench_sd binary on the same networks, on the same thread
count, one after the other in the same run, and prints a table with the
ratio and the peak resident size of each side, one table per thread count.

Every measurement runs in its own process so that its peak resident size
(VmHWM) belongs to that network alone. PyTorch runs in F32 with the default
random initialisation. By default both sides make one warm call and report
the median of three timed ones (--repeat, --cold for a single cold call), at
4 and at 8 threads (--threads 4,8). The engine's linear weights take the type
of --weights (f32, f16, bf16, q8_0, q4_0, or q4_0r / q8_0r: Q4_0 / Q8_0 in
the CPU backend's repacking buffer where it takes them; convolution kernels stay F16 except with f32, and
with bf16 on a CPU with the BF16 dot, where they stay BF16; --weight-types adds rows of further types),
its attention --attn (plain or flash: the runner's flash switch, both served
by the tiled attention operation; ggml or ggml-flash: ggml's own operations)
and its convolutions --conv (panels: F32 patch panels into our product's
kernel, the default; rows: our F16 patch gathering; ggml: ggml's im2col;
direct: ggml's direct convolution).

    .refenv/bin/python tools/bench/bench_torch_sd.py --bench build/bench_sd
"""
import argparse
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_common import load_average, print_table, quick_side, side_by_side, torch_timing, weight_type_rows  # noqa: E402


def build_network(net):
    """The PyTorch network and its inputs (seed 0, F32): (model, inputs,
    forward) with forward(*inputs) the output tensor. tools/bench/bench_peers.py
    exports the same modules with the same weights."""
    import torch
    from diffusers import AutoencoderKL, UNet2DConditionModel

    torch.manual_seed(0)
    if net == "unet":
        # Class defaults are the SD 1.x UNet except the context width.
        model = UNet2DConditionModel(sample_size=64, cross_attention_dim=768).eval()
        x = torch.randn(2, 4, quick_side(64), quick_side(64))
        t = torch.full((2,), 999.0)
        ctx = torch.randn(2, 77, 768)
        return model, (x, t, ctx), lambda x, t, ctx: model(x, t, encoder_hidden_states=ctx).sample
    model = AutoencoderKL(
        block_out_channels=(128, 256, 512, 512),
        down_block_types=("DownEncoderBlock2D",) * 4,
        up_block_types=("UpDecoderBlock2D",) * 4,
        latent_channels=4,
        layers_per_block=2,
        sample_size=512,
    ).eval()
    z = torch.randn(1, 4, quick_side(64), quick_side(64))
    return model, (z,), lambda z: model.decode(z).sample


def torch_run(net, threads, repeat, warm):
    import torch

    torch.set_num_threads(threads)
    with torch.inference_mode():
        model, inputs, forward = build_network(net)
        return torch_timing(model, lambda: forward(*inputs), repeat, warm)


WEIGHTS = {"f32": 0, "f16": 1, "bf16": 2, "q8_0": 3, "q4_0": 4, "q4_0r": 5, "q8_0r": 6}
# plain/flash: the runner's flash switch, both served by the tiled attention
# operation; ggml/ggml-flash: the same with it off (ggml's own operations).
ATTN = {"plain": 0, "flash": 1, "ggml": 2, "ggml-flash": 3}
CONV = {"ggml": 0, "rows": 1, "direct": 2, "panels": 3}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bench", help="path of the bench_sd binary")
    ap.add_argument("--threads", default="4,8", help="thread counts, comma-separated")
    ap.add_argument("--repeat", type=int, default=3, help="timed calls per network and side")
    ap.add_argument("--cold", action="store_true", help="no warm call; the best of --repeat cold calls")
    ap.add_argument("--weights", choices=sorted(WEIGHTS), default="f16", help="engine linear weight type")
    ap.add_argument("--attn", choices=sorted(ATTN), default="plain", help="engine attention path")
    ap.add_argument("--conv", choices=sorted(CONV), default="panels", help="engine convolution path")
    ap.add_argument("--weight-types", default="",
                    help="comma-separated further engine weight types (as --weights), each network a row of its "
                         "own per type against the same PyTorch time")
    ap.add_argument("--only", choices=["unet", "vae"], help="one network")
    ap.add_argument("--torch-child", choices=["unet", "vae"], help=argparse.SUPPRESS)
    ap.add_argument("--warm", action="store_true", help=argparse.SUPPRESS)
    a = ap.parse_args()

    if a.torch_child:
        print(json.dumps(torch_run(a.torch_child, int(a.threads), a.repeat, a.warm)))
        return
    if not a.bench:
        ap.error("--bench is required")
    if a.weights in ("q4_0r", "q8_0r") and a.only != "unet":
        a.only = "unet"  # the decoder has no linear weight to repack

    types = [t.strip().lower() for t in a.weight_types.split(",") if t.strip()]
    for t in types:
        if t not in WEIGHTS or t in ("q4_0r", "q8_0r"):
            ap.error("unknown weight type %s for --weight-types" % t)
    case = {"unet": "BM_UNetSD15/%s/iterations:1/real_time", "vae": "BM_KLDecodeSD/%s/iterations:1/real_time"}

    def case_of(weights, net):
        return case[net] % ("%d/%d/%d" % (WEIGHTS[weights], ATTN[a.attn], CONV[a.conv]))

    pairs = [(net, case_of(a.weights, net)) for net in ("unet", "vae") if not a.only or a.only == net]
    for threads in [int(t) for t in a.threads.split(",")]:
        rows, load_before, load_after = side_by_side(__file__, a.bench, threads, a.repeat, pairs, warm=not a.cold)
        if weight_type_rows(a.bench, threads, rows, types, case_of, a.repeat, warm=not a.cold):
            load_after = load_average()
        print_table("threads %d, %s, engine weights %s, attention %s, convolution %s, PyTorch F32 (torch %s), "
                    "load average before %s, after %s" %
                    (threads, "cold best of %d" % a.repeat if a.cold else "warm median of %d" % a.repeat,
                     a.weights, a.attn, a.conv, rows[0][1]["torch"] if rows else "?", " ".join(load_before),
                     " ".join(load_after)), "network", rows)


if __name__ == "__main__":
    main()
