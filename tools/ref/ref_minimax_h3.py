#!/usr/bin/env python3
"""Reference predictions of the MiniMax H3 transformer on the tiny test sets
of tools/test_model/minimax_h3.cpp (fixture values of tools/ref/fixture_weights.py
under the checkpoint names; the rotary frequencies, up to 0.1, turn the
angles by up to about 3 radians over the test positions).

- The network: diffusers MiniMaxH3Transformer3DModel, the checkpoint names
  converted by diffusers' own single-file converter ([q; k; v] stack, the MLP
  halves gate first), the rotary buffer replaced by the file's frequencies.
- The packed layout (positions, token tags, row order): the static layout
  builders of the modular pipeline's MiniMaxH3PrepareLayoutStep (keyframe
  mode) and MiniMaxH3Ref2VAPrepareLayoutStep (reference mode).
- The step times (video time, audio time on its own shift, the reference
  times and the audio rate ratio): transcribed here, weaker evidence.
- The timestep-table path, which the diffusers class lacks: the same class
  with its time embedder replaced by the table interpolation (transcribed).

Sizes: hidden 32, 2 heads of 16, 2 rotary frequencies per axis (12 channels
rotated, 4 passed), FFN 32, blocks 0-1, one refiner block, text width 24.
Inputs are fixture streams in ggml order: "mm.x" the video latent,
"mm.audio" the audio latent [A, 2, 32], "mm.context" [24 or 32, L],
"mm.cv<j>" condition videos, "mm.ca<j>" condition audios.

Each case goes to tests/fixtures/minimax_h3/<case>.txt: the ggml shape line,
then the packed prediction (video, then audio padded to whole W*H*T slabs)
in ggml order, one value a line.
"""
import math
import os
import sys
from types import SimpleNamespace

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(__file__))
from fixture_weights import fixture_tensor, uniform_pm1  # noqa: E402

from diffusers import MiniMaxH3Transformer3DModel  # noqa: E402
from diffusers.loaders.single_file_utils import convert_minimax_h3_transformer_checkpoint_to_diffusers  # noqa: E402
from diffusers.modular_pipelines.minimax_h3.before_denoise import (  # noqa: E402
    MiniMaxH3PrepareLayoutStep,
    MiniMaxH3Ref2VAPrepareLayoutStep,
    patchify_video_latents,
)

OUT = os.path.join(os.path.dirname(__file__), "..", "..", "tests", "fixtures", "minimax_h3")
D, HEADS, HEAD_DIM, FFN, FREQS, C, CA, TEXT = 32, 2, 16, 32, 2, 24, 32, 24
TFREQ, THID, TEMB = 32, 32, 16


def checkpoint(table_rows=0, layers=2, refiners=1):
    """Name -> tensor, as the C++ writer lists them."""
    e = {}

    def linear(n, i, o, bias):
        e[n + ".weight"] = (o, i)
        if bias:
            e[n + ".bias"] = (o,)

    def block(b):
        e[b + "norm1.weight"] = (D,)
        e[b + "norm2.weight"] = (D,)
        linear(b + "attn.qkv_proj", D, 3 * HEADS * HEAD_DIM, False)
        e[b + "attn.q_norm.weight"] = (HEAD_DIM,)
        e[b + "attn.k_norm.weight"] = (HEAD_DIM,)
        linear(b + "attn.out_proj", HEADS * HEAD_DIM, D, False)
        linear(b + "mlp.fc1", D, 2 * FFN, False)
        linear(b + "mlp.fc2", FFN, D, False)

    linear("video_patch_proj", C * 4, D, True)
    linear("audio_patch_proj", CA, D, True)
    linear("condition_proj", TEXT, D, True)
    if table_rows:
        e["adaln_t_table"] = (table_rows, TEMB)
    else:
        linear("time_embedder.proj_in", TFREQ, THID, True)
        linear("time_embedder.proj_out", THID, TEMB, True)
    e["rope.inv_freq"] = (FREQS,)
    for i in range(refiners):
        block(f"token_refiner.blocks.{i}.")
    e["token_refiner.final_norm.weight"] = (D,)
    for i in range(layers):
        block(f"blocks.{i}.")
        linear(f"blocks.{i}.adaln_proj.linear", TEMB, 18 * D, True)
    e["final_layer.norm.weight"] = (D,)
    linear("final_layer.adaln_proj.linear", TEMB, 2 * D, True)
    linear("final_layer.video_out", D, C * 4, True)
    linear("final_layer.audio_out", D, CA, True)
    sd = {n: torch.from_numpy(fixture_tensor(n, s).copy()) for n, s in e.items()}
    return sd


class TableTime(torch.nn.Module):
    """The timestep-table path in place of the time embedder: each time
    interpolates between two rows of the table (transcription)."""

    def __init__(self, table):
        super().__init__()
        self.table = torch.nn.Parameter(table, requires_grad=False)

    def forward(self, t):
        R = self.table.shape[0]
        out = []
        for v in t.tolist():
            v = np.float32(v)
            if v > 1:
                p, lo = np.float32(R - 1), R - 2
            else:
                p = np.float32(max(v, np.float32(0)) * np.float32(R - 1))
                lo = min(R - 2, int(math.floor(p)))
            w = np.float32(p - np.float32(lo))
            out.append(self.table[lo] + (self.table[lo + 1] - self.table[lo]) * float(w))
        return torch.stack(out)


def build_model(table_rows=0, layers=2, refiners=1):
    sd = checkpoint(table_rows, layers, refiners)
    inv = sd["rope.inv_freq"].clone()
    table = sd.pop("adaln_t_table", None)
    model = MiniMaxH3Transformer3DModel(
        num_attention_heads=HEADS, attention_head_dim=HEAD_DIM, hidden_size=D, num_layers=layers, num_refiner_layers=refiners,
        ffn_dim=FFN, in_channels=C, audio_in_channels=CA, text_dim=TEXT, freq_dim=TFREQ,
        time_embed_hidden_dim=THID, time_embed_dim=TEMB, rope_freq_dim=FREQS).float().eval()
    if table is not None:
        # The converter refuses table checkpoints; convert the rest, then
        # swap the time path for the table.
        for n in ("time_embedder.proj_in.weight", "time_embedder.proj_in.bias", "time_embedder.proj_out.weight",
                  "time_embedder.proj_out.bias"):
            sd[n] = torch.zeros(model.state_dict()[n.replace("proj_in", "linear_1").replace("proj_out", "linear_2")]
                                .shape)
    conv = convert_minimax_h3_transformer_checkpoint_to_diffusers(sd, {"num_attention_heads": HEADS,
                                                                       "attention_head_dim": HEAD_DIM})
    missing, unexpected = model.load_state_dict(conv, strict=False)
    assert not unexpected and not missing, (missing, unexpected)
    model.rope.inv_freq.copy_(inv)
    if table is not None:
        model.time_proj = torch.nn.Identity()
        model.time_embedder = TableTime(table)
        # Without the embedder there is no SiLU before the modulation rows.
        for blk in model.transformer_blocks:
            lin = blk.adaln_proj.linear
            blk.adaln_proj.forward = (lambda lin, H: lambda temb: lin(temb).view(-1, 6 * H).chunk(6, dim=-1))(lin, D)
        norm_out = model.norm_out

        def out_forward(h, temb, idx, no=norm_out):
            shift, scale = no.linear(temb).chunk(2, dim=-1)
            h = no.norm(h)
            return h * (1.0 + scale.index_select(0, idx)) + shift.index_select(0, idx)

        norm_out.forward = out_forward
    return model


def ggml_input(name, ggml_shape):
    n = int(np.prod(ggml_shape))
    return torch.from_numpy(uniform_pm1(name, n).reshape(tuple(reversed(ggml_shape))).copy())


def step_times(timestep, e, f):
    f32 = np.float32
    s = f32(timestep) / f32(1000)
    s = min(f32(1), max(f32(1e-6), s))
    tv = f32(1) - s
    su = s / ((f32(1) - f32(e)) * s + f32(e))
    g = (f32(f) - f32(1)) * su + f32(1)
    ta = f32(1) - f32(f) * su / g
    vals = []
    idx = []
    for t in (tv, ta, max(f32(0.999), tv), max(f32(1), ta)):
        if t not in vals:
            vals.append(t)
        idx.append(vals.index(t))
    d = f32(1) + (f32(e) - f32(1)) * su
    rate = f32(f) * d * d / (f32(e) * g * g)
    return vals, idx, float(rate)


def run(model, W, H, T, A, L, text_width, timestep, e, f, token_types=None, cond_videos=(), keyframe_at_end=None,
        cond_audios=(), references=None):
    x = ggml_input("mm.x", [W, H, T, C])                # (C, T, H, W)
    audio = ggml_input("mm.audio", [A, 2, CA])           # (CA, 2, A)
    ctx = ggml_input("mm.context", [text_width, L])      # (L, width)
    cvs = [ggml_input(f"mm.cv{j}", list(s) + [C]) for j, s in enumerate(cond_videos)]
    cas = [ggml_input(f"mm.ca{j}", [a, 2, CA]) for j, a in enumerate(cond_audios)]
    vid, aud, rate = predict(model, x, audio, ctx, timestep, e, f, token_types, cvs, keyframe_at_end, cas, references)
    vflat = (-vid).reshape(-1).numpy()
    aflat = (-rate * aud).reshape(-1).numpy()
    slab = W * H * T
    m = -(-aflat.size // slab)
    packed = np.concatenate([vflat, aflat, np.zeros(m * slab - aflat.size, dtype=np.float32)])
    return [W, H, T, C + m], packed


def predict(model, x, audio, ctx, timestep, e, f, token_types=None, cvs=(), keyframe_at_end=None, cas=(),
            references=None):
    """The network's raw outputs for one evaluation: the video velocity
    (C, T, H, W), the audio velocity (CA, 2, A) (data-ward, as diffusers
    predicts them) and the audio rate ratio. x (C, T, H, W), audio
    (CA, 2, A), ctx (L, width), condition videos (C, T', H', W'), condition
    audios (CA, 2, A')."""
    _, T, H, W = x.shape
    A = audio.shape[2]
    L, text_width = ctx.shape
    tags = torch.tensor(token_types if token_types else [1] * L)
    vals, (iv, ia, ivr, iar), rate = step_times(timestep, e, f)

    def audio_rows(a):  # (CA, 2, A) -> (2A, CA), side 0 first
        return a.permute(1, 2, 0).reshape(-1, CA)

    if references is None:
        anchors = tuple("last" if (keyframe_at_end and keyframe_at_end[j]) else "first" for j in range(len(cvs)))
        pos, tt, vidx, aidx, tidx, ncv, nca = MiniMaxH3PrepareLayoutStep.build_packed_sequence(
            tags, T, H, W, A, (1, 2, 2), 2, 2, 0, keyframe_anchors=anchors)
        video_lat = [v[None] for v in cvs] + [x[None]]
        audio_lat = [audio]
    else:
        refs, clat, alat, vorder, aorder = [], [], [], [], []
        for kind, vi, ai in references:
            name = {0: "image", 1: "video", 2: "audio", 3: "video"}[kind]
            refs.append(SimpleNamespace(kind=name, has_audio=kind == 3))
            if kind in (2, 3):
                alat.append(audio_rows(cas[ai]))
                aorder.append(cas[ai])
            if kind != 2:
                clat.append(cvs[vi][None])
                vorder.append(cvs[vi][None])
        pos, tt, vidx, aidx, tidx, ncv, nca = MiniMaxH3Ref2VAPrepareLayoutStep.build_ref2va_packed_sequence(
            tags, refs, clat, alat, T, H, W, A, (1, 2, 2), 2, 2, 0)
        video_lat = vorder + [x[None]]
        audio_lat = aorder + [audio]
    N = pos.shape[0]
    rows_t = torch.full((N,), iv, dtype=torch.long)
    rows_t[vidx[:ncv]] = ivr
    rows_t[aidx[:nca]] = iar
    rows_t[aidx[nca:]] = ia
    hs = torch.cat([patchify_video_latents(v, (1, 2, 2)) for v in video_lat])[None]
    ahs = torch.cat([audio_rows(a) for a in audio_lat])[None]
    with torch.no_grad():
        if text_width == D:
            # A context already at the stream width bypasses the projection and refiner.
            model.context_embedder.forward = lambda t: t
            model.token_refiner.forward = lambda t: t
        out = model(hs, ahs, ctx[None], torch.tensor(vals), rows_t, tt, pos, vidx, aidx, tidx, return_dict=False)
        if text_width == D:
            del model.context_embedder.forward
            del model.token_refiner.forward
    vid = out[0][0, ncv:]                                  # (T*h*w, C*4)
    h2, w2 = H // 2, W // 2
    vid = vid.reshape(T, h2, w2, C, 1, 2, 2).permute(3, 0, 4, 1, 5, 2, 6).reshape(C, T, H, W)
    aud = out[1][0, nca:].reshape(2, A, CA).permute(2, 0, 1)  # (CA, 2, A)
    return vid, aud, rate


def write(name, shape, values):
    os.makedirs(OUT, exist_ok=True)
    with open(os.path.join(OUT, name + ".txt"), "w") as fh:
        fh.write(" ".join(str(s) for s in shape) + "\n")
        for v in values:
            fh.write(f"{float(v):.7g}\n")


def main():
    torch.manual_seed(0)
    embedder = build_model()
    table = build_model(table_rows=5)
    cases = {
        # text and targets only, mixed token types
        "text_only": (embedder, dict(W=6, H=4, T=3, A=5, L=5, text_width=TEXT, timestep=700.0, e=5.0, f=3.0,
                                      token_types=[1, 1, 0, 0, 1])),
        "text_only_table": (table, dict(W=6, H=4, T=3, A=5, L=5, text_width=TEXT, timestep=700.0, e=5.0, f=3.0,
                                         token_types=[1, 1, 0, 0, 1])),
        # a first and a last keyframe (the pipeline encodes keyframes at the target size)
        "keyframes": (embedder, dict(W=4, H=4, T=2, A=3, L=3, text_width=TEXT, timestep=250.0, e=12.0, f=3.0,
                                      cond_videos=[(4, 4, 1), (4, 4, 1)], keyframe_at_end=[0, 1])),
        # references: image, video with audio, audio; the context at the stream width
        "references": (embedder, dict(W=4, H=4, T=2, A=4, L=4, text_width=D, timestep=900.0, e=12.0, f=3.0,
                                       cond_videos=[(6, 4, 1), (4, 4, 2)], cond_audios=[3, 2],
                                       references=[(0, 0, -1), (3, 1, 0), (2, -1, 1)])),
        "references_table": (table, dict(W=4, H=4, T=2, A=4, L=4, text_width=TEXT, timestep=1000.0, e=12.0, f=3.0,
                                          cond_videos=[(6, 4, 1), (4, 4, 2)], cond_audios=[3, 2],
                                          references=[(0, 0, -1), (3, 1, 0), (2, -1, 1)])),
    }
    for name, (model, kw) in cases.items():
        shape, values = run(model, **kw)
        write(name, shape, values)
        print(name, shape, float(np.abs(values).max()))


if __name__ == "__main__":
    main()
