#!/usr/bin/env python3
"""Reference run of one SD 1.x Euler-ancestral generation with a kohya LoRA
on the UNet and the text encoder: diffusers' StableDiffusionPipeline on the
tiny test set and the engine's noise and sigmas (tools/ref/ref_sd_pipeline.py,
networks and weights of tools/ref/ref_txt2img.py). The adapter is the
one tools/test_model/lora.cpp writes (test_set_kohya_lora, rank 4, alpha 2):
for every attention projection, proj_in / proj_out of the first attention of
each block and the first resnet's conv1 of the UNet, and every self-attention
projection and MLP layer of the text encoder, a down factor
fixture_tensor("lora:" + key + ".lora_down.weight") and an up factor
fixture_tensor("lora:" + key + ".lora_up.weight") * 0.5, with ".alpha" 2.

The adapter goes in through the pipeline's own `load_lora_weights` (kohya
key conversion, peft layers on the diffusers UNet and the transformers CLIP
text model), with the request's multiplier as the adapter weight
(`set_adapters`). The run is done unfused (peft adds the low-rank path to
each layer's output), and once more after `fuse_lora` to report how far the
two peft forms are apart.

Writes tests/fixtures/lora/meta.json and the final latents and decoded
images with and without the adapter, little-endian float32.

Run with ATEN_CPU_CAPABILITY=default (see tools/ref/ref_txt2img.py).
"""
import json
import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(__file__))
import ref_sd_pipeline as P  # noqa: E402
from fixture_weights import fixture_tensor  # noqa: E402
from ref_common import scalar_normal_run, write_generated  # noqa: E402

ROOT = os.path.join(os.path.dirname(__file__), "..", "..")
OUT = os.path.join(ROOT, "tests", "fixtures", "lora")
RANK, ALPHA, MULTIPLIER = 4, 2.0, 0.8
UNET_SUFFIXES = (".to_q.weight", ".to_k.weight", ".to_v.weight", ".to_out.0.weight",
                 "attentions.0.proj_in.weight", "attentions.0.proj_out.weight",
                 "down_blocks.0.resnets.0.conv1.weight")

CASE = {"name": "fox_lora", "prompt": "a red fox in the snow, oil painting",
        "prompt_ids": [320, 736, 3240, 530, 518, 2583, 267, 2870, 3086],
        "negative_prompt": "", "negative_ids": [],
        "seed": 42, "steps": 4, "cfg_scale": 7.0, "eta": 1.0, "width": 64, "height": 64}
# The engine's "discrete" sigmas for 4 steps (as tests/fixtures/txt2img has
# them for its 4-step case).
SIGMAS_FROM = ("txt2img", "lighthouse")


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


def run_case(pipe, case, sigmas):
    latent, image = P.run(pipe, case, sigmas)
    name = case["name"]
    latent_file, image_file = write_generated(OUT, name, latent, image)
    print(name, "latent |max| %.3f" % float(latent.abs().max()), "image mean %.4f" % float(image.mean()))
    out = {k: v for k, v in case.items() if not k.endswith("_ids")}
    out.update({"sigmas": [float(s) for s in sigmas], "latent_file": latent_file, "image_file": image_file})
    return out


def main():
    scalar_normal_run(OUT)
    meta = json.load(open(os.path.join(ROOT, "tests", "fixtures", SIGMAS_FROM[0], "meta.json")))
    sigmas = next(c for c in meta["cases"] if c["name"] == SIGMAS_FROM[1])["sigmas"]
    assert len(sigmas) == CASE["steps"] + 1
    pipe = P.make_pipeline(P.kl_autoencoder())

    plain = run_case(pipe, dict(CASE, name="fox_plain"), sigmas)

    sd = kohya_state_dict()
    n_tensors = len(sd)
    pipe.load_lora_weights(sd, adapter_name="style")
    pipe.set_adapters(["style"], adapter_weights=[MULTIPLIER])
    n_unet = sum(1 for n, _ in pipe.unet.named_modules() if n.endswith(".lora_A"))
    n_te = sum(1 for n, _ in pipe.text_encoder.named_modules() if n.endswith(".lora_A"))
    print("peft layers: unet", n_unet, "text encoder", n_te, "of", n_tensors // 3, "pairs")
    assert n_unet + n_te == n_tensors // 3, "every pair of the file must become a peft layer"
    lora = run_case(pipe, CASE, sigmas)

    # The same adapter fused into the weights.
    unfused_latent = np.fromfile(os.path.join(OUT, lora["latent_file"]), dtype="<f4")
    pipe.fuse_lora(components=["unet", "text_encoder"], lora_scale=1.0)
    pipe.unload_lora_weights()
    fused = run_case(pipe, dict(CASE, name="fox_fused"), sigmas)
    fused_latent = np.fromfile(os.path.join(OUT, fused["latent_file"]), dtype="<f4")
    os.remove(os.path.join(OUT, fused["latent_file"]))
    os.remove(os.path.join(OUT, fused["image_file"]))
    gap = float(np.abs(unfused_latent - fused_latent).max())
    print("fused vs unfused final latent max |diff|", gap)

    case = dict(lora)
    case.update({"rank": RANK, "alpha": ALPHA, "multiplier": MULTIPLIER, "plain_image_file": plain["image_file"],
                 "plain_latent_file": plain["latent_file"], "fused_vs_unfused_latent_max_abs": gap})
    import diffusers
    import peft
    with open(os.path.join(OUT, "meta.json"), "w") as f:
        json.dump({"torch": torch.__version__, "diffusers": diffusers.__version__, "peft": peft.__version__,
                   "case": case}, f, indent=1)
        f.write("\n")


if __name__ == "__main__":
    main()
