#!/usr/bin/env python3
"""Reference outputs of the LTX latent upsampler from diffusers'
LTX2LatentUpsamplerModel at the small width of the test sets written by
tools/test_model/ltx_upsampler.cpp (128 latent channels, 64 working channels,
one residual block per stage), filled with the shared fixture values
(tools/ref/fixture_weights.py) of "ltx_upsampler." followed by the checkpoint
name. The blur kernel of the rational resampler is not a checkpoint tensor:
the model keeps its own.

The input is the fixture stream "ltxups.z" in ggml order, [1, 128, 3, 2, 4]
(frames, height, width). Each case goes to
tests/fixtures/ltx_vae/upsampler_<case>.bin: float32 values in ggml order.
"""
import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(__file__))
from fixture_weights import fixture_tensor, uniform_pm1  # noqa: E402

from diffusers import LTX2LatentUpsamplerModel  # noqa: E402

OUT = os.path.join(os.path.dirname(__file__), "..", "..", "tests", "fixtures", "ltx_vae")

KINDS = {
    "x2": dict(spatial_upsample=True, use_rational_resampler=False),
    "x2_rational": dict(spatial_upsample=True, use_rational_resampler=True, rational_spatial_scale=2.0),
    "x1.5": dict(spatial_upsample=True, use_rational_resampler=True, rational_spatial_scale=1.5),
    "temporal": dict(spatial_upsample=False, temporal_upsample=True),
}


def build(cfg):
    """The upsampler of one kind at the test width with the fixture values."""
    model = LTX2LatentUpsamplerModel(in_channels=128, mid_channels=64, num_blocks_per_stage=1, **cfg).eval()
    sd = model.state_dict()
    for name, t in sd.items():
        if name.endswith("blur_down.kernel"):
            continue
        sd[name] = torch.from_numpy(fixture_tensor("ltx_upsampler." + name, t.shape).copy())
    model.load_state_dict(sd, strict=True)
    return model


def main():
    z = torch.from_numpy(uniform_pm1("ltxups.z", 128 * 3 * 2 * 4).reshape(1, 128, 3, 2, 4).copy())
    os.makedirs(OUT, exist_ok=True)
    for kind, cfg in KINDS.items():
        model = build(cfg)
        with torch.no_grad():
            out = model(z)
        assert torch.isfinite(out).all(), kind
        out.contiguous().numpy().astype(np.float32).tofile(os.path.join(OUT, f"upsampler_{kind}.bin"))
        print(kind, tuple(out.shape), float(out.abs().max()))


if __name__ == "__main__":
    main()
