#!/usr/bin/env python3
"""Times the LTX audio-video transformer in PyTorch (diffusers
LTX2VideoTransformer3DModel) and then the engine's bench_ltx binary on the
same work, on the same thread count, one after the other in the same run,
and prints a table with the ratio and the peak resident size of each side.

One evaluation at the published widths: video stream 4096 (32 heads of 128),
audio stream 2048 (32 heads of 64), text contexts 4096 and 2048 wide with
1024 tokens, cut to 4 blocks, on a 4 x 15 x 22 video latent (1320 tokens)
and 27 audio latent frames, split-half rotary pairs.

    .refenv/bin/python tools/bench/bench_torch_ltx.py --bench build/bench_ltx --threads 4
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_common import one_network_main, torch_timing  # noqa: E402


def torch_run(threads, repeat):
    import torch
    from diffusers import LTX2VideoTransformer3DModel

    torch.set_num_threads(threads)
    torch.manual_seed(0)
    with torch.inference_mode():
        model = LTX2VideoTransformer3DModel(num_layers=4, rope_type="split", use_prompt_embeddings=False).eval()
        T, H, W, frames = 4, 15, 22, 27
        x = torch.randn(1, T * H * W, 128)
        a = torch.randn(1, frames, 128)
        cv = torch.randn(1, 1024, 4096)
        ca = torch.randn(1, 1024, 2048)
        t = torch.full((1,), 500.0)
        call = lambda: model(hidden_states=x, audio_hidden_states=a, encoder_hidden_states=cv,
                             audio_encoder_hidden_states=ca, timestep=t, sigma=t, num_frames=T, height=H,
                             width=W, fps=24.0, audio_num_frames=frames, return_dict=False)[0]
        return torch_timing(model, call, repeat)


def main():
    one_network_main(__file__, "bench_ltx", "ltx", "BM_LTXAVEval/%s/iterations:1/real_time", torch_run)


if __name__ == "__main__":
    main()
