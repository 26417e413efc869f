#!/usr/bin/env python3
"""Reference outputs of the KL autoencoder for the engine's tests.

Builds the diffusers Encoder (ch 128) and Decoder (ch 32) of the SD 1.x
autoencoder, fills every weight with the shared fixture values under the
engine's checkpoint names, and writes the decoder's image for a fixed latent
and the encoder's moments for a fixed image to tests/fixtures/vae/.
"""
import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(__file__))
from fixture_weights import fixture_tensor, uniform_pm1  # noqa: E402
from diffusers.models.autoencoders.vae import Decoder, Encoder  # noqa: E402

OUT = os.path.join(os.path.dirname(__file__), "..", "..", "tests", "fixtures", "vae")
PREFIX = "first_stage_model."


def engine_name(part: str, name: str, levels: int) -> str:
    """diffusers parameter name of the encoder or decoder -> checkpoint name."""
    n = name
    n = n.replace("conv_norm_out", "norm_out")
    n = n.replace("mid_block.resnets.0", "mid.block_1").replace("mid_block.resnets.1", "mid.block_2")
    n = n.replace("mid_block.attentions.0.group_norm", "mid.attn_1.norm")
    for a, b in (("to_q", "q"), ("to_k", "k"), ("to_v", "v"), ("to_out.0", "proj_out")):
        n = n.replace("mid_block.attentions.0." + a, "mid.attn_1." + b)
    n = n.replace("conv_shortcut", "nin_shortcut")
    parts = n.split(".")
    if parts[0] == "down_blocks":
        i = parts[1]
        rest = parts[2:]
        if rest[0] == "resnets":
            n = ".".join(["down", i, "block", rest[1]] + rest[2:])
        else:  # downsamplers.0.conv
            n = ".".join(["down", i, "downsample"] + rest[2:])
    elif parts[0] == "up_blocks":
        i = str(levels - 1 - int(parts[1]))
        rest = parts[2:]
        if rest[0] == "resnets":
            n = ".".join(["up", i, "block", rest[1]] + rest[2:])
        else:  # upsamplers.0.conv
            n = ".".join(["up", i, "upsample"] + rest[2:])
    return PREFIX + part + "." + n


def fill(module, part, levels):
    names = []
    with torch.no_grad():
        for name, p in module.named_parameters():
            en = engine_name(part, name, levels)
            p.copy_(torch.from_numpy(fixture_tensor(en, tuple(p.shape))))
            names.append((en, tuple(p.shape)))
    return names


def main():
    os.makedirs(OUT, exist_ok=True)
    torch.manual_seed(0)
    dec = Decoder(in_channels=4, out_channels=3, up_block_types=("UpDecoderBlock2D",) * 4,
                  block_out_channels=(32, 64, 128, 128), layers_per_block=2, norm_num_groups=32, act_fn="silu")
    enc = Encoder(in_channels=3, out_channels=4, down_block_types=("DownEncoderBlock2D",) * 4,
                  block_out_channels=(128, 256, 512, 512), layers_per_block=2, norm_num_groups=32, act_fn="silu",
                  double_z=True)
    dec.eval()
    enc.eval()
    names = fill(dec, "decoder", 4) + fill(enc, "encoder", 4)
    post = torch.nn.Conv2d(4, 4, 1)
    quant = torch.nn.Conv2d(8, 8, 1)
    with torch.no_grad():
        for conv, cname in ((post, "post_quant_conv"), (quant, "quant_conv")):
            for pn, p in conv.named_parameters():
                en = PREFIX + cname + "." + pn
                p.copy_(torch.from_numpy(fixture_tensor(en, tuple(p.shape))))
                names.append((en, tuple(p.shape)))

    z = torch.from_numpy(uniform_pm1("input.latent", 4 * 8 * 6).reshape(1, 4, 6, 8))
    x = torch.from_numpy(uniform_pm1("input.image", 3 * 48 * 64).reshape(1, 3, 48, 64))
    with torch.no_grad():
        image = dec(post(z))
        moments = quant(enc(x))
    image.numpy().astype("<f4").tofile(os.path.join(OUT, "decode_1x3x48x64.bin"))
    moments.numpy().astype("<f4").tofile(os.path.join(OUT, "encode_1x8x6x8.bin"))
    with open(os.path.join(OUT, "tensors.txt"), "w") as f:
        f.write(f"# name and PyTorch shape of every weight; torch {torch.__version__}\n")
        for en, shape in sorted(names):
            f.write(en + " " + ",".join(str(s) for s in shape) + "\n")
    print("decoded", tuple(image.shape), float(image.abs().mean()), "moments", tuple(moments.shape),
          float(moments.abs().mean()))


if __name__ == "__main__":
    main()
