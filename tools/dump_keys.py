#!/usr/bin/env python3
"""Dump the state-dict key lists of reference model definitions.

Writes one text file per model (one key a line, in state-dict order) into
tests/fixtures/names/. Models are instantiated on the meta device: only the
key names are needed, no weights are allocated.

Run once with the reference environment:
    .refenv/bin/python tools/dump_keys.py

With --roundtrip PATH (PATH: the names_convert program of a build), the key
lists are instead converted by the engine and handed back to the reference
package's own converters from the reference (LDM) layout to diffusers; the
result must be exactly the original key list.
"""
import argparse
import os
import subprocess
import sys

import torch
from diffusers import AutoencoderKL, UNet2DConditionModel
from transformers import CLIPTextConfig, CLIPTextModel

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "fixtures", "names")

# The published SDXL base UNet configuration (only the values that shape the
# key list differ from the class defaults).
SDXL_UNET = dict(
    down_block_types=("DownBlock2D", "CrossAttnDownBlock2D", "CrossAttnDownBlock2D"),
    up_block_types=("CrossAttnUpBlock2D", "CrossAttnUpBlock2D", "UpBlock2D"),
    block_out_channels=(320, 640, 1280),
    transformer_layers_per_block=(1, 2, 10),
    attention_head_dim=(5, 10, 20),
    cross_attention_dim=2048,
    addition_embed_type="text_time",
    addition_time_embed_dim=256,
    projection_class_embeddings_input_dim=2816,
    use_linear_projection=True,
)

# The SD 1.x autoencoder configuration (the class default has a single block).
SD_VAE = dict(
    block_out_channels=(128, 256, 512, 512),
    down_block_types=("DownEncoderBlock2D",) * 4,
    up_block_types=("UpDecoderBlock2D",) * 4,
    latent_channels=4,
    layers_per_block=2,
)

# CLIP ViT-L/14 text tower (same key list as the class default, which also
# has 12 layers; the widths are those of the published model).
CLIP_L = dict(hidden_size=768, intermediate_size=3072, num_attention_heads=12, num_hidden_layers=12,
              projection_dim=768)


def checkpoint_prefix(model):
    """The prefix published checkpoints carry in front of the state-dict keys.

    Recent transformers releases drop the "text_model." level of CLIPTextModel
    and declare a prefix change that is undone when a checkpoint is read; the
    files in the wild (and in diffusers folders) keep the prefix.
    """
    try:
        from transformers.conversion_mapping import get_checkpoint_conversion_mapping
    except ImportError:
        return ""
    for rule in get_checkpoint_conversion_mapping(type(model).__name__) or []:
        prefix = getattr(rule, "prefix_to_remove", None)
        if prefix:
            return prefix + "."
    return ""


def dump(name, make):
    with torch.device("meta"):
        model = make()
    prefix = checkpoint_prefix(model)
    keys = [prefix + k for k in model.state_dict().keys()]
    path = os.path.join(OUT, name)
    with open(path, "w", encoding="utf-8") as f:
        for k in keys:
            f.write(k + "\n")
    print(f"{path}: {len(keys)} keys")


def read_keys(name):
    with open(os.path.join(OUT, name), encoding="utf-8") as f:
        return [line.strip() for line in f if line.strip()]


def roundtrip(converter):
    from diffusers.loaders import single_file_utils as sfu

    with torch.device("meta"):
        models = {
            "sd1_unet_keys.txt": (UNet2DConditionModel(), 0, "unet.", sfu.convert_ldm_unet_checkpoint),
            "sdxl_unet_keys.txt": (UNet2DConditionModel(**SDXL_UNET), 9, "unet.", sfu.convert_ldm_unet_checkpoint),
            "sd1_vae_keys.txt": (AutoencoderKL(**SD_VAE), 0, "vae.", sfu.convert_ldm_vae_checkpoint),
            "clip_l_text_keys.txt": (None, 0, "te.", lambda c, _: sfu.convert_ldm_clip_checkpoint(c)),
        }
    failed = False
    for name, (model, version, prefix, convert) in models.items():
        keys = read_keys(name)
        run = subprocess.run([converter, str(version), prefix], input="\n".join(keys) + "\n",
                             capture_output=True, text=True, check=True)
        engine = run.stdout.split("\n")[:-1]
        assert len(engine) == len(keys), name
        # The converters only rename (and reshape) tensors; tiny placeholders do.
        config = dict(model.config) if model is not None else None
        back = convert({e: torch.zeros(1, 1, 1, 1) for e in engine}, config)
        missing = sorted(set(keys) - set(back))
        extra = sorted(set(back) - set(keys))
        print(f"{name}: {len(keys)} keys, {len(missing)} missing and {len(extra)} extra after the round trip")
        for k in missing[:10]:
            print("  missing", k)
        for k in extra[:10]:
            print("  extra", k)
        failed = failed or bool(missing or extra)
    return 1 if failed else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--roundtrip", metavar="NAMES_CONVERT", help="check the engine conversion instead")
    args = parser.parse_args()
    if args.roundtrip:
        return roundtrip(args.roundtrip)
    os.makedirs(OUT, exist_ok=True)
    dump("sd1_unet_keys.txt", lambda: UNet2DConditionModel())
    dump("sdxl_unet_keys.txt", lambda: UNet2DConditionModel(**SDXL_UNET))
    dump("sd1_vae_keys.txt", lambda: AutoencoderKL(**SD_VAE))
    dump("clip_l_text_keys.txt", lambda: CLIPTextModel(CLIPTextConfig(**CLIP_L)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
