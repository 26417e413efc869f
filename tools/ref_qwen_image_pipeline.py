#!/usr/bin/env python3
"""Reference text-to-image run of diffusers' QwenImagePipeline on the tiny
Qwen Image set of the engine's tests, with the engine's noise and sigmas.

Networks, all filled with the shared fixture values (tools/fixture_weights.py):
  * transformer: QwenImageTransformer2DModel as in tools/ref_qwen_image.py
    (2 heads of 128, 2 blocks, text width 64);
  * text encoder: the tiny Qwen 2.5-VL of tools/ref_llm.py with the full
    token table, and the published Qwen tokenizer document;
  * autoencoder: AutoencoderKLQwenImage at its published widths (the
    "wan21_full" names of tools/ref_wan_vae.py), kernels rounded through
    float16 as the test file stores them.

The pipeline runs unchanged except for two inputs: its scheduler is
FlowMatchEulerDiscreteScheduler without shift, given the engine's sigma list
(the "discrete" flow schedule with shift 3: sigma(t) = 3x / (1 + 2x),
x = (t + 1) / 1000, t = linspace(999, 0, steps)), and its initial latents are
the engine's noise for the seed (the "cuda" Philox generator,
tools/ref_samplers.py). No negative prompt: true CFG is off, as in the
engine request with cfg scale 1.

Writes tests/fixtures/qwen_image/pipeline/: meta.json (request, sigmas),
latent.bin (final latent, 1x16x8x8, the transformer's latent space) and
image.bin (decoded pixels in [0, 1], 1x3x64x64), little-endian float32.

    .refenv/bin/python tools/ref_qwen_image_pipeline.py [--vocab DIR]
"""
import argparse
import json
import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(__file__))
import ref_llm  # noqa: E402
import ref_qwen_image  # noqa: E402
import ref_wan_vae  # noqa: E402
from ref_llm_prompts import qwen_tokenizer  # noqa: E402
from ref_samplers import philox_randn  # noqa: E402

from diffusers import AutoencoderKLQwenImage, FlowMatchEulerDiscreteScheduler, QwenImagePipeline  # noqa: E402

OUT = os.path.join(os.path.dirname(__file__), "..", "tests", "fixtures", "qwen_image", "pipeline")
PROMPT = "a red cube on a wooden table"
WIDTH, HEIGHT, STEPS, SEED, SHIFT = 64, 64, 3, 42, 3.0


def engine_sigmas(n):
    t = np.float32(999.0) - np.arange(n, dtype=np.float32) * np.float32(999.0 / (n - 1))
    x = (t + np.float32(1.0)) / np.float32(1000.0)
    return (np.float32(SHIFT) * x / ((np.float32(SHIFT) - 1) * x + 1)).astype(np.float32)


def engine_noise(seed, shape):
    n = int(np.prod(shape))
    bits = np.array(philox_randn(seed, 0, n), dtype=np.uint32)
    return torch.from_numpy(bits.view(np.float32).reshape(shape).copy())


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--vocab", default=os.path.join(os.environ.get("XDG_CACHE_HOME", os.path.expanduser("~/.cache")),
                                                    "quendar-ruvidu-zodizodud", "vocab", "src"))
    a = ap.parse_args()
    torch.manual_seed(0)
    transformer = ref_qwen_image.build(2)
    ref_llm.VOCAB = 152064
    text_encoder, _ = ref_llm.qwen25vl(0)
    vae = AutoencoderKLQwenImage().eval()
    ref_wan_vae.fill(vae, {})
    with torch.no_grad():
        for p in vae.parameters():
            if p.dim() >= 2:
                p.copy_(p.half().float())
    scheduler = FlowMatchEulerDiscreteScheduler(shift=1.0, use_dynamic_shifting=False)
    pipe = QwenImagePipeline(scheduler=scheduler, vae=vae, text_encoder=text_encoder,
                             tokenizer=qwen_tokenizer(a.vocab), transformer=transformer)
    sigmas = engine_sigmas(STEPS)
    lh, lw = HEIGHT // 8, WIDTH // 8
    noise = engine_noise(SEED, (1, 16, lh, lw))
    packed = noise.view(1, 16, lh // 2, 2, lw // 2, 2).permute(0, 2, 4, 1, 3, 5).reshape(1, -1, 64)
    with torch.no_grad():
        out = pipe(prompt=PROMPT, height=HEIGHT, width=WIDTH, num_inference_steps=STEPS, sigmas=list(sigmas),
                   latents=packed, true_cfg_scale=1.0, output_type="latent", return_dict=False)[0]
        latent = pipe._unpack_latents(out, HEIGHT, WIDTH, pipe.vae_scale_factor)  # [1, 16, 1, h, w]
        z = latent.to(vae.dtype)
        mean = torch.tensor(vae.config.latents_mean).view(1, 16, 1, 1, 1)
        std_inv = 1.0 / torch.tensor(vae.config.latents_std).view(1, 16, 1, 1, 1)
        image = vae.decode(z / std_inv + mean, return_dict=False)[0][:, :, 0]
        pixels = (image / 2 + 0.5).clamp(0, 1)
    os.makedirs(OUT, exist_ok=True)
    latent[:, :, 0].numpy().astype("<f4").tofile(os.path.join(OUT, "latent.bin"))
    pixels.numpy().astype("<f4").tofile(os.path.join(OUT, "image.bin"))
    meta = {"prompt": PROMPT, "width": WIDTH, "height": HEIGHT, "steps": STEPS, "seed": SEED,
            "sigmas": [float(s) for s in sigmas] + [0.0]}
    with open(os.path.join(OUT, "meta.json"), "w") as f:
        json.dump(meta, f, indent=1)
    print("latent peak %.4g, pixels mean %.4g" % (float(latent.abs().max()), float(pixels.mean())))


if __name__ == "__main__":
    main()
