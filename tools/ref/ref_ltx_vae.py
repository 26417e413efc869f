#!/usr/bin/env python3
"""Reference outputs of the LTX video autoencoder from diffusers'
AutoencoderKLLTX2Video at the small widths of the test set written by
tools/test_model/ltx_video_vae.cpp (128 latent channels, 32x space, 8x time),
filled with the shared fixture values (tools/ref/fixture_weights.py) under the
checkpoint names, converted here to diffusers' names.

The engine's network differs from diffusers' defaults in three settings, and
the model is built with the engine's: zero spatial padding in the decoder
(diffusers defaults to reflect), no residual shortcut around the decoder's
depth-to-space upsamplers, and a non-causal decoder. The per-channel latent
statistics ("std-of-means", "mean-of-means") are applied here around the
networks, as the engine's runner does: decode un-normalises the latent first,
encode normalises the mean.

Inputs are fixture streams in ggml order: "ltxvae.z" latents
[1, 128, T', h, w], "ltxvae.x" clips [1, 3, T, H, W] in [-1, 1].

Each case goes to tests/fixtures/ltx_vae/<case>.bin: float32 values in ggml
order (width fastest). With --names the checkpoint names and shapes are
printed instead.
"""
import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(__file__))
from fixture_weights import fixture_tensor, uniform_pm1  # noqa: E402

from diffusers import AutoencoderKLLTX2Video  # noqa: E402

OUT = os.path.join(os.path.dirname(__file__), "..", "..", "tests", "fixtures", "ltx_vae")
LATENT = 128


def build(conditioned):
    return AutoencoderKLLTX2Video(
        latent_channels=LATENT,
        block_out_channels=(128, 256, 256, 256),
        layers_per_block=(1, 1, 1, 1, 1),
        downsample_type=("spatial", "temporal", "spatiotemporal", "spatiotemporal"),
        decoder_block_out_channels=(16, 32, 64),
        decoder_layers_per_block=(1, 1, 1, 1),
        upsample_type=("spatiotemporal", "spatiotemporal", "spatiotemporal"),
        upsample_residual=(False, False, False),
        upsample_factor=(2, 2, 2),
        timestep_conditioning=conditioned,
        decoder_causal=False,
        decoder_spatial_padding_mode="zeros",
    ).eval()


def to_checkpoint(name):
    """diffusers name -> checkpoint name (without the "first_stage_model." prefix)."""
    p = name.split(".")
    if p[0] == "latents_mean":
        return "per_channel_statistics.mean-of-means"
    if p[0] == "latents_std":
        return "per_channel_statistics.std-of-means"
    half = p[0]
    if half == "encoder":
        if p[1] == "down_blocks":
            i = int(p[2])
            if p[3] == "resnets":
                return f"encoder.down_blocks.{2 * i}.res_blocks.{p[4]}." + ".".join(p[5:])
            return f"encoder.down_blocks.{2 * i + 1}." + ".".join(p[5:])  # downsamplers.0.conv.conv
        if p[1] == "mid_block":
            return "encoder.down_blocks.8.res_blocks." + p[3] + "." + ".".join(p[4:])
        return name
    if p[1] == "mid_block":
        if p[2] == "resnets":
            return "decoder.up_blocks.0.res_blocks." + p[3] + "." + ".".join(p[4:])
        return "decoder.up_blocks.0." + ".".join(p[2:])  # time_embedder
    if p[1] == "up_blocks":
        i = int(p[2])
        if p[3] == "upsamplers":
            return f"decoder.up_blocks.{2 * i + 1}." + ".".join(p[5:])
        if p[3] == "resnets":
            return f"decoder.up_blocks.{2 * i + 2}.res_blocks.{p[4]}." + ".".join(p[5:])
        return f"decoder.up_blocks.{2 * i + 2}." + ".".join(p[3:])  # time_embedder
    if p[1] == "time_embedder":
        return "decoder.last_time_embedder." + ".".join(p[2:])
    if p[1] == "scale_shift_table":
        return "decoder.last_scale_shift_table"
    return name


# Scale and offset of the fixture values of some tensors (the C++ writer uses
# the same): statistics need a positive spread, the timestep multiplier its
# usual size.
ADJUST = {
    "per_channel_statistics.std-of-means": (1.0, 1.0),
    "decoder.timestep_scale_multiplier": (1.0, 1000.0),
}


def values(ckpt, shape):
    file_shape = tuple(shape) if len(shape) else (1,)
    v = fixture_tensor(ckpt, file_shape)
    s, o = ADJUST.get(ckpt, (1.0, 0.0))
    v = v * np.float32(s) + np.float32(o)
    return torch.from_numpy(v.reshape(shape).astype(np.float32).copy())


def load(model):
    sd = {}
    for name, t in model.state_dict().items():
        sd[name] = values(to_checkpoint(name), t.shape)
    model.load_state_dict(sd, strict=True)
    return model


def stream(name, shape):
    n = int(np.prod(shape))
    return torch.from_numpy(uniform_pm1(name, n).astype(np.float32).reshape(shape).copy())


def write(name, t):
    os.makedirs(OUT, exist_ok=True)
    assert torch.isfinite(t).all(), name
    t.detach().contiguous().numpy().astype(np.float32).tofile(os.path.join(OUT, name + ".bin"))
    print(name, tuple(t.shape), float(t.abs().max()))


def stats(model):
    m = model.latents_mean.view(1, -1, 1, 1, 1)
    s = model.latents_std.view(1, -1, 1, 1, 1)
    return m, s


def decode(model, z, conditioned):
    m, s = stats(model)
    temb = torch.tensor([0.05]) if conditioned else None
    return model.decoder(z * s + m, temb)


def encode(model, x):
    m, s = stats(model)
    mean = model.encoder(x)[:, :LATENT]
    return (mean - m) / s


def main():
    if "--names" in sys.argv:
        for conditioned in (False, True):
            print("# conditioned" if conditioned else "# plain")
            for name, t in build(conditioned).state_dict().items():
                print(to_checkpoint(name), ",".join(str(d) for d in t.shape))
        return
    torch.manual_seed(0)
    with torch.no_grad():
        cond = load(build(True))
        plain = load(build(False))
        write("decode_cond_1x1x2", decode(cond, stream("ltxvae.z", (1, LATENT, 1, 1, 2)), True))
        write("decode_cond_2x1x1", decode(cond, stream("ltxvae.z", (1, LATENT, 2, 1, 1)), True))
        write("decode_plain_2x1x1", decode(plain, stream("ltxvae.z", (1, LATENT, 2, 1, 1)), False))
        write("encode_1x32x64", encode(plain, stream("ltxvae.x", (1, 3, 1, 32, 64))))
        write("encode_9x32x32", encode(plain, stream("ltxvae.x", (1, 3, 9, 32, 32))))


if __name__ == "__main__":
    main()
