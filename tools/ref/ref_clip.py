#!/usr/bin/env python3
"""Reference outputs of the CLIP ViT-L/14 text model for the engine's tests.

Fills a transformers CLIPTextModel (the published ViT-L/14 text sizes) with
the shared fixture values under the SD 1.x checkpoint names and writes, for
one fixed chunk of 77 ids, the first 8 token states of the last layer and of
the penultimate layer (both through the final layer norm, as the SD 1.x
conditioner uses them) and the pooled vector.
"""
import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(__file__))
from fixture_weights import fixture_tensor  # noqa: E402
from transformers import CLIPTextConfig, CLIPTextModel  # noqa: E402

OUT = os.path.join(os.path.dirname(__file__), "..", "..", "tests", "fixtures", "clip")
PREFIX = "cond_stage_model.transformer.text_model."


def chunk_ids():
    ids = [49406] + [(i * 7919 + 13) % 49000 + 256 for i in range(20)] + [49407]
    return ids + [49407] * (77 - len(ids))


def main():
    os.makedirs(OUT, exist_ok=True)
    cfg = CLIPTextConfig(vocab_size=49408, hidden_size=768, intermediate_size=3072, num_hidden_layers=12,
                         num_attention_heads=12, max_position_embeddings=77, hidden_act="quick_gelu",
                         layer_norm_eps=1e-5)
    model = CLIPTextModel(cfg).eval()
    with torch.no_grad():
        for name, p in model.named_parameters():
            p.copy_(torch.from_numpy(fixture_tensor(PREFIX + name, tuple(p.shape))))
    ids = torch.tensor([chunk_ids()])
    with torch.no_grad():
        out = model(ids, output_hidden_states=True)
        last = out.last_hidden_state[0, :8]
        penult = model.final_layer_norm(out.hidden_states[-2])[0, :8]
        pooled = out.last_hidden_state[0, 21]
    last.numpy().astype("<f4").tofile(os.path.join(OUT, "last_8x768.bin"))
    penult.numpy().astype("<f4").tofile(os.path.join(OUT, "penultimate_8x768.bin"))
    pooled.numpy().astype("<f4").tofile(os.path.join(OUT, "pooled_768.bin"))
    with open(os.path.join(OUT, "ids.txt"), "w") as f:
        f.write(" ".join(str(i) for i in chunk_ids()) + "\n")
    print("last", float(last.abs().mean()), "penultimate", float(penult.abs().mean()), "pooled",
          float(pooled.abs().mean()))


if __name__ == "__main__":
    main()
