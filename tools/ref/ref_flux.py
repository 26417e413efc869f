#!/usr/bin/env python3
"""Reference predictions of the Flux-family transformer from diffusers'
FluxTransformer2DModel, filled with the shared fixture values
(tools/ref/fixture_weights.py) under the original single-file tensor names
(the test set of tools/test_model/flux.cpp), converted here to diffusers'
names (fused q/k/v split, final shift/scale halves swapped).

Tiny set: width 256 = 2 heads of 128, rotary axes 16/56/56, 2 double and
2 single blocks, text width 64, pooled vector 768, guidance embedder,
16 latent channels with patch 2.

Inputs are the fixture streams of the C++ test (values 2u - 1 of the
named stream, in ggml order): "flux.x" the latent [1, 16, H, W],
"flux.context" the text [1, 6, 64], "flux.y" the pooled vector [1, 768];
time 0.7, guidance 3.5. A latent whose sides are not even is padded with
zeros to whole patches and the prediction cropped back.

Chroma (ChromaTransformer2DModel): the same widths with the approximator
(64 inputs, inner width 64 instead of the published 5120, 5 layers) in
place of the embedders and modulation layers; see build_chroma for its
modulation index table.

Each case goes to tests/fixtures/flux/<case>.txt: the ggml shape line,
then the prediction in ggml order (innermost first), one value a line.
"""
import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(__file__))
from fixture_weights import fixture_tensor, uniform_pm1  # noqa: E402
from ref_common import write_tensor  # noqa: E402

from diffusers import ChromaTransformer2DModel, FluxTransformer2DModel  # noqa: E402
from diffusers.models.embeddings import get_timestep_embedding  # noqa: E402

OUT = os.path.join(os.path.dirname(__file__), "..", "..", "tests", "fixtures", "flux")
HIDDEN, HEADS, DOUBLE, SINGLE, CTX, VEC, LATENT_C = 256, 2, 2, 2, 64, 768, 16
MLP = HIDDEN * 4


def T(name, shape):
    return torch.from_numpy(fixture_tensor(name, tuple(shape)).copy())


def original_tensors(double=DOUBLE, single=SINGLE, in_channels=LATENT_C * 4, chroma_inner=0):
    """Name -> shape of the original layout, as the C++ writer lists them.
    chroma_inner > 0: Chroma's approximator of that inner width in place of
    the time, vector and guidance embedders and every modulation layer."""
    t = {}
    chroma = chroma_inner > 0

    def linear(n, i, o):
        t[n + ".weight"] = (o, i)
        t[n + ".bias"] = (o,)

    linear("img_in", in_channels, HIDDEN)
    if chroma:
        linear("distilled_guidance_layer.in_proj", 64, chroma_inner)
        for i in range(5):
            t[f"distilled_guidance_layer.norms.{i}.scale"] = (chroma_inner,)
            linear(f"distilled_guidance_layer.layers.{i}.in_layer", chroma_inner, chroma_inner)
            linear(f"distilled_guidance_layer.layers.{i}.out_layer", chroma_inner, chroma_inner)
        linear("distilled_guidance_layer.out_proj", chroma_inner, HIDDEN)
    else:
        linear("time_in.in_layer", 256, HIDDEN)
        linear("time_in.out_layer", HIDDEN, HIDDEN)
        linear("vector_in.in_layer", VEC, HIDDEN)
        linear("vector_in.out_layer", HIDDEN, HIDDEN)
        linear("guidance_in.in_layer", 256, HIDDEN)
        linear("guidance_in.out_layer", HIDDEN, HIDDEN)
    linear("txt_in", CTX, HIDDEN)
    hd = HIDDEN // HEADS
    for i in range(double):
        for s in ("img", "txt"):
            p = f"double_blocks.{i}.{s}"
            if not chroma:
                linear(p + "_mod.lin", HIDDEN, 6 * HIDDEN)
            linear(p + "_attn.qkv", HIDDEN, 3 * HIDDEN)
            t[p + "_attn.norm.query_norm.scale"] = (hd,)
            t[p + "_attn.norm.key_norm.scale"] = (hd,)
            linear(p + "_attn.proj", HIDDEN, HIDDEN)
            linear(p + "_mlp.0", HIDDEN, MLP)
            linear(p + "_mlp.2", MLP, HIDDEN)
    for i in range(single):
        p = f"single_blocks.{i}."
        linear(p + "linear1", HIDDEN, 3 * HIDDEN + MLP)
        linear(p + "linear2", HIDDEN + MLP, HIDDEN)
        t[p + "norm.query_norm.scale"] = (hd,)
        t[p + "norm.key_norm.scale"] = (hd,)
        if not chroma:
            linear(p + "modulation.lin", HIDDEN, 3 * HIDDEN)
    if not chroma:
        linear("final_layer.adaLN_modulation.1", HIDDEN, 2 * HIDDEN)
    linear("final_layer.linear", HIDDEN, LATENT_C * 4)
    return t


def to_diffusers(sd, double=DOUBLE, single=SINGLE):
    """Original single-file names to FluxTransformer2DModel names (or
    ChromaTransformer2DModel names when the set has the approximator)."""
    out = {}
    chroma = "distilled_guidance_layer.in_proj.weight" in sd

    def mv(src, dst):
        if src + ".weight" not in sd:
            return  # a modulation layer Chroma does not have
        for suf in (".weight", ".bias"):
            out[dst + suf] = sd[src + suf]

    mv("img_in", "x_embedder")
    mv("txt_in", "context_embedder")
    if chroma:
        a = "distilled_guidance_layer."
        mv(a + "in_proj", a + "in_proj")
        mv(a + "out_proj", a + "out_proj")
        for i in range(5):
            out[f"{a}norms.{i}.weight"] = sd[f"{a}norms.{i}.scale"]
            mv(f"{a}layers.{i}.in_layer", f"{a}layers.{i}.linear_1")
            mv(f"{a}layers.{i}.out_layer", f"{a}layers.{i}.linear_2")
        mv("final_layer.linear", "proj_out")
        return _blocks_to_diffusers(sd, out, mv, double, single)
    mv("time_in.in_layer", "time_text_embed.timestep_embedder.linear_1")
    mv("time_in.out_layer", "time_text_embed.timestep_embedder.linear_2")
    mv("guidance_in.in_layer", "time_text_embed.guidance_embedder.linear_1")
    mv("guidance_in.out_layer", "time_text_embed.guidance_embedder.linear_2")
    mv("vector_in.in_layer", "time_text_embed.text_embedder.linear_1")
    mv("vector_in.out_layer", "time_text_embed.text_embedder.linear_2")
    for suf in (".weight", ".bias"):
        shift, scale = torch.chunk(sd["final_layer.adaLN_modulation.1" + suf], 2, dim=0)
        out["norm_out.linear" + suf] = torch.cat([scale, shift], dim=0)
    mv("final_layer.linear", "proj_out")
    return _blocks_to_diffusers(sd, out, mv, double, single)


def double_attention_to_diffusers(sd, out, mv, o, d):
    """Modulations, q/k/v (split from the fused projections), norms and output projections of one double
    block, from the single-file names under `o` to diffusers' under `d`."""
    mv(o + "img_mod.lin", d + "norm1.linear")
    mv(o + "txt_mod.lin", d + "norm1_context.linear")
    for suf in (".weight", ".bias"):
        q, k, v = torch.chunk(sd[o + "img_attn.qkv" + suf], 3, dim=0)
        out[d + "attn.to_q" + suf], out[d + "attn.to_k" + suf], out[d + "attn.to_v" + suf] = q, k, v
        q, k, v = torch.chunk(sd[o + "txt_attn.qkv" + suf], 3, dim=0)
        out[d + "attn.add_q_proj" + suf], out[d + "attn.add_k_proj" + suf], out[d + "attn.add_v_proj" + suf] = (
            q, k, v)
    out[d + "attn.norm_q.weight"] = sd[o + "img_attn.norm.query_norm.scale"]
    out[d + "attn.norm_k.weight"] = sd[o + "img_attn.norm.key_norm.scale"]
    out[d + "attn.norm_added_q.weight"] = sd[o + "txt_attn.norm.query_norm.scale"]
    out[d + "attn.norm_added_k.weight"] = sd[o + "txt_attn.norm.key_norm.scale"]
    mv(o + "img_attn.proj", d + "attn.to_out.0")
    mv(o + "txt_attn.proj", d + "attn.to_add_out")


def _blocks_to_diffusers(sd, out, mv, double, single):
    for i in range(double):
        o, d = f"double_blocks.{i}.", f"transformer_blocks.{i}."
        double_attention_to_diffusers(sd, out, mv, o, d)
        mv(o + "img_mlp.0", d + "ff.net.0.proj")
        mv(o + "img_mlp.2", d + "ff.net.2")
        mv(o + "txt_mlp.0", d + "ff_context.net.0.proj")
        mv(o + "txt_mlp.2", d + "ff_context.net.2")
    for i in range(single):
        o, d = f"single_blocks.{i}.", f"single_transformer_blocks.{i}."
        mv(o + "modulation.lin", d + "norm.linear")
        for suf in (".weight", ".bias"):
            q, k, v, m = torch.split(sd[o + "linear1" + suf], (HIDDEN, HIDDEN, HIDDEN, MLP), dim=0)
            out[d + "attn.to_q" + suf], out[d + "attn.to_k" + suf], out[d + "attn.to_v" + suf] = q, k, v
            out[d + "proj_mlp" + suf] = m
        out[d + "attn.norm_q.weight"] = sd[o + "norm.query_norm.scale"]
        out[d + "attn.norm_k.weight"] = sd[o + "norm.key_norm.scale"]
        mv(o + "linear2", d + "proj_out")
    return out


def stream(name, torch_shape):
    n = int(np.prod(torch_shape))
    return torch.from_numpy(uniform_pm1(name, n).astype(np.float32).reshape(torch_shape).copy())


def build(double=DOUBLE, single=SINGLE, in_channels=LATENT_C * 4):
    model = FluxTransformer2DModel(
        patch_size=1, in_channels=in_channels, out_channels=LATENT_C * 4, num_layers=double,
        num_single_layers=single, attention_head_dim=HIDDEN // HEADS, num_attention_heads=HEADS,
        joint_attention_dim=CTX, pooled_projection_dim=VEC, guidance_embeds=True, axes_dims_rope=(16, 56, 56))
    sd = {n: T(n, s) for n, s in original_tensors(double, single, in_channels).items()}
    missing, unexpected = model.load_state_dict(to_diffusers(sd, double, single), strict=True)
    assert not missing and not unexpected
    return model.eval()


# Chroma's modulation index table has a fixed length and fixed places:
# single block i reads rows 3i.., double block i rows 114+6i (image) and
# 228+6i (text), the final layer the last two. ChromaTransformer2DModel sizes
# its table from the depths and packs the places together, so for a shallow
# model its buffer is given the rows of the full table at the fixed places;
# every row passes through the approximator on its own, so this is the same
# computation the full-depth table would give for those blocks.
CHROMA_K, CHROMA_IMG, CHROMA_TXT = 344, 114, 228


def build_chroma(double=DOUBLE, single=SINGLE, inner=64):
    model = ChromaTransformer2DModel(
        patch_size=1, in_channels=LATENT_C * 4, num_layers=double, num_single_layers=single,
        attention_head_dim=HIDDEN // HEADS, num_attention_heads=HEADS, joint_attention_dim=CTX,
        axes_dims_rope=(16, 56, 56), approximator_num_channels=64, approximator_hidden_dim=inner,
        approximator_layers=5)
    sd = {n: T(n, s) for n, s in original_tensors(double, single, chroma_inner=inner).items()}
    missing, unexpected = model.load_state_dict(to_diffusers(sd, double, single), strict=True)
    assert not missing and not unexpected, (missing, unexpected)
    full = get_timestep_embedding(torch.arange(CHROMA_K) * 1000, 32, flip_sin_to_cos=True, downscale_freq_shift=0)
    rows = ([3 * i + j for i in range(single) for j in range(3)] +
            [CHROMA_IMG + 6 * i + j for i in range(double) for j in range(6)] +
            [CHROMA_TXT + 6 * i + j for i in range(double) for j in range(6)] + [CHROMA_K - 2, CHROMA_K - 1])
    emb = model.time_text_embed
    assert emb.mod_proj.shape[0] == len(rows)
    emb.mod_proj = full[rows].clone()
    return model.eval()


def run(model, H, W, n_txt=6, cond_channels=0):
    """cond_channels > 0: the conditioning channels ("flux.c_concat") follow
    the latent's, packed with it, as the Fill / Control / Flex.2 pipelines
    hand them to the transformer."""
    x = stream("flux.x", (1, LATENT_C, H, W))
    if cond_channels:
        x = torch.cat([x, stream("flux.c_concat", (1, cond_channels, H, W))], dim=1)
    C = x.shape[1]
    ctx = stream("flux.context", (1, n_txt, CTX))
    y = stream("flux.y", (1, VEC))
    Hp, Wp = H + H % 2, W + W % 2
    xp = torch.zeros(1, C, Hp, Wp)
    xp[:, :, :H, :W] = x
    h, w = Hp // 2, Wp // 2
    packed = xp.view(1, C, h, 2, w, 2).permute(0, 2, 4, 1, 3, 5).reshape(1, h * w, C * 4)
    img_ids = torch.zeros(h, w, 3)
    img_ids[..., 1] = torch.arange(h)[:, None]
    img_ids[..., 2] = torch.arange(w)[None, :]
    img_ids = img_ids.reshape(h * w, 3)
    txt_ids = torch.zeros(n_txt, 3)
    with torch.no_grad():
        if isinstance(model, ChromaTransformer2DModel):
            # No pooled vector and no guidance input; no text mask here.
            out = model(hidden_states=packed, encoder_hidden_states=ctx, timestep=torch.tensor([0.7]),
                        img_ids=img_ids, txt_ids=txt_ids, return_dict=False)[0]
        else:
            out = model(hidden_states=packed, encoder_hidden_states=ctx, pooled_projections=y,
                        timestep=torch.tensor([0.7]), img_ids=img_ids, txt_ids=txt_ids,
                        guidance=torch.tensor([3.5]), return_dict=False)[0]
    out = out.view(1, h, w, LATENT_C, 2, 2).permute(0, 3, 1, 4, 2, 5).reshape(1, LATENT_C, Hp, Wp)
    return out[:, :, :H, :W]


def write(name, t):
    write_tensor(OUT, name, t)


def main():
    torch.manual_seed(0)
    model = build()
    write("flux_8x8", run(model, 8, 8))
    write("flux_odd_5x7", run(model, 5, 7))
    # Conditioning channels: Fill (masked-image latent + 8x8 mask cells),
    # Control (control latent), Flex.2 (inpaint latent, mask, control latent).
    for name, cond in (("fill", LATENT_C + 64), ("control", LATENT_C), ("flex2", 2 * LATENT_C + 1)):
        write(name + "_4x6", run(build(1, 1, (LATENT_C + cond) * 4), 4, 6, cond_channels=cond))
    # Chroma: 2 double and 2 single blocks, so the places of every block's
    # rows in the fixed table are checked; odd sides padded and cropped.
    chroma = build_chroma()
    write("chroma_8x6", run(chroma, 8, 6))
    write("chroma_odd_5x7", run(chroma, 5, 7))


if __name__ == "__main__":
    main()
