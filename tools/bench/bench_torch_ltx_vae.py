#!/usr/bin/env python3
"""Times one LTX video autoencoder decode in PyTorch (diffusers'
AutoencoderKLLTX2Video decoder at the published widths: stages of 1024, 512,
256 and 128 channels, 5 residual blocks each) and then the engine's
bench_ltx_vae binary on the same work, same threads, one after the other in
the same run, and prints a table with the ratio and peak resident sizes.

The diffusers decoder is built as the engine's network is: non-causal, zero
spatial padding, no shortcut around the upsamplers. The latent is 8 x 8 with
3 frames (17 frames of 256 x 256 out).

    .refenv/bin/python tools/bench/bench_torch_ltx_vae.py --bench build/bench_ltx_vae --threads 4
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_common import one_network_main, torch_timing  # noqa: E402


def torch_run(threads, repeat):
    import torch
    from diffusers import AutoencoderKLLTX2Video

    torch.set_num_threads(threads)
    torch.manual_seed(0)
    with torch.inference_mode():
        vae = AutoencoderKLLTX2Video(upsample_residual=(False, False, False), decoder_causal=False,
                                     decoder_spatial_padding_mode="zeros").eval()
        z = torch.randn(1, 128, 3, 8, 8)
        return torch_timing(vae.decoder, lambda: vae.decoder(z, None, causal=False), repeat)


if __name__ == "__main__":
    one_network_main(__file__, "bench_ltx_vae", "decode", "BM_LTXVideoDecode/%s/iterations:1/real_time", torch_run)
