#!/usr/bin/env python3
"""Reference text-to-image run of the Chroma Radiance pixel model on the tiny
pixel-model set of tests/flux/test_flux_generate.cpp ("radiance-set": the
Chroma layout with one double and one single block, patch 16, the pixel
head of tools/ref/ref_chroma_radiance.py, the tiny T5), with the engine's noise.

No published pipeline runs this model, so the loop below is this script's
own transcription of the model's description: weaker evidence than a
published pipeline (it shows the engine does what the description says,
not what a released checkpoint was trained with). The prediction itself is
tools/ref/ref_chroma_radiance.py's (diffusers' ChromaTransformer2DModel for the
token part, the transcribed pixel head around it), and the prompt encoding
and text mask are those of tools/ref/ref_chroma_generate.py, whose Chroma run
matches ChromaPipeline.

The transcribed loop:
  * the image is the latent: 3 channels at full size; the start latent is
    the engine's CPU noise (torch.randn on the seed, scalar path) at sigma 1;
  * sigmas: the "discrete" schedule of the Flux flow denoiser with the
    family's default shift 1 (no guidance embedder):
    t = linspace(999, 0, n), x = (t + 1) / 1000, sigma = e / (e + 1/x - 1),
    e = exp(1), then 0;
  * Euler: the network sees x unscaled and the time sigma; the denoised
    value is x - sigma v, so x += (sigma' - sigma) v; sides that are no
    multiple of 16 are padded for the network and the prediction cropped
    back, every step;
  * no final scaling at sigma 0; the pixels are (x + 1) / 2 clamped to
    [0, 1] (the pass-through first stage).

Request: "a red fox", 72 x 56, 3 steps, seed 42, no classifier-free
guidance (one prediction a step).

Writes tests/fixtures/flux/pipeline/radiance/ in the format of
write_run (tools/ref/ref_common.py): meta.json, cond.bin (the T5 states, 512 x 64),
latent.bin (the final image before conversion, 1 x 3 x 56 x 72), image.bin.

    ATEN_CPU_CAPABILITY=default .refenv/bin/python tools/ref/ref_chroma_radiance_generate.py
"""
import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(__file__))
import ref_chroma_radiance as rad  # noqa: E402
import ref_flux  # noqa: E402
from ref_chroma_generate import MAX_TOKENS, encode  # noqa: E402
from ref_flux2_pipeline import flux_flow_sigmas  # noqa: E402
from ref_flux_generate import build_t5  # noqa: E402
from ref_common import scalar_normal_run, write_run  # noqa: E402
from ref_t5_conditioners import VOCAB  # noqa: E402

from transformers import T5TokenizerFast  # noqa: E402

OUT = os.path.join(os.path.dirname(__file__), "..", "..", "tests", "fixtures", "flux", "pipeline", "radiance")
PROMPT = "a red fox"
WIDTH, HEIGHT, STEPS, SEED, SHIFT = 72, 56, 3, 42, 1.0


def core_model():
    """The one-double, one-single-block Chroma transformer without its input
    and output projections (the pixel head takes their place)."""
    model = ref_flux.build_chroma(double=1, single=1)
    model.x_embedder = torch.nn.Identity()
    model.norm_out = rad._TokensOnly()
    model.proj_out = torch.nn.Identity()
    return model.eval()


class Masked:
    """The token part with the prompt's text mask extended over the image
    tokens, as ChromaPipeline hands it to the transformer."""

    def __init__(self, core, mask):
        self.core, self.mask = core, mask

    def __call__(self, **kw):
        tokens = kw["hidden_states"].shape[1]
        full = torch.cat([self.mask, torch.ones(1, tokens, dtype=torch.bool)], dim=1)
        return self.core(attention_mask=full, **kw)


def main():
    scalar_normal_run()
    tok = T5TokenizerFast(tokenizer_file=os.path.join(VOCAB, "t5_tokenizer.json"), model_max_length=MAX_TOKENS)
    embeds, mask = encode(tok, build_t5(), PROMPT)
    net = Masked(core_model(), mask)
    sd = {n: rad.T(n, s) for n, s in rad.pixel_head_tensors(rad.PATCH).items()}
    sigmas = [float(s) for s in flux_flow_sigmas(STEPS, SHIFT)] + [0.0]
    x = torch.randn((1, rad.IMG_C, HEIGHT, WIDTH), generator=torch.Generator().manual_seed(SEED))
    with torch.no_grad():
        for i in range(STEPS):
            v = rad.radiance(net, sd, x, embeds, sigmas[i])
            x = x + v * (np.float32(sigmas[i + 1]) - np.float32(sigmas[i]))
        image = ((x + 1.0) * 0.5).clamp(0.0, 1.0)
    write_run(OUT, embeds[0], x.contiguous(), image.contiguous(),
              {"prompt": PROMPT, "width": WIDTH, "height": HEIGHT, "steps": STEPS, "seed": SEED, "sigmas": sigmas})
    print("radiance: sigmas %s, image peak %.4g, pixels mean %.4g" %
          (sigmas, float(x.abs().max()), float(image.mean())))


if __name__ == "__main__":
    main()
