#!/usr/bin/env python3
"""Reference velocities of the HiDream O1 denoiser (one evaluation).

The language-model stack is transformers' Qwen3VLTextModel at width 64 (two
layers, 2 query heads and 1 key/value head of 128, rope base 1e6, interleaved
multi-axis sections 24/20/20), fed the input embeddings, an additive L x L
mask and the three position axes. Everything around it (timestep token,
32x32 channel-major patches with zero padding, bottleneck embedding, output
head, slice of the noisy image's tokens, crop and velocity) is written here
from the family's description, independently of the engine's code.

Weights are the shared fixture values (tools/ref/fixture_weights.py) under the
checkpoint names "model.*"; the token table has 300 rows.

The condition of a case: n text tokens with ids (5 + 7 i) % 250 (i < n),
then one block per image (noisy image first, then the references), each a
vision-start id followed by image-pad ids, one token per 32x32 patch of the
padded image. Token types are 1 from index n - 1 on, extra ids 1 from n on.
Positions: text 0..n-1 on the three axes, the noisy image at 4096 + row /
column, each reference one past the previous block's temporal position.
Vision embeddings, where a case has them, are the fixture stream
"hidream_o1.embeds<k>" [64, count] spliced over the text rows from an index.

The vision tower is transformers' Qwen3VLVisionModel (2 blocks, width 64 in
16 heads, MLP 96, merged width 64, 16-pixel patches, 48 x 48 position table,
no deep-stack mergers) filled under "model.visual." (patch kernel rounded
through float16 as the engine holds it); its picture is the fixture stream
"hidream_o1.vision" [W, H, 3] taken for both time slots. Its cases write
"<W> <H> <tokens> 1" and the merged tokens (token major) to vision_<W>x<H>.txt.

Writes tests/fixtures/hidream_o1/<case>.txt in the strided-reference format
(ggml shape, then "n k", then every k-th value of the velocity in ggml order,
k chosen to keep about 3000 values).
"""
import math
import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(__file__))
from fixture_weights import conv_kernel_as_held, fixture_tensor, uniform_pm1  # noqa: E402
from ref_llm_vision import patch_rows  # noqa: E402

OUT = os.path.join(os.path.dirname(__file__), "..", "..", "tests", "fixtures", "hidream_o1")
P = "model."
HIDDEN, LAYERS, HEADS, KV, HEAD_DIM, INTER, VOCAB, PATCH = 64, 2, 2, 1, 128, 96, 300, 32
VISION_START, IMAGE_PAD = 151652, 151655


def fx(name, shape):
    return torch.from_numpy(fixture_tensor(P + name, tuple(shape)).copy())


def language_model(vocab=VOCAB):
    from transformers import Qwen3VLTextConfig, Qwen3VLTextModel
    cfg = Qwen3VLTextConfig(vocab_size=vocab, hidden_size=HIDDEN, num_hidden_layers=LAYERS, intermediate_size=INTER,
                            num_attention_heads=HEADS, num_key_value_heads=KV, head_dim=HEAD_DIM, rms_norm_eps=1e-6,
                            attention_bias=False, max_position_embeddings=8192, tie_word_embeddings=False,
                            attn_implementation="eager",
                            rope_parameters={"rope_type": "default", "rope_theta": 1000000.0,
                                             "mrope_section": [24, 20, 20], "mrope_interleaved": True})
    m = Qwen3VLTextModel(cfg).eval()
    with torch.no_grad():
        for name, p in m.named_parameters():
            p.copy_(fx("language_model." + name, p.shape))
    return m


def linear(x, name, out, inp, bias=True):
    y = x @ fx(name + ".weight", (out, inp)).T
    return y + fx(name + ".bias", (out,)) if bias else y


def timestep_token(t):
    # sinusoidal embedding of t * 1000, cosines first, period 10000, width 256
    half = 128
    freqs = torch.exp(-math.log(10000.0) * torch.arange(half, dtype=torch.float32) / half)
    args = torch.tensor(t * 1000.0, dtype=torch.float32) * freqs
    emb = torch.cat([torch.cos(args), torch.sin(args)])[None]
    h = torch.nn.functional.silu(linear(emb, "t_embedder1.mlp.0", HIDDEN, 256))
    return linear(h, "t_embedder1.mlp.2", HIDDEN, HIDDEN)


def patches(img):
    """img [3, H, W] -> padded to multiples of 32 with zeros -> [gh*gw, 3*32*32]
    (tokens row-major, features channel-major then row then column)."""
    c, h, w = img.shape
    gh, gw = -(-h // PATCH), -(-w // PATCH)
    pad = torch.zeros(c, gh * PATCH, gw * PATCH)
    pad[:, :h, :w] = img
    x = pad.reshape(c, gh, PATCH, gw, PATCH).permute(1, 3, 0, 2, 4)
    return x.reshape(gh * gw, c * PATCH * PATCH), gh, gw


def unpatch(tokens, gh, gw, h, w):
    x = tokens.reshape(gh, gw, 3, PATCH, PATCH).permute(2, 0, 3, 1, 4).reshape(3, gh * PATCH, gw * PATCH)
    return x[:, :h, :w]


def stream(name, ggml_shape):
    """Fixture stream in ggml order [W, H, C] -> torch [C, H, W]."""
    n = int(np.prod(ggml_shape))
    return torch.from_numpy(uniform_pm1(name, n).reshape(tuple(reversed(ggml_shape))).copy())


def condition(n, grids):
    ids = [(5 + 7 * i) % 250 for i in range(n)]
    T, Hs, Ws = list(range(n)), list(range(n)), list(range(n))
    start = 4096
    for gh, gw in grids:
        for r in range(gh):
            for c in range(gw):
                T.append(start)
                Hs.append(start + r)
                Ws.append(start + c)
        start = max(T) + 1
    L = len(T)
    types = [1 if i >= n - 1 else 0 for i in range(L)]
    return ids, torch.tensor([T, Hs, Ws])[:, None, :], types, L


def predict(lm, x, t, ids, pos, types, refs, embeds):
    """Velocity and clean-image prediction for the noisy image x [3, H, W]
    in [-1, 1] at t = 1 - sigma: ids are the n text ids, pos [3, 1, L] the
    three position axes, types the L token types, refs the reference images
    [3, h, w] (sides multiples of 32), embeds (index, [k, hidden]) pairs."""
    n = len(ids)
    _, H, W = x.shape
    px, gh, gw = patches(x)
    ref_tok = [patches(r)[0] for r in refs]
    with torch.no_grad():
        text = lm.embed_tokens(torch.tensor(ids))
        for at, e in embeds:
            text[at:at + e.shape[0]] = e
        head = torch.cat([text[:n - 1], timestep_token(t)]) if n > 1 else timestep_token(t)
        tok = torch.cat([px] + ref_tok)
        emb = linear(linear(tok, "x_embedder.proj1", HIDDEN // 4, 3 * PATCH * PATCH, bias=False),
                     "x_embedder.proj2", HIDDEN, HIDDEN // 4)
        seq = torch.cat([head, emb])[None]
        L = seq.shape[1]
        assert L == len(types) and pos.shape[-1] == L
        mask = torch.zeros(L, L)
        for i in range(L):
            if types[i] <= 0:
                mask[i, i + 1:] = float("-inf")
        out = lm(inputs_embeds=seq, position_ids=pos, attention_mask=mask[None, None]).last_hidden_state[0]
        pred = linear(out, "final_layer2.linear", 3 * PATCH * PATCH, HIDDEN)[n:n + gh * gw]
        x0 = unpatch(pred, gh, gw, H, W)
        return (x - x0) / max(1.0 - t, 1e-6), x0


def velocity(lm, n, W, H, refs, t, embeds):
    x = stream("hidream_o1.x", (W, H, 3))
    ref_imgs = [stream("hidream_o1.ref%d" % k, (w, h, 3)) for k, (w, h) in enumerate(refs)]
    gh, gw = -(-H // PATCH), -(-W // PATCH)
    grids = [(gh, gw)] + [(h // PATCH, w // PATCH) for w, h in refs]
    ids, pos, types, _ = condition(n, grids)
    vecs = [(at, stream("hidream_o1.embeds%d" % k, (HIDDEN, count))) for k, (at, count) in enumerate(embeds)]
    return predict(lm, x, t, ids, pos, types, ref_imgs, vecs)[0]


CASES = [
    # case, text tokens, width, height, references (w, h), t, vision embeddings (index, count)
    ("text_64x32", 6, 64, 32, [], 0.3, []),
    ("refs_96x64", 9, 96, 64, [(32, 64), (64, 32)], 0.6, []),
    ("embeds_odd_50x40", 8, 50, 40, [(32, 32)], 0.45, [(2, 3)]),
]


def vision_tower():
    from transformers.models.qwen3_vl.configuration_qwen3_vl import Qwen3VLVisionConfig
    from transformers.models.qwen3_vl.modeling_qwen3_vl import Qwen3VLVisionModel
    cfg = Qwen3VLVisionConfig(depth=2, hidden_size=HIDDEN, intermediate_size=96, num_heads=16, out_hidden_size=HIDDEN,
                              patch_size=16, temporal_patch_size=2, spatial_merge_size=2,
                              num_position_embeddings=48 * 48, deepstack_visual_indexes=[])
    cfg._attn_implementation = "eager"
    m = Qwen3VLVisionModel(cfg).eval()
    with torch.no_grad():
        for name, p in m.named_parameters():
            v = conv_kernel_as_held(fixture_tensor(P + "visual." + name, tuple(p.shape)))
            p.copy_(torch.from_numpy(np.ascontiguousarray(v)))
    return m


def vision_tokens(m, W, H):
    img = uniform_pm1("hidream_o1.vision", 3 * H * W).reshape(3, H, W)
    rows = torch.from_numpy(patch_rows(np.stack([img, img], axis=1), 16))
    with torch.no_grad():
        return m(rows, grid_thw=torch.tensor([[1, H // 16, W // 16]])).pooler_output.float().numpy()


def check_mask_is_used(lm):
    """The module must take the additive mask as given (not rebuild a causal
    one): a bidirectional and a causal mask must give different states."""
    seq = torch.randn(1, 5, HIDDEN)
    pos = torch.arange(5)[None, None].expand(3, 1, 5)
    with torch.no_grad():
        a = lm(inputs_embeds=seq, position_ids=pos, attention_mask=torch.zeros(1, 1, 5, 5)).last_hidden_state
        causal = torch.triu(torch.full((5, 5), float("-inf")), 1)[None, None]
        b = lm(inputs_embeds=seq, position_ids=pos, attention_mask=causal).last_hidden_state
    assert float((a - b).abs().max()) > 1e-3, "additive mask ignored"


def main():
    torch.manual_seed(0)
    lm = language_model()
    check_mask_is_used(lm)
    os.makedirs(OUT, exist_ok=True)
    for case, n, W, H, refs, t, embeds in CASES:
        v = velocity(lm, n, W, H, refs, t, embeds)
        flat = v.numpy().reshape(-1)  # [3, H, W] row-major = ggml [W, H, 3] order
        k = max(1, flat.size // 3000)
        with open(os.path.join(OUT, case + ".txt"), "w") as f:
            f.write("%d %d 3 1\n%d %d\n" % (W, H, n, k))
            f.write("\n".join("%.8g" % x for x in flat[::k]) + "\n")
        print(case, "largest magnitude %.4g" % float(v.abs().max()))
    tower = vision_tower()
    for W, H in [(32, 32), (96, 64)]:
        out = vision_tokens(tower, W, H)
        with open(os.path.join(OUT, "vision_%dx%d.txt" % (W, H)), "w") as f:
            f.write("%d %d %d 1\n" % (W, H, out.shape[0]))
            f.write(" ".join("%.8g" % x for x in out.reshape(-1)) + "\n")
        print("vision", W, H, out.shape, "largest magnitude %.4g" % float(np.abs(out).max()))


if __name__ == "__main__":
    main()
