#!/usr/bin/env python3
"""Reference predictions of the LTX audio-video transformer on the tiny test
sets of tools/test_model/ltxav.cpp (fixture values of tools/ref/fixture_weights.py
under the engine's checkpoint names, renamed here to diffusers' names),
against diffusers' LTX2VideoTransformer3DModel.

Sizes: video stream 16 wide, audio stream 8 wide, 2 heads each (head widths
8 and 4), 2 blocks, gated attentions everywhere, split-half rotary pairs,
128 video latent channels, audio tokens of 8 channels x 16 bins, text
contexts 16 (video) and 8 (audio) wide handed over side by side (24 wide).
Two sets: "plain" (6 modulation rows) and "prompt" (9 rows plus the prompt
tables and embedders).

The engine takes sigmas and scales them by 1000 itself; diffusers takes the
pipeline's 0..1000 timesteps, passed here also as `sigma` (as LTX2Pipeline
does) with use_cross_timestep on (the pipeline's default).

Inputs are fixture streams in ggml order: "ltx.x" video latent [W, H, T,
128], "ltx.audio" audio latent [16, frames, 8], "ltx.context" [24, L].
Each case writes tests/fixtures/ltx/<case>_video.txt and, with audio,
<case>_audio.txt: the ggml shape line, then the values in ggml order.
"""
import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(__file__))
from fixture_weights import fixture_tensor, uniform_pm1  # noqa: E402
from ref_common import write_tensor  # noqa: E402

from diffusers import LTX2VideoTransformer3DModel  # noqa: E402
from diffusers.models.condition_embedders.condition_embedder_ltx2 import LTX2ConnectorTransformer1d  # noqa: E402

OUT = os.path.join(os.path.dirname(__file__), "..", "..", "tests", "fixtures", "ltx")
D, A, HEADS, LAYERS, C, AF = 16, 8, 2, 2, 128, 128


def engine_tensors(prompt, connector_layers=0, registers=8):
    """Name -> torch shape, as the C++ writer lists them."""
    e = {}

    def linear(n, i, o):
        e[n + ".weight"] = (o, i)
        e[n + ".bias"] = (o,)

    def adaln(n, d, k):
        linear(n + ".emb.timestep_embedder.linear_1", 256, d)
        linear(n + ".emb.timestep_embedder.linear_2", d, d)
        linear(n + ".linear", d, d * k)

    def attention(n, q, kv, inner):
        linear(n + ".to_q", q, inner)
        linear(n + ".to_k", kv, inner)
        linear(n + ".to_v", kv, inner)
        e[n + ".q_norm.weight"] = (inner,)
        e[n + ".k_norm.weight"] = (inner,)
        linear(n + ".to_gate_logits", q, HEADS)
        linear(n + ".to_out.0", inner, q)

    def ff(n, d):
        linear(n + ".net.0.proj", d, 4 * d)
        linear(n + ".net.2", 4 * d, d)

    rows = 9 if prompt else 6
    linear("patchify_proj", C, D)
    linear("audio_patchify_proj", AF, A)
    adaln("adaln_single", D, rows)
    adaln("audio_adaln_single", A, rows)
    if prompt:
        adaln("prompt_adaln_single", D, 2)
        adaln("audio_prompt_adaln_single", A, 2)
    adaln("av_ca_video_scale_shift_adaln_single", D, 4)
    adaln("av_ca_a2v_gate_adaln_single", D, 1)
    adaln("av_ca_audio_scale_shift_adaln_single", A, 4)
    adaln("av_ca_v2a_gate_adaln_single", A, 1)
    for name, width in (("video_embeddings_connector", D), ("audio_embeddings_connector", A)):
        if not connector_layers:
            break
        e[name + ".learnable_registers"] = (registers, width)
        for j in range(connector_layers):
            b = f"{name}.transformer_1d_blocks.{j}."
            attention(b + "attn1", width, width, width)
            ff(b + "ff", width)
    for i in range(LAYERS):
        b = f"transformer_blocks.{i}."
        attention(b + "attn1", D, D, D)
        attention(b + "audio_attn1", A, A, A)
        attention(b + "attn2", D, D, D)
        attention(b + "audio_attn2", A, A, A)
        attention(b + "audio_to_video_attn", D, A, A)
        attention(b + "video_to_audio_attn", A, D, A)
        ff(b + "ff", D)
        ff(b + "audio_ff", A)
        e[b + "scale_shift_table"] = (rows, D)
        e[b + "audio_scale_shift_table"] = (rows, A)
        if prompt:
            e[b + "prompt_scale_shift_table"] = (2, D)
            e[b + "audio_prompt_scale_shift_table"] = (2, A)
        e[b + "scale_shift_table_a2v_ca_video"] = (5, D)
        e[b + "scale_shift_table_a2v_ca_audio"] = (5, A)
    e["scale_shift_table"] = (2, D)
    e["audio_scale_shift_table"] = (2, A)
    linear("proj_out", D, C)
    linear("audio_proj_out", A, AF)
    return e


RENAMES = [
    ("audio_patchify_proj.", "audio_proj_in."),
    ("patchify_proj.", "proj_in."),
    ("audio_prompt_adaln_single.", "audio_prompt_adaln."),
    ("prompt_adaln_single.", "prompt_adaln."),
    ("audio_adaln_single.", "audio_time_embed."),
    ("adaln_single.", "time_embed."),
    ("av_ca_video_scale_shift_adaln_single.", "av_cross_attn_video_scale_shift."),
    ("av_ca_a2v_gate_adaln_single.", "av_cross_attn_video_a2v_gate."),
    ("av_ca_audio_scale_shift_adaln_single.", "av_cross_attn_audio_scale_shift."),
    ("av_ca_v2a_gate_adaln_single.", "av_cross_attn_audio_v2a_gate."),
    (".q_norm.", ".norm_q."),
    (".k_norm.", ".norm_k."),
    ("scale_shift_table_a2v_ca_video", "video_a2v_cross_attn_scale_shift_table"),
    ("scale_shift_table_a2v_ca_audio", "audio_a2v_cross_attn_scale_shift_table"),
]


def diffusers_name(n):
    for a, b in RENAMES:
        if n.startswith(a) or (a.startswith(".") and a in n) or (not a.endswith(".") and n.endswith(a)):
            return n.replace(a, b, 1)
    return n


def build_connector(names, stream, width, layers, registers):
    """diffusers' text connector of one stream on the set's weights."""
    conn = LTX2ConnectorTransformer1d(num_attention_heads=HEADS, attention_head_dim=width // HEADS, num_layers=layers,
                                      num_learnable_registers=registers, rope_type="split", gated_attention=True)
    src = stream + "_embeddings_connector."
    sd = {}
    for n, s in names.items():
        if n.startswith(src):
            d = n[len(src):].replace("transformer_1d_blocks.", "transformer_blocks.")
            sd[diffusers_name(d)] = torch.from_numpy(fixture_tensor(n, s).copy())
    missing, unexpected = conn.load_state_dict(sd, strict=False)
    assert not missing and not unexpected, (missing, unexpected)
    return conn.eval()


def connect(conn, ctx, registers):
    """The connector over a context of L tokens padded with registers to a
    whole number of register periods, at least 1024 tokens."""
    L = ctx.shape[1]
    P = -(-max(L, 1024) // registers) * registers
    x = torch.zeros(1, P, ctx.shape[2])
    x[:, :L] = ctx
    mask = torch.zeros(1, P)
    mask[:, :L] = 1
    add = ((mask - 1) * torch.finfo(torch.float32).max).reshape(1, 1, 1, P)
    with torch.no_grad():
        return conn(x, add)[0]


def build(prompt):
    model = LTX2VideoTransformer3DModel(
        in_channels=C, out_channels=C, num_attention_heads=HEADS, attention_head_dim=D // HEADS,
        cross_attention_dim=D, gated_attn=True, cross_attn_mod=prompt, audio_in_channels=AF,
        audio_out_channels=AF, audio_num_attention_heads=HEADS, audio_attention_head_dim=A // HEADS,
        audio_cross_attention_dim=A, audio_gated_attn=True, audio_cross_attn_mod=prompt, num_layers=LAYERS,
        rope_type="split", use_prompt_embeddings=False)
    sd = {diffusers_name(n): torch.from_numpy(fixture_tensor(n, s).copy()) for n, s in engine_tensors(prompt).items()}
    missing, unexpected = model.load_state_dict(sd, strict=False)
    assert not missing and not unexpected, (missing, unexpected)
    return model.eval()


def stream(name, torch_shape):
    n = int(np.prod(torch_shape))
    return torch.from_numpy(uniform_pm1(name, n).astype(np.float32).reshape(torch_shape).copy())


def run(model, T, H, W, Fa, L, t, fps=24.0, video_t=None, isolate=False, connectors=None):
    x = stream("ltx.x", (1, C, T, H, W)).permute(0, 2, 3, 4, 1).reshape(1, T * H * W, C)
    a = stream("ltx.audio", (1, 8, Fa, 16)).transpose(1, 2).reshape(1, Fa, AF)
    ctx = stream("ltx.context", (1, L, D + A))
    cv, ca = ctx[..., :D], ctx[..., D:]
    if connectors:
        cv = connect(connectors[0], cv, connectors[2])
        ca = connect(connectors[1], ca, connectors[2])
    ts = torch.tensor([t * 1000.0])
    vt = ts if video_t is None else torch.tensor(video_t, dtype=torch.float32).reshape(1, -1) * 1000.0
    with torch.no_grad():
        v, au = model(hidden_states=x, audio_hidden_states=a, encoder_hidden_states=cv,
                      audio_encoder_hidden_states=ca, timestep=vt, audio_timestep=ts, sigma=ts,
                      audio_sigma=ts, num_frames=T, height=H, width=W, fps=fps, audio_num_frames=Fa,
                      use_cross_timestep=True, isolate_modalities=isolate, return_dict=False)
    v = v.reshape(1, T, H, W, C).permute(0, 4, 1, 2, 3)[0]  # (C, T, H, W) -> ggml [W, H, T, C]
    au = au.reshape(1, Fa, 8, 16).permute(0, 2, 1, 3)[0]  # (8, Fa, 16) -> ggml [16, Fa, 8]
    return v, au


def write(name, t):
    write_tensor(OUT, name, t)


def main():
    torch.manual_seed(0)
    plain = build(False)
    v, a = run(plain, 3, 2, 3, 5, 7, 0.7)
    write("plain_av_video", v)
    write("plain_av_audio", a)
    v, _ = run(plain, 2, 3, 2, 3, 6, 0.45, isolate=True)
    write("plain_video_only_video", v)
    # One frame without sound: what an image request runs.
    v, _ = run(plain, 1, 3, 2, 3, 6, 0.55, isolate=True)
    write("plain_image_video", v)
    T, H, W = 2, 2, 3
    per_token = [0.0] * (H * W) + [0.6] * (H * W)
    v, a = run(plain, T, H, W, 4, 5, 0.6, fps=25.0, video_t=per_token)
    write("plain_per_token_video", v)
    write("plain_per_token_audio", a)
    names = engine_tensors(False, connector_layers=1, registers=8)
    conns = (build_connector(names, "video", D, 1, 8), build_connector(names, "audio", A, 1, 8), 8)
    v, a = run(plain, 2, 2, 2, 3, 5, 0.5, connectors=conns)
    write("connector_av_video", v)
    write("connector_av_audio", a)
    prompt = build(True)
    v, a = run(prompt, 2, 2, 2, 4, 9, 0.35, fps=30.0)
    write("prompt_av_video", v)
    write("prompt_av_audio", a)


if __name__ == "__main__":
    main()
