#!/usr/bin/env python3
"""Reference outputs of the HunyuanVideo autoencoder from diffusers'
AutoencoderKLHunyuanVideo15, at the channel widths the tests cut it to
(16, 32, 32, 64, 64; 32 latent channels, 16x space, 4x time), filled with the
shared fixture values (tools/ref/fixture_weights.py) under the checkpoint names of
tools/test_model/hunyuan_video_vae.cpp, converted here to diffusers' names.

Inputs are fixture streams in ggml order: "hyvae.z" latents [1, 32, T', h, w],
"hyvae.x" clips [1, 3, T, H, W]. Encoding gives the distribution mean (the
first 32 channels of the encoder output).

Each case goes to tests/fixtures/hunyuan/vae_<case>.bin: float32 values in
ggml order (width fastest).
"""
import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(__file__))
from fixture_weights import fixture_tensor, uniform_pm1  # noqa: E402

from diffusers import AutoencoderKLHunyuanVideo15  # noqa: E402

OUT = os.path.join(os.path.dirname(__file__), "..", "..", "tests", "fixtures", "hunyuan")
CH = (16, 32, 32, 64, 64)
LATENT = 32


def checkpoint_names():
    e = {}
    L, S, R, Q = len(CH), 4, 2, 2

    def conv(n, i, o, k):
        e[n + ".weight"] = (o, i, k, k, k)
        e[n + ".bias"] = (o,)

    def norm(n, c):
        e[n + ".gamma"] = (c, 1, 1, 1)

    def resnet(n, i, o):
        norm(n + "norm1", i)
        conv(n + "conv1.conv", i, o, 3)
        norm(n + "norm2", o)
        conv(n + "conv2.conv", o, o, 3)

    def mid(n, c):
        resnet(n + "block_1.", c, c)
        norm(n + "attn_1.norm", c)
        for p in ("q", "k", "v", "proj_out"):
            conv(n + "attn_1." + p, c, c, 1)
        resnet(n + "block_2.", c, c)

    conv("encoder.conv_in.conv", 3, CH[0], 3)
    inp = CH[0]
    for i in range(L):
        for j in range(2):
            resnet(f"encoder.down.{i}.block.{j}.", inp if j == 0 else CH[i], CH[i])
        if i < S:
            conv(f"encoder.down.{i}.downsample.conv.conv", CH[i], CH[i + 1] // (8 if i >= Q else 4), 3)
            inp = CH[i + 1]
        else:
            inp = CH[i]
    mid("encoder.mid.", CH[-1])
    norm("encoder.norm_out", CH[-1])
    conv("encoder.conv_out.conv", CH[-1], 2 * LATENT, 3)
    d = list(reversed(CH))
    conv("decoder.conv_in.conv", LATENT, d[0], 3)
    mid("decoder.mid.", d[0])
    inp = d[0]
    for i in range(L):
        for j in range(3):
            resnet(f"decoder.up.{i}.block.{j}.", inp if j == 0 else d[i], d[i])
        if i < S or i < R:
            conv(f"decoder.up.{i}.upsample.conv.conv", d[i], d[i + 1] * (8 if i < R else 4), 3)
            inp = d[i + 1]
        else:
            inp = d[i]
    norm("decoder.norm_out", d[-1])
    conv("decoder.conv_out.conv", d[-1], 3, 3)
    return e


def to_diffusers(name):
    half, rest = name.split(".", 1)
    blocks = "down" if half == "encoder" else "up"
    parts = rest.split(".")
    if parts[0] in ("down", "up"):
        i = parts[1]
        if parts[2] == "block":
            return f"{half}.{blocks}_blocks.{i}.resnets.{parts[3]}." + ".".join(parts[4:])
        return f"{half}.{blocks}_blocks.{i}.{parts[2]}rs.0." + ".".join(parts[3:])
    if parts[0] == "mid":
        if parts[1].startswith("block_"):
            k = int(parts[1][6:]) - 1
            return f"{half}.mid_block.resnets.{k}." + ".".join(parts[2:])
        p = {"q": "to_q", "k": "to_k", "v": "to_v"}.get(parts[2], parts[2])
        return f"{half}.mid_block.attentions.0.{p}." + ".".join(parts[3:])
    return name


def stream(name, shape):
    n = int(np.prod(shape))
    return torch.from_numpy(uniform_pm1(name, n).astype(np.float32).reshape(shape).copy())


def write(name, t):
    os.makedirs(OUT, exist_ok=True)
    assert torch.isfinite(t).all(), name
    t.detach().contiguous().numpy().astype(np.float32).tofile(os.path.join(OUT, "vae_" + name + ".bin"))
    print(name, tuple(t.shape), float(t.abs().max()))


def main():
    torch.manual_seed(0)
    model = AutoencoderKLHunyuanVideo15(block_out_channels=CH, latent_channels=LATENT).eval()
    sd = {to_diffusers(n): torch.from_numpy(fixture_tensor(n, s).copy()) for n, s in checkpoint_names().items()}
    missing, unexpected = model.load_state_dict(sd, strict=True)
    assert not missing and not unexpected
    with torch.no_grad():
        write("decode_1x2x2", model.decoder(stream("hyvae.z", (1, LATENT, 1, 2, 2))))
        write("decode_3x2x2", model.decoder(stream("hyvae.z", (1, LATENT, 3, 2, 2))))
        write("encode_17x32x32", model.encoder(stream("hyvae.x", (1, 3, 17, 32, 32)))[:, :LATENT])
        write("encode_1x32x48", model.encoder(stream("hyvae.x", (1, 3, 1, 32, 48)))[:, :LATENT])


if __name__ == "__main__":
    main()
