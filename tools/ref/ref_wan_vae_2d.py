#!/usr/bin/env python3
"""Reference outputs of the per-frame (2-D) variant of the WAN video autoencoder.

No published package builds this variant, so this is a plain PyTorch
transcription of its description: every causal 3-D convolution becomes a
per-frame 2-D convolution, no stage changes the frame count, frames never
see each other (the feature caches are never read by a 2-D convolution).
It is weaker evidence than the diffusers comparison of the 3-D layouts: it
checks the engine against a second reading of the same description.

Weights come from the shared fixture values of each reference-layout name,
the inputs from the same generators as tools/ref/ref_wan_vae.py.  Written to
tests/fixtures/wan_vae/<config>/:

  tensors.txt   reference name and PyTorch shape of each weight
  decode.bin    decoder output (not clamped) of a 3-frame latent: 9 frames
                (frame 0, then four copies of each later decoded frame)
  encode.bin    latent mean of a 9-frame clip: 3 latent frames from the
                clip's frames 0, 1 and 5

Arrays are float32 in PyTorch order (1, C, T, H, W).
"""
import os
import sys

import numpy as np
import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.dirname(__file__))
from fixture_weights import fixture_tensor, uniform_pm1  # noqa: E402

OUT = os.path.join(os.path.dirname(__file__), "..", "..", "tests", "fixtures", "wan_vae")
PREFIX = "first_stage_model."


class Weights:
    """Creates every weight on first use and records its name and shape."""

    def __init__(self):
        self.rows = {}

    def get(self, name, shape):
        if name in self.rows:
            assert self.rows[name] == tuple(shape), name
        self.rows[name] = tuple(shape)
        return torch.from_numpy(fixture_tensor(PREFIX + name, tuple(shape)).copy()).double()


class Net:
    """Per-frame network; tensors are (C, H, W) images, one frame at a time."""

    def __init__(self, w, wan2_2):
        self.w = w
        self.wan2_2 = wan2_2

    # -- layers ---------------------------------------------------------------
    def conv(self, name, x, cin, cout, k, stride=1, padding=None):
        if padding is None:
            padding = k // 2
        wt = self.w.get(name + ".weight", (cout, cin, k, k))
        b = self.w.get(name + ".bias", (cout,))
        return F.conv2d(x[None], wt, b, stride=stride, padding=padding)[0]

    def norm(self, name, x, dim, gamma_shape=None):
        g = self.w.get(name + ".gamma", gamma_shape or (dim, 1, 1)).reshape(dim, 1, 1)
        return x / torch.sqrt((x * x).mean(0, keepdim=True) + 1e-12) * g

    def residual(self, name, x, cin, cout):
        h = self.conv(name + ".shortcut", x, cin, cout, 1) if cin != cout else x
        x = F.silu(self.norm(name + ".residual.0", x, cin))
        x = self.conv(name + ".residual.2", x, cin, cout, 3)
        x = F.silu(self.norm(name + ".residual.3", x, cout))
        x = self.conv(name + ".residual.6", x, cout, cout, 3)
        return x + h

    def attention(self, name, x, c):
        identity = x
        _, hh, ww = x.shape
        x = self.norm(name + ".norm", x, c)
        qkv = self.conv(name + ".to_qkv", x, c, 3 * c, 1).reshape(3, c, hh * ww)
        q, k, v = qkv[0], qkv[1], qkv[2]
        a = torch.softmax(q.T @ k / np.sqrt(c), dim=-1)  # query position x key position
        o = (a @ v.T).T.reshape(c, hh, ww)
        return self.conv(name + ".proj", o, c, c, 1) + identity

    def resample(self, name, x, dim, mode):
        if mode == "upsample2d":
            x = F.interpolate(x[None], scale_factor=2, mode="nearest")[0]
            return self.conv(name + ".resample.1", x, dim, dim if self.wan2_2 else dim // 2, 3)
        assert mode == "downsample2d"
        x = F.pad(x, (0, 1, 0, 1))
        return self.conv(name + ".resample.1", x, dim, dim, 3, stride=2, padding=0)

    @staticmethod
    def avg_down(x, cin, cout, fs):
        # channel c*fs*fs + bh*fs + bw of the space-to-channel fold, groups of G averaged
        c, h, w = x.shape
        g = cin * fs * fs // cout
        x = x.reshape(c, h // fs, fs, w // fs, fs).permute(0, 2, 4, 1, 3).reshape(cout, g, h // fs, w // fs)
        return x.mean(1)

    @staticmethod
    def dup_up(x, cin, cout, fs):
        c, h, w = x.shape
        r = cout * fs * fs // cin
        x = x.repeat_interleave(r, dim=0)  # channel c becomes c*R ... c*R + R - 1
        x = x.reshape(cout, fs, fs, h, w).permute(0, 3, 1, 4, 2)  # (o, h, bh, w, bw)
        return x.reshape(cout, h * fs, w * fs)

    # -- encoder and decoder --------------------------------------------------
    def encoder(self, x, cfg):
        p = "encoder"
        dim, mult, nres = cfg["dim"], cfg["dim_mult"], cfg["num_res_blocks"]
        dims = [dim] + [dim * m for m in mult]
        x = self.conv(p + ".conv1", x, cfg["image_channels"], dims[0], 3)
        if not self.wan2_2:
            idx = 0
            for i in range(len(mult)):
                for j in range(nres):
                    x = self.residual(f"{p}.downsamples.{idx}", x, dims[i] if j == 0 else dims[i + 1], dims[i + 1])
                    idx += 1
                if i != len(mult) - 1:
                    x = self.resample(f"{p}.downsamples.{idx}", x, dims[i + 1], "downsample2d")
                    idx += 1
        else:
            for i in range(len(mult)):
                q = f"{p}.downsamples.{i}"
                down = i != len(mult) - 1
                x0 = x
                for j in range(nres):
                    x = self.residual(f"{q}.downsamples.{j}", x, dims[i] if j == 0 else dims[i + 1], dims[i + 1])
                if down:
                    x = self.resample(f"{q}.downsamples.{nres}", x, dims[i + 1], "downsample2d")
                x = x + self.avg_down(x0, dims[i], dims[i + 1], 2 if down else 1)
        c = dims[-1]
        x = self.residual(p + ".middle.0", x, c, c)
        x = self.attention(p + ".middle.1", x, c)
        x = self.residual(p + ".middle.2", x, c, c)
        x = F.silu(self.norm(p + ".head.0", x, c))
        return self.conv(p + ".head.2", x, c, 2 * cfg["z_dim"], 3)

    def decoder(self, x, cfg):
        p = "decoder"
        dim, mult, nres = cfg["dec_dim"], cfg["dim_mult"], cfg["num_res_blocks"]
        dims = [dim * mult[-1]] + [dim * m for m in reversed(mult)]
        x = self.conv(p + ".conv1", x, cfg["z_dim"], dims[0], 3)
        c = dims[0]
        x = self.residual(p + ".middle.0", x, c, c)
        x = self.attention(p + ".middle.1", x, c)
        x = self.residual(p + ".middle.2", x, c, c)
        if not self.wan2_2:
            idx = 0
            for i in range(len(mult)):
                cin = dims[i] // 2 if i > 0 else dims[i]
                for j in range(nres + 1):
                    x = self.residual(f"{p}.upsamples.{idx}", x, cin if j == 0 else dims[i + 1], dims[i + 1])
                    idx += 1
                if i != len(mult) - 1:
                    x = self.resample(f"{p}.upsamples.{idx}", x, dims[i + 1], "upsample2d")
                    idx += 1
        else:
            for i in range(len(mult)):
                q = f"{p}.upsamples.{i}"
                up = i != len(mult) - 1
                x0 = x
                for j in range(nres + 1):
                    x = self.residual(f"{q}.upsamples.{j}", x, dims[i] if j == 0 else dims[i + 1], dims[i + 1])
                if up:
                    x = self.resample(f"{q}.upsamples.{nres + 1}", x, dims[i + 1], "upsample2d")
                    x = x + self.dup_up(x0, dims[i], dims[i + 1], 2)
        c = dims[-1]
        x = F.silu(self.norm(p + ".head.0", x, c))
        return self.conv(p + ".head.2", x, c, cfg["image_channels"], 3)


def patchify(x, p):
    """(C, T, H, W) -> (C*p*p, T, H/p, W/p); channel (c*p + r)*p + q holds column offset r, row offset q."""
    c, t, h, w = x.shape
    x = x.reshape(c, t, h // p, p, w // p, p).permute(0, 5, 3, 1, 2, 4)  # (c, r, q, t, h, w)
    return x.reshape(c * p * p, t, h // p, w // p)


def unpatchify(x, p):
    cpp, t, h, w = x.shape
    c = cpp // (p * p)
    x = x.reshape(c, p, p, t, h, w).permute(0, 3, 4, 2, 5, 1)  # (c, t, h, q, w, r)
    return x.reshape(c, t, h * p, w * p)


def encode(net, cfg, video):
    """video (C, T, H, W) -> latent mean (z, 1 + (T-1)/4, H/f, W/f)."""
    p = cfg["patch_size"]
    if p != 1:
        video = patchify(video, p)
    t = video.shape[1]
    frames = [0] + [4 * i - 3 for i in range(1, (t - 1) // 4 + 1)]
    z = cfg["z_dim"]
    out = []
    for f in frames:
        h = net.encoder(video[:, f], cfg)
        h = net.conv("conv1", h, 2 * z, 2 * z, 1)
        out.append(h[:z])
    return torch.stack(out, 1)


def decode(net, cfg, latent):
    """latent (z, L, h, w) -> video (C, 1 + 4(L-1), H, W); later frames repeated four times."""
    z = cfg["z_dim"]
    frames = []
    for i in range(latent.shape[1]):
        x = net.conv("conv2", latent[:, i], z, z, 1)
        o = net.decoder(x, cfg)
        frames.extend([o] if i == 0 else [o] * 4)
    out = torch.stack(frames, 1)
    p = cfg["patch_size"]
    return unpatchify(out, p) if p != 1 else out


CONFIGS = {
    # image channels are those of the network (after patch folding)
    "wan21_2d": dict(dim=8, dec_dim=8, z_dim=16, dim_mult=[1, 2, 4, 4], num_res_blocks=2, image_channels=3,
                     patch_size=1, wan2_2=False, width=24, height=16, factor=8),
    "wan22_2d": dict(dim=8, dec_dim=8, z_dim=48, dim_mult=[1, 2, 4, 4], num_res_blocks=2, image_channels=12,
                     patch_size=2, wan2_2=True, width=32, height=16, factor=16),
}


def main():
    for tag, cfg in CONFIGS.items():
        w = Weights()
        net = Net(w, cfg["wan2_2"])
        pix = cfg["image_channels"] // cfg["patch_size"] ** 2
        width, height = cfg["width"], cfg["height"]
        lw, lh = width // cfg["factor"], height // cfg["factor"]
        x = uniform_pm1("wan.input.video", pix * 9 * height * width).reshape(pix, 9, height, width)
        z = uniform_pm1("wan.input.latent", cfg["z_dim"] * 3 * lh * lw).reshape(cfg["z_dim"], 3, lh, lw)
        with torch.no_grad():
            mean = encode(net, cfg, torch.from_numpy(x.copy()).double())
            image = decode(net, cfg, torch.from_numpy(z.copy()).double())
        out_dir = os.path.join(OUT, tag)
        os.makedirs(out_dir, exist_ok=True)
        mean.numpy().astype("<f4").tofile(os.path.join(out_dir, "encode.bin"))
        image.numpy().astype("<f4").tofile(os.path.join(out_dir, "decode.bin"))
        with open(os.path.join(out_dir, "tensors.txt"), "w") as f:
            f.write(f"# reference name, PyTorch shape; float64 transcription, torch {torch.__version__}\n")
            for name in sorted(w.rows):
                f.write(f"{name} {','.join(str(s) for s in w.rows[name])}\n")
        print(tag, "encode", tuple(mean.shape), float(mean.abs().max()), "decode", tuple(image.shape),
              float(image.abs().max()))


if __name__ == "__main__":
    main()
