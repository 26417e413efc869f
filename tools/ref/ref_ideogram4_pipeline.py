#!/usr/bin/env python3
"""Reference runs of whole Ideogram 4 requests through diffusers'
Ideogram4Pipeline on the tiny sets of tests/ideogram4/test_ideogram4_generate.cpp
(the transformer of tools/ref/ref_ideogram4.py, once with the set's second
network as unconditional_transformer, once with the main network in both
roles, as the engine runs a set without one).

The pipeline runs unchanged (its packing, its conditional and text-free
unconditional passes, its guidance v = g v_pos + (1 - g) v_neg with the
constant guidance_scale 3, its FlowMatchEulerDiscreteScheduler steps) except
for what it would take from components the test set does not run here:
  * encode_prompt: replaced by the engine's conditioning (13 stacked layers
    of the tiny text encoder, reordered to the pipeline's unit-major
    features), packed with the pipeline's own _prepare_ids;
  * the sigma list: the engine's (its logit-normal schedule), handed to the
    scheduler in place of _logit_normal_sigmas;
  * latents: the engine's starting latent, packed as the pipeline packs;
  * the timestep embedding: the engine's rule (tools/ref/ref_ideogram4.py).
The engine's inputs come from the C++ test run with QD_IDEOGRAM4_DUMP set.
The pipeline decodes too: its autoencoder is the test set's (AutoencoderKLFlux2
built as tools/ref/ref_ernie_image_pipeline.py builds it, with the set's
batch-norm statistics, which this pipeline reads in its token-feature order).
Writes tests/fixtures/ideogram4/pipeline/<case>_latent.bin (the final latent
unpacked to [128, H, W]) and <case>_image.bin (pixels in [0, 1], 3 x 64 x 64).

    QD_IDEOGRAM4_DUMP=build/i4_dump build/test_ideogram4_generate
    .refenv/bin/python tools/ref/ref_ideogram4_pipeline.py build/i4_dump
"""
import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(__file__))
import ref_ideogram4 as ri  # noqa: E402
from ref_common import FinalLatent  # noqa: E402
from ref_ernie_image_pipeline import autoencoder  # noqa: E402

import diffusers.pipelines.ideogram4.pipeline_ideogram4 as pi  # noqa: E402
from diffusers import FlowMatchEulerDiscreteScheduler, Ideogram4Pipeline  # noqa: E402

OUT = os.path.join(os.path.dirname(__file__), "..", "..", "tests", "fixtures", "ideogram4", "pipeline")
H = W = 4  # a 64 x 64 image: 4 x 4 tokens of 128 features


def load(path, shape):
    return torch.from_numpy(np.fromfile(path, dtype=np.float32).reshape(shape).copy())


def pack(x):
    """[128, H, W] (channel i + 2j + 4c) -> [1, H*W, 128] (feature c + 32(i + 2j))."""
    return x.view(ri.AE, ri.P, ri.P, H, W).permute(3, 4, 1, 2, 0).reshape(1, H * W, ri.C)


def unpack(t):
    return t.view(H, W, ri.P, ri.P, ri.AE).permute(4, 2, 3, 0, 1).reshape(ri.C, H, W)


def run(case, dump, main, uncond):
    d = os.path.join(dump, case)
    with open(os.path.join(d, "meta.txt")) as f:
        lines = f.read().split("\n")
    S = int(lines[0])
    # Every step makes a conditional call (with text) and a text-free one.
    times, text = lines[1].split(), lines[2].split()
    sigmas = [1.0 - float(t) / 1000.0 for t, w in zip(times, text) if w == "1"]
    x = load(os.path.join(d, "x.bin"), (ri.C, H, W))
    ctx = load(os.path.join(d, "context.bin"), (1, S, ri.LAYERS_TEXT, ri.UNIT))
    text = ctx.permute(0, 1, 3, 2).reshape(1, S, ri.TXT)  # unit-major

    pipe = Ideogram4Pipeline(scheduler=FlowMatchEulerDiscreteScheduler(), vae=autoencoder(), text_encoder=None,
                             tokenizer=None, transformer=main, unconditional_transformer=uncond)
    final = FinalLatent()

    def encode_prompt(prompt, grid_h, grid_w, max_sequence_length, device):
        pos, seg, ind = pipe._prepare_ids([S], grid_h, grid_w, S, device)
        embeds = torch.cat([text, torch.zeros(1, grid_h * grid_w, ri.TXT)], 1)
        return embeds, pos, seg, ind

    pipe.encode_prompt = encode_prompt
    saved = pi._logit_normal_sigmas
    pi._logit_normal_sigmas = lambda *a, **k: torch.tensor(sigmas, dtype=torch.float32)
    try:
        out = pipe(prompt="engine conditioning", height=64, width=64, num_inference_steps=len(sigmas),
                   guidance_scale=3.0, guidance_schedule=None, max_sequence_length=S, latents=pack(x),
                   output_type="pt", callback_on_step_end=final, return_dict=False)[0]
    finally:
        pi._logit_normal_sigmas = saved
    return unpack(final.latent[0]).numpy().astype(np.float32), out[0].numpy().astype(np.float32)


def main():
    dump = sys.argv[1]
    os.makedirs(OUT, exist_ok=True)
    main_net = ri.build("", 1000.0)
    uncond_net = ri.build("uncond.", 1000.0)
    for case, uncond in (("single", main_net), ("uncond", uncond_net)):
        with torch.no_grad():
            out, image = run(case, dump, main_net, uncond)
        out.tofile(os.path.join(OUT, case + "_latent.bin"))
        image.astype("<f4").tofile(os.path.join(OUT, case + "_image.bin"))
        engine = np.fromfile(os.path.join(dump, case, "engine_latent.bin"), dtype=np.float32)
        print(case, "peak", float(np.abs(out).max()), "engine diff", float(np.abs(engine - out.reshape(-1)).max()))


if __name__ == "__main__":
    main()
