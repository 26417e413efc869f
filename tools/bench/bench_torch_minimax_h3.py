#!/usr/bin/env python3
"""Times MiniMax H3 in PyTorch (diffusers) and then the engine's
bench_minimax_h3 binary on the same work, same threads, one after the other
in the same run, and prints a table with the ratio and peak resident sizes:

- "eval": one MiniMaxH3Transformer3DModel evaluation at width 5376 (56 heads
  of 128), text width 5120, 2 refiner blocks, cut to --blocks blocks, on a
  5 x 16 x 16 latent with 28 audio frames and 128 text tokens, laid out by the
  modular pipeline's layout step (text, target audio, target video);
- "decode": one video-decoder window (7 latent frames) of a --cells x --cells
  tile through AutoencoderKLMiniMaxH3's post_quant_conv and ViT decoder at the
  published widths, --decoder-blocks blocks.

    .refenv/bin/python tools/bench/bench_torch_minimax_h3.py --bench build/bench_minimax_h3 --threads 4 \
        [--only eval] [--blocks 4] [--cells 16] [--decoder-blocks 36]
"""
import argparse
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_common import print_table, side_by_side, torch_timing  # noqa: E402


def torch_run(work, threads, repeat, blocks, cells, decoder_blocks):
    import torch

    torch.set_num_threads(threads)
    torch.manual_seed(0)
    with torch.inference_mode():
        if work == "eval":
            from diffusers import MiniMaxH3Transformer3DModel
            from diffusers.modular_pipelines.minimax_h3.before_denoise import (
                MiniMaxH3PrepareLayoutStep, patchify_video_latents)

            model = MiniMaxH3Transformer3DModel(num_layers=blocks).eval()
            L, T, H, W, A = 128, 5, 16, 16, 28
            pos, tags, vidx, aidx, tidx, _, _ = MiniMaxH3PrepareLayoutStep.build_packed_sequence(
                torch.ones(L, dtype=torch.long), T, H, W, A, (1, 2, 2), 2, 2, 0)
            x = patchify_video_latents(torch.randn(1, 24, T, H, W), (1, 2, 2))[None]
            audio = torch.randn(1, 2 * A, 32)
            ctx = torch.randn(1, L, 5120)
            times = torch.tensor([0.3, 0.25, 0.999, 1.0])
            rows = torch.zeros(pos.shape[0], dtype=torch.long)
            rows[aidx] = 1
            call = lambda: model(x, audio, ctx, times, rows, tags, pos, vidx, aidx, tidx, return_dict=False)[0]
        else:
            from diffusers import AutoencoderKLMiniMaxH3

            model = AutoencoderKLMiniMaxH3(decoder_num_layers=decoder_blocks).eval()
            z = torch.randn(1, 24, 7, cells, cells)
            call = lambda: model.decoder(model.post_quant_conv(z))
        return torch_timing(model, call, repeat)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bench", help="path of the bench_minimax_h3 binary")
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--repeat", type=int, default=1, help="PyTorch calls per work (best is kept)")
    ap.add_argument("--only", choices=["eval", "decode"], help="one work")
    ap.add_argument("--blocks", type=int, default=4, choices=[1, 4], help="transformer blocks")
    ap.add_argument("--cells", type=int, default=16, choices=[4, 16], help="decoder tile side in latent cells")
    ap.add_argument("--decoder-blocks", type=int, default=36, choices=[4, 36], help="decoder blocks")
    ap.add_argument("--torch-child", choices=["eval", "decode"], help=argparse.SUPPRESS)
    a = ap.parse_args()
    if a.torch_child:
        # The child runs with the shared runner's arguments only; the sizes come through the environment.
        env = os.environ
        print(json.dumps(torch_run(a.torch_child, a.threads, a.repeat, int(env.get("QD_MM_BLOCKS", a.blocks)),
                                   int(env.get("QD_MM_CELLS", a.cells)),
                                   int(env.get("QD_MM_DECODER_BLOCKS", a.decoder_blocks)))))
        return
    os.environ["QD_MM_BLOCKS"] = str(a.blocks)
    os.environ["QD_MM_CELLS"] = str(a.cells)
    os.environ["QD_MM_DECODER_BLOCKS"] = str(a.decoder_blocks)
    if not a.bench:
        ap.error("--bench is required")
    pairs = [(work, name) for work, name in (
        ("eval", "BM_MiniMaxH3Eval/1/0/%d/iterations:1/real_time" % a.blocks),
        ("decode", "BM_MiniMaxH3VaeDecodeWindow/1/%d/%d/iterations:1/real_time" % (a.cells, a.decoder_blocks)))
        if not a.only or a.only == work]
    rows, load_before, load_after = side_by_side(__file__, a.bench, a.threads, a.repeat, pairs)
    print_table("threads %d, engine weights F16, PyTorch F32 (torch %s), load average before %s, after %s" %
                (a.threads, rows[0][1]["torch"] if rows else "?", " ".join(load_before), " ".join(load_after)),
                "work", rows)


if __name__ == "__main__":
    main()
