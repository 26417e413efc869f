#!/usr/bin/env python3
"""Reference output of the SD 1.x UNet for the engine's tests.

Builds a diffusers UNet2DConditionModel in the SD 1.x layout with
model_channels 32 (channel multipliers 1, 2, 4, 4; 8 heads; context width
768), fills every weight with the shared fixture values under the original
checkpoint names, and writes one prediction to tests/fixtures/unet/.
"""
import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(__file__))
from fixture_weights import fixture_tensor, uniform_pm1  # noqa: E402
from fixture_weights import conv_kernel_as_held  # noqa: E402
from ref_common import fill_params  # noqa: E402
from diffusers import UNet2DConditionModel  # noqa: E402

OUT = os.path.join(os.path.dirname(__file__), "..", "..", "tests", "fixtures", "unet")
PREFIX = "model.diffusion_model."

RESNET = {"norm1": "in_layers.0", "conv1": "in_layers.2", "time_emb_proj": "emb_layers.1", "norm2": "out_layers.0",
          "conv2": "out_layers.3", "conv_shortcut": "skip_connection"}


def resnet_name(rest):
    return ".".join([RESNET[rest[0]]] + rest[1:])


def engine_name(name: str, up_has_attn) -> str:
    p = name.split(".")
    if p[0] == "time_embedding":
        return PREFIX + {"linear_1": "time_embed.0", "linear_2": "time_embed.2"}[p[1]] + "." + p[2]
    if p[0] == "conv_in":
        return PREFIX + "input_blocks.0.0." + p[1]
    if p[0] == "conv_norm_out":
        return PREFIX + "out.0." + p[1]
    if p[0] == "conv_out":
        return PREFIX + "out.2." + p[1]
    if p[0] == "down_blocks":
        i = int(p[1])
        if p[2] == "resnets":
            return PREFIX + f"input_blocks.{3 * i + int(p[3]) + 1}.0." + resnet_name(p[4:])
        if p[2] == "attentions":
            return PREFIX + f"input_blocks.{3 * i + int(p[3]) + 1}.1." + ".".join(p[4:])
        if p[2] == "downsamplers":
            return PREFIX + f"input_blocks.{3 * (i + 1)}.0.op." + p[-1]
    if p[0] == "mid_block":
        if p[1] == "resnets":
            return PREFIX + f"middle_block.{2 * int(p[2])}." + resnet_name(p[3:])
        return PREFIX + "middle_block.1." + ".".join(p[3:])
    if p[0] == "up_blocks":
        i = int(p[1])
        if p[2] == "resnets":
            return PREFIX + f"output_blocks.{3 * i + int(p[3])}.0." + resnet_name(p[4:])
        if p[2] == "attentions":
            return PREFIX + f"output_blocks.{3 * i + int(p[3])}.1." + ".".join(p[4:])
        if p[2] == "upsamplers":
            u = 2 if up_has_attn[i] else 1
            return PREFIX + f"output_blocks.{3 * i + 2}.{u}.conv." + p[-1]
    raise KeyError(name)


def tiny_unet():
    """The SD 1.x test set's UNet (widths 32 to 128) with the fixture values,
    convolution kernels held as F16 as the engine holds them."""
    unet = UNet2DConditionModel(
        sample_size=8, in_channels=4, out_channels=4, layers_per_block=2, block_out_channels=(32, 64, 128, 128),
        down_block_types=("CrossAttnDownBlock2D",) * 3 + ("DownBlock2D",),
        up_block_types=("UpBlock2D",) + ("CrossAttnUpBlock2D",) * 3, cross_attention_dim=768,
        attention_head_dim=8, norm_num_groups=32).eval()
    up_has_attn = [hasattr(b, "attentions") for b in unet.up_blocks]
    fill_params(unet.named_parameters(), lambda name: engine_name(name, up_has_attn), conv_kernel_as_held)
    return unet


def main():
    os.makedirs(OUT, exist_ok=True)
    unet = UNet2DConditionModel(
        sample_size=8, in_channels=4, out_channels=4, layers_per_block=2,
        block_out_channels=(32, 64, 128, 128),
        down_block_types=("CrossAttnDownBlock2D",) * 3 + ("DownBlock2D",),
        up_block_types=("UpBlock2D",) + ("CrossAttnUpBlock2D",) * 3,
        cross_attention_dim=768, attention_head_dim=8, norm_num_groups=32)
    unet.eval()
    up_has_attn = [hasattr(b, "attentions") for b in unet.up_blocks]
    names = []
    with torch.no_grad():
        for name, p in unet.named_parameters():
            en = engine_name(name, up_has_attn)
            p.copy_(torch.from_numpy(fixture_tensor(en, tuple(p.shape))))
            names.append((en, tuple(p.shape)))
    assert len(set(n for n, _ in names)) == len(names)
    x = torch.from_numpy(uniform_pm1("input.unet.x", 2 * 4 * 8 * 16).reshape(2, 4, 8, 16))
    ctx = torch.from_numpy(uniform_pm1("input.unet.context", 2 * 77 * 768).reshape(2, 77, 768))
    t = torch.tensor([500.0, 20.0])
    with torch.no_grad():
        out = unet(x, t, encoder_hidden_states=ctx).sample
    out.numpy().astype("<f4").tofile(os.path.join(OUT, "eps_2x4x8x16.bin"))
    with open(os.path.join(OUT, "tensors.txt"), "w") as f:
        f.write(f"# name and PyTorch shape of every weight; torch {torch.__version__}\n")
        for en, shape in sorted(names):
            f.write(en + " " + ",".join(str(s) for s in shape) + "\n")
    print("eps", tuple(out.shape), float(out.abs().mean()), len(names), "tensors")


if __name__ == "__main__":
    main()
