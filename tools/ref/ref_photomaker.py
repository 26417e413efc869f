#!/usr/bin/env python3
"""Independent PyTorch transcription of the PhotoMaker ID encoders (version 1
and version 2), written from their description before the engine's code: no
published package holds these networks, so this is weaker evidence than a
reference implementation. Only the CLIP vision tower comes from a real
package (transformers' CLIPVisionModelWithProjection, with quick GELU as the
published ViT-L/14 configuration gives it).

Version 1:
  pooled  = post-normed class token of the tower            [N, hidden]
  id      = cat(visual_projection(pooled), visual_projection_2(pooled))
Version 2:
  hidden  = last encoder layer of the tower, no post-norm     [N, 257, hidden]
  t       = token_norm(reshape(token_proj(face), [N, 2, C]))  token_proj = fc1, GELU, fc2
  id      = t + perceiver_resampler(t, hidden)                [N, 2, C] -> [2N, C]
Both then fuse into the prompt embedding at the class positions:
  e       = prompt rows at the class positions                [P, C]
  s       = mlp2(mlp1(cat(e, id)) + e) then layer_norm          FuseBlock: LN, fc1, GELU, fc2 (+x)
  out     = prompt with the class rows replaced by s; every other row as it was

Weights are the shared fixture values under the engine's names "pmid.<path>",
the tower's under their transformers names (tools/test_model/photomaker.cpp
writes the same), the tower's patch kernel rounded through float16 as the
engine holds it. Inputs: the fixture streams
"input.photomaker.<case>.pixels" [N, 3, 224, 224], ".prompt" [1, L, C] and
".face" [N, 512] (values 2u - 1).

Writes tests/fixtures/photomaker/<case>.txt: a shape line (ggml order), then
the values of the updated prompt embedding.
"""
import json
import os
import sys

import numpy as np
import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.dirname(__file__))
from fixture_weights import conv_kernel_as_held, fixture_tensor, uniform_pm1  # noqa: E402

OUT = os.path.join(os.path.dirname(__file__), "..", "..", "tests", "fixtures", "photomaker")

# Reduced widths (the networks' defaults are hidden 1024 / 24 layers, projections
# 768 + 1280 = 2048, dim_head 128); tools/test_model/photomaker.h has the same.
TINY = {"hidden": 64, "intermediate": 128, "heads": 2, "layers": 2, "projection": 96, "projection_2": 160,
        "id_dim": 512, "dim_head": 64, "depth": 4}

# class positions are [first, first + count) of L rows
CASES = [
    {"name": "v1_two", "version": 1, "images": 2, "length": 16, "first": 4},
    {"name": "v1_end", "version": 1, "images": 1, "length": 8, "first": 7},
    {"name": "v2_two", "version": 2, "images": 2, "length": 16, "first": 3},
    {"name": "v2_start", "version": 2, "images": 1, "length": 8, "first": 0},
]


def W(name, shape):
    return torch.from_numpy(np.ascontiguousarray(fixture_tensor("pmid." + name, shape)))


def stream(name, shape):
    return torch.from_numpy(uniform_pm1(name, int(np.prod(shape))).reshape(shape))


def tower(s, fill=True):
    from transformers import CLIPVisionConfig, CLIPVisionModelWithProjection
    cfg = CLIPVisionConfig(hidden_size=s["hidden"], intermediate_size=s["intermediate"],
                           num_attention_heads=s["heads"], num_hidden_layers=s["layers"],
                           projection_dim=s["projection"], image_size=224, patch_size=14, hidden_act="quick_gelu",
                           layer_norm_eps=1e-5)
    m = CLIPVisionModelWithProjection(cfg).eval()
    if not fill:
        return m
    with torch.no_grad():
        for n, p in m.named_parameters():
            v = conv_kernel_as_held(fixture_tensor(n, tuple(p.shape)))
            p.copy_(torch.from_numpy(np.ascontiguousarray(v)))
    return m


def linear(x, name, n_in, n_out, bias=True):
    y = x @ W(name + ".weight", (n_out, n_in)).T
    return y + W(name + ".bias", (n_out,)) if bias else y


def layer_norm(x, name, n):
    return F.layer_norm(x, (n,), W(name + ".weight", (n,)), W(name + ".bias", (n,)), 1e-5)


def fuse_block(x, name, n_in, n_out, hidden, residual):
    y = layer_norm(x, name + ".layernorm", n_in)
    y = F.gelu(linear(y, name + ".fc1", n_in, hidden))
    y = linear(y, name + ".fc2", hidden, n_out)
    return y + x if residual else y


def fuse_module(prompt, id_embeds, first, c):
    """prompt [L, C], id_embeds [P, C]: the class rows first .. first + P - 1."""
    p = id_embeds.shape[0]
    e = prompt[first:first + p]
    s = fuse_block(torch.cat([e, id_embeds], dim=-1), "fuse_module.mlp1", 2 * c, c, c, False)
    s = fuse_block(s + e, "fuse_module.mlp2", c, c, c, True)
    s = layer_norm(s, "fuse_module.layer_norm", c)
    out = prompt.clone()
    out[first:first + p] = s
    return out


def perceiver_attention(x, latents, name, dim, dim_head, heads):
    inner = dim_head * heads
    x = layer_norm(x, name + ".norm1", dim)
    latents = layer_norm(latents, name + ".norm2", dim)
    q = linear(latents, name + ".to_q", dim, inner, False)
    kv = linear(torch.cat([x, latents], dim=1), name + ".to_kv", dim, 2 * inner, False)
    k, v = kv[..., :inner], kv[..., inner:]
    n = q.shape[0]

    def heads_first(t):
        return t.reshape(n, t.shape[1], heads, dim_head).transpose(1, 2)

    q, k, v = heads_first(q), heads_first(k), heads_first(v)
    w = torch.softmax(q @ k.transpose(-1, -2) / np.sqrt(dim_head), dim=-1)
    out = (w @ v).transpose(1, 2).reshape(n, -1, inner)
    return linear(out, name + ".to_out", inner, dim, False)


def face_resampler(latents, x, s, c):
    base = "qformer_perceiver.perceiver_resampler"
    dh = s["dim_head"]
    x = linear(x, base + ".proj_in", s["hidden"], c)
    for i in range(s["depth"]):
        layer = "%s.layers.%d" % (base, i)
        latents = perceiver_attention(x, latents, layer + ".0", c, dh, c // dh) + latents
        y = layer_norm(latents, layer + ".1.0", c)
        y = F.gelu(linear(y, layer + ".1.1.fc1", c, 4 * c, False))
        latents = linear(y, layer + ".1.1.fc2", 4 * c, c, False) + latents
    return layer_norm(linear(latents, base + ".proj_out", c, c), base + ".norm_out", c)


def run(m, version, pixels, prompt, face, first, s):
    """The updated prompt [L, C] of one encoder call; m is the tower."""
    c = s["projection"] + s["projection_2"]
    n = pixels.shape[0]
    if version == 1:
        out = m(pixel_values=pixels)
        pooled = out.image_embeds  # visual_projection of the pooled class token
        raw = m.vision_model(pixel_values=pixels).pooler_output
        b = linear(raw, "visual_projection_2", s["hidden"], s["projection_2"], False)
        id_embeds = torch.cat([pooled, b], dim=-1)
    else:
        hidden = m.vision_model(pixel_values=pixels).last_hidden_state
        t = linear(face, "qformer_perceiver.token_proj.fc1", s["id_dim"], 4 * s["id_dim"])
        t = linear(F.gelu(t), "qformer_perceiver.token_proj.fc2", 4 * s["id_dim"], 2 * c)
        t = layer_norm(t.reshape(n, 2, c), "qformer_perceiver.token_norm", c)
        id_embeds = (t + face_resampler(t, hidden, s, c)).reshape(2 * n, c)
    return fuse_module(prompt, id_embeds, first, c)


def encode(case, s):
    c = s["projection"] + s["projection_2"]
    n, length, first, name = case["images"], case["length"], case["first"], case["name"]
    pixels = stream("input.photomaker.%s.pixels" % name, (n, 3, 224, 224))
    prompt = stream("input.photomaker.%s.prompt" % name, (1, length, c))[0]
    face = stream("input.photomaker.%s.face" % name, (n, s["id_dim"])) if case["version"] == 2 else None
    return run(tower(s), case["version"], pixels, prompt, face, first, s).unsqueeze(0)


def write(path, shape, values):
    with open(path, "w") as f:
        f.write(" ".join(str(v) for v in shape) + "\n")
        f.write(" ".join("%.8g" % v for v in values.reshape(-1)) + "\n")


def main():
    torch.set_num_threads(4)
    os.makedirs(OUT, exist_ok=True)
    for case in CASES:
        with torch.no_grad():
            y = encode(case, TINY)
        write(os.path.join(OUT, case["name"] + ".txt"), list(reversed(y.shape)), y.numpy())
        print(case["name"], tuple(y.shape), "peak %.4g" % float(y.abs().max()))
    with open(os.path.join(OUT, "cases.json"), "w") as f:
        json.dump({"torch": torch.__version__, "sizes": TINY, "cases": CASES}, f, indent=1)
        f.write("\n")


if __name__ == "__main__":
    main()
