#!/usr/bin/env python3
"""Reference text-to-image run of diffusers' ErnieImagePipeline on the tiny
Ernie Image set of the engine's tests, with the engine's noise, sigmas and
text conditioning.

Networks, all filled with the shared fixture values (tools/ref/fixture_weights.py):
  * transformer: ErnieImageTransformer2DModel as in tools/ref/ref_ernie_image.py
    (128 wide, 1 head, 2 layers, patch 1, text width 64);
  * text encoder: the tiny ministral3.3b of tools/ref/ref_llm.py
    (Ministral3Model, 2 layers, width 64, the published YaRN rotary) with the
    full token table, F32 as the test file stores it;
  * autoencoder: AutoencoderKLFlux2 at the SD 1.x test set's widths
    (32, 64, 128, 128) with 32 latent channels and both 1x1 quant
    convolutions, matrices and kernels rounded through float16 as the test
    file stores them, and batch-norm running statistics of the 128-channel
    latent as the test writer scales them (mean = 5 x fixture values,
    variance = 10 x fixture values + 3). The pipeline decodes with those
    statistics itself (latent x sqrt(var + 1e-5) + mean, then the 2x2
    unpatchify); the engine reads them from the file.

The pipeline runs unchanged except for three inputs:
  * prompt_embeds: the engine's conditioning rule for this set. The engine
    takes the hidden state after layer 25 of the published 26-layer encoder
    (the pipeline's hidden_states[-2]); the tiny encoder has 2 layers, so the
    engine gives its final normed state. That state of the tiny ministral
    over the prompt's tokens with the leading <s> (the pipeline tokenizes
    with add_special_tokens=True, no template) is handed in and stored
    (cond.bin) so the engine's test checks its own conditioning against it;
  * the scheduler's sigma list: the pipeline always asks for
    linspace(1, 0, steps + 1) and lets the scheduler shift it; the scheduler
    here is handed the engine's list instead (the "discrete" flow schedule
    with shift 4) and applies no shift;
  * latents: the engine's noise for the seed (the "cuda" Philox generator,
    tools/ref/ref_samplers.py), 128 channels at 1/16 of the image size.
guidance_scale 1: no CFG, as the engine request with cfg scale 1.

Writes tests/fixtures/ernie_image/pipeline/: meta.json (request, sigmas,
token count), cond.bin (conditioning, tokens x 64), latent.bin (final latent,
1x128x4x4) and image.bin (decoded pixels in [0, 1], 1x3x64x64),
little-endian float32.

    .refenv/bin/python tools/ref/ref_ernie_image_pipeline.py [--vocab DIR]
"""
import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(__file__))
import ref_ernie_image  # noqa: E402
import ref_llm  # noqa: E402
from fixture_weights import fixture_tensor  # noqa: E402
from ref_common import (FinalLatent, as_held_f16, check_sigmas, discrete_flow_sigmas, engine_noise, fill_params,  # noqa: E402
                        fixtures, vocab_args, write_run)
from ref_llm_prompts import mistral_small_tokenizer  # noqa: E402
from ref_vae import engine_name as vae_engine_name  # noqa: E402

from diffusers import AutoencoderKLFlux2, ErnieImagePipeline, FlowMatchEulerDiscreteScheduler  # noqa: E402

OUT = fixtures("ernie_image", "pipeline")
PROMPT = "a red fox in the snow"
WIDTH, HEIGHT, STEPS, SEED, SHIFT = 64, 64, 4, 42, 4.0
VAE = "first_stage_model."


def fill_half(vae, part, conv):
    """The set's values into one half of the autoencoder: its encoder or
    decoder (part) and the 1x1 quant convolution beside it (conv), matrices
    and kernels rounded through float16 as the test file stores them."""
    fill_params(getattr(vae, part).named_parameters(), lambda name: vae_engine_name(part, name, 4), as_held_f16)
    fill_params(getattr(vae, conv).named_parameters(), lambda name: VAE + conv + "." + name, as_held_f16)


def autoencoder():
    vae = AutoencoderKLFlux2(in_channels=3, out_channels=3, latent_channels=32, layers_per_block=2,
                             block_out_channels=(32, 64, 128, 128), norm_num_groups=32,
                             down_block_types=("DownEncoderBlock2D",) * 4, up_block_types=("UpDecoderBlock2D",) * 4,
                             use_quant_conv=True, use_post_quant_conv=True).eval()
    fill_half(vae, "decoder", "post_quant_conv")
    with torch.no_grad():
        mean = fixture_tensor(VAE + "bn.running_mean", (128,)) * np.float32(5.0)
        var = fixture_tensor(VAE + "bn.running_var", (128,)) * np.float32(10.0) + np.float32(3.0)
        vae.bn.running_mean.copy_(torch.from_numpy(mean))
        vae.bn.running_var.copy_(torch.from_numpy(var))
    return vae


class EngineSigmas(FlowMatchEulerDiscreteScheduler):
    """The pipeline's scheduler on the engine's sigma list."""

    engine = None

    def set_timesteps(self, *args, sigmas=None, **kwargs):
        return super().set_timesteps(*args, sigmas=list(self.engine), **kwargs)


def main():
    a = vocab_args()
    torch.manual_seed(0)
    transformer = ref_ernie_image.build(1)
    ref_llm.VOCAB = 131072
    text_encoder, _ = ref_llm.ministral3(0)
    tokenizer = mistral_small_tokenizer(a.vocab)
    ids = [tokenizer.bos_token_id] + tokenizer(PROMPT, add_special_tokens=False).input_ids
    with torch.no_grad():
        cond = text_encoder(input_ids=torch.tensor([ids])).last_hidden_state[0]

    sigmas = discrete_flow_sigmas(STEPS, SHIFT)
    EngineSigmas.engine = sigmas
    scheduler = EngineSigmas(shift=1.0, use_dynamic_shifting=False)
    pipe = ErnieImagePipeline(transformer=transformer, vae=autoencoder(), text_encoder=text_encoder,
                              tokenizer=tokenizer, scheduler=scheduler)
    pipe.set_progress_bar_config(disable=True)
    noise = engine_noise(SEED, (1, 128, HEIGHT // 16, WIDTH // 16))
    final = FinalLatent()
    with torch.no_grad():
        image = pipe(prompt_embeds=[cond], height=HEIGHT, width=WIDTH, num_inference_steps=STEPS, latents=noise,
                     guidance_scale=1.0, output_type="pt", callback_on_step_end=final, use_pe=False,
                     return_dict=False)[0]
    check_sigmas(pipe.scheduler.sigmas, sigmas)
    write_run(OUT, cond, final.latent, image,
              {"prompt": PROMPT, "width": WIDTH, "height": HEIGHT, "steps": STEPS, "seed": SEED,
               "tokens": len(ids), "sigmas": [float(s) for s in sigmas] + [0.0]})
    print("tokens %d, cond peak %.4g, latent peak %.4g, pixels mean %.4g" %
          (len(ids), float(cond.abs().max()), float(final.latent.abs().max()), float(image.mean())))


if __name__ == "__main__":
    main()
