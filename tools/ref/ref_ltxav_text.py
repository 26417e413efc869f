#!/usr/bin/env python3
"""Reference contexts of the LTX audio-video text embedder on the tiny Gemma 3
of tools/ref/ref_llm.py (transformers Gemma3TextModel, hidden 64, 6 layers, the
shared fixture values) and tiny text projections (fixture values under
"text_embedding_projection."):

- dual: every hidden state of every real token divided by its RMS over the
  channels (diffusers' per_token_rms_norm), stacked layer fastest (7 x 64 =
  448 features), then video_aggregate_embed (448 -> 16, bias) on the input
  times sqrt(16 / 64) and audio_aggregate_embed (448 -> 8, bias) on the input
  times sqrt(8 / 64), side by side;
- single: each layer over all real tokens shifted by its mean and scaled by
  8 / (max - min) (diffusers' per_layer_masked_mean_norm, left padding), then
  projection (448 -> 12, no bias).

The prompt: 64 ids (the engine pads to 1024; the steps are the same at any
length), padding (id 0, masked) first, then BOS (id 2) and 5
prompt ids (i * 7919 + 13) % 1000 + 1; only the 6 real tokens reach the
context. Writes tests/fixtures/ltx/text_<form>.txt (ggml shape line, values).
"""
import os
import sys

import torch

sys.path.insert(0, os.path.dirname(__file__))
import ref_llm  # noqa: E402
from ref_ltxav import write  # noqa: E402
from fixture_weights import fixture_tensor  # noqa: E402

from diffusers.models.condition_embedders.condition_embedder_ltx2 import (  # noqa: E402
    per_layer_masked_mean_norm, per_token_rms_norm)

N, PROMPT = 64, 5


def fx(name, shape):
    return torch.from_numpy(fixture_tensor("text_embedding_projection." + name, shape).copy())


def main():
    torch.manual_seed(0)
    model, _ = ref_llm.gemma3(N)
    n = PROMPT + 1
    ids = [0] * (N - n) + [2] + [(i * 7919 + 13) % 1000 + 1 for i in range(PROMPT)]
    mask = torch.tensor([[0] * (N - n) + [1] * n])
    with torch.no_grad():
        out = model(input_ids=torch.tensor([ids]), attention_mask=mask, output_hidden_states=True)
        hs = torch.stack(out.hidden_states, dim=-1)  # (1, N, 64, 7)
        feats = hs.shape[2] * hs.shape[3]
        dual = per_token_rms_norm(hs[:, -n:]).flatten(2, 3)[0]
        v = torch.nn.functional.linear(dual * (16 / 64) ** 0.5, fx("video_aggregate_embed.weight", (16, feats)),
                                       fx("video_aggregate_embed.bias", (16,)))
        a = torch.nn.functional.linear(dual * (8 / 64) ** 0.5, fx("audio_aggregate_embed.weight", (8, feats)),
                                       fx("audio_aggregate_embed.bias", (8,)))
        single = per_layer_masked_mean_norm(hs, torch.tensor([n]), device="cpu", padding_side="left")[0, -n:]
        s = torch.nn.functional.linear(single, fx("projection.weight", (12, feats)))
    write("text_dual", torch.cat([v, a], dim=-1))
    write("text_single", s)


if __name__ == "__main__":
    main()
