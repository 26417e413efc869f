#!/usr/bin/env python3
"""Reference text-to-image run of diffusers' Krea2Pipeline on the tiny Krea2
set of the engine's tests, with the engine's noise, sigmas and text
conditioning.

Networks, all filled with the shared fixture values (tools/ref/fixture_weights.py):
  * transformer: Krea2Transformer2DModel as in tools/ref/ref_krea2.py (64 wide,
    2 heads of 32 sharing 1, 2 blocks; text fusion over 3 layers of 32);
  * text encoder: a qwen3vl of tools/ref/ref_llm.py at width 32 with 9 layers and
    the full token table, F32 as the test file stores it. The engine taps the
    published layers 2, 5, 8, ... 35; of 9 layers it finds 2, 5 and 8, all raw
    layer outputs (not the last one, which transformers would hand out
    normed), the 3 x 32 the tiny text fusion takes;
  * autoencoder: AutoencoderKLQwenImage at its published widths (the
    "wan21_full" names of tools/ref/ref_wan_vae.py), kernels rounded through
    float16 as the test file stores them.

The pipeline runs unchanged except for three inputs:
  * prompt_embeds: the hidden states at layers 2, 5 and 8 (the pipeline's
    text_encoder_select_layers given that list) over the engine's text, the
    pipeline's template without its padding, first 34 template tokens dropped;
    all tokens valid. Stored (cond.bin, tokens x layers x 32) so the engine's
    test checks its own conditioning against it;
  * the scheduler: FlowMatchEulerDiscreteScheduler without shift, given the
    engine's sigma list (the flux flow schedule with shift 1.15:
    sigma = e^1.15 / (e^1.15 + 1/x - 1), x = (t + 1) / 1000,
    t = linspace(999, 0, steps));
  * latents: the engine's noise for the seed (the "cuda" Philox generator,
    tools/ref/ref_samplers.py), packed as the pipeline packs them.
guidance_scale 0: no CFG, as the engine request with cfg scale 1.

Writes tests/fixtures/krea2/pipeline/: meta.json, cond.bin, latent.bin
(final latent, 1x16x8x8) and image.bin (pixels in [0, 1], 1x3x64x64),
little-endian float32.

    .refenv/bin/python tools/ref/ref_krea2_pipeline.py [--vocab DIR]
"""
import math
import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(__file__))
import ref_krea2  # noqa: E402
import ref_llm  # noqa: E402
import ref_wan_vae  # noqa: E402
from ref_llm_prompts import qwen_tokenizer  # noqa: E402
from ref_common import FinalLatent, check_sigmas, engine_noise, fixtures, vocab_args, write_run  # noqa: E402

from diffusers import FlowMatchEulerDiscreteScheduler, Krea2Pipeline  # noqa: E402

OUT = fixtures("krea2", "pipeline")
PROMPT = "a red fox in the snow"
WIDTH, HEIGHT, STEPS, SEED, SHIFT = 64, 64, 4, 42, 1.15
TE_WIDTH, TE_LAYERS, TAPS, DROP = 32, 9, (2, 5, 8), 34
PREFIX = ("<|im_start|>system\nDescribe the image by detailing the color, shape, size, texture, quantity, text, "
          "spatial relationships of the objects and background:<|im_end|>\n<|im_start|>user\n")
SUFFIX = "<|im_end|>\n<|im_start|>assistant\n"


def engine_sigmas(n):
    t = np.float32(999.0) - np.arange(n, dtype=np.float32) * np.float32(999.0 / (n - 1))
    x = (t + np.float32(1.0)) / np.float32(1000.0)
    e = np.float32(math.exp(SHIFT))
    return (e / (e + np.float32(1.0) / x - np.float32(1.0))).astype(np.float32)


def text_encoder():
    from transformers import Qwen3VLTextConfig, Qwen3VLTextModel
    ref_llm.HIDDEN = TE_WIDTH
    ref_llm.VOCAB = 151936
    cfg = Qwen3VLTextConfig(**ref_llm.common(num_hidden_layers=TE_LAYERS, intermediate_size=96,
                                             num_attention_heads=32, num_key_value_heads=8, head_dim=128,
                                             rms_norm_eps=1e-6, attention_bias=False,
                                             rope_parameters={"rope_type": "default", "rope_theta": 5000000.0,
                                                              "mrope_section": [24, 20, 20],
                                                              "mrope_interleaved": True}))
    m = Qwen3VLTextModel(cfg).eval()
    ref_llm.fill(m)
    return m


def main():
    a = vocab_args()
    torch.manual_seed(0)
    transformer = ref_krea2.build().eval()
    te = text_encoder()
    tokenizer = qwen_tokenizer(a.vocab)
    ids = tokenizer(PREFIX + PROMPT + SUFFIX).input_ids
    with torch.no_grad():
        states = te(input_ids=torch.tensor([ids]), output_hidden_states=True).hidden_states
        cond = torch.stack([states[i] for i in TAPS], dim=2)[:, DROP:]  # [1, S, layers, width]
    mask = torch.ones(cond.shape[:2], dtype=torch.bool)

    vae = ref_wan_vae.qwen_image_as_held()
    scheduler = FlowMatchEulerDiscreteScheduler(shift=1.0, use_dynamic_shifting=False)
    pipe = Krea2Pipeline(scheduler=scheduler, vae=vae, text_encoder=te, tokenizer=tokenizer, transformer=transformer,
                         text_encoder_select_layers=TAPS)
    pipe.set_progress_bar_config(disable=True)
    sigmas = engine_sigmas(STEPS)
    lh, lw = HEIGHT // 8, WIDTH // 8
    noise = engine_noise(SEED, (1, 16, lh, lw))
    packed = pipe._pack_latents(noise, 1, 16, lh, lw)
    final = FinalLatent()
    with torch.no_grad():
        image = pipe(prompt_embeds=cond, prompt_embeds_mask=mask, height=HEIGHT, width=WIDTH,
                     num_inference_steps=STEPS, sigmas=list(sigmas), latents=packed, guidance_scale=0.0,
                     output_type="pt", callback_on_step_end=final, return_dict=False)[0]
    check_sigmas(pipe.scheduler.sigmas, sigmas)
    latent = pipe._unpack_latents(final.latent, HEIGHT, WIDTH)[:, :, 0]
    write_run(OUT, cond[0], latent, image,
              {"prompt": PROMPT, "width": WIDTH, "height": HEIGHT, "steps": STEPS, "seed": SEED,
               "tokens": int(cond.shape[1]), "sigmas": [float(s) for s in sigmas] + [0.0]})
    print("tokens %d, cond peak %.4g, latent peak %.4g, pixels mean %.4g" %
          (int(cond.shape[1]), float(cond.abs().max()), float(latent.abs().max()), float(image.mean())))


if __name__ == "__main__":
    main()
