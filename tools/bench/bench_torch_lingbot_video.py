#!/usr/bin/env python3
"""Times the LingBot Video transformer at its published width cut to 2
blocks (2048, 16 heads of 128, text width 2560, dense feed-forward 6144; block
0 dense, block 1 a mixture of 128 experts of width 768 with 8 per token in 4
groups and the shared expert) on a 5 x 30 x 52 latent (1950 video tokens)
with 256 text tokens in PyTorch (the transcription of tools/ref/ref_lingbot_video.py,
its experts in transformers' DeepseekV3MoE, built once), then the engine's
bench_lingbot_video binary on the same network, on the same thread count,
one after the other in the same run, and prints a table with the ratio and
the peak resident size of each side.

    .refenv/bin/python tools/bench/bench_torch_lingbot_video.py --bench build/bench_lingbot_video --threads 4
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_common import one_network_main, torch_timing  # noqa: E402


def torch_run(threads, repeat):
    import torch

    import ref_lingbot_video as rlv

    torch.set_num_threads(threads)
    torch.manual_seed(0)
    rlv.D, rlv.TEXT, rlv.FFN = 2048, 2560, 6144
    spec = dict(in_ch=16, out_ch=16, depth=2, sparse={1}, experts=128, expert_width=768)
    with torch.inference_mode():
        weights = torch.nn.ParameterDict()
        for name, shape in rlv.tensor_shapes(spec).items():
            fan_in = max(1, int(torch.tensor(shape[1:]).prod()) if len(shape) > 1 else 1)
            a = 1.0 / fan_in ** 0.5 if len(shape) > 1 else 0.1
            v = (torch.rand(shape) * 2 - 1) * a + (1.0 if len(shape) == 1 and name.endswith(".weight") else 0.0)
            weights[name.replace(".", "/")] = torch.nn.Parameter(v, requires_grad=False)
        W = {k.replace("/", "."): v for k, v in weights.items()}
        rlv.build_experts(W, spec)
        x = torch.randn(16, 5, 30, 52)
        ctx = torch.randn(256, 2560)
        t = torch.tensor(999.0)
        call = lambda: rlv.forward(W, spec, x, t, ctx)
        return torch_timing(weights, call, repeat)


def main():
    one_network_main(__file__, "bench_lingbot_video", "lingbot_video",
                     "BM_LingBotVideo2Blocks/%s/iterations:1/real_time", torch_run)


if __name__ == "__main__":
    main()
