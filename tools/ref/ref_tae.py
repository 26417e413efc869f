#!/usr/bin/env python3
"""Reference outputs of the tiny image autoencoder for the engine's tests.

Builds diffusers' AutoencoderTiny encoder and decoder at their published size
(64 channels) for 4, 16 and 32 latent channels, fills every weight with the
shared fixture values under the tiny-autoencoder file names
("decoder.layers.N...", "encoder.layers.N...", convolution kernels rounded
through float16 as the engine holds them), and writes decodes and encodes
of fixed inputs to tests/fixtures/tae/.

The network works on [0, 1] images; diffusers' wrappers map to and from
[-1, 1] around it, so the script feeds 2x - 1 and maps the decoder's output
back with (y + 1) / 2.

The 32-channel models carry a widening branch in the blocks at the lowest
resolution ("pool.0" 1x1 conv to 4x channels, "pool.1" group norm with 4
groups, relu, "pool.3" 1x1 conv back, added to the block's input before the
main path) which AutoencoderTiny lacks: it is added here by a wrapper written
from the model description, and the 2x2 folding of their latents (channel
c*4 + dy*2 + dx at (x, y) holds channel c at (2x + dx, 2y + dy)) is done here
as well.
"""
import os
import sys

import numpy as np
import torch
import torch.nn as nn

sys.path.insert(0, os.path.dirname(__file__))
from fixture_weights import conv_kernel_as_held, fixture_tensor, uniform_pm1  # noqa: E402
from diffusers import AutoencoderTiny  # noqa: E402
from diffusers.models.unets.unet_2d_blocks import AutoencoderTinyBlock  # noqa: E402

OUT = os.path.join(os.path.dirname(__file__), "..", "..", "tests", "fixtures", "tae")
LATENT_SCALE = 4.0  # decoder inputs reach beyond the soft clamp's knee


class PooledBlock(nn.Module):
    """AutoencoderTinyBlock with the widening branch in front."""

    def __init__(self, block: AutoencoderTinyBlock, channels: int):
        super().__init__()
        self.conv = block.conv
        self.skip = block.skip
        self.fuse = block.fuse
        self.pool = nn.Sequential(nn.Conv2d(channels, 4 * channels, 1, bias=False),
                                  nn.GroupNorm(4, 4 * channels, eps=1e-5), nn.ReLU(),
                                  nn.Conv2d(4 * channels, channels, 1, bias=False))

    def forward(self, x):
        x = x + self.pool(x)
        return self.fuse(self.conv(x) + self.skip(x))


def build(z: int, pool: bool):
    ae = AutoencoderTiny(latent_channels=z).eval()
    if pool:
        for i in (2, 3, 4):
            ae.decoder.layers[i] = PooledBlock(ae.decoder.layers[i], 64)
        for i in (11, 12, 13):
            ae.encoder.layers[i] = PooledBlock(ae.encoder.layers[i], 64)
    with torch.no_grad():
        for part in ("encoder", "decoder"):
            for name, p in getattr(ae, part).named_parameters():
                full = part + "." + name
                p.copy_(torch.from_numpy(conv_kernel_as_held(fixture_tensor(full, tuple(p.shape)))))
    return ae


def unfold(z):  # [N, 4C, h, w] -> [N, C, 2h, 2w]
    n, k, h, w = z.shape
    return z.reshape(n, k // 4, 2, 2, h, w).permute(0, 1, 4, 2, 5, 3).reshape(n, k // 4, 2 * h, 2 * w)


def fold(x):  # [N, C, H, W] -> [N, 4C, H/2, W/2]
    n, c, h, w = x.shape
    return x.reshape(n, c, h // 2, 2, w // 2, 2).permute(0, 1, 3, 5, 2, 4).reshape(n, 4 * c, h // 2, w // 2)


def image(name, shape):
    return torch.from_numpy((uniform_pm1(name, int(np.prod(shape))).reshape(shape) + 1) / 2)


def save(t, name):
    t.detach().numpy().astype("<f4").tofile(os.path.join(OUT, name))
    print(name, tuple(t.shape), "max |v| %.4f" % float(t.abs().max()))


def main():
    os.makedirs(OUT, exist_ok=True)
    torch.manual_seed(0)
    with torch.no_grad():
        for z, pool in ((4, False), (16, False), (32, True)):
            ae = build(z, pool)
            k = 4 * z if pool else z
            lat = torch.from_numpy(uniform_pm1("tae.latent%d" % z, 2 * k * 4 * 6).reshape(2, k, 4, 6)) * LATENT_SCALE
            dec_in = unfold(lat) if pool else lat
            img = (ae.decoder(dec_in) + 1) / 2
            save(img, "decode_z%d.bin" % z)
            x = image("tae.image%d" % z, (1, 3, 64, 48))
            enc = ae.encoder(2 * x - 1)
            if pool:
                enc = fold(enc)
            save(enc, "encode_z%d.bin" % z)


if __name__ == "__main__":
    main()
