#!/usr/bin/env python3
"""Diffusers-layout names of the generated SD 1.x test set.

Builds the diffusers UNet2DConditionModel and the autoencoder's Encoder and
Decoder in the sizes of the test set (the same sizes as tools/ref/ref_unet.py and
tools/ref/ref_vae.py) and writes, for every parameter, its diffusers name, the
single-file checkpoint name it corresponds to and its diffusers shape, to
tests/fixtures/e2e/diffusers_names.txt. The C++ test-model writer uses the
list to write the same weights as a diffusers folder. The text encoder's
diffusers names are the checkpoint names without their prefix, so they are
not listed.
"""
import os
import sys

import torch

sys.path.insert(0, os.path.dirname(__file__))
import ref_unet  # noqa: E402
import ref_vae  # noqa: E402
from diffusers import UNet2DConditionModel  # noqa: E402
from diffusers.models.autoencoders.vae import Decoder, Encoder  # noqa: E402

OUT = os.path.join(os.path.dirname(__file__), "..", "..", "tests", "fixtures", "e2e")


def main():
    os.makedirs(OUT, exist_ok=True)
    rows = []
    unet = UNet2DConditionModel(
        sample_size=8, in_channels=4, out_channels=4, layers_per_block=2,
        block_out_channels=(32, 64, 128, 128),
        down_block_types=("CrossAttnDownBlock2D",) * 3 + ("DownBlock2D",),
        up_block_types=("UpBlock2D",) + ("CrossAttnUpBlock2D",) * 3,
        cross_attention_dim=768, attention_head_dim=8, norm_num_groups=32)
    up_has_attn = [hasattr(b, "attentions") for b in unet.up_blocks]
    for name, p in unet.named_parameters():
        rows.append(("unet", name, ref_unet.engine_name(name, up_has_attn), tuple(p.shape)))
    dec = Decoder(in_channels=4, out_channels=3, up_block_types=("UpDecoderBlock2D",) * 4,
                  block_out_channels=(32, 64, 128, 128), layers_per_block=2, norm_num_groups=32, act_fn="silu")
    enc = Encoder(in_channels=3, out_channels=4, down_block_types=("DownEncoderBlock2D",) * 4,
                  block_out_channels=(128, 256, 512, 512), layers_per_block=2, norm_num_groups=32, act_fn="silu",
                  double_z=True)
    for part, module in (("decoder", dec), ("encoder", enc)):
        for name, p in module.named_parameters():
            rows.append(("vae", part + "." + name, ref_vae.engine_name(part, name, 4), tuple(p.shape)))
    for cname, ch in (("post_quant_conv", 4), ("quant_conv", 8)):
        for pn, shape in (("weight", (ch, ch, 1, 1)), ("bias", (ch,))):
            rows.append(("vae", cname + "." + pn, ref_vae.PREFIX + cname + "." + pn, shape))
    with open(os.path.join(OUT, "diffusers_names.txt"), "w") as f:
        f.write(f"# component, diffusers name, checkpoint name, diffusers shape; diffusers via torch {torch.__version__}\n")
        for comp, dn, en, shape in rows:
            f.write(f"{comp} {dn} {en} {','.join(str(s) for s in shape)}\n")
    print(len(rows), "names")


if __name__ == "__main__":
    main()
