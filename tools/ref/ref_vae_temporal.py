#!/usr/bin/env python3
"""Reference output of the KL autoencoder's video decoder for the engine's
tests.

Builds diffusers' TemporalDecoder (the decoder of its temporal-decoder
autoencoder: every residual block a spatial block, a residual block along
the frames and a learned blend; the output convolution followed by one along
the frames) at block widths 32, 64, 128, 128, fills every weight with the
shared fixture values under the engine's checkpoint names (convolution
kernels rounded through float16, as the engine holds them; each blend factor
40 times its fixture value, so that the blends lie far from one half), and
writes the decoded frames of a fixed three-frame latent to
tests/fixtures/vae_temporal/.
"""
import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(__file__))
from fixture_weights import conv_kernel_as_held, fixture_tensor, uniform_pm1  # noqa: E402
from diffusers.models.autoencoders.autoencoder_kl_temporal_decoder import TemporalDecoder  # noqa: E402

OUT = os.path.join(os.path.dirname(__file__), "..", "..", "tests", "fixtures", "vae_temporal")
PREFIX = "first_stage_model.decoder."
LEVELS = 4
FRAMES, H, W = 3, 3, 4
MIX_SCALE = 40.0

SPATIAL = {"norm1": "norm1", "conv1": "conv1", "norm2": "norm2", "conv2": "conv2", "conv_shortcut": "nin_shortcut"}
TEMPORAL = {"norm1": "in_layers.0", "conv1": "in_layers.2", "norm2": "out_layers.0", "conv2": "out_layers.3"}
ATTENTION = {"group_norm": "norm", "to_q": "q", "to_k": "k", "to_v": "v", "to_out": "proj_out"}


def resnet_name(rest):
    """A spatio-temporal residual block's parameter below the block."""
    if rest[0] == "spatial_res_block":
        return ".".join([SPATIAL[rest[1]]] + rest[2:])
    if rest[0] == "temporal_res_block":
        return "time_stack." + ".".join([TEMPORAL[rest[1]]] + rest[2:])
    assert rest == ["time_mixer", "mix_factor"], rest
    return "mix_factor"


def engine_name(name):
    p = name.split(".")
    if p[0] in ("conv_in", "conv_out"):
        return PREFIX + name
    if p[0] == "conv_norm_out":
        return PREFIX + "norm_out." + p[1]
    if p[0] == "time_conv_out":
        return PREFIX + "conv_out.time_mix_conv." + p[1]
    if p[0] == "mid_block":
        if p[1] == "resnets":
            return PREFIX + f"mid.block_{int(p[2]) + 1}." + resnet_name(p[3:])
        return PREFIX + "mid.attn_1." + ATTENTION[p[3]] + "." + p[-1]
    if p[0] == "up_blocks":
        level = LEVELS - 1 - int(p[1])
        if p[2] == "resnets":
            return PREFIX + f"up.{level}.block.{p[3]}." + resnet_name(p[4:])
        return PREFIX + f"up.{level}.upsample.conv." + p[-1]  # upsamplers.0.conv
    raise KeyError(name)


def values(name, shape):
    v = fixture_tensor(name, shape)
    if name.endswith("mix_factor"):
        return v * np.float32(MIX_SCALE)
    return conv_kernel_as_held(v)


def main():
    os.makedirs(OUT, exist_ok=True)
    dec = TemporalDecoder(in_channels=4, out_channels=3, block_out_channels=(32, 64, 128, 128),
                          layers_per_block=2).eval()
    names = []
    with torch.no_grad():
        for name, p in dec.named_parameters():
            en = engine_name(name)
            p.copy_(torch.from_numpy(values(en, tuple(p.shape))))
            names.append((en, tuple(p.shape)))
    assert len(set(n for n, _ in names)) == len(names)
    # frames on the batch axis, as the engine holds them ([W, H, C, T])
    z = torch.from_numpy(uniform_pm1("input.video_latent", FRAMES * 4 * H * W).reshape(FRAMES, 4, H, W))
    with torch.no_grad():
        frames = dec(z, image_only_indicator=torch.zeros(1, FRAMES), num_frames=FRAMES)
    frames.numpy().astype("<f4").tofile(os.path.join(OUT, "decode_3x3x24x32.bin"))
    with open(os.path.join(OUT, "tensors.txt"), "w") as f:
        f.write(f"# name and PyTorch shape of every weight; torch {torch.__version__}\n")
        for en, shape in sorted(names):
            f.write(en + " " + ",".join(str(s) for s in shape) + "\n")
    print("decoded", tuple(frames.shape), float(frames.abs().max()), len(names), "tensors")


if __name__ == "__main__":
    main()
