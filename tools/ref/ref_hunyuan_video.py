#!/usr/bin/env python3
"""Reference predictions of the HunyuanVideo transformer on the tiny test
sets of tools/test_model/hunyuan_video.cpp (fixture values of
tools/ref/fixture_weights.py under the engine's checkpoint names, converted here
to diffusers' names).

Two layouts, each against its diffusers class:
- "guided": vector_in + guidance_in, one double- and one single-stream block,
  patch (1, 2, 2), 20 input / 16 output channels, against
  HunyuanVideoTransformer3DModel (its time_text_embed carries the pooled
  vector and the guidance, its single blocks the joint stream).
- "glyph": byt5_in + vision_in + time_r_in + the condition-type rows, one
  double block, 33 input / 16 output channels, against
  HunyuanVideo15Transformer3DModel (meanflow on, so it has the second time
  embedder). Inputs the engine leaves out (no glyph text, no image) are
  masked out on the diffusers side, which drops them from attention.

Both: hidden 128 = one head of 128 (rotary axes 16/56/56, theta 256), text
width 64, refiner depth 2. Inputs are fixture streams in ggml order:
"hy.x" latent, "hy.cond" condition channels, "hy.context" text [L, 64],
"hy.y" pooled [32], "hy.byt5" glyph states [Lg, 1472], "hy.vision" image
features [Lv, 48]. Time 700, guidance 4000, second time 0.35 (a sigma: the
engine scales it by 1000, diffusers takes 350).

Each case goes to tests/fixtures/hunyuan/<case>.txt: the ggml shape line,
then the prediction in ggml order, one value a line.
"""
import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(__file__))
from fixture_weights import fixture_tensor, uniform_pm1  # noqa: E402
from ref_common import write_tensor  # noqa: E402

from diffusers import HunyuanVideo15Transformer3DModel, HunyuanVideoTransformer3DModel  # noqa: E402

OUT = os.path.join(os.path.dirname(__file__), "..", "..", "tests", "fixtures", "hunyuan")
D, TEXT, VEC, VISION = 128, 64, 32, 48


def original_tensors(in_ch, out_ch, doubles, singles, vec=0, guidance=False, time_r=False, vision=0, byt5=False,
                     cond_type=False, patch=2):
    """Name -> shape, as the C++ writer lists them."""
    e = {}

    def linear(n, i, o):
        e[n + ".weight"] = (o, i)
        e[n + ".bias"] = (o,)

    def norm(n, size):
        e[n + ".weight"] = (size,)
        e[n + ".bias"] = (size,)

    def embedder(n, i):
        linear(n + ".in_layer", i, D)
        linear(n + ".out_layer", D, D)

    e["img_in.proj.weight"] = (D, in_ch, 1, patch, patch)
    e["img_in.proj.bias"] = (D,)
    linear("txt_in.input_embedder", TEXT, D)
    embedder("txt_in.t_embedder", 256)
    embedder("txt_in.c_embedder", TEXT)
    for j in range(2):
        b = f"txt_in.individual_token_refiner.blocks.{j}."
        norm(b + "norm1", D)
        linear(b + "self_attn.qkv", D, 3 * D)
        linear(b + "self_attn.proj", D, D)
        norm(b + "norm2", D)
        linear(b + "mlp.0", D, 4 * D)
        linear(b + "mlp.2", 4 * D, D)
        linear(b + "adaLN_modulation.1", D, 2 * D)
    embedder("time_in", 256)
    if vec:
        embedder("vector_in", vec)
    if guidance:
        embedder("guidance_in", 256)
    if time_r:
        embedder("time_r_in", 256)
    if vision:
        norm("vision_in.proj.0", vision)
        linear("vision_in.proj.1", vision, vision)
        linear("vision_in.proj.3", vision, D)
        norm("vision_in.proj.4", D)
    if byt5:
        norm("byt5_in.layernorm", 1472)
        linear("byt5_in.fc1", 1472, 2048)
        linear("byt5_in.fc2", 2048, 2048)
        linear("byt5_in.fc3", 2048, D)
    if cond_type:
        e["cond_type_embedding.weight"] = (3, D)
    for i in range(doubles):
        b = f"double_blocks.{i}."
        for s in ("img", "txt"):
            linear(b + s + "_mod.lin", D, 6 * D)
            linear(b + s + "_attn.qkv", D, 3 * D)
            e[b + s + "_attn.norm.query_norm.scale"] = (D,)
            e[b + s + "_attn.norm.key_norm.scale"] = (D,)
            linear(b + s + "_attn.proj", D, D)
            linear(b + s + "_mlp.0", D, 4 * D)
            linear(b + s + "_mlp.2", 4 * D, D)
    for i in range(singles):
        b = f"single_blocks.{i}."
        linear(b + "linear1", D, 7 * D)
        linear(b + "linear2", 5 * D, D)
        e[b + "norm.query_norm.scale"] = (D,)
        e[b + "norm.key_norm.scale"] = (D,)
        linear(b + "modulation.lin", D, 3 * D)
    linear("final_layer.linear", D, out_ch * patch * patch)
    linear("final_layer.adaLN_modulation.1", D, 2 * D)
    return e


def to_diffusers(sd, v15):
    out = {}
    used = set()

    def mv(src, dst, sufs=(".weight", ".bias")):
        for s in sufs:
            if src + s in sd:
                out[dst + s] = sd[src + s]
                used.add(src + s)

    def split(src, dsts, sizes):
        for s in (".weight", ".bias"):
            parts = torch.split(sd[src + s], sizes, dim=0)
            for p, d in zip(parts, dsts):
                out[d + s] = p.contiguous()
            used.add(src + s)

    def swap(src, dst):
        for s in (".weight", ".bias"):
            a, b = sd[src + s].chunk(2, dim=0)
            out[dst + s] = torch.cat([b, a], dim=0)
            used.add(src + s)

    mv("img_in.proj", "x_embedder.proj")
    ce = "context_embedder."
    mv("txt_in.input_embedder", ce + "proj_in")
    mv("txt_in.t_embedder.in_layer", ce + "time_text_embed.timestep_embedder.linear_1")
    mv("txt_in.t_embedder.out_layer", ce + "time_text_embed.timestep_embedder.linear_2")
    mv("txt_in.c_embedder.in_layer", ce + "time_text_embed.text_embedder.linear_1")
    mv("txt_in.c_embedder.out_layer", ce + "time_text_embed.text_embedder.linear_2")
    for j in range(2):
        o = f"txt_in.individual_token_refiner.blocks.{j}."
        d = ce + f"token_refiner.refiner_blocks.{j}."
        mv(o + "norm1", d + "norm1")
        split(o + "self_attn.qkv", [d + "attn.to_q", d + "attn.to_k", d + "attn.to_v"], [D, D, D])
        mv(o + "self_attn.proj", d + "attn.to_out.0")
        mv(o + "norm2", d + "norm2")
        mv(o + "mlp.0", d + "ff.net.0.proj")
        mv(o + "mlp.2", d + "ff.net.2")
        mv(o + "adaLN_modulation.1", d + "norm_out.linear")
    te = "time_embed." if v15 else "time_text_embed."
    mv("time_in.in_layer", te + "timestep_embedder.linear_1")
    mv("time_in.out_layer", te + "timestep_embedder.linear_2")
    mv("time_r_in.in_layer", te + "timestep_embedder_r.linear_1")
    mv("time_r_in.out_layer", te + "timestep_embedder_r.linear_2")
    mv("vector_in.in_layer", te + "text_embedder.linear_1")
    mv("vector_in.out_layer", te + "text_embedder.linear_2")
    mv("guidance_in.in_layer", te + "guidance_embedder.linear_1")
    mv("guidance_in.out_layer", te + "guidance_embedder.linear_2")
    mv("vision_in.proj.0", "image_embedder.norm_in")
    mv("vision_in.proj.1", "image_embedder.linear_1")
    mv("vision_in.proj.3", "image_embedder.linear_2")
    mv("vision_in.proj.4", "image_embedder.norm_out")
    mv("byt5_in.layernorm", "context_embedder_2.norm")
    mv("byt5_in.fc1", "context_embedder_2.linear_1")
    mv("byt5_in.fc2", "context_embedder_2.linear_2")
    mv("byt5_in.fc3", "context_embedder_2.linear_3")
    mv("cond_type_embedding", "cond_type_embed", (".weight",))
    i = 0
    while f"double_blocks.{i}.img_mod.lin.weight" in sd:
        o, d = f"double_blocks.{i}.", f"transformer_blocks.{i}."
        mv(o + "img_mod.lin", d + "norm1.linear")
        mv(o + "txt_mod.lin", d + "norm1_context.linear")
        split(o + "img_attn.qkv", [d + "attn.to_q", d + "attn.to_k", d + "attn.to_v"], [D, D, D])
        split(o + "txt_attn.qkv", [d + "attn.add_q_proj", d + "attn.add_k_proj", d + "attn.add_v_proj"], [D, D, D])
        for src, dst in (("img_attn.norm.query_norm", "attn.norm_q"), ("img_attn.norm.key_norm", "attn.norm_k"),
                         ("txt_attn.norm.query_norm", "attn.norm_added_q"),
                         ("txt_attn.norm.key_norm", "attn.norm_added_k")):
            out[d + dst + ".weight"] = sd[o + src + ".scale"]
            used.add(o + src + ".scale")
        mv(o + "img_attn.proj", d + "attn.to_out.0")
        mv(o + "txt_attn.proj", d + "attn.to_add_out")
        mv(o + "img_mlp.0", d + "ff.net.0.proj")
        mv(o + "img_mlp.2", d + "ff.net.2")
        mv(o + "txt_mlp.0", d + "ff_context.net.0.proj")
        mv(o + "txt_mlp.2", d + "ff_context.net.2")
        i += 1
    i = 0
    while f"single_blocks.{i}.linear1.weight" in sd:
        o, d = f"single_blocks.{i}.", f"single_transformer_blocks.{i}."
        split(o + "linear1", [d + "attn.to_q", d + "attn.to_k", d + "attn.to_v", d + "proj_mlp"], [D, D, D, 4 * D])
        mv(o + "linear2", d + "proj_out")
        out[d + "attn.norm_q.weight"] = sd[o + "norm.query_norm.scale"]
        out[d + "attn.norm_k.weight"] = sd[o + "norm.key_norm.scale"]
        used.update([o + "norm.query_norm.scale", o + "norm.key_norm.scale"])
        mv(o + "modulation.lin", d + "norm.linear")
        i += 1
    mv("final_layer.linear", "proj_out")
    # diffusers' continuous norm reads (scale, shift), the checkpoint (shift, scale)
    swap("final_layer.adaLN_modulation.1", "norm_out.linear")
    assert used == set(sd), sorted(set(sd) - used)
    return out


def stream(name, torch_shape):
    n = int(np.prod(torch_shape))
    return torch.from_numpy(uniform_pm1(name, n).astype(np.float32).reshape(torch_shape).copy())


def load(model, names):
    sd = {n: torch.from_numpy(fixture_tensor(n, s).copy()) for n, s in names.items()}
    missing, unexpected = model.load_state_dict(to_diffusers(sd, isinstance(model, HunyuanVideo15Transformer3DModel)),
                                                strict=False)
    # diffusers 1.5 always builds the image and glyph inputs; the other keys must all be there.
    assert not unexpected, unexpected
    return missing


def build_guided():
    names = original_tensors(20, 16, 1, 1, vec=VEC, guidance=True)
    model = HunyuanVideoTransformer3DModel(in_channels=20, out_channels=16, num_attention_heads=1,
                                           attention_head_dim=D, num_layers=1, num_single_layers=1,
                                           num_refiner_layers=2, mlp_ratio=4.0, patch_size=2, patch_size_t=1,
                                           qk_norm="rms_norm", guidance_embeds=True, text_embed_dim=TEXT,
                                           pooled_projection_dim=VEC, rope_theta=256.0, rope_axes_dim=(16, 56, 56))
    missing = load(model, names)
    assert not missing, missing
    return model.eval()


def build_glyph():
    names = original_tensors(33, 16, 1, 0, time_r=True, vision=VISION, byt5=True, cond_type=True)
    model = HunyuanVideo15Transformer3DModel(in_channels=33, out_channels=16, num_attention_heads=1,
                                             attention_head_dim=D, num_layers=1, num_refiner_layers=2,
                                             mlp_ratio=4.0, patch_size=2, patch_size_t=1, text_embed_dim=TEXT,
                                             text_embed_2_dim=1472, image_embed_dim=VISION, rope_theta=256.0,
                                             rope_axes_dim=(16, 56, 56), use_meanflow=True)
    missing = load(model, names)
    assert not missing, missing
    return model.eval()


def padded(x):
    T, H, W = x.shape[2:]
    xp = torch.zeros(*x.shape[:3], H + H % 2, W + W % 2)
    xp[..., :H, :W] = x
    return xp


def latent(C, T, H, W, cond, in_ch):
    x = stream("hy.x", (1, C, T, H, W))
    if cond:
        x = torch.cat([x, stream("hy.cond", (1, cond, T, H, W))], dim=1)
    if x.shape[1] < in_ch:
        x = torch.cat([x, torch.zeros(1, in_ch - x.shape[1], T, H, W)], dim=1)
    return padded(x)


def run_guided(model, T, H, W, n_txt, cond):
    x = latent(16, T, H, W, cond, 20)
    ctx = stream("hy.context", (1, n_txt, TEXT))
    with torch.no_grad():
        out = model(hidden_states=x, timestep=torch.tensor([700.0]), encoder_hidden_states=ctx,
                    encoder_attention_mask=torch.ones(1, n_txt), pooled_projections=stream("hy.y", (1, VEC)),
                    guidance=torch.tensor([4000.0]), return_dict=False)[0]
    return out[..., :H, :W]


def run_glyph(model, T, H, W, n_txt, cond, n_glyph, n_vision, time_r):
    x = latent(16, T, H, W, cond, 33)
    ctx = stream("hy.context", (1, n_txt, TEXT))
    kw = {}
    if n_glyph:
        kw["encoder_hidden_states_2"] = stream("hy.byt5", (1, n_glyph, 1472))
        kw["encoder_attention_mask_2"] = torch.ones(1, n_glyph)
    else:
        kw["encoder_hidden_states_2"] = torch.zeros(1, 1, 1472)
        kw["encoder_attention_mask_2"] = torch.zeros(1, 1)
    # all-zero image features are diffusers' text-to-video signal: masked out
    kw["image_embeds"] = stream("hy.vision", (1, n_vision, VISION)) if n_vision else torch.zeros(1, 1, VISION)
    if time_r:
        kw["timestep_r"] = torch.tensor([350.0])
    with torch.no_grad():
        out = model(hidden_states=x, timestep=torch.tensor([700.0]), encoder_hidden_states=ctx,
                    encoder_attention_mask=torch.ones(1, n_txt), return_dict=False, **kw)[0]
    return out[..., :H, :W]


def write(name, t):
    write_tensor(OUT, name, t, squeeze_past_4=True)


def main():
    torch.manual_seed(0)
    guided = build_guided()
    write("guided_3x4x6", run_guided(guided, 3, 4, 6, 7, cond=4))
    write("guided_odd_2x5x7", run_guided(guided, 2, 5, 7, 5, cond=0))
    glyph = build_glyph()
    write("glyph_all_2x4x6", run_glyph(glyph, 2, 4, 6, 7, cond=17, n_glyph=5, n_vision=3, time_r=True))
    write("glyph_text_only_3x5x5", run_glyph(glyph, 3, 5, 5, 6, cond=0, n_glyph=0, n_vision=0, time_r=False))


if __name__ == "__main__":
    main()
