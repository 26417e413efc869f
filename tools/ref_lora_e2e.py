#!/usr/bin/env python3
"""Reference run of one SD 1.x Euler-ancestral generation with a kohya LoRA
on the UNet and the text encoder.

The networks, weights, schedule, noise and sampler are those of
tools/ref_txt2img.py (the seeded random test model set). The adapter is the
one tools/test_model/lora.cpp writes (test_set_kohya_lora, rank 4, alpha 2):
for every attention projection, proj_in / proj_out of the first attention of
each block and the first resnet's conv1 of the UNet, and every self-attention
projection and MLP layer of the text encoder, a down factor
fixture_tensor("lora:" + key + ".lora_down.weight") and an up factor
fixture_tensor("lora:" + key + ".lora_up.weight") * 0.5, with ".alpha" 2.

The adapter goes in through diffusers' own `load_lora_weights` (kohya key
conversion, peft layers on the diffusers UNet and the transformers CLIP text
model), with the request's multiplier as the adapter weight
(`set_adapters`). The run is done unfused (peft adds the low-rank path to
each layer's output), and once more after `fuse_lora` to report how far the
two peft forms are apart.

Writes tests/fixtures/lora/meta.json and the final latents and decoded
images with and without the adapter, little-endian float32.

Run with ATEN_CPU_CAPABILITY=default (see tools/ref_txt2img.py).
"""
import json
import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(__file__))
import ref_txt2img as T  # noqa: E402
from fixture_weights import fixture_tensor  # noqa: E402
from diffusers.loaders import StableDiffusionLoraLoaderMixin  # noqa: E402

ROOT = os.path.join(os.path.dirname(__file__), "..")
OUT = os.path.join(ROOT, "tests", "fixtures", "lora")
RANK, ALPHA, MULTIPLIER = 4, 2.0, 0.8
UNET_SUFFIXES = (".to_q.weight", ".to_k.weight", ".to_v.weight", ".to_out.0.weight",
                 "attentions.0.proj_in.weight", "attentions.0.proj_out.weight",
                 "down_blocks.0.resnets.0.conv1.weight")

CASE = {"name": "fox_lora", "prompt": "a red fox in the snow, oil painting",
        "prompt_ids": [320, 736, 3240, 530, 518, 2583, 267, 2870, 3086],
        "negative_prompt": "", "negative_ids": [],
        "seed": 42, "steps": 4, "cfg_scale": 7.0, "eta": 1.0, "width": 64, "height": 64}


def add_pair(sd, key, weight_shape):
    down_shape = (RANK,) + tuple(weight_shape[1:])
    up_shape = (weight_shape[0], RANK) + ((1, 1) if len(weight_shape) == 4 else ())
    sd[key + ".lora_down.weight"] = torch.from_numpy(fixture_tensor("lora:" + key + ".lora_down.weight", down_shape).copy())
    up = fixture_tensor("lora:" + key + ".lora_up.weight", up_shape) * np.float32(0.5)
    sd[key + ".lora_up.weight"] = torch.from_numpy(up.copy())
    sd[key + ".alpha"] = torch.tensor(ALPHA)


def kohya_state_dict():
    sd = {}
    with open(os.path.join(ROOT, "tests", "fixtures", "e2e", "diffusers_names.txt")) as f:
        for line in f:
            fields = line.split()
            if len(fields) != 4 or fields[0] != "unet" or not fields[1].endswith(UNET_SUFFIXES):
                continue
            shape = tuple(int(s) for s in fields[3].split(","))
            add_pair(sd, "lora_unet_" + fields[1][:-len(".weight")].replace(".", "_"), shape)
    for layer in range(12):
        base = f"lora_te_text_model_encoder_layers_{layer}_"
        for proj in ("q_proj", "k_proj", "v_proj", "out_proj"):
            add_pair(sd, base + "self_attn_" + proj, (768, 768))
        add_pair(sd, base + "mlp_fc1", (3072, 768))
        add_pair(sd, base + "mlp_fc2", (768, 3072))
    return sd


class Pipe(StableDiffusionLoraLoaderMixin):
    """The two parts a LoRA touches, under the names the loader expects."""

    hf_device_map = None

    def __init__(self, unet, text_encoder):
        self.unet = unet
        self.text_encoder = text_encoder

    @property
    def components(self):
        return {"unet": self.unet, "text_encoder": self.text_encoder}


def main():
    if os.environ.get("ATEN_CPU_CAPABILITY") != "default":
        sys.exit("run with ATEN_CPU_CAPABILITY=default (the engine reproduces the scalar normal path)")
    os.makedirs(OUT, exist_ok=True)
    torch.set_num_threads(4)
    T.OUT = OUT
    E, S = T.load_kdiffusion()
    clip = T.build_clip()
    unet = T.build_unet()
    den = E.CompVisDenoiser(T.EpsModel(unet), quantize=False)
    dec, post = T.build_decoder()

    plain = T.run_case(dict(CASE, name="fox_plain"), clip, den, dec, post, S)

    pipe = Pipe(unet, clip)
    sd = kohya_state_dict()
    n_tensors = len(sd)
    pipe.load_lora_weights(sd, adapter_name="style")
    pipe.set_adapters(["style"], adapter_weights=[MULTIPLIER])
    n_unet = sum(1 for n, _ in unet.named_modules() if n.endswith(".lora_A"))
    n_te = sum(1 for n, _ in clip.named_modules() if n.endswith(".lora_A"))
    print("peft layers: unet", n_unet, "text encoder", n_te, "of", n_tensors // 3, "pairs")
    assert n_unet + n_te == n_tensors // 3, "every pair of the file must become a peft layer"
    lora = T.run_case(CASE, clip, den, dec, post, S)

    # The same adapter fused into the weights.
    unfused_latent = np.fromfile(os.path.join(OUT, lora["latent_file"]), dtype="<f4")
    pipe.fuse_lora(components=["unet", "text_encoder"], lora_scale=1.0)
    pipe.unload_lora_weights()
    fused = T.run_case(dict(CASE, name="fox_fused"), clip, den, dec, post, S)
    fused_latent = np.fromfile(os.path.join(OUT, fused["latent_file"]), dtype="<f4")
    os.remove(os.path.join(OUT, fused["latent_file"]))
    os.remove(os.path.join(OUT, fused["image_file"]))
    gap = float(np.abs(unfused_latent - fused_latent).max())
    print("fused vs unfused final latent max |diff|", gap)

    case = dict(lora)
    case.update({"rank": RANK, "alpha": ALPHA, "multiplier": MULTIPLIER, "plain_image_file": plain["image_file"],
                 "plain_latent_file": plain["latent_file"],
                 "fused_vs_unfused_latent_max_abs": gap})
    import diffusers
    import peft
    with open(os.path.join(OUT, "meta.json"), "w") as f:
        json.dump({"torch": torch.__version__, "diffusers": diffusers.__version__, "peft": peft.__version__,
                   "case": case}, f, indent=1)
        f.write("\n")


if __name__ == "__main__":
    main()
