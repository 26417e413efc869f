#!/usr/bin/env python3
"""Reference text-to-image run of diffusers' ZImagePipeline on the tiny
Z-Image set of the engine's tests, with the engine's noise, sigmas and text
conditioning.

Networks, all filled with the shared fixture values (tools/ref/fixture_weights.py):
  * transformer: ZImageTransformer2DModel as in tools/ref/ref_z_image.py
    (256 wide, 2 heads of 128 sharing 1 key/value head, 2 layers);
  * text encoder: the tiny qwen3 of tools/ref/ref_llm.py (2 layers, width 64) with
    the full token table, F32 as the test file stores it;
  * autoencoder: AutoencoderKL at the SD 1.x test set's widths with 16 latent
    channels and no quant convolutions, the Flux scale and shift
    (0.3611, 0.1159), matrices and kernels rounded through float16 as the
    test file stores them.

The pipeline runs unchanged except for three inputs:
  * prompt_embeds: the engine's conditioning rule for this set. The engine
    takes the hidden state after layer 35 of the published 36-layer encoder
    (the pipeline's hidden_states[-2]); the tiny encoder has 2 layers, so the
    engine gives its final normed state. That state of the tiny qwen3 over the
    chat-template text of the prompt (the pipeline's template without padding:
    "<|im_start|>user\\n{prompt}<|im_end|>\\n<|im_start|>assistant\\n") is
    handed in, and stored (cond.bin) so the engine's test checks its own
    conditioning against it;
  * the scheduler: FlowMatchEulerDiscreteScheduler without shift, given the
    engine's sigma list (the "discrete" flow schedule with shift 3);
  * latents: the engine's noise for the seed (the "cuda" Philox generator,
    tools/ref/ref_samplers.py).
guidance_scale 0: no CFG, as the engine request with cfg scale 1.

Writes tests/fixtures/z_image/pipeline/: meta.json (request, sigmas, token
count), cond.bin (conditioning, tokens x 64), latent.bin (final latent,
1x16x8x8) and image.bin (decoded pixels in [0, 1], 1x3x64x64), little-endian
float32.

    .refenv/bin/python tools/ref/ref_z_image_pipeline.py [--vocab DIR]
"""
import os
import sys

import torch

sys.path.insert(0, os.path.dirname(__file__))
import ref_llm  # noqa: E402
import ref_z_image  # noqa: E402
from ref_common import (FinalLatent, as_held_f16, check_sigmas, discrete_flow_sigmas, engine_noise, fill_params,  # noqa: E402
                        fixtures, vocab_args, write_run)
from ref_llm_prompts import qwen_tokenizer  # noqa: E402
from ref_vae import engine_name as vae_engine_name  # noqa: E402

from diffusers import AutoencoderKL, FlowMatchEulerDiscreteScheduler, ZImagePipeline  # noqa: E402

OUT = fixtures("z_image", "pipeline")
PROMPT = "a red fox in the snow"
WIDTH, HEIGHT, STEPS, SEED, SHIFT = 64, 64, 4, 42, 3.0
TEMPLATE = "<|im_start|>user\n%s<|im_end|>\n<|im_start|>assistant\n"


def autoencoder():
    vae = AutoencoderKL(in_channels=3, out_channels=3, latent_channels=16, layers_per_block=2,
                        block_out_channels=(32, 64, 128, 128), norm_num_groups=32,
                        down_block_types=("DownEncoderBlock2D",) * 4, up_block_types=("UpDecoderBlock2D",) * 4,
                        scaling_factor=0.3611, shift_factor=0.1159, use_quant_conv=False,
                        use_post_quant_conv=False).eval()
    fill_params(vae.decoder.named_parameters(), lambda name: vae_engine_name("decoder", name, 4), as_held_f16)
    return vae


def make_pipeline(vocab, transformer):
    """ZImagePipeline over the transformer given, the tiny qwen3 and the
    autoencoder."""
    ref_llm.VOCAB = 151936
    text_encoder, _ = ref_llm.qwen3(0)
    scheduler = FlowMatchEulerDiscreteScheduler(shift=1.0, use_dynamic_shifting=False)
    pipe = ZImagePipeline(scheduler=scheduler, vae=autoencoder(), text_encoder=text_encoder,
                          tokenizer=qwen_tokenizer(vocab), transformer=transformer)
    pipe.set_progress_bar_config(disable=True)
    return pipe


def generate(pipe):
    """The request on the pipeline: the engine's conditioning, the token
    count, the final latent and the image."""
    ids = pipe.tokenizer(TEMPLATE % PROMPT).input_ids
    with torch.no_grad():
        cond = pipe.text_encoder(input_ids=torch.tensor([ids])).last_hidden_state[0]
    sigmas = discrete_flow_sigmas(STEPS, SHIFT)
    noise = engine_noise(SEED, (1, 16, HEIGHT // 8, WIDTH // 8))
    final = FinalLatent()
    with torch.no_grad():
        image = pipe(prompt_embeds=[cond], height=HEIGHT, width=WIDTH, num_inference_steps=STEPS,
                     sigmas=list(sigmas), latents=noise, guidance_scale=0.0, output_type="pt",
                     callback_on_step_end=final, return_dict=False)[0]
    check_sigmas(pipe.scheduler.sigmas, sigmas)
    return cond, len(ids), final.latent, image


def main():
    a = vocab_args()
    torch.manual_seed(0)
    pipe = make_pipeline(a.vocab, ref_z_image.build())
    cond, tokens, latent, image = generate(pipe)
    sigmas = discrete_flow_sigmas(STEPS, SHIFT)
    write_run(OUT, cond, latent, image,
              {"prompt": PROMPT, "width": WIDTH, "height": HEIGHT, "steps": STEPS, "seed": SEED,
               "tokens": tokens, "sigmas": [float(s) for s in sigmas] + [0.0]})
    print("tokens %d, cond peak %.4g, latent peak %.4g, pixels mean %.4g" %
          (tokens, float(cond.abs().max()), float(latent.abs().max()), float(image.mean())))


if __name__ == "__main__":
    main()
