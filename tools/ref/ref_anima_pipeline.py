#!/usr/bin/env python3
"""Reference text-to-image run of Anima on the tiny set of the engine's
tests, with the engine's noise, sigmas and conditioning.

Networks, all filled with the shared fixture values (tools/ref/fixture_weights.py):
  * transformer and LLM adapter: CosmosTransformer3DModel and
    AnimaTextConditioner as in tools/ref/ref_anima.py (width 256, 2 heads of 128,
    2 blocks, context 32), but with the adapter's full vocabulary of 32128
    rows so that real T5 ids fit;
  * text encoder: a qwen3 of tools/ref/ref_llm.py at width 32 with 2 layers and
    the full token table; its final (normed) states over the prompt's own
    Qwen ids (no template) are the condition, stored as cond.bin so the
    engine's test checks its conditioning against it;
  * T5 ids: the prompt through the T5 vocabulary with the engine's
    normalisation (tools/ref/ref_t5_tokenizers.py, "part"), end-of-text id 1
    appended, all weights 1;
  * autoencoder: AutoencoderKLQwenImage at its published widths (the
    "wan21_full" names of tools/ref/ref_wan_vae.py), kernels rounded through
    float16 as the test file stores them.

The loop follows the denoise blocks of AnimaModularPipeline step by step
(the model gets the latent, time t / 1000 and the all-zero padding mask;
FlowMatchEulerDiscreteScheduler steps it) without the modular-pipeline
state machinery, fed the engine's sigma list (shift 3 on the discrete flow
schedule) and the engine's noise for the seed (tools/ref/ref_samplers.py). No
classifier-free guidance, as the engine request with cfg scale 1. The
latent is decoded as the pipeline's decoder block does (latents_mean/std).

Writes tests/fixtures/anima/pipeline/: meta.json, cond.bin, latent.bin
(final latent, 1x16x8x8) and image.bin (pixels in [0, 1], 1x3x64x64),
little-endian float32.

    .refenv/bin/python tools/ref/ref_anima_pipeline.py [--vocab DIR]
"""
import os
import sys

import torch

sys.path.insert(0, os.path.dirname(__file__))
import ref_anima  # noqa: E402
import ref_llm  # noqa: E402
import ref_wan_vae  # noqa: E402
from ref_t5_tokenizers import part_tokenizer  # noqa: E402
from ref_llm_prompts import qwen_tokenizer  # noqa: E402
from ref_common import DEPS_VOCAB, check_sigmas, discrete_flow_sigmas, engine_noise, fixtures, vocab_args, write_run  # noqa: E402,E501

from diffusers import FlowMatchEulerDiscreteScheduler  # noqa: E402

OUT = fixtures("anima", "pipeline")
PROMPT = "a red fox in the snow"
WIDTH, HEIGHT, STEPS, SEED, SHIFT = 64, 64, 4, 42, 3.0


def t5_part_tokenizer():
    return part_tokenizer(open(os.path.join(DEPS_VOCAB, "t5_tokenizer.json"), encoding="utf-8").read())


def text_encoder():
    from transformers import Qwen3Config, Qwen3Model
    ref_llm.HIDDEN = 32
    ref_llm.VOCAB = 151936
    cfg = Qwen3Config(**ref_llm.common(intermediate_size=96, num_attention_heads=32, num_key_value_heads=8,
                                       head_dim=128, rms_norm_eps=1e-6, attention_bias=False,
                                       rope_parameters={"rope_type": "default", "rope_theta": 1000000.0}))
    m = Qwen3Model(cfg).eval()
    ref_llm.fill(m)
    return m


def main():
    a = vocab_args()
    torch.manual_seed(0)
    transformer = ref_anima.build_transformer()
    adapter = ref_anima.build_adapter(vocab=32128)
    te = text_encoder()
    qwen_ids = qwen_tokenizer(a.vocab)(PROMPT).input_ids
    t5 = t5_part_tokenizer().encode(PROMPT, add_special_tokens=False).ids + [1]
    with torch.no_grad():
        cond = te(input_ids=torch.tensor([qwen_ids])).last_hidden_state  # [1, n, 32]
        ctx = ref_anima.prepare_context(adapter, cond, t5, [1.0] * len(t5))

    vae = ref_wan_vae.qwen_image_as_held()
    scheduler = FlowMatchEulerDiscreteScheduler(shift=1.0, use_dynamic_shifting=False)
    sigmas = discrete_flow_sigmas(STEPS, SHIFT)
    scheduler.set_timesteps(sigmas=list(sigmas))
    check_sigmas(scheduler.sigmas, sigmas, "the scheduler did not take")
    lh, lw = HEIGHT // 8, WIDTH // 8
    latents = engine_noise(SEED, (1, 16, 1, lh, lw))
    padding_mask = torch.zeros(1, 1, lh, lw)
    with torch.no_grad():
        for t in scheduler.timesteps:
            timestep = t.expand(1) / scheduler.config.num_train_timesteps
            pred = transformer(hidden_states=latents, timestep=timestep, encoder_hidden_states=ctx,
                               padding_mask=padding_mask, return_dict=False)[0]
            latents = scheduler.step(pred, t, latents, return_dict=False)[0]
        mean = torch.tensor(vae.config.latents_mean).view(1, 16, 1, 1, 1)
        inv_std = 1.0 / torch.tensor(vae.config.latents_std).view(1, 16, 1, 1, 1)
        image = vae.decode(latents / inv_std + mean, return_dict=False)[0][:, :, 0]
        image = (image / 2 + 0.5).clamp(0, 1)
    write_run(OUT, cond[0], latents[:, :, 0], image,
              {"prompt": PROMPT, "width": WIDTH, "height": HEIGHT, "steps": STEPS, "seed": SEED,
               "tokens": int(cond.shape[1]), "t5_ids": t5, "sigmas": [float(s) for s in sigmas] + [0.0]})
    print("qwen tokens %d, t5 ids %s, cond peak %.4g, latent peak %.4g, pixels mean %.4g" %
          (len(qwen_ids), t5, float(cond.abs().max()), float(latents.abs().max()), float(image.mean())))


if __name__ == "__main__":
    main()
