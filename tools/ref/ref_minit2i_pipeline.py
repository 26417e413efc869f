#!/usr/bin/env python3
"""Reference text-to-image run of MiniT2I on the tiny set of the engine's
tests, with the engine's noise, sigmas and conditioning. No published
pipeline of it is at hand: the network is the PyTorch transcription of
tools/ref/ref_minit2i.py and the loop an Euler loop of its own (weaker evidence):

  * conditioning: the T5 v1.1 encoder of tools/ref/ref_t5.py (width 64, 2
    blocks, the published vocabulary) over the prompt's ids through the T5
    vocabulary with the engine's normalisation (tools/ref/ref_t5_tokenizers.py,
    "part"; no end-of-text id), padded with id 0 to 256 positions and masked
    there; the 1/0 mask goes to the network, where the empty positions carry
    the mask token. The states are stored (cond.bin, 256 x 64) so the
    engine's test checks its own conditioning;
  * sigmas 1 - i / n, then 0; the start is twice the engine's noise for the
    seed (tools/ref/ref_samplers.py); the network predicts the clean image, so
    an Euler step is x += (x - f(x)) / s * (s_next - s);
  * the pixels are (x + 1) / 2 clamped to [0, 1].
Two runs: without classifier-free guidance (the engine request with cfg
scale 1), and with cfg scale CFG, where the unconditional prediction is the
network on the prompt's states under an all-zero mask (every text position
then carries the mask token; a negative prompt plays no part) and the
guided prediction u + CFG * (c - u).

Writes tests/fixtures/minit2i/pipeline/: meta.json, cond.bin, image.bin and
image_cfg.bin (pixels in [0, 1], 1x3x48x64), little-endian float32.

    .refenv/bin/python tools/ref/ref_minit2i_pipeline.py
"""
import json
import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(__file__))
import ref_minit2i  # noqa: E402
import ref_t5  # noqa: E402
from ref_anima_pipeline import t5_part_tokenizer  # noqa: E402
from ref_common import engine_noise  # noqa: E402

OUT = os.path.join(os.path.dirname(__file__), "..", "..", "tests", "fixtures", "minit2i", "pipeline")
PROMPT = "a red fox in the snow"
WIDTH, HEIGHT, STEPS, SEED, LENGTH = 64, 48, 4, 42, 256
CFG = 3.0


def sample(cond, mask, sigmas, cfg):
    x = 2.0 * engine_noise(SEED, (1, 3, HEIGHT, WIDTH))
    for i in range(STEPS):
        s, s_next = sigmas[i], sigmas[i + 1]
        denoised = ref_minit2i.forward(x, cond, mask)
        if cfg != 1.0:
            uncond = ref_minit2i.forward(x, cond, torch.zeros_like(mask))
            denoised = uncond + cfg * (denoised - uncond)
        x = x + (x - denoised) / s * (s_next - s)
    return ((x + 1.0) * 0.5).clamp(0, 1)


def main():
    from transformers import T5Config, T5EncoderModel
    te = T5EncoderModel(T5Config(vocab_size=32128, d_model=64, d_kv=64, d_ff=128, num_layers=2, num_heads=2,
                                 relative_attention_num_buckets=32, relative_attention_max_distance=128,
                                 feed_forward_proj="gated-gelu", dropout_rate=0.0, layer_norm_epsilon=1e-6,
                                 tie_word_embeddings=False)).eval()
    ref_t5.fill(te)
    ids = t5_part_tokenizer().encode(PROMPT, add_special_tokens=False).ids[:LENGTH]
    mask = [1.0] * len(ids) + [0.0] * (LENGTH - len(ids))
    ids = ids + [0] * (LENGTH - len(ids))
    with torch.no_grad():
        cond = te(input_ids=torch.tensor([ids]), attention_mask=torch.tensor([mask])).last_hidden_state
        m = torch.tensor([mask])
        sigmas = [1.0 - i / STEPS for i in range(STEPS)] + [0.0]
        sigmas = [float(np.float32(s)) for s in sigmas]
        image = sample(cond, m, sigmas, 1.0)
        guided = sample(cond, m, sigmas, CFG)
    os.makedirs(OUT, exist_ok=True)
    cond[0].numpy().astype("<f4").tofile(os.path.join(OUT, "cond.bin"))
    image.numpy().astype("<f4").tofile(os.path.join(OUT, "image.bin"))
    guided.numpy().astype("<f4").tofile(os.path.join(OUT, "image_cfg.bin"))
    meta = {"prompt": PROMPT, "width": WIDTH, "height": HEIGHT, "steps": STEPS, "seed": SEED, "cfg": CFG,
            "t5_ids": ids[: int(sum(mask))], "sigmas": sigmas}
    with open(os.path.join(OUT, "meta.json"), "w") as f:
        json.dump(meta, f, indent=1)
    print("t5 ids %s, cond peak %.4g, pixels mean %.4g, guided %.4g (moved %.4g)" %
          (meta["t5_ids"], float(cond.abs().max()), float(image.mean()), float(guided.mean()),
           float((guided - image).abs().max())))


if __name__ == "__main__":
    main()
