#!/usr/bin/env python3
"""Reference predictions of the Ideogram 4 transformer from diffusers'
Ideogram4Transformer2DModel, filled with the shared fixture values
(tools/ref/fixture_weights.py) under the checkpoint names of the test set of
tools/test_model/ideogram4.cpp.

Tiny set: width 64 = 2 heads of 32, 2 layers, feed-forward 128, modulation
width 16, text of 13 stacked layers of 8 (104 features), 32 autoencoder
channels folded 2 x 2 to 128, rotary sections (3, 2, 2) (the published
24/20/20 of 128 slots scaled to 16 slots), rotary base 5e6.

Name mapping: the checkpoint's fused "attention.qkv.weight" is cut into
diffusers' to_q, to_k, to_v (rows 0..E-1, E..2E-1, 2E..3E-1) and
"attention.o.weight" is diffusers' "attention.to_out.0.weight"; every other
name is the same. The second network's values are those of its
"uncond."-prefixed names.

Two substitutions, both where diffusers takes its inputs in another form:
  * the timestep embedding: diffusers embeds 1e4 * t on a range-normalised
    input with the frequency step log(1e4) / (half - 1), sines first; the
    engine embeds 10 * t (t the runner's timestep, 1000 - 1000 sigma, so the
    same 1e4 * (1 - sigma)) with ggml's rule, exp(-log(1e4) k / half), and
    swaps the halves to sines first. The script replaces
    t_embedding's sinusoid with the engine's rule (mlp_in, SiLU, mlp_out are
    diffusers' own);
  * the text: the engine's context holds the 13 layers one after the other
    (feature b + B * layer); diffusers takes it unit-major (feature
    layer + 13 b). The script reorders it.
The engine negates the prediction (its sampler steps along -v); the stored
reference is diffusers' output negated, folded back to the latent layout.

Inputs are the fixture streams of the C++ test (values 2u - 1, ggml order):
"ideogram4.x" the latent [W, H, 128, 1], "ideogram4.context" the text
[104, S, 1]; time as given per case.

Each case goes to tests/fixtures/ideogram4/<case>.txt: the ggml shape line,
a line "S stride", then every stride-th value of the prediction in ggml
order.
"""
import math
import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(__file__))
from fixture_weights import fixture_tensor, uniform_pm1  # noqa: E402
from ref_common import write_prediction  # noqa: E402

from diffusers import Ideogram4Transformer2DModel  # noqa: E402

OUT = os.path.join(os.path.dirname(__file__), "..", "..", "tests", "fixtures", "ideogram4")
E, HEADS, LAYERS, FFN, ADALN, UNIT, AE, P = 64, 2, 2, 128, 16, 8, 32, 2
C, TXT, LAYERS_TEXT = AE * P * P, 13 * UNIT, 13
SECTIONS = (3, 2, 2)


def checkpoint_name(key):
    """The checkpoint tensor whose values a diffusers parameter holds, and
    which third of its rows (None: all)."""
    for i, part in enumerate(("to_q", "to_k", "to_v")):
        tag = ".attention." + part + ".weight"
        if key.endswith(tag):
            return key[: -len(tag)] + ".attention.qkv.weight", i
    if key.endswith(".attention.to_out.0.weight"):
        return key.replace(".attention.to_out.0.weight", ".attention.o.weight"), None
    return key, None


def engine_time_embedding(mod, t):
    half = E // 2
    freqs = torch.exp(-math.log(10000.0) * torch.arange(half, dtype=torch.float32) / half)
    args = (10.0 * t.float())[:, None] * freqs[None]
    emb = torch.cat([torch.sin(args), torch.cos(args)], dim=-1)
    return mod.mlp_out(torch.nn.functional.silu(mod.mlp_in(emb)))


def build(scope="", time_scale=1.0):
    """The network of the checkpoint names under scope; its timestep input is
    time_scale times the engine's runner time (1000 for the pipeline's model
    time in [0, 1])."""
    m = Ideogram4Transformer2DModel(in_channels=C, num_layers=LAYERS, attention_head_dim=E // HEADS,
                                    num_attention_heads=HEADS, intermediate_size=FFN, adaln_dim=ADALN,
                                    llm_features_dim=TXT, rope_theta=5_000_000, mrope_section=SECTIONS)
    sd = {}
    for k, v in m.state_dict().items():
        name, third = checkpoint_name(k)
        if third is None:
            sd[k] = torch.from_numpy(fixture_tensor(scope + name, tuple(v.shape)).copy())
        else:
            full = fixture_tensor(scope + name, (3 * E, E))
            sd[k] = torch.from_numpy(full[third * E:(third + 1) * E].copy())
    m.load_state_dict(sd, strict=True)
    m.t_embedding.forward = lambda t, mod=m.t_embedding: engine_time_embedding(mod, t * time_scale)
    return m.eval()


def stream(name, ggml_shape):
    return uniform_pm1(name, int(np.prod(ggml_shape))).reshape(tuple(reversed(ggml_shape)))


def predict(m, W, H, S, t):
    x = torch.from_numpy(stream("ideogram4.x", (W, H, C, 1)).copy())[0]  # [C, H, W]
    # Channel i + p j + p^2 c becomes feature c + ae (i + p j).
    tok = x.view(AE, P, P, H, W).permute(3, 4, 1, 2, 0).reshape(1, H * W, C)
    img_pos = torch.stack(torch.meshgrid(torch.arange(H), torch.arange(W), indexing="ij"), -1).reshape(-1, 2)
    img_ids = torch.cat([torch.zeros(H * W, 1, dtype=torch.long), img_pos], 1) + 65536
    if S > 0:
        ctx = torch.from_numpy(stream("ideogram4.context", (TXT, S, 1)).copy())  # [1, S, 104], layer-major
        ctx = ctx.view(1, S, LAYERS_TEXT, UNIT).permute(0, 1, 3, 2).reshape(1, S, TXT)
        txt_ids = torch.arange(S)[:, None].expand(S, 3)
        hidden = torch.cat([torch.zeros(1, S, C), tok], 1)
        enc = torch.cat([ctx, torch.zeros(1, H * W, TXT)], 1)
        ids = torch.cat([txt_ids, img_ids], 0)[None]
        ind = torch.cat([torch.full((S,), 3), torch.full((H * W,), 2)])[None]
    else:
        hidden, enc, ids = tok, torch.zeros(1, H * W, TXT), img_ids[None]
        ind = torch.full((1, H * W), 2)
    seg = torch.ones_like(ind)
    with torch.no_grad():
        out = m(hidden, torch.tensor([t]), enc, ids, seg, ind, return_dict=False)[0][0, S:]  # [HW, C]
    # Back to the latent layout [C, H, W], negated as the engine returns it.
    out = out.view(H, W, P, P, AE).permute(4, 2, 3, 0, 1).reshape(C, H, W)
    return -out.numpy()


def main():
    os.makedirs(OUT, exist_ok=True)
    nets = {"": build(), "uncond.": build("uncond.")}
    cases = [("i4_8x6_t5", "", 8, 6, 5, 700.0, 3), ("i4_7x9_notext", "", 7, 9, 0, 250.0, 3),
             ("i4_uncond_8x8", "uncond.", 8, 8, 0, 700.0, 3), ("i4_31x17_t13", "", 31, 17, 13, 980.0, 29),
             ("i4_64x64_t20", "", 64, 64, 20, 500.0, 509)]
    for name, scope, W, H, S, t, stride in cases:
        out = predict(nets[scope], W, H, S, t).reshape(-1)
        write_prediction(OUT, name, (W, H, C, 1), S, stride, out)


if __name__ == "__main__":
    main()
