#!/usr/bin/env python3
"""Reference outputs of the tiny video autoencoder for the engine's tests.

No published package carries this network, so this is a PyTorch
transcription written from the model description alone (frames on the batch
axis, [T, C, H, W]):

decoder: soft clamp 3 tanh(x/3); "1" 3x3 conv + relu; three stages, each of
  three memory blocks (each seeing its input shifted by one frame, zeros
  before the first), nearest x2 upsample, temporal growth "7+6s" (1x1 conv to
  stride x channels; channel group j of frame t becomes frame t*stride + j),
  3x3 conv "8+6s"; relu; "22" 3x3 conv to 3 p^2 channels; pixel unfold by p;
  the first (time factor - 1) frames dropped.
encoder: pixel fold by p; "0" 3x3 conv + relu; three stages of temporal
  pooling "2+5k" (frame t*stride + j becomes channel group j of frame t, then
  1x1 conv), 3x3 stride-2 conv "3+5k" and three memory blocks; "17" 3x3 conv.
  The clip is first padded with copies of its last frame to a multiple of the
  time factor.
memory block: conv.0 (3x3 on [x, past]) relu conv.2 relu conv.4, + x, relu;
  the wide form: conv.0 1x1, relu, conv.2 grouped 3x3 (64-channel groups),
  relu, conv.4 1x1, relu, conv.6 grouped 3x3, + x, relu.

Weights hold the shared fixture values of their file names ("decoder.N...",
"encoder.N...", convolution kernels rounded through float16 as the engine
holds them); results go to tests/fixtures/taehv/.
"""
import os
import sys

import numpy as np
import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.dirname(__file__))
from fixture_weights import conv_kernel_as_held, fixture_tensor, uniform_pm1  # noqa: E402

OUT = os.path.join(os.path.dirname(__file__), "..", "..", "tests", "fixtures", "taehv")


class Weights:
    def __init__(self):
        self.shapes = {}

    def get(self, name, shape):
        self.shapes[name] = tuple(shape)
        return torch.from_numpy(conv_kernel_as_held(fixture_tensor(name, tuple(shape))))


def conv(W, name, x, cout, k, bias, stride=1, groups=1):
    cin = x.shape[1] // groups
    w = W.get(name + ".weight", (cout, cin, k, k))
    b = W.get(name + ".bias", (cout,)) if bias else None
    return F.conv2d(x, w, b, stride=stride, padding=k // 2, groups=groups)


def previous(x):
    return torch.cat([torch.zeros_like(x[:1]), x[:-1]], 0)


def mem_block(W, name, x, wide):
    c = x.shape[1]
    h = torch.cat([x, previous(x)], 1)
    if wide:
        g = c // 64 if c >= 128 else 1
        h = F.relu(conv(W, name + ".conv.0", h, c, 1, True))
        h = F.relu(conv(W, name + ".conv.2", h, c, 3, True, groups=g))
        h = F.relu(conv(W, name + ".conv.4", h, c, 1, True))
        h = conv(W, name + ".conv.6", h, c, 3, True, groups=g)
    else:
        h = F.relu(conv(W, name + ".conv.0", h, c, 3, True))
        h = F.relu(conv(W, name + ".conv.2", h, c, 3, True))
        h = conv(W, name + ".conv.4", h, c, 3, True)
    return F.relu(h + x)


def decode(W, z, p, flags, wide):
    ch = [1024, 512, 256, 64] if wide else [256, 128, 64, 64]
    h = torch.tanh(z / 3) * 3
    h = F.relu(conv(W, "decoder.1", h, ch[0], 3, True))
    for s in range(3):
        for i in range(3):
            h = mem_block(W, "decoder.%d" % (3 + 6 * s + i), h, wide)
        h = F.interpolate(h, scale_factor=2, mode="nearest")
        stride = 2 if flags[s] else 1
        y = conv(W, "decoder.%d.conv" % (7 + 6 * s), h, ch[s] * stride, 1, False)
        T, _, H, Wd = y.shape
        h = y.reshape(T, stride, ch[s], H, Wd).reshape(T * stride, ch[s], H, Wd)
        h = conv(W, "decoder.%d" % (8 + 6 * s), h, ch[s + 1], 3, False)
    h = conv(W, "decoder.22", F.relu(h), 3 * p * p, 3, True)
    if p > 1:
        h = F.pixel_shuffle(h, p)
    tu = 2 ** sum(flags)
    return h[tu - 1:]


def encode(W, x, p, flags, zc):
    f = 2 ** sum(flags)
    if x.shape[0] % f:
        x = torch.cat([x] + [x[-1:]] * (f - x.shape[0] % f), 0)
    if p > 1:
        x = F.pixel_unshuffle(x, p)
    h = F.relu(conv(W, "encoder.0", x, 64, 3, True))
    for k in range(3):
        stride = 2 if flags[k] else 1
        T, C, H, Wd = h.shape
        h = h.reshape(T // stride, stride * C, H, Wd)
        h = conv(W, "encoder.%d.conv" % (2 + 5 * k), h, 64, 1, False)
        h = conv(W, "encoder.%d" % (3 + 5 * k), h, 64, 3, False, stride=2)
        for i in range(3):
            h = mem_block(W, "encoder.%d" % (4 + 5 * k + i), h, False)
    return conv(W, "encoder.17", h, zc, 3, True)


def save(t, name):
    t.numpy().astype("<f4").tofile(os.path.join(OUT, name))
    print(name, tuple(t.shape), "max |v| %.4f" % float(t.abs().max()))


def main():
    os.makedirs(OUT, exist_ok=True)
    plain = dict(zc=16, p=1, enc=(True, True, False), dec=(False, True, True))
    ltx = dict(zc=128, p=4, enc=(True, True, True), dec=(True, True, True))
    with torch.no_grad():
        for tag, cfg, wide, frames, lh, lw in (("plain", plain, False, 3, 3, 4), ("wide", plain, True, 2, 2, 2),
                                               ("ltx", ltx, False, 2, 1, 1)):
            W = Weights()
            zc, p = cfg["zc"], cfg["p"]
            z = torch.from_numpy(uniform_pm1("taehv.latent." + tag, frames * zc * lh * lw)
                                 .reshape(frames, zc, lh, lw)) * 2
            save(decode(W, z, p, cfg["dec"], wide), "decode_%s.bin" % tag)
            if wide:
                continue
            n = 2 ** sum(cfg["enc"]) * (frames - 1) + 1
            s = 8 * p
            x = torch.from_numpy((uniform_pm1("taehv.video." + tag, n * 3 * lh * s * lw * s)
                                  .reshape(n, 3, lh * s, lw * s) + 1) / 2)
            save(encode(W, x, p, cfg["enc"], zc), "encode_%s.bin" % tag)


if __name__ == "__main__":
    main()
