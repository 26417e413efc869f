#!/usr/bin/env python3
"""Reference outputs of the Mage VAE: an independent PyTorch transcription
(float64) of the autoencoder written from its description, not from the
engine's code; no published package implements this network, so agreement
here shows that two readings of the description compute the same thing.

Weights are the shared fixture values (tools/ref/fixture_weights.py) of each
tensor's name as the C++ tests name it; convolution kernels are rounded
through float16 as the engine holds them, while convolution inputs are not
(the engine convolves float32 activations here). Inputs are fixture streams
(values 2u - 1 of the named stream, in ggml order).

Each case goes to tests/fixtures/mage_vae/<case>.txt: the ggml shape line,
then the values in ggml order, one a line.

  python tools/ref/ref_mage_vae.py           block cases at small widths
  python tools/ref/ref_mage_vae.py --full    also the published-size encoder
                                         and decoder (about 140M weights)
"""
import functools
import math
import os
import sys

import numpy as np
import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.dirname(__file__))
from fixture_weights import conv_kernel_as_held, fixture_tensor, uniform_pm1  # noqa: E402
from ref_common import write_tensor  # noqa: E402

OUT = os.path.join(os.path.dirname(__file__), "..", "..", "tests", "fixtures", "mage_vae")
torch.set_default_dtype(torch.float64)


@functools.lru_cache(maxsize=None)
def param(name, shape):
    return torch.from_numpy(conv_kernel_as_held(fixture_tensor(name, shape))).to(torch.get_default_dtype())


def stream(name, torch_shape):
    n = int(np.prod(torch_shape))
    return torch.from_numpy(uniform_pm1(name, n).reshape(torch_shape)).to(torch.get_default_dtype())


def conv(p, x, cin, cout, k=1, stride=1, pad=0, groups=1, bias=True):
    """The engine keeps convolution kernels in float16 (rounded here alike)
    and convolves float32 inputs; the rest stays float64."""
    w = param(p + ".weight", (cout, cin // groups, k, k))
    b = param(p + ".bias", (cout,)) if bias else None
    return F.conv2d(x, w, b, stride=stride, padding=pad, groups=groups)


def linear(p, x, cin, cout):
    return x @ param(p + ".weight", (cout, cin)).T + param(p + ".bias", (cout,))


def gelu_tanh(x):
    return 0.5 * x * (1.0 + torch.tanh(math.sqrt(2.0 / math.pi) * (x + 0.044715 * x ** 3)))


def layer_norm_2d(p, x, affine):
    """Normalise the channels of every position (eps 1e-6)."""
    c = x.shape[1]
    mu = x.mean(1, keepdim=True)
    var = ((x - mu) ** 2).mean(1, keepdim=True)
    y = (x - mu) / torch.sqrt(var + 1e-6)
    if affine:
        y = y * param(p + ".weight", (c,)).view(1, c, 1, 1) + param(p + ".bias", (c,)).view(1, c, 1, 1)
    return y


def group_norm(p, x, c):
    return F.group_norm(x, 32, param(p + ".weight", (c,)), param(p + ".bias", (c,)), eps=1e-6)


def timestep_embedder(p, t, hidden):
    """Cosines first, then sines, of t * exp(-ln 10000 * i / 128), then
    Linear(256, hidden), SiLU, Linear(hidden, hidden)."""
    freqs = torch.exp(-math.log(10000.0) * torch.arange(128, dtype=torch.get_default_dtype()) / 128.0)
    a = t.view(-1, 1) * freqs.view(1, -1)
    e = torch.cat([torch.cos(a), torch.sin(a)], 1)
    return linear(p + ".mlp.2", F.silu(linear(p + ".mlp.0", e, 256, hidden)), hidden, hidden)


def channel_attention(p, y, d):
    """Scale every channel of an image by sigmoid(ca.1(its mean))."""
    m = y.mean((2, 3), keepdim=True)
    return y * torch.sigmoid(conv(p + ".ca.1", m, d, d))


def dico_branches(p, x, d, n1, n2, gate1=None, gate2=None):
    a = conv(p + ".conv1", n1(x), d, d)
    a = gelu_tanh(conv(p + ".conv2", a, d, d, k=3, pad=1, groups=d))
    a = conv(p + ".conv3", channel_attention(p, a, d), d, d)
    x = x + (a if gate1 is None else gate1 * a)
    b = conv(p + ".conv5", gelu_tanh(conv(p + ".conv4", n2(x), d, 4 * d)), 4 * d, d)
    return x + (b if gate2 is None else gate2 * b)


def encoder_dico_block(p, x, d):
    return dico_branches(p, x, d, lambda v: layer_norm_2d(p + ".norm1", v, True),
                         lambda v: layer_norm_2d(p + ".norm2", v, True))


def dico_block(p, x, c, d):
    m = linear(p + ".adaLN_modulation.1", F.silu(c), d, 6 * d)
    sh1, sc1, g1, sh2, sc2, g2 = [v.view(-1, d, 1, 1) for v in m.chunk(6, 1)]
    return dico_branches(p, x, d, lambda v: layer_norm_2d("", v, False) * (1 + sc1) + sh1,
                         lambda v: layer_norm_2d("", v, False) * (1 + sc2) + sh2, g1, g2)


class Sizes:
    """The published sizes; the block cases use smaller ones."""
    enc_width = 768
    width = 384
    latent = 128
    blocks = 21
    head_blocks = 2
    patch = 16
    pixel = 32
    window = 32


def encoder(p, img, s):
    n = img.shape[0]
    h = conv(p + ".patch_cond_embed", img, 3, s.enc_width, k=s.patch, stride=s.patch)
    for i in range(s.head_blocks):
        h = encoder_dico_block(p + ".head_blocks.%d" % i, h, s.enc_width)
    h = conv(p + ".proj_down", h, s.enc_width, s.width)
    z = conv(p + ".z_proj", torch.zeros(n, s.latent, h.shape[2], h.shape[3]), s.latent, s.width)
    h = conv(p + ".fuse_proj", torch.cat([h, z], 1), 2 * s.width, s.width)
    temb = timestep_embedder(p + ".t_embedder", torch.zeros(n), s.width)
    for i in range(s.blocks):
        h = dico_block(p + ".blocks.%d" % i, h, temb, s.width)
    h = layer_norm_2d(p + ".norm_out", h, True)
    return conv(p + ".proj_out", h, s.width, 2 * s.latent)


def resnet_block(p, x, c):
    h = conv(p + ".conv1", F.silu(group_norm(p + ".norm1", x, c)), c, c, k=3, pad=1)
    h = conv(p + ".conv2", F.silu(group_norm(p + ".norm2", h, c)), c, c, k=3, pad=1)
    return x + h


def windowed_attention(p, x, d, ws):
    """Self-attention inside ws x ws windows; sides are first filled up to
    whole windows by repeating the last column, then the last row."""
    n, _, H, W = x.shape
    h = group_norm(p + ".norm", x, d)
    q, k, v = (conv(p + "." + nm, h, d, d) for nm in ("q", "k", "v"))
    pw, ph = (ws - W % ws) % ws, (ws - H % ws) % ws

    def fill(t):
        if pw:
            t = torch.cat([t, t[:, :, :, -1:].expand(-1, -1, -1, pw)], 3)
        if ph:
            t = torch.cat([t, t[:, :, -1:, :].expand(-1, -1, ph, -1)], 2)
        return t

    q, k, v = fill(q), fill(k), fill(v)
    Hp, Wp = H + ph, W + pw

    def windows(t):  # [n, d, Hp, Wp] -> [n * nW, ws * ws, d]
        t = t.view(n, d, Hp // ws, ws, Wp // ws, ws).permute(0, 2, 4, 3, 5, 1)
        return t.reshape(-1, ws * ws, d)

    qw, kw, vw = windows(q), windows(k), windows(v)
    att = torch.softmax(qw @ kw.transpose(1, 2) / math.sqrt(d), -1)
    o = (att @ vw).view(n, Hp // ws, Wp // ws, ws, ws, d).permute(0, 5, 1, 3, 2, 4).reshape(n, d, Hp, Wp)
    o = o[:, :, :H, :W]
    return x + conv(p + ".proj_out", o, d, d)


def latent_decoder(p, z, s):
    c = s.width
    h = conv(p + ".conv_in", z, s.latent, c, k=3, pad=1)
    for i in range(5):
        h = (resnet_block if i % 2 == 0 else lambda pp, x, cc: windowed_attention(pp, x, cc, s.window))(
            p + ".block.%d" % i, h, c)
    h = F.silu(group_norm(p + ".norm_out", h, c))
    return conv(p + ".conv_out", h, c, c, k=3, pad=1)


@functools.lru_cache(maxsize=None)
def pixel_positions():
    """[256, 64]: row p = 16 py + px, feature n = 8 kx + ky, in float32."""
    f = np.array([np.float32(8 * k) / np.float32(7) for k in range(8)], dtype=np.float32)
    pi = np.float32(math.pi)
    t = np.zeros((256, 64), dtype=np.float32)
    for py in range(16):
        for px in range(16):
            for kx in range(8):
                for ky in range(8):
                    cx = np.cos(np.float32(pi * f[kx] * (np.float32(px) / np.float32(15))), dtype=np.float32)
                    cy = np.cos(np.float32(pi * f[ky] * (np.float32(py) / np.float32(15))), dtype=np.float32)
                    t[16 * py + px, 8 * kx + ky] = np.float32(cx * cy) * (np.float32(1) / (np.float32(1) + f[kx] * f[ky]))
    return torch.from_numpy(t).to(torch.get_default_dtype())


def mlp_res_block(p, x, c, w):
    m = linear(p + ".adaLN_modulation.1", F.silu(c), w, 3 * w)
    shift, scale, gate = m.chunk(3, -1)
    h = F.layer_norm(x, (w,), param(p + ".in_ln.weight", (w,)), param(p + ".in_ln.bias", (w,)), eps=1e-6)
    h = h * (1 + scale) + shift
    h = linear(p + ".mlp.2", F.silu(linear(p + ".mlp.0", h, w, w)), w, w)
    return x + gate * h


def rms_norm(p, x, w):
    return x / torch.sqrt((x * x).mean(-1, keepdim=True) + 1e-6) * param(p + ".weight", (w,))


def denoiser(p, z, s):
    """One evaluation at timestep 0 from an all-zero image."""
    n, _, h, w = z.shape
    P, pf, pp = s.patch, s.pixel, s.patch * s.patch
    y = latent_decoder(p + ".y_embedder.decoder", z, s)
    temb = timestep_embedder(p + ".t_embedder", torch.zeros(n), s.width)
    st = conv(p + ".s_embedder.proj1", torch.zeros(n, 3, h * P, w * P), 3, s.latent, k=P, stride=P, bias=False)
    st = conv(p + ".s_embedder.proj2", torch.cat([st, y], 1), s.latent + s.width, s.width)
    for i in range(s.blocks):
        st = dico_block(p + ".blocks.%d" % i, st, temb, s.width)
    U = n * h * w
    cond_tokens = st.permute(0, 2, 3, 1).reshape(U, s.width)
    yx = conv(p + ".y_embedder_x", y, s.width, pf * pp)  # channel j * 256 + p: feature j of pixel p
    yx = yx.view(n, pf, pp, h, w).permute(0, 3, 4, 2, 1).reshape(U, pp, pf)
    pos = pixel_positions().unsqueeze(0).expand(U, -1, -1)
    tokens = torch.cat([torch.zeros(U, pp, 3), yx, pos], -1)
    a = linear(p + ".x_embedder.embedder.0", tokens, 3 + pf + 64, pf)
    a = linear(p + ".dec_net.input_proj", a, pf, pf)
    cond = linear(p + ".dec_net.cond_embed", cond_tokens, s.width, pf * pp).view(U, pp, pf)  # j + 32 p
    for i in range(3):
        a = mlp_res_block(p + ".dec_net.res_blocks.%d" % i, a, cond, pf)
    a = linear(p + ".final_layer.linear", rms_norm(p + ".final_layer.norm", a, pf), pf, 3)
    img = a.view(n, h, w, P, P, 3).permute(0, 5, 1, 3, 2, 4).reshape(n, 3, h * P, w * P)
    return img


def write(name, t):
    write_tensor(OUT, name, t)


def blocks():
    """Blocks at small widths under the names "blk.<...>"."""
    x8 = stream("mage.x", (2, 8, 3, 5))
    write("layer_norm_2d", layer_norm_2d("blk", x8, True))
    write("encoder_dico", encoder_dico_block("blk", x8, 8))
    write("dico", dico_block("blk", x8, stream("mage.c", (2, 8)), 8))
    write("timestep_embedder", timestep_embedder("blk", torch.tensor([0.0, 250.0, 1000.0]), 16))
    x64 = stream("mage.x", (1, 64, 5, 3))
    write("resnet", resnet_block("blk", x64, 64))
    # Window 4: a map 5 high and 3 wide fills up to 8 x 4 with repeated
    # borders, two windows; an 8 x 8 map is four windows.
    write("attn_w4_5x3", windowed_attention("blk", stream("mage.x", (1, 32, 5, 3)), 32, 4))
    write("attn_w4_8x8", windowed_attention("blk", stream("mage.x", (1, 32, 8, 8)), 32, 4))
    # Window 32: a 33-wide map gives two window columns.
    write("attn_w32_2x33", windowed_attention("blk", stream("mage.x", (1, 32, 2, 33)), 32, 32))
    # Pixel tokens [groups, pixels, features], a condition per pixel.
    write("mlp_res", mlp_res_block("blk", stream("mage.x", (2, 7, 32)), stream("mage.c", (2, 7, 32)), 32))


def full():
    s = Sizes()
    enc = "student.dconv_encoder"
    write("encode_32x32", encoder(enc, stream("mage.image", (1, 3, 32, 32)), s))
    # 35 x 33: the pixels beyond the last whole patch do not count.
    write("encode_35x33", encoder(enc, stream("mage.image", (1, 3, 33, 35)), s))
    write("decode_2x2", denoiser("pipeline", stream("mage.latent", (1, 128, 2, 2)), s))


def main():
    torch.set_num_threads(4)
    with torch.no_grad():
        blocks()
        if "--full" in sys.argv:
            full()


if __name__ == "__main__":
    main()
