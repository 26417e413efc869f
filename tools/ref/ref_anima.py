#!/usr/bin/env python3
"""Reference predictions of the Anima transformer and its LLM adapter from
diffusers' CosmosTransformer3DModel (padding-mask channel, adaLN-zero blocks
with the timestep vector added, per-axis rotary bases through its rope scale
(1, 4, 4)) and AnimaTextConditioner, filled with the shared fixture values
(tools/ref/fixture_weights.py) under the checkpoint names of the test set of
tools/test_model/anima.cpp, converted here to diffusers' names.

Tiny set: width 256 = 2 heads of 128 (rotary axes 44/42/42), 2 blocks,
context 32; adapter of width 32 with 2 heads of 16, vocabulary 50, 2 blocks.

What diffusers does not do and this script adds, following the engine's
conditioning: the per-token prompt weights multiply the adapter output
before it is brought to 512 tokens (zero tokens appended, or the first 512
kept). Reference latents have no diffusers counterpart: their path is a
transcription of the transformer's outer loop over diffusers' own blocks
(patch embedding, blocks, final layer) with the reference tokens appended
and their rotary rows (index 1, placed beside or below the earlier ones);
without references it is checked here to equal the model's own forward.
That path is weaker evidence than the model itself.

Inputs are the fixture streams of the C++ test (values 2u - 1, ggml order):
"anima.x" the latent [W, H, 16, 1], "anima.context" the language-model
states [32, L, 1], "anima.ref" a reference latent; T5 id i is (7 i + 3) mod
50 with weight 1 + 0.25 (i mod 3); time 0.7.

Each case goes to tests/fixtures/anima/<case>.txt: the ggml shape line, a
line "n stride" (n the number of T5 ids, 0 for none), then every stride-th
value of the prediction in ggml order.

With the argument "names" it writes instead tests/fixtures/anima/
diffusers_names.txt: each parameter of the tiny CosmosTransformer3DModel
("transformer/<name>") and AnimaTextConditioner ("text_conditioner/<name>")
as "component/name d0,d1,..." (PyTorch shape), the two components of a
diffusers folder the engine's loader and name conversion have to read.
"""
import os
import sys

import numpy as np
import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.dirname(__file__))
from fixture_weights import fixture_tensor, uniform_pm1  # noqa: E402

from diffusers import CosmosTransformer3DModel  # noqa: E402
from diffusers.models.condition_embedders.condition_embedder_anima import AnimaTextConditioner  # noqa: E402

OUT = os.path.join(os.path.dirname(__file__), "..", "..", "tests", "fixtures", "anima")
D, HEADS, HEAD, LAYERS, C, A, AHEADS, VOCAB, ABLOCKS = 256, 2, 128, 2, 16, 32, 2, 50, 2
TOKENS = 512


def T(name, shape):
    return torch.from_numpy(fixture_tensor(name, tuple(shape)).copy())


def build_transformer(layers=LAYERS, hidden_heads=HEADS, context=A, fill=True):
    m = CosmosTransformer3DModel(in_channels=C, out_channels=C, num_attention_heads=hidden_heads,
                                 attention_head_dim=HEAD, num_layers=layers, mlp_ratio=4.0, text_embed_dim=context,
                                 adaln_lora_dim=256, patch_size=(1, 2, 2), rope_scale=(1.0, 4.0, 4.0),
                                 concat_padding_mask=True, extra_pos_embed_type=None)
    if not fill:
        return m.eval()
    hidden = hidden_heads * HEAD
    sd = {}

    def lin(dst, src, out, inp):
        sd[dst + ".weight"] = T(src + ".weight", (out, inp))

    def attn(dst, src, kv_in):
        lin(dst + "to_q", src + "q_proj", hidden, hidden)
        lin(dst + "to_k", src + "k_proj", hidden, kv_in)
        lin(dst + "to_v", src + "v_proj", hidden, kv_in)
        lin(dst + "to_out.0", src + "output_proj", hidden, hidden)
        sd[dst + "norm_q.weight"] = T(src + "q_norm.weight", (HEAD,))
        sd[dst + "norm_k.weight"] = T(src + "k_norm.weight", (HEAD,))

    lin("patch_embed.proj", "x_embedder.proj.1", hidden, 4 * (C + 1))
    lin("time_embed.t_embedder.linear_1", "t_embedder.1.linear_1", hidden, hidden)
    lin("time_embed.t_embedder.linear_2", "t_embedder.1.linear_2", 3 * hidden, hidden)
    sd["time_embed.norm.weight"] = T("t_embedding_norm.weight", (hidden,))
    for i in range(layers):
        dst, src = f"transformer_blocks.{i}.", f"blocks.{i}."
        for n, s in (("norm1", "adaln_modulation_self_attn"), ("norm2", "adaln_modulation_cross_attn"),
                     ("norm3", "adaln_modulation_mlp")):
            lin(dst + n + ".linear_1", src + s + ".1", 256, hidden)
            lin(dst + n + ".linear_2", src + s + ".2", 3 * hidden, 256)
        attn(dst + "attn1.", src + "self_attn.", hidden)
        attn(dst + "attn2.", src + "cross_attn.", context)
        lin(dst + "ff.net.0.proj", src + "mlp.layer1", 4 * hidden, hidden)
        lin(dst + "ff.net.2", src + "mlp.layer2", hidden, 4 * hidden)
    lin("norm_out.linear_1", "final_layer.adaln_modulation.1", 256, hidden)
    lin("norm_out.linear_2", "final_layer.adaln_modulation.2", 2 * hidden, 256)
    lin("proj_out", "final_layer.linear", 4 * C, hidden)
    m.load_state_dict(sd, strict=True)
    return m.eval()


def build_adapter(width=A, heads=AHEADS, vocab=VOCAB, blocks=ABLOCKS, fill=True):
    m = AnimaTextConditioner(source_dim=width, target_dim=width, model_dim=width, num_layers=blocks,
                             num_attention_heads=heads, target_vocab_size=vocab, min_sequence_length=0)
    if not fill:
        return m.eval()
    sd = {}
    for k, v in m.state_dict().items():
        sd[k] = T("llm_adapter." + k, tuple(v.shape))
    m.load_state_dict(sd, strict=True)
    return m.eval()


def stream(name, ggml_shape):
    return uniform_pm1(name, int(np.prod(ggml_shape))).reshape(tuple(reversed(ggml_shape)))


def t5_ids(n):
    return [(7 * i + 3) % VOCAB for i in range(n)]


def t5_weights(n):
    return [1.0 + 0.25 * (i % 3) for i in range(n)]


def prepare_context(adapter, states, ids, weights):
    """The cross-attention context as the engine prepares it."""
    if ids is None:
        return states
    ctx = adapter(states, torch.tensor([ids]))
    if weights is not None:
        ctx = ctx * torch.tensor(weights, dtype=torch.float32).view(1, -1, 1)
    n = ctx.shape[1]
    if n < TOKENS:
        ctx = F.pad(ctx, (0, 0, 0, TOKENS - n))
    return ctx[:, :TOKENS]


def rope_rows(m, ids):
    """cos, sin of the transformer's rotary table for rows (index, row, col)."""
    r = m.rope
    th = [10000.0 * r.t_ntk_factor, 10000.0 * r.h_ntk_factor, 10000.0 * r.w_ntk_factor]
    dims = [r.dim_t, r.dim_h, r.dim_w]
    parts = []
    for a in range(3):
        rng = torch.arange(0, dims[a], 2, dtype=torch.float32)[: dims[a] // 2] / dims[a]
        freqs = 1.0 / (th[a] ** rng)
        parts.append(torch.outer(ids[:, a], freqs))
    freqs = torch.cat(parts * 2, dim=-1)
    return torch.cos(freqs), torch.sin(freqs)


def grid(hp, wp, index=0, h_off=0, w_off=0):
    rows = torch.arange(hp, dtype=torch.float32).view(hp, 1).expand(hp, wp).reshape(-1) + h_off
    cols = torch.arange(wp, dtype=torch.float32).view(1, wp).expand(hp, wp).reshape(-1) + w_off
    return torch.stack([torch.full((hp * wp,), float(index)), rows, cols], dim=-1)


def pad2(x):
    return F.pad(x, (0, (-x.shape[-1]) % 2, 0, (-x.shape[-2]) % 2))


def transcribed_forward(m, x, refs, t, ctx):
    """The model's outer loop with reference tokens appended (x, refs:
    [1, C, H, W], already padded to whole patches)."""
    def tokens(lat):
        z = torch.cat([lat, torch.zeros(1, 1, lat.shape[2], lat.shape[3])], dim=1).unsqueeze(2)
        return m.patch_embed(z).flatten(1, 3)

    hp, wp = x.shape[2] // 2, x.shape[3] // 2
    seq = [tokens(x)]
    ids = [grid(hp, wp)]
    cur_h = cur_w = 0
    for r in refs:
        rh, rw = r.shape[2], r.shape[3]
        if rh + cur_h > rw + cur_w:
            ho, wo = 0, cur_w
        else:
            ho, wo = cur_h, 0
        seq.append(tokens(r))
        ids.append(grid((rh + 1) // 2, (rw + 1) // 2, 1, ho, wo))
        cur_h, cur_w = max(cur_h, rh + ho), max(cur_w, rw + wo)
    h = torch.cat(seq, dim=1)
    rot = rope_rows(m, torch.cat(ids, dim=0))
    temb, emb = m.time_embed(h, torch.tensor([t]))
    for block in m.transformer_blocks:
        h = block(h, ctx, emb, temb, rot, None, None)
    h = h[:, : hp * wp]
    h = m.proj_out(m.norm_out(h, emb, temb))
    h = h.view(1, hp, wp, 2, 2, C).permute(0, 5, 1, 3, 2, 4).reshape(1, C, hp * 2, wp * 2)
    return h


def predict(m, adapter, W, H, L, n, refs=(), t=0.7, weighted=True, width=A):
    x = torch.from_numpy(stream("anima.x", (W, H, C, 1)).copy())  # [1, C, H, W]
    states = torch.from_numpy(stream("anima.context", (width, L, 1)).copy())  # [1, L, width]
    ids = t5_ids(n) if n > 0 else None
    ctx = prepare_context(adapter, states, ids, t5_weights(n) if (n > 0 and weighted) else None)
    xp = pad2(x)
    ref_t = [pad2(torch.from_numpy(stream("anima.ref", (rw, rh, C, 1)).copy())) for rw, rh in refs]
    with torch.no_grad():
        if not refs:
            out = m(xp.unsqueeze(2), torch.tensor([t]), ctx,
                    padding_mask=torch.zeros(1, 1, xp.shape[2], xp.shape[3]), return_dict=False)[0][:, :, 0]
            same = transcribed_forward(m, xp, [], t, ctx)
            gap = float((same - out).abs().max())
            assert gap < 1e-5, "the transcribed loop drifts from the model by %g" % gap
        else:
            out = transcribed_forward(m, xp, ref_t, t, ctx)
    return out[0, :, :H, :W].numpy()


def write_names():
    rows = []
    for component, m in (("transformer", build_transformer(fill=False)), ("text_conditioner", build_adapter(fill=False))):
        rows += [(component + "/" + k, v.shape) for k, v in m.state_dict().items()]
    with open(os.path.join(OUT, "diffusers_names.txt"), "w") as f:
        for name, shape in sorted(rows):
            f.write(name + " " + ",".join(str(d) for d in shape) + "\n")


def main():
    os.makedirs(OUT, exist_ok=True)
    if sys.argv[1:] == ["names"]:
        write_names()
        return
    torch.manual_seed(0)
    m = build_transformer()
    adapter = build_adapter()
    # name, W, H, L (language-model states), n (T5 ids), refs, stride
    cases = [("anima_8x8", 8, 8, 7, 5, (), 1), ("anima_63x65", 63, 65, 7, 5, (), 29),
             ("anima_ref_63x65", 63, 65, 7, 5, ((32, 32),), 29), ("anima_600ids", 8, 8, 9, 600, (), 1)]
    with torch.no_grad():
        for name, W, H, L, n, refs, stride in cases:
            out = predict(m, adapter, W, H, L, n, refs).reshape(-1)
            with open(os.path.join(OUT, name + ".txt"), "w") as f:
                f.write(f"{W} {H} {C} 1\n{n} {stride}\n")
                for v in out[::stride]:
                    f.write(f"{v:.8g}\n")
            print(name, "peak", float(np.abs(out).max()))
        # Without ids the context is the cross-attention input itself
        # (width 32, the transformer's context width).
        out = predict(m, adapter, 8, 8, 7, 0).reshape(-1)
        with open(os.path.join(OUT, "anima_noids_8x8.txt"), "w") as f:
            f.write(f"8 8 {C} 1\n0 1\n")
            for v in out:
                f.write(f"{v:.8g}\n")
        print("anima_noids_8x8 peak", float(np.abs(out).max()))


if __name__ == "__main__":
    main()
