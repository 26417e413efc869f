#!/usr/bin/env python3
"""Reference outputs of the WAN video autoencoder for the engine's tests.

Builds diffusers' AutoencoderKLWan in small configurations of the Wan 2.1
layout (16 latent channels) and the Wan 2.2 layout (48 latent channels, 2x2
patches, residual stages with average shortcuts), fills every weight with the
shared fixture values of its reference-layout name, and writes to
tests/fixtures/wan_vae/<config>/:

  tensors.txt   reference name, diffusers name and PyTorch shape of each weight
  decode.bin    decoder output (not clamped) of a 3-frame latent: 9 frames
  encode.bin    latent mean of a 9-frame clip: 3 latent frames

Both networks are causal in time, so the outputs for 1 and 2 latent frames
(1 and 5 pixel frames) are prefixes of these. Arrays are float32 in PyTorch
order (1, C, T, H, W).

"Qwen Image Layered" uses the Wan 2.1 layout with 4 image channels; the
"qwen_layered" configuration checks it against AutoencoderKLQwenImage, whose
input_channels argument builds exactly that layout. "wan21_full" is the
Wan 2.1 autoencoder at its published widths on a 16x16 clip.

    .refenv/bin/python tools/ref/ref_wan_vae.py [config ...]
"""
import os
import re
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(__file__))
from fixture_weights import fixture_tensor, uniform_pm1  # noqa: E402
from ref_common import round_matrices_f16  # noqa: E402
from diffusers import AutoencoderKLQwenImage, AutoencoderKLWan  # noqa: E402

OUT = os.path.join(os.path.dirname(__file__), "..", "..", "tests", "fixtures", "wan_vae")
PREFIX = "first_stage_model."

RESNET = {"norm1": "residual.0", "conv1": "residual.2", "norm2": "residual.3", "conv2": "residual.6",
          "conv_shortcut": "shortcut"}

CONFIGS = {
    # name: (class, constructor arguments, pixel width, pixel height, pixel channels)
    "wan21": (AutoencoderKLWan, dict(base_dim=8, z_dim=16, dim_mult=[1, 2, 4, 4], num_res_blocks=2,
                                     temperal_downsample=[False, True, True]), 24, 16, 3),
    "wan22": (AutoencoderKLWan, dict(base_dim=8, decoder_base_dim=8, z_dim=48, dim_mult=[1, 2, 4, 4],
                                     num_res_blocks=2, temperal_downsample=[False, True, True], is_residual=True,
                                     in_channels=12, out_channels=12, patch_size=2, scale_factor_spatial=16),
              32, 16, 3),
    # The published Wan 2.1 widths (the class defaults) on a 16x16 clip.
    "wan21_full": (AutoencoderKLWan, dict(), 16, 16, 3),
    "qwen_layered": (AutoencoderKLQwenImage, dict(base_dim=8, z_dim=16, dim_mult=[1, 2, 4, 4], num_res_blocks=2,
                                                  temperal_downsample=[False, True, True], input_channels=4),
                     24, 16, 4),
}


def resnet_part(rest):
    head, _, tail = rest.partition(".")
    return RESNET.get(head, head) + "." + tail


def reference_name(name, cfg):
    """diffusers parameter name -> reference-layout name."""
    n = name
    if n.startswith("quant_conv."):
        return "conv1." + n[len("quant_conv."):]
    if n.startswith("post_quant_conv."):
        return "conv2." + n[len("post_quant_conv."):]
    part, rest = n.split(".", 1)
    rest = rest.replace("conv_in.", "conv1.").replace("norm_out.", "head.0.").replace("conv_out.", "head.2.")
    m = re.match(r"mid_block\.resnets\.(\d)\.(.*)", rest)
    if m:
        return f"{part}.middle.{0 if m.group(1) == '0' else 2}.{resnet_part(m.group(2))}"
    if rest.startswith("mid_block.attentions.0."):
        return f"{part}.middle.1." + rest[len("mid_block.attentions.0."):]
    mult = cfg.get("num_res_blocks", 2)
    residual = cfg.get("is_residual", False)
    m = re.match(r"down_blocks\.(\d+)\.(.*)", rest)
    if m:
        i, r = int(m.group(1)), m.group(2)
        if not residual:
            if r.startswith(("resample.", "time_conv.")):
                return f"{part}.downsamples.{i}.{r}"
            return f"{part}.downsamples.{i}.{resnet_part(r)}"
        m2 = re.match(r"resnets\.(\d+)\.(.*)", r)
        if m2:
            return f"{part}.downsamples.{i}.downsamples.{m2.group(1)}.{resnet_part(m2.group(2))}"
        if r.startswith("downsampler."):
            return f"{part}.downsamples.{i}.downsamples.{mult}." + r[len("downsampler."):]
    m = re.match(r"up_blocks\.(\d+)\.(.*)", rest)
    if m:
        i, r = int(m.group(1)), m.group(2)
        m2 = re.match(r"resnets\.(\d+)\.(.*)", r)
        if not residual:
            base = i * (mult + 2)
            if m2:
                return f"{part}.upsamples.{base + int(m2.group(1))}.{resnet_part(m2.group(2))}"
            if r.startswith("upsamplers.0."):
                return f"{part}.upsamples.{base + mult + 1}." + r[len("upsamplers.0."):]
        else:
            if m2:
                return f"{part}.upsamples.{i}.upsamples.{m2.group(1)}.{resnet_part(m2.group(2))}"
            if r.startswith("upsampler."):
                return f"{part}.upsamples.{i}.upsamples.{mult + 1}." + r[len("upsampler."):]
    if rest.startswith(("conv1.", "head.")):
        return f"{part}.{rest}"
    raise ValueError("no reference name for " + name)


def fill(model, cfg):
    rows = []
    with torch.no_grad():
        for name, p in model.named_parameters():
            ref = reference_name(name, cfg)
            p.copy_(torch.from_numpy(fixture_tensor(PREFIX + ref, tuple(p.shape))))
            rows.append((ref, "vae." + name, tuple(p.shape)))
    return rows


def qwen_image_as_held():
    """The Qwen-Image autoencoder at its published config with the fixture
    values, matrices and kernels rounded through float16 as the test file
    stores them."""
    vae = AutoencoderKLQwenImage().eval()
    fill(vae, {})
    round_matrices_f16(vae)
    return vae


def decode_unclamped(vae, z):
    """AutoencoderKLWan's frame-by-frame decode without the final clamp."""
    vae.clear_cache()
    x = vae.post_quant_conv(z)
    out = None
    for i in range(z.shape[2]):
        vae._conv_idx = [0]
        # AutoencoderKLQwenImage's decoder tells the first chunk by its empty cache.
        first = {"first_chunk": i == 0} if isinstance(vae, AutoencoderKLWan) else {}
        o = vae.decoder(x[:, :, i:i + 1], feat_cache=vae._feat_map, feat_idx=vae._conv_idx, **first)
        out = o if out is None else torch.cat([out, o], 2)
    if getattr(vae.config, "patch_size", None) is not None:
        from diffusers.models.autoencoders.autoencoder_kl_wan import unpatchify
        out = unpatchify(out, patch_size=vae.config.patch_size)
    vae.clear_cache()
    return out


def inputs(z_dim, image_channels, width, height, factor):
    x = uniform_pm1("wan.input.video", image_channels * 9 * height * width).reshape(1, image_channels, 9, height, width)
    lw, lh = width // factor, height // factor
    z = uniform_pm1("wan.input.latent", z_dim * 3 * lh * lw).reshape(1, z_dim, 3, lh, lw)
    return torch.from_numpy(x.copy()), torch.from_numpy(z.copy())


def run(tag, model, cfg, width, height, image_channels, factor):
    out_dir = os.path.join(OUT, tag)
    os.makedirs(out_dir, exist_ok=True)
    model.eval()
    rows = fill(model, cfg)
    x, z = inputs(cfg.get("z_dim", 16), image_channels, width, height, factor)
    with torch.no_grad():
        mean = model.encode(x).latent_dist.mean
        image = decode_unclamped(model, z)
    mean.numpy().astype("<f4").tofile(os.path.join(out_dir, "encode.bin"))
    image.numpy().astype("<f4").tofile(os.path.join(out_dir, "decode.bin"))
    with open(os.path.join(out_dir, "tensors.txt"), "w") as f:
        f.write(f"# reference name, diffusers name, PyTorch shape; torch {torch.__version__}\n")
        for ref, dname, shape in sorted(rows):
            f.write(f"{ref} {dname} {','.join(str(s) for s in shape)}\n")
    print(tag, "encode", tuple(mean.shape), float(mean.abs().max()), "decode", tuple(image.shape),
          float(image.abs().max()))


def main():
    torch.manual_seed(0)
    only = sys.argv[1:]
    for tag, (cls, cfg, width, height, channels) in CONFIGS.items():
        if only and tag not in only:
            continue
        model = cls(**cfg)
        factor = cfg.get("scale_factor_spatial", 8)
        run(tag, model, cfg, width, height, channels, factor)

if __name__ == "__main__":
    main()
