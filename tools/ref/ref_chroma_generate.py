#!/usr/bin/env python3
"""Reference run of whole Chroma text-to-image generations on the tiny
Chroma set of tools/test_model/flux.cpp (write_flux_set with the
approximator, one double and one single block), through diffusers'
ChromaPipeline.

Networks and weights (the shared fixture values, tools/ref/fixture_weights.py):
  * transformer: diffusers ChromaTransformer2DModel built by
    tools/ref/ref_flux.py build_chroma (width 256 = 2 heads of 128, text width
    64, approximator inner width 64 - the test width the C++ test sets -
    with the modulation rows at the fixed places of the full table);
  * T5: transformers T5EncoderModel, width 64 (tools/ref/ref_t5_conditioners.py);
  * autoencoder decoder: as in tools/ref/ref_flux_generate.py.

Prompt embeddings, as the engine makes them by default: the prompt is
tokenized to 512 T5 tokens (padding after the end token), the encoder runs
over all of them without a mask, and the transformer's text mask keeps the
prompt's tokens and the first padding token. The pipeline's own prompt
encoder would run T5 with the tokenizer mask (the engine does that only
with the "chroma_use_t5_mask" model arg), and would hand the transformer a
float 0/1 mask that SDPA adds to the logits instead of masking; the mask is
therefore handed in as booleans, which masks the padding keys as the
engine's additive -inf mask does (PyTorch returns zeros for the fully
masked rows of padding queries, which never reach the image tokens).

Sigmas and noise as in tools/ref/ref_flux_generate.py (the engine's Flux
schedule by latent cell count; the engine's CPU noise, packed). The first
case runs without classifier-free guidance, the second with scale 3 and the
empty negative prompt encoded the same way.

Run with ATEN_CPU_CAPABILITY=default. Writes tests/fixtures/flux/
generate_chroma.json and per case the final latent and the image as
little-endian float32.
"""
import os
import sys

import torch

sys.path.insert(0, os.path.dirname(__file__))
import ref_flux  # noqa: E402
from ref_flux_generate import LATENT_C, OUT, SCALE, SHIFT, build_decoder, build_t5, engine_sigmas  # noqa: E402
from ref_t5_conditioners import VOCAB  # noqa: E402
from ref_common import scalar_normal_run, write_cases, write_generated  # noqa: E402

from diffusers import ChromaPipeline, FlowMatchEulerDiscreteScheduler  # noqa: E402
from transformers import T5TokenizerFast  # noqa: E402

CASES = [
    {"name": "chroma_fox", "prompt": "a red fox", "negative": "", "seed": 42, "steps": 3, "cfg": 1.0,
     "width": 64, "height": 48},
    {"name": "chroma_lighthouse", "prompt": "a lighthouse at dusk", "negative": "", "seed": 7, "steps": 2,
     "cfg": 3.0, "width": 48, "height": 80},
]
MAX_TOKENS = 512


def encode(tok, t5, prompt):
    ids = tok(prompt, padding="max_length", max_length=MAX_TOKENS, truncation=True, return_tensors="pt")
    with torch.no_grad():
        embeds = t5(ids.input_ids)[0]
    used = int(ids.attention_mask.sum())
    mask = torch.arange(MAX_TOKENS)[None, :] <= used  # the prompt's tokens and the first padding token
    return embeds, mask


def generate(pipe, tok, t5, dec, case):
    """One case on the pipeline: the final latent, the image and the
    scheduler's sigmas."""
    h, w = case["height"] // 8, case["width"] // 8
    gen = torch.Generator().manual_seed(case["seed"])
    noise = torch.randn((1, LATENT_C, h, w), generator=gen)
    packed = ChromaPipeline._pack_latents(noise, 1, LATENT_C, h, w)
    embeds, mask = encode(tok, t5, case["prompt"])
    kwargs = {}
    if case["cfg"] > 1.0:
        neg, neg_mask = encode(tok, t5, case["negative"])
        kwargs = {"negative_prompt_embeds": neg, "negative_prompt_attention_mask": neg_mask}
    with torch.no_grad():
        out = pipe(prompt_embeds=embeds, prompt_attention_mask=mask, latents=packed, height=case["height"],
                   width=case["width"], num_inference_steps=case["steps"],
                   sigmas=engine_sigmas(case["steps"], h * w), guidance_scale=case["cfg"], output_type="latent",
                   return_dict=False, **kwargs)[0]
        latent = ChromaPipeline._unpack_latents(out, case["height"], case["width"], 8)
        image = ((dec(latent / SCALE + SHIFT) + 1.0) * 0.5).clamp(0.0, 1.0)
    return latent, image, [float(s) for s in pipe.scheduler.sigmas]


def run_case(pipe, tok, t5, dec, case):
    latent, image, sigmas = generate(pipe, tok, t5, dec, case)
    name = case["name"]
    latent_file, image_file = write_generated(OUT, name, latent, image)
    print(name, "sigmas", [round(s, 5) for s in sigmas], "latent max|.|", float(latent.abs().max()),
          "image mean", float(image.mean()), "saturated", float(((image <= 0) | (image >= 1)).float().mean()))
    rec = dict(case)
    rec.update({"sigmas": sigmas, "latent_file": latent_file, "image_file": image_file})
    return rec


def make_pipeline():
    """ChromaPipeline over the set, and its T5 tokenizer."""
    transformer = ref_flux.build_chroma(double=1, single=1)
    scheduler = FlowMatchEulerDiscreteScheduler(shift=1.0, use_dynamic_shifting=False)
    tok = T5TokenizerFast(tokenizer_file=os.path.join(VOCAB, "t5_tokenizer.json"), model_max_length=MAX_TOKENS)
    pipe = ChromaPipeline(scheduler=scheduler, vae=None, text_encoder=build_t5(), tokenizer=tok,
                          transformer=transformer)
    pipe.set_progress_bar_config(disable=True)
    return pipe, tok


def main():
    scalar_normal_run(OUT)
    pipe, tok = make_pipeline()
    dec = build_decoder()
    cases = [run_case(pipe, tok, pipe.text_encoder, dec, c) for c in CASES]
    write_cases(os.path.join(OUT, "generate_chroma.json"), cases)


if __name__ == "__main__":
    main()
