#!/usr/bin/env python3
"""Reference predictions of the WAN 2.x video transformer from diffusers'
WanTransformer3DModel (text-to-video, image-to-video with and without the
first-last-frame position table, TI2V with one timestep per latent frame)
and WanVACETransformer3DModel (VACE hints), filled with the shared fixture
values (tools/ref/fixture_weights.py) under the original checkpoint names (the
test sets of tools/test_model/wan.cpp), converted here to diffusers' names.

Tiny sets: width 256 = 2 heads of 128 (rotary axes 44/42/42), FFN 512,
2 blocks (3 for the first-last-frame set, which stands for the 14B rows),
1 VACE block, text width 64.

Inputs are the fixture streams of the C++ test (values 2u - 1 of the named
stream, in ggml order): "wan.x" the latent [1, C, T, H, W], "wan.cond" the
condition latent concatenated on the channels, "wan.context" the text
[1, Lt, 64], "wan.clip" the image tokens [1, Li, 1280], "wan.vace" the VACE
context [1, 96, T, H, W]. A latent whose sides are not even is padded with
zeros to whole patches and the prediction cropped back.

Each case goes to tests/fixtures/wan/<case>.txt: the ggml shape line, then
the prediction in ggml order (innermost first), one value a line.
"""
import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(__file__))
from fixture_weights import fixture_tensor, uniform_pm1  # noqa: E402
from ref_common import write_tensor  # noqa: E402

from diffusers import WanTransformer3DModel, WanVACETransformer3DModel  # noqa: E402

OUT = os.path.join(os.path.dirname(__file__), "..", "..", "tests", "fixtures", "wan")
DIM, HEADS, FFN, TEXT = 256, 2, 512, 64


def original_tensors(layers, in_dim, out_dim, image=False, positions=False, vace=0):
    """Name -> shape of the original layout, as the C++ writer lists them."""
    t = {}

    def linear(n, i, o):
        t[n + ".weight"] = (o, i)
        t[n + ".bias"] = (o,)

    def norm(n, size, bias):
        t[n + ".weight"] = (size,)
        if bias:
            t[n + ".bias"] = (size,)

    def block(b):
        t[b + "modulation"] = (1, 6, DIM)
        for a in ("self_attn", "cross_attn"):
            for n in ("q", "k", "v", "o"):
                linear(b + a + "." + n, DIM, DIM)
            norm(b + a + ".norm_q", DIM, False)
            norm(b + a + ".norm_k", DIM, False)
        if image:
            linear(b + "cross_attn.k_img", DIM, DIM)
            linear(b + "cross_attn.v_img", DIM, DIM)
            norm(b + "cross_attn.norm_k_img", DIM, False)
        norm(b + "norm3", DIM, True)
        linear(b + "ffn.0", DIM, FFN)
        linear(b + "ffn.2", FFN, DIM)

    t["patch_embedding.weight"] = (DIM, in_dim, 1, 2, 2)
    t["patch_embedding.bias"] = (DIM,)
    linear("text_embedding.0", TEXT, DIM)
    linear("text_embedding.2", DIM, DIM)
    linear("time_embedding.0", 256, DIM)
    linear("time_embedding.2", DIM, DIM)
    linear("time_projection.1", DIM, 6 * DIM)
    for i in range(layers):
        block(f"blocks.{i}.")
    t["head.modulation"] = (1, 2, DIM)
    linear("head.head", DIM, out_dim * 4)
    if image:
        norm("img_emb.proj.0", 1280, True)
        linear("img_emb.proj.1", 1280, 1280)
        linear("img_emb.proj.3", 1280, DIM)
        norm("img_emb.proj.4", DIM, True)
        if positions:
            t["img_emb.emb_pos"] = (1, 514, 1280)
    for j in range(vace):
        b = f"vace_blocks.{j}."
        block(b)
        if j == 0:
            linear(b + "before_proj", DIM, DIM)
        linear(b + "after_proj", DIM, DIM)
    if vace:
        t["vace_patch_embedding.weight"] = (DIM, 96, 1, 2, 2)
        t["vace_patch_embedding.bias"] = (DIM,)
    return t


def to_diffusers(sd):
    out = {}

    def mv(src, dst, sufs=(".weight", ".bias")):
        for s in sufs:
            if src + s in sd:
                out[dst + s] = sd[src + s]

    def block(o, d):
        out[d + "scale_shift_table"] = sd[o + "modulation"]
        for a, b in (("self_attn", "attn1"), ("cross_attn", "attn2")):
            mv(f"{o}{a}.q", f"{d}{b}.to_q")
            mv(f"{o}{a}.k", f"{d}{b}.to_k")
            mv(f"{o}{a}.v", f"{d}{b}.to_v")
            mv(f"{o}{a}.o", f"{d}{b}.to_out.0")
            mv(f"{o}{a}.norm_q", f"{d}{b}.norm_q")
            mv(f"{o}{a}.norm_k", f"{d}{b}.norm_k")
        mv(o + "cross_attn.k_img", d + "attn2.add_k_proj")
        mv(o + "cross_attn.v_img", d + "attn2.add_v_proj")
        mv(o + "cross_attn.norm_k_img", d + "attn2.norm_added_k")
        mv(o + "norm3", d + "norm2")
        mv(o + "ffn.0", d + "ffn.net.0.proj")
        mv(o + "ffn.2", d + "ffn.net.2")
        mv(o + "before_proj", d + "proj_in")
        mv(o + "after_proj", d + "proj_out")

    mv("patch_embedding", "patch_embedding")
    mv("vace_patch_embedding", "vace_patch_embedding")
    ce = "condition_embedder."
    mv("text_embedding.0", ce + "text_embedder.linear_1")
    mv("text_embedding.2", ce + "text_embedder.linear_2")
    mv("time_embedding.0", ce + "time_embedder.linear_1")
    mv("time_embedding.2", ce + "time_embedder.linear_2")
    mv("time_projection.1", ce + "time_proj")
    mv("img_emb.proj.0", ce + "image_embedder.norm1")
    mv("img_emb.proj.1", ce + "image_embedder.ff.net.0.proj")
    mv("img_emb.proj.3", ce + "image_embedder.ff.net.2")
    mv("img_emb.proj.4", ce + "image_embedder.norm2")
    if "img_emb.emb_pos" in sd:
        out[ce + "image_embedder.pos_embed"] = sd["img_emb.emb_pos"]
    layers = {int(n.split(".")[1]) for n in sd if n.startswith("blocks.")}
    for i in layers:
        block(f"blocks.{i}.", f"blocks.{i}.")
    vace = {int(n.split(".")[1]) for n in sd if n.startswith("vace_blocks.")}
    for j in vace:
        block(f"vace_blocks.{j}.", f"vace_blocks.{j}.")
    out["scale_shift_table"] = sd["head.modulation"]
    mv("head.head", "proj_out")
    return out


def stream(name, torch_shape):
    n = int(np.prod(torch_shape))
    return torch.from_numpy(uniform_pm1(name, n).astype(np.float32).reshape(torch_shape).copy())


def build(layers=2, in_dim=16, out_dim=16, image=False, positions=False, vace=0, salt=""):
    names = original_tensors(layers, in_dim, out_dim, image, positions, vace)
    sd = {n: torch.from_numpy(fixture_tensor(salt + n, s).copy()) for n, s in names.items()}
    kw = dict(patch_size=(1, 2, 2), num_attention_heads=HEADS, attention_head_dim=DIM // HEADS, in_channels=in_dim,
              out_channels=out_dim, text_dim=TEXT, freq_dim=256, ffn_dim=FFN, num_layers=layers,
              cross_attn_norm=True, qk_norm="rms_norm_across_heads", eps=1e-6,
              image_dim=1280 if image else None, added_kv_proj_dim=DIM if image else None,
              pos_embed_seq_len=514 if positions else None)
    if vace:
        step = layers // vace
        model = WanVACETransformer3DModel(vace_layers=list(range(0, layers, step)), vace_in_channels=96, **kw)
    else:
        model = WanTransformer3DModel(**kw)
    missing, unexpected = model.load_state_dict(to_diffusers(sd), strict=True)
    assert not missing and not unexpected, (missing, unexpected)
    return model.eval()


def pad_even(x):
    T, H, W = x.shape[2:]
    xp = torch.zeros(*x.shape[:3], H + H % 2, W + W % 2)
    xp[..., :H, :W] = x
    return xp


def run(model, C, T, H, W, n_txt, t=700.0, frame_times=None, cond=0, clip=None, vace_strength=None):
    x = stream("wan.x", (1, C, T, H, W))
    if cond:
        x = torch.cat([x, stream("wan.cond", (1, cond, T, H, W))], dim=1)
    ctx = stream("wan.context", (1, n_txt, TEXT))
    kwargs = {}
    if clip is not None:
        kwargs["encoder_hidden_states_image"] = clip
    xp = pad_even(x)
    hp, wp = xp.shape[3] // 2, xp.shape[4] // 2
    if frame_times is not None:
        timestep = torch.tensor(frame_times, dtype=torch.float32).repeat_interleave(hp * wp)[None]
    else:
        timestep = torch.tensor([t])
    if vace_strength is not None:
        kwargs["control_hidden_states"] = pad_even(stream("wan.vace", (1, 96, T, H, W)))
        kwargs["control_hidden_states_scale"] = torch.tensor([vace_strength])
    with torch.no_grad():
        out = model(hidden_states=xp, timestep=timestep, encoder_hidden_states=ctx, return_dict=False, **kwargs)[0]
    return out[..., :H, :W]


def write(name, t):
    write_tensor(OUT, name, t, squeeze_past_4=True)


def main():
    torch.manual_seed(0)
    t2v = build()
    write("t2v_3x4x6", run(t2v, 16, 3, 4, 6, 7))
    write("t2v_odd_2x5x7", run(t2v, 16, 2, 5, 7, 7))
    i2v = build(in_dim=36, image=True)
    write("i2v_2x4x4", run(i2v, 16, 2, 4, 4, 512, cond=20, clip=stream("wan.clip", (1, 5, 1280))))
    flf = build(layers=3, in_dim=36, image=True, positions=True)
    # diffusers takes the two images' tokens as a batch of 2 x 257
    write("flf2v_2x4x4", run(flf, 16, 2, 4, 4, 512, cond=20, clip=stream("wan.clip", (1, 514, 1280)).view(2, 257, 1280)))
    ti2v = build(in_dim=48, out_dim=48)
    write("ti2v_3x4x4", run(ti2v, 48, 3, 4, 4, 7, frame_times=[0.0, 700.0, 700.0]))
    vace = build(vace=1)
    write("vace_3x4x6", run(vace, 16, 3, 4, 6, 7, vace_strength=0.8))


if __name__ == "__main__":
    main()
