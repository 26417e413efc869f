#!/usr/bin/env python3
"""Reference of the LTX latent upscale stage between the two sampling passes
of an LTX audio-video request: the sampled (normalised) video latent is
un-normalised with the video autoencoder's per-channel statistics, enlarged by
the latent upsampler and normalised again.

Pieces, all diffusers 0.43:
  * un-normalise: LTX2LatentUpsamplePipeline._denormalize_latents (what that
    pipeline does with latents_normalized=True), scaling factor 1.0;
  * network: LTX2LatentUpsamplerModel at the test width (128 latent channels,
    64 working channels, one residual block per stage), filled with the
    shared fixture values of "ltx_upsampler." + checkpoint name
    (tools/ref/ref_ltx_upsampler.py's build);
  * normalise: LTX2Pipeline._normalize_latents (how the second pass takes
    given latents).
Statistics: the autoencoder's latents_mean / latents_std buffers are the
checkpoint's "per_channel_statistics.mean-of-means" / "std-of-means" of the
video autoencoder test set (tools/test_model/ltx_video_vae.cpp: fixture
values, the spread offset by 1).

Input: the fixture stream "ltxav_upscale.z" in ggml order [4, 2, 3, 128]
(width, height, frames, channels). Output per kind:
tests/fixtures/ltx/upscale_<kind>.bin, float32 in ggml order.

    ATEN_CPU_CAPABILITY=default .refenv/bin/python tools/ref/ref_ltxav_upscale.py
"""
import os
import sys

os.environ.setdefault("ATEN_CPU_CAPABILITY", "default")

import numpy as np  # noqa: E402
import torch  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fixture_weights import fixture_tensor, uniform_pm1  # noqa: E402
from ref_ltx_upsampler import KINDS, build  # noqa: E402

from diffusers import LTX2LatentUpsamplePipeline, LTX2Pipeline  # noqa: E402

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "fixtures", "ltx")
W, H, T, C = 4, 2, 3, 128
CASES = ("x2", "x1.5", "temporal")


def main():
    z = torch.from_numpy(uniform_pm1("ltxav_upscale.z", W * H * T * C).reshape(1, C, T, H, W).copy())
    mean = torch.from_numpy(fixture_tensor("per_channel_statistics.mean-of-means", (C,)).copy())
    std = torch.from_numpy(fixture_tensor("per_channel_statistics.std-of-means", (C,)).copy()) + 1.0
    os.makedirs(OUT, exist_ok=True)
    for kind in CASES:
        with torch.no_grad():
            raw = LTX2LatentUpsamplePipeline._denormalize_latents(z, mean, std, 1.0)
            up = build(KINDS[kind])(raw)
            out = LTX2Pipeline._normalize_latents(up, mean, std, 1.0)
        assert torch.isfinite(out).all(), kind
        out.contiguous().numpy().astype(np.float32).tofile(os.path.join(OUT, "upscale_%s.bin" % kind))
        print(kind, tuple(out.shape), float(out.abs().max()))


if __name__ == "__main__":
    main()
