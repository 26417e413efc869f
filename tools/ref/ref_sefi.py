#!/usr/bin/env python3
"""Reference predictions of the SeFi-Image transformer: the Flux.2 network
(diffusers' Flux2Transformer2DModel, checked against the engine on its own in
ref_flux2.py) with its time and guidance embedders replaced by SeFi's two
time embedders, written out here from the model's description:

  each of the two time values (semantic, texture) gets the sinusoidal
  embedding of width 256 (cosines first, frequencies exp(-ln(10000) j / 128),
  time factor 1); "semantic_embedder" and "texture_embedder" each map it with
  linear_1 (256 -> width / 2, no bias), SiLU, linear_2 (width / 2 -> width / 2,
  no bias); the conditioning vector is the two halves concatenated,
  semantic first.

No published PyTorch package has SeFi-Image, so that part is this script's
own transcription: weaker evidence than a published implementation. It was
written after the engine's version of the embedder had been read, so it is
not independent of it either; what it checks independently is the rest of
the network around it (Flux.2 with 144 channels) and the order of the two
halves and of the two time values.

Tiny set: as ref_flux2.py (width 256, 2 + 2 blocks, no biases) with 144
latent channels; inputs "sefi.x" [1, 144, H, W], "flux.context"
[1, 6, 64]; time values 0.7 (semantic) and 0.4 (texture).
"""
import math
import os
import sys

import torch

sys.path.insert(0, os.path.dirname(__file__))
import ref_flux2  # noqa: E402
from ref_flux import HIDDEN, T, stream, write  # noqa: E402

SEFI_C = 144
TIMES = (0.7, 0.4)


def embed(t, dim=256, max_period=10000):
    half = dim // 2
    f = torch.exp(-math.log(max_period) * torch.arange(half, dtype=torch.float32) / half)
    a = torch.tensor([t], dtype=torch.float32)[:, None] * f[None]
    return torch.cat([torch.cos(a), torch.sin(a)], dim=-1)


class DualTime(torch.nn.Module):
    """Stands in for time_guidance_embed: the two fixed time values."""

    def __init__(self):
        super().__init__()
        self.w = {}
        for which in ("semantic_embedder", "texture_embedder"):
            for lin, shape in (("linear_1", (HIDDEN // 2, 256)), ("linear_2", (HIDDEN // 2, HIDDEN // 2))):
                n = f"dual_time_embed.{which}.{lin}.weight"
                self.w[n] = T(n, shape)

    def one(self, which, t):
        p = "dual_time_embed." + which
        h = torch.nn.functional.silu(embed(t) @ self.w[p + ".linear_1.weight"].T)
        return h @ self.w[p + ".linear_2.weight"].T

    def forward(self, timestep, guidance):
        return torch.cat([self.one("semantic_embedder", TIMES[0]), self.one("texture_embedder", TIMES[1])], dim=-1)


def main():
    ref_flux2.LATENT_C = SEFI_C
    model = ref_flux2.build(guidance=False)
    model.time_guidance_embed = DualTime()
    H, W = 4, 6
    x = stream("sefi.x", (1, SEFI_C, H, W))
    ctx = stream("flux.context", (1, 6, ref_flux2.CTX))
    img_ids = torch.zeros(H, W, 4)
    img_ids[..., 1] = torch.arange(H)[:, None]
    img_ids[..., 2] = torch.arange(W)[None, :]
    txt_ids = torch.zeros(6, 4)
    txt_ids[:, 3] = torch.arange(6)
    with torch.no_grad():
        out = model(hidden_states=x.permute(0, 2, 3, 1).reshape(1, H * W, SEFI_C), encoder_hidden_states=ctx,
                    timestep=torch.tensor([TIMES[0]]), img_ids=img_ids.reshape(H * W, 4), txt_ids=txt_ids,
                    return_dict=False)[0]
    write("sefi_4x6", out.reshape(1, H, W, SEFI_C).permute(0, 3, 1, 2))


if __name__ == "__main__":
    main()
