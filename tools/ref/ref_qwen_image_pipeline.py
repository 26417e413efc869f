#!/usr/bin/env python3
"""Reference text-to-image run of diffusers' QwenImagePipeline on the tiny
Qwen Image set of the engine's tests, with the engine's noise and sigmas.

Networks, all filled with the shared fixture values (tools/ref/fixture_weights.py):
  * transformer: QwenImageTransformer2DModel as in tools/ref/ref_qwen_image.py
    (2 heads of 128, 2 blocks, text width 64);
  * text encoder: the tiny Qwen 2.5-VL of tools/ref/ref_llm.py with the full
    token table, and the published Qwen tokenizer document;
  * autoencoder: AutoencoderKLQwenImage at its published widths (the
    "wan21_full" names of tools/ref/ref_wan_vae.py), kernels rounded through
    float16 as the test file stores them.

The pipeline runs unchanged except for two inputs: its scheduler is
FlowMatchEulerDiscreteScheduler without shift, given the engine's sigma list
(the "discrete" flow schedule with shift 3: sigma(t) = 3x / (1 + 2x),
x = (t + 1) / 1000, t = linspace(999, 0, steps)), and its initial latents are
the engine's noise for the seed (the "cuda" Philox generator,
tools/ref/ref_samplers.py). No negative prompt: true CFG is off, as in the
engine request with cfg scale 1.

Writes tests/fixtures/qwen_image/pipeline/: meta.json (request, sigmas),
latent.bin (final latent, 1x16x8x8, the transformer's latent space) and
image.bin (decoded pixels in [0, 1], 1x3x64x64), little-endian float32.

    .refenv/bin/python tools/ref/ref_qwen_image_pipeline.py [--vocab DIR]
"""
import os
import sys

import torch

sys.path.insert(0, os.path.dirname(__file__))
import ref_llm  # noqa: E402
import ref_qwen_image  # noqa: E402
import ref_wan_vae  # noqa: E402
from ref_llm_prompts import qwen_tokenizer  # noqa: E402
from ref_common import discrete_flow_sigmas, engine_noise, fixtures, vocab_args, write_run  # noqa: E402

from diffusers import FlowMatchEulerDiscreteScheduler, QwenImagePipeline  # noqa: E402

OUT = fixtures("qwen_image", "pipeline")
PROMPT = "a red cube on a wooden table"
WIDTH, HEIGHT, STEPS, SEED, SHIFT = 64, 64, 3, 42, 3.0


def pipeline(vocab):
    """QwenImagePipeline on the tiny set, its scheduler without shift."""
    torch.manual_seed(0)
    transformer = ref_qwen_image.build(2)
    ref_llm.VOCAB = 152064
    text_encoder, _ = ref_llm.qwen25vl(0)
    vae = ref_wan_vae.qwen_image_as_held()
    scheduler = FlowMatchEulerDiscreteScheduler(shift=1.0, use_dynamic_shifting=False)
    return QwenImagePipeline(scheduler=scheduler, vae=vae, text_encoder=text_encoder,
                             tokenizer=qwen_tokenizer(vocab), transformer=transformer)


def generate(pipe):
    """The test's request on the engine's noise and sigmas: the final latent
    [1, 16, h, w] and the decoded pixels [1, 3, H, W] in [0, 1]."""
    vae = pipe.vae
    sigmas = discrete_flow_sigmas(STEPS, SHIFT)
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
    return latent[:, :, 0], pixels


def main():
    a = vocab_args()
    latent, pixels = generate(pipeline(a.vocab))
    sigmas = discrete_flow_sigmas(STEPS, SHIFT)
    write_run(OUT, None, latent, pixels,
              {"prompt": PROMPT, "width": WIDTH, "height": HEIGHT, "steps": STEPS, "seed": SEED,
               "sigmas": [float(s) for s in sigmas] + [0.0]})
    print("latent peak %.4g, pixels mean %.4g" % (float(latent.abs().max()), float(pixels.mean())))

if __name__ == "__main__":
    main()
