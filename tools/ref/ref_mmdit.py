#!/usr/bin/env python3
"""Reference outputs of the SD3.x joint-attention transformer for the engine's tests.

Builds diffusers' SD3Transformer2DModel at a tiny size (24 joint blocks, 24
heads of width 4, a 16 x 16 positional grid), fills every weight from the
shared fixture values under the original checkpoint names, and writes the
network's prediction for fixed inputs to tests/fixtures/mmdit/: one variant
without query/key norms, one with "rms" norms and x-blocks 0-3 carrying the
second attention (also run with blocks 7, 8, 9 skipped), one with "ln" norms.
"""
import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(__file__))
from fixture_weights import fixture_tensor, uniform_pm1  # noqa: E402
from diffusers import SD3Transformer2DModel  # noqa: E402

OUT = os.path.join(os.path.dirname(__file__), "..", "..", "tests", "fixtures", "mmdit")
P = "model.diffusion_model."
LAYERS, HEAD_DIM, GRID, CTX, ADM, PATCH, CH = 24, 4, 16, 64, 32, 2, 16
HIDDEN = LAYERS * HEAD_DIM
VARIANTS = {
    "sd3": dict(qk_norm=None, dual=()),
    "sd35_rms": dict(qk_norm="rms_norm", dual=(0, 1, 2, 3)),
    "sd35_ln": dict(qk_norm="layer_norm", dual=(0, 1, 2, 3)),
}
# Inputs in ggml order: x [W, H, C, N], context [CTX, L, N], y [ADM, N].
W, H, N, L = 8, 6, 2, 5
TIMESTEPS = [500.0, 20.0]

ATTN = {"to_q": ("attn.qkv", 0), "to_k": ("attn.qkv", 1), "to_v": ("attn.qkv", 2), "to_out.0": ("attn.proj", None),
        "norm_q": ("attn.ln_q", None), "norm_k": ("attn.ln_k", None)}
ADDED = {"add_q_proj": ("attn.qkv", 0), "add_k_proj": ("attn.qkv", 1), "add_v_proj": ("attn.qkv", 2),
         "to_add_out": ("attn.proj", None), "norm_added_q": ("attn.ln_q", None), "norm_added_k": ("attn.ln_k", None)}


def original(name, last):
    """(original name, third of a fused projection or None, halves swapped)."""
    p = name.split(".")
    leaf = p[-1]
    fixed = {"pos_embed.proj": "x_embedder.proj", "time_text_embed.timestep_embedder.linear_1": "t_embedder.mlp.0",
             "time_text_embed.timestep_embedder.linear_2": "t_embedder.mlp.2",
             "time_text_embed.text_embedder.linear_1": "y_embedder.mlp.0",
             "time_text_embed.text_embedder.linear_2": "y_embedder.mlp.2", "context_embedder": "context_embedder",
             "proj_out": "final_layer.linear"}
    stem = ".".join(p[:-1])
    if name == "pos_embed.pos_embed":
        return P + "pos_embed", None, False
    if stem in fixed:
        return P + fixed[stem] + "." + leaf, None, False
    if stem == "norm_out.linear":
        return P + "final_layer.adaLN_modulation.1." + leaf, None, True
    assert p[0] == "transformer_blocks", name
    i = int(p[1])
    blk = P + f"joint_blocks.{i}."
    rest = ".".join(p[2:-1])
    if rest == "norm1.linear":
        return blk + "x_block.adaLN_modulation.1." + leaf, None, False
    if rest == "norm1_context.linear":
        return blk + "context_block.adaLN_modulation.1." + leaf, None, i == last
    if rest.startswith("ff."):
        return blk + "x_block.mlp." + {"net.0.proj": "fc1", "net.2": "fc2"}[rest[3:]] + "." + leaf, None, False
    if rest.startswith("ff_context."):
        return blk + "context_block.mlp." + {"net.0.proj": "fc1", "net.2": "fc2"}[rest[11:]] + "." + leaf, None, False
    sub = ".".join(p[3:-1])
    if p[2] == "attn" and sub in ATTN:
        t, k = ATTN[sub]
        return blk + "x_block." + t + "." + leaf, k, False
    if p[2] == "attn" and sub in ADDED:
        t, k = ADDED[sub]
        return blk + "context_block." + t + "." + leaf, k, False
    if p[2] == "attn2":
        t, k = ATTN[sub]
        return blk + "x_block." + t.replace("attn.", "attn2.") + "." + leaf, k, False
    raise KeyError(name)


def build(variant):
    v = VARIANTS[variant]
    model = SD3Transformer2DModel(sample_size=GRID, patch_size=PATCH, in_channels=CH, num_layers=LAYERS,
                                  attention_head_dim=HEAD_DIM, num_attention_heads=LAYERS, joint_attention_dim=CTX,
                                  caption_projection_dim=HIDDEN, pooled_projection_dim=ADM, out_channels=CH,
                                  pos_embed_max_size=GRID, dual_attention_layers=v["dual"], qk_norm=v["qk_norm"])
    sd = model.state_dict()
    shapes = {}
    for name, t in sd.items():
        orig, third, _ = original(name, LAYERS - 1)
        shape = list(t.shape)
        if third is not None:
            shape[0] *= 3
        shapes[orig] = shape
    new = {}
    for name, t in sd.items():
        orig, third, swap = original(name, LAYERS - 1)
        w = torch.from_numpy(fixture_tensor(orig, shapes[orig]).copy())
        if third is not None:
            w = w.chunk(3, dim=0)[third]
        if swap:
            a, b = w.chunk(2, dim=0)
            w = torch.cat([b, a], dim=0)
        assert list(w.shape) == list(t.shape), name
        new[name] = w
    model.load_state_dict(new, strict=True)
    return model.eval(), shapes


def ggml_input(name, ggml_shape):
    n = int(np.prod(ggml_shape))
    return torch.from_numpy(uniform_pm1(name, n).reshape(list(reversed(ggml_shape))).copy())


def main():
    os.makedirs(OUT, exist_ok=True)
    x = ggml_input("input.mmdit.x", [W, H, CH, N])
    ctx = ggml_input("input.mmdit.context", [CTX, L, N])
    y = ggml_input("input.mmdit.y", [ADM, N])
    t = torch.tensor(TIMESTEPS)
    for variant in VARIANTS:
        model, shapes = build(variant)
        with open(os.path.join(OUT, f"tensors_{variant}.txt"), "w") as f:
            f.write(f"# name and PyTorch shape of every weight; torch {torch.__version__}\n")
            for name in sorted(shapes):
                f.write(name + " " + ",".join(str(s) for s in shapes[name]) + "\n")
        runs = {"": None}
        if variant == "sd35_rms":
            runs["_skip789"] = [7, 8, 9]
        for suffix, skip in runs.items():
            with torch.no_grad():
                out = model(hidden_states=x, encoder_hidden_states=ctx, pooled_projections=y, timestep=t,
                            skip_layers=skip, return_dict=False)[0]
            out.numpy().astype(np.float32).tofile(os.path.join(OUT, f"out_{variant}{suffix}.bin"))
            print(variant + suffix, tuple(out.shape), float(out.abs().max()))


if __name__ == "__main__":
    main()
