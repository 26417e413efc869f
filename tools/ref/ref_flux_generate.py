#!/usr/bin/env python3
"""Reference run of whole Flux text-to-image generations on the tiny Flux
set of tools/test_model/flux.cpp (write_flux_set with one double and one
single block), through diffusers' FluxPipeline.

Networks and weights (the shared fixture values, tools/ref/fixture_weights.py):
  * transformer: diffusers FluxTransformer2DModel built by tools/ref/ref_flux.py
    (width 256 = 2 heads of 128, 1 double and 1 single block, text width 64,
    pooled vector 768, guidance embedder), weights in float32 as the set
    stores them;
  * CLIP-L: transformers CLIPTextModel, width 768, 1 layer, MLP 128,
    2 heads, quick GELU, values under "text_model.*", the two embedding
    tables rounded through float16 as the set stores them;
  * T5: transformers T5EncoderModel, width 64 (tools/ref/ref_t5_conditioners.py);
  * autoencoder decoder: diffusers Decoder with 16 latent channels and
    block widths 32/64/128/128 (the set's decoder), matrices and kernels
    rounded through float16, no post-quant convolution; the decode is
    latent / 0.3611 + 0.1159 -> Decoder -> (x + 1) / 2 clamped to [0, 1],
    the same steps FluxPipeline's own decode takes.

The prompt embeddings come from FluxPipeline.encode_prompt with those
encoders (max_sequence_length 256). The sigmas are the engine's: its Flux
schedule shifts by mu on the line through (256, 0.5) and (4096, 1.15)
like the pipeline's, but counts latent cells (H/8 * W/8), four times the
pipeline's packed token count, so the list is computed here
(sigma = e^mu / (e^mu + 1/t - 1) for t = 1 - i/n) and handed to the
pipeline through a FlowMatchEulerDiscreteScheduler without shifting; the
C++ test checks that the engine arrives at the same list.
The starting noise is drawn as the engine draws it with rng "cpu" (PyTorch's
CPU generator seeded with the seed, latent shape [1, 16, H/8, W/8]) and
handed to the pipeline packed. No classifier-free guidance (true_cfg 1);
distilled guidance 3.5.

Run with ATEN_CPU_CAPABILITY=default (the engine reproduces the scalar
normal path).

Writes tests/fixtures/flux/generate.json (requests, sigmas) and per case the
final latent [1, 16, H/8, W/8] and the image [1, 3, H, W] as little-endian
float32.
"""
import math
import os
import sys
import tempfile

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(__file__))
from fixture_weights import fixture_tensor  # noqa: E402
import ref_flux  # noqa: E402
from ref_t5_conditioners import VOCAB, clip_tokenizer, fill  # noqa: E402
from ref_vae import engine_name as vae_engine_name  # noqa: E402
from ref_common import scalar_normal_run, write_cases, write_generated  # noqa: E402

from diffusers import FlowMatchEulerDiscreteScheduler, FluxPipeline  # noqa: E402
from diffusers.models.autoencoders.vae import Decoder  # noqa: E402
from transformers import CLIPTextConfig, CLIPTextModel, T5Config, T5EncoderModel, T5TokenizerFast  # noqa: E402

OUT = os.path.join(os.path.dirname(__file__), "..", "..", "tests", "fixtures", "flux")
SCALE, SHIFT = 0.3611, 0.1159
LATENT_C = 16
# The second case is not square, so a width/height mix-up shows.
CASES = [
    {"name": "gen_fox", "prompt": "a red fox", "seed": 42, "steps": 3, "guidance": 3.5, "width": 64, "height": 48},
    {"name": "gen_lighthouse", "prompt": "a lighthouse at dusk", "seed": 7, "steps": 2, "guidance": 3.5,
     "width": 48, "height": 80},
]


def stored(name, shape):
    """The fixture values as the set holds them (matrices and kernels F16)."""
    v = fixture_tensor(name, shape)
    if len(shape) >= 2:
        v = v.astype(np.float16).astype(np.float32)
    return torch.from_numpy(np.ascontiguousarray(v))


def build_clip():
    clip = CLIPTextModel(CLIPTextConfig(vocab_size=49408, hidden_size=768, intermediate_size=128,
                                        num_attention_heads=2, num_hidden_layers=1, max_position_embeddings=77,
                                        hidden_act="quick_gelu", bos_token_id=49406, eos_token_id=49407,
                                        pad_token_id=49407)).eval()
    with torch.no_grad():
        for name, p in clip.named_parameters():
            value = name if name.startswith("text_model.") else "text_model." + name
            v = fixture_tensor(value, tuple(p.shape))
            if "embedding" in name:
                v = v.astype(np.float16).astype(np.float32)
            p.copy_(torch.from_numpy(np.ascontiguousarray(v)))
    return clip


def build_t5():
    t5 = T5EncoderModel(T5Config(vocab_size=32128, d_model=64, d_kv=64, d_ff=128, num_layers=2, num_heads=2,
                                 feed_forward_proj="gated-gelu", dropout_rate=0.0)).eval()
    fill(t5)
    return t5


def build_decoder():
    dec = Decoder(in_channels=LATENT_C, out_channels=3, up_block_types=("UpDecoderBlock2D",) * 4,
                  block_out_channels=(32, 64, 128, 128), layers_per_block=2, norm_num_groups=32,
                  act_fn="silu").eval()
    with torch.no_grad():
        for name, p in dec.named_parameters():
            p.copy_(stored(vae_engine_name("decoder", name, 4), tuple(p.shape)))
    return dec


def engine_sigmas(steps, cells):
    slope = (1.15 - 0.5) / 3840.0
    mu = (0.5 - 256.0 * slope) + slope * cells
    ts = [1.0 - i / steps for i in range(steps)]
    return [math.exp(mu) / (math.exp(mu) + 1.0 / t - 1.0) for t in ts]


def generate(pipe, dec, case):
    """One case on the pipeline: the final latent, the image and the
    scheduler's sigmas."""
    h, w = case["height"] // 8, case["width"] // 8
    gen = torch.Generator().manual_seed(case["seed"])
    noise = torch.randn((1, LATENT_C, h, w), generator=gen)
    packed = FluxPipeline._pack_latents(noise, 1, LATENT_C, h, w)
    with torch.no_grad():
        embeds, pooled, _ = pipe.encode_prompt(prompt=case["prompt"], prompt_2=None, max_sequence_length=256)
        out = pipe(prompt_embeds=embeds, pooled_prompt_embeds=pooled, latents=packed, height=case["height"],
                   width=case["width"], num_inference_steps=case["steps"],
                   sigmas=engine_sigmas(case["steps"], h * w), guidance_scale=case["guidance"],
                   output_type="latent", return_dict=False)[0]
        latent = FluxPipeline._unpack_latents(out, case["height"], case["width"], 8)
        image = ((dec(latent / SCALE + SHIFT) + 1.0) * 0.5).clamp(0.0, 1.0)
    return latent, image, [float(s) for s in pipe.scheduler.sigmas]


def run_case(pipe, dec, case):
    latent, image, sigmas = generate(pipe, dec, case)
    name = case["name"]
    latent_file, image_file = write_generated(OUT, name, latent, image)
    print(name, "sigmas", [round(s, 5) for s in sigmas], "latent mean|.|", float(latent.abs().mean()),
          "image mean", float(image.mean()), "saturated", float(((image <= 0) | (image >= 1)).float().mean()))
    rec = dict(case)
    rec.update({"sigmas": sigmas, "latent_file": latent_file, "image_file": image_file})
    return rec


def main():
    scalar_normal_run(OUT)
    transformer = ref_flux.build(double=1, single=1)
    scheduler = FlowMatchEulerDiscreteScheduler(shift=1.0, use_dynamic_shifting=False)
    with tempfile.TemporaryDirectory() as tmp:
        tok = clip_tokenizer(tmp, "<|endoftext|>")
        tok2 = T5TokenizerFast(tokenizer_file=os.path.join(VOCAB, "t5_tokenizer.json"), model_max_length=512)
        pipe = FluxPipeline(scheduler=scheduler, vae=None, text_encoder=build_clip(), tokenizer=tok,
                            text_encoder_2=build_t5(), tokenizer_2=tok2, transformer=transformer)
        pipe.set_progress_bar_config(disable=True)
        dec = build_decoder()
        cases = [run_case(pipe, dec, c) for c in CASES]
    write_cases(os.path.join(OUT, "generate.json"), cases)


if __name__ == "__main__":
    main()
