#!/usr/bin/env python3
"""Reference text-to-image run of the tiny Mage Flow set of the engine's
tests, with the engine's noise and sigmas, assembled from independent parts:

  * text condition: the tiny Qwen 3-VL text model of tools/ref/ref_llm.py
    (transformers, full token table) on diffusers' QwenImagePipeline prompt
    template (the image-description system text), its first 34 tokens
    dropped, the last hidden state after the final norm;
  * transformer: the Mage Flow transcription of tools/ref/ref_mage_flow.py
    (diffusers' QwenImageTransformer2DModel with the host bfloat16 timestep
    features and the Mage positions injected), 2 blocks;
  * one Euler step of the flow prediction from sigma 1 to 0 (the "discrete"
    flow schedule with shift 6 at one step: t = 999, sigma(t) =
    6x / (1 + 5x), x = (t + 1) / 1000), so the final latent is the noise
    minus the first model call's prediction;
  * decode: the Mage VAE transcription of tools/ref/ref_mage_vae.py (its
    diffusion decoder) with the matrices rounded through float16 as the
    test file stores them, pixels (x + 1) / 2 clipped to [0, 1].

No package holds Mage Flow or its autoencoder, so this is weaker evidence
than a package pipeline: it shows the engine's generation path (condition,
noise, schedule, model call, latent hand-over, decode) agrees with the
transcriptions put together by hand.

Writes tests/fixtures/mage_flow/pipeline/: meta.json (request, sigmas),
cond.bin (the text condition), latent.bin (final latent, 1x128x3x4) and
image.bin (pixels in [0, 1], 1x3x48x64), little-endian float32.

    .refenv/bin/python tools/ref/ref_mage_flow_pipeline.py [--vocab DIR]
"""
import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(__file__))
import ref_llm  # noqa: E402
import ref_mage_flow  # noqa: E402
import ref_mage_vae  # noqa: E402
from ref_llm_prompts import qwen_tokenizer  # noqa: E402
from ref_qwen_image import rotary_table  # noqa: E402
from ref_common import engine_noise, fixtures, vocab_args, write_run  # noqa: E402

from diffusers import QwenImagePipeline  # noqa: E402

OUT = fixtures("mage_flow", "pipeline")
PROMPT = "a lighthouse at dusk"
WIDTH, HEIGHT, STEPS, SEED, SHIFT = 64, 48, 1, 42, 6.0
LATENT_C, FACTOR = 128, 16


def engine_sigmas():
    t = np.array([999.0], dtype=np.float32)
    x = (t + np.float32(1.0)) / np.float32(1000.0)
    return (np.float32(SHIFT) * x / ((np.float32(SHIFT) - 1) * x + 1)).astype(np.float32)


def text_condition(vocab):
    template, drop = template_and_drop()
    tok = qwen_tokenizer(vocab)
    ids = tok(template.format(PROMPT), return_tensors="pt").input_ids
    ref_llm.VOCAB = 151936
    model, _ = ref_llm.qwen3vl(0)
    with torch.no_grad():
        hidden = model(input_ids=ids, output_hidden_states=True).last_hidden_state[0]
    return hidden[drop:].float()


def template_and_drop():
    """The prompt template and the count of dropped tokens as diffusers' Qwen
    Image pipeline sets them in its constructor (read from its source, so no
    pipeline has to be built)."""
    import inspect
    src = inspect.getsource(QwenImagePipeline.__init__)
    scope = {}
    for line in src.splitlines():
        s = line.strip()
        if s.startswith("self.prompt_template_encode =") or s.startswith("self.prompt_template_encode_start_idx ="):
            exec(s.replace("self.", ""), {}, scope)
    return scope["prompt_template_encode"], scope["prompt_template_encode_start_idx"]


def model_call(x, ctx, t):
    """x [1, C, H, W], ctx [n, 64]; the Mage Flow transcription."""
    model = ref_mage_flow.build(2)
    _, _, H, W = x.shape
    n = ctx.shape[0]
    table = rotary_table(ref_mage_flow.positions(W, H, n, []), [])
    model.pos_embed.forward = lambda *a, **k: (table[n:], table[:n])
    model.time_text_embed.time_proj = ref_mage_flow.HostFeatures(ref_mage_flow.timestep_features(t))
    seq = x.permute(0, 2, 3, 1).reshape(1, H * W, LATENT_C)
    with torch.no_grad():
        out = model(hidden_states=seq, encoder_hidden_states=ctx.unsqueeze(0), timestep=torch.tensor([t / 1000.0]),
                    img_shapes=[[(1, H, W)]], return_dict=False)[0]
    return out.reshape(1, H, W, LATENT_C).permute(0, 3, 1, 2)


def decode(z):
    held = ref_mage_vae.param

    def half_matrices(name, shape):
        v = held(name, shape)
        return v.to(torch.float16).to(v.dtype) if len(shape) >= 2 else v

    ref_mage_vae.param = half_matrices
    torch.set_default_dtype(torch.float64)  # the transcription computes in float64
    with torch.no_grad():
        img = ref_mage_vae.denoiser("pipeline", z.to(torch.float64), ref_mage_vae.Sizes())
    torch.set_default_dtype(torch.float32)
    ref_mage_vae.param = held
    return ((img + 1) / 2).clamp(0, 1).float()


def main():
    a = vocab_args()
    torch.set_num_threads(4)
    torch.set_default_dtype(torch.float32)
    cond = text_condition(a.vocab)
    sigmas = engine_sigmas()
    lh, lw = HEIGHT // FACTOR, WIDTH // FACTOR
    noise = engine_noise(SEED, (1, LATENT_C, lh, lw))
    v = model_call(noise, cond, float(sigmas[0]) * 1000.0)
    latent = noise + (0.0 - float(sigmas[0])) * v
    pixels = decode(latent)
    write_run(OUT, cond, latent, pixels,
              {"prompt": PROMPT, "width": WIDTH, "height": HEIGHT, "steps": STEPS, "seed": SEED,
               "sigmas": [float(s) for s in sigmas] + [0.0]})
    print("cond tokens %d, latent peak %.4g, pixels mean %.4g" % (cond.shape[0], float(latent.abs().max()),
                                                                  float(pixels.mean())))


if __name__ == "__main__":
    main()
