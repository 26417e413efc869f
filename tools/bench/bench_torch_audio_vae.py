#!/usr/bin/env python3
"""Times the audio autoencoders in PyTorch and in the engine (bench_audio_vae),
one after the other in the same run on the same thread count, and prints a
table with the ratio and the peak resident size of each side:

  ltx      one LTX audio decode of 8 latent frames at the published widths:
           diffusers' AutoencoderKLLTX2Audio decoder and LTX2VocoderWithBWE
           (1536-wide vocoder, 512-wide bandwidth extension), random weights;
  minimax  one MiniMax H3 audio decode of 10 latent frames per channel, both
           channels as a batch of 2: AutoencoderKLMiniMaxH3Audio, random weights.

    .refenv/bin/python tools/bench/bench_torch_audio_vae.py --bench build/bench_audio_vae --threads 4
"""
import argparse
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_common import print_table, side_by_side, torch_timing  # noqa: E402


class Both:
    """The parameters of two modules, for torch_timing's count."""

    def __init__(self, *modules):
        self.modules = modules

    def parameters(self):
        for m in self.modules:
            yield from m.parameters()


def torch_ltx(threads, repeat):
    import torch
    from diffusers import AutoencoderKLLTX2Audio
    from diffusers.pipelines.ltx2.vocoder import LTX2VocoderWithBWE

    torch.set_num_threads(threads)
    torch.manual_seed(0)
    with torch.inference_mode():
        ae = AutoencoderKLLTX2Audio().eval()
        voc = LTX2VocoderWithBWE(final_act_fn="clamp").eval()
        z = torch.randn(1, 8, 8, 16)
        call = lambda: voc(ae.decode(z).sample)
        return torch_timing(Both(ae.decoder, voc), call, repeat)


def torch_minimax(threads, repeat):
    import torch
    from diffusers import AutoencoderKLMiniMaxH3Audio

    torch.set_num_threads(threads)
    torch.manual_seed(0)
    with torch.inference_mode():
        ae = AutoencoderKLMiniMaxH3Audio().eval()
        z = torch.randn(2, 32, 10)
        call = lambda: ae.decode(z).sample
        return torch_timing(Both(ae.decoder, ae.dec_in_proj), call, repeat)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bench", help="path of the bench_audio_vae binary")
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--repeat", type=int, default=1)
    ap.add_argument("--only", choices=["ltx", "minimax"])
    ap.add_argument("--torch-child", choices=["ltx", "minimax"], help=argparse.SUPPRESS)
    a = ap.parse_args()
    if a.torch_child:
        run = torch_ltx if a.torch_child == "ltx" else torch_minimax
        print(json.dumps(run(a.threads, a.repeat)))
        return
    if not a.bench:
        ap.error("--bench is required")
    pairs = [("ltx", "BM_LtxAudioDecode/iterations:1/real_time"),
             ("minimax", "BM_MiniMaxH3AudioDecode/iterations:1/real_time")]
    if a.only:
        pairs = [p for p in pairs if p[0] == a.only]
    rows, load_before, load_after = side_by_side(__file__, a.bench, a.threads, a.repeat, pairs)
    print_table("threads %d, engine F32 weights, PyTorch F32 (torch %s), load average before %s, after %s" %
                (a.threads, rows[0][1]["torch"] if rows else "?", " ".join(load_before), " ".join(load_after)),
                "network", rows)


if __name__ == "__main__":
    main()
