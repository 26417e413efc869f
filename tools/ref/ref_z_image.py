#!/usr/bin/env python3
"""Reference predictions of the Z-Image transformer from diffusers'
ZImageTransformer2DModel, filled with the shared fixture values
(tools/ref/fixture_weights.py) under the original single-file names (the test
set of tools/test_model/z_image.cpp), converted here to diffusers' names.

Tiny set: width 256 = 2 query heads of 128 sharing 1 key/value head, rotary
axes 32/48/48, 2 layers and 1 refiner of each kind, text width 64,
feed-forward width 768 (256 x 8/3 rounded up to 256), timestep MLP width
256, 16 latent channels with patch 2.

diffusers' class differs from the checkpoint layout in three sizes, set here
so that it computes the checkpoint's network: its key/value projections have
as many heads as queries (the single shared head is repeated, which is what
grouped-query attention computes), its feed-forward width is int(dim * 8/3)
without rounding (replaced by the rounded width) and its timestep MLP is
1024 wide (replaced by min(dim, 1024)); the q/k norms use eps 1e-6.

Inputs are the fixture streams of the C++ test (values 2u - 1, ggml order):
"z_image.x" the latent [W, H, 16, 1], "z_image.context" the text [64, S, 1];
the runner's time 700 (diffusers takes it divided by its t_scale of 1000).
A latent whose sides are not even is padded with zeros to whole patches and
the prediction cropped back. The runner returns the negated prediction.

Each case goes to tests/fixtures/z_image/<case>.txt: the ggml shape line, a
stride line k, then every k-th value of the runner's output in ggml order.
"""
import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(__file__))
from fixture_weights import fixture_tensor, uniform_pm1  # noqa: E402
from ref_common import write_prediction  # noqa: E402

from diffusers import ZImageTransformer2DModel  # noqa: E402
from diffusers.models.transformers import transformer_z_image as zmod  # noqa: E402

OUT = os.path.join(os.path.dirname(__file__), "..", "..", "tests", "fixtures", "z_image")
D, H, K, A, LAYERS, REF, CAP, C, FFN = 256, 2, 1, 128, 2, 1, 64, 16, 768


def T(name, shape):
    return torch.from_numpy(fixture_tensor(name, tuple(shape)).copy())


def build(K=K):
    """The set's transformer; K key/value heads (the set's 1, or as many as
    the query heads, as the published model has)."""
    torch.manual_seed(0)
    m = ZImageTransformer2DModel(in_channels=C, dim=D, n_layers=LAYERS, n_refiner_layers=REF, n_heads=H,
                                 n_kv_heads=K, cap_feat_dim=CAP, axes_dims=[32, 48, 48],
                                 axes_lens=[2048, 512, 512])
    m.t_embedder = zmod.TimestepEmbedder(min(D, 256), mid_size=min(D, 1024))
    sd = {}

    def lin(dst, src, shape, bias):
        sd[dst + ".weight"] = T(src + ".weight", shape)
        if bias:
            sd[dst + ".bias"] = T(src + ".bias", (shape[0],))

    lin("all_x_embedder.2-1", "x_embedder", (D, 4 * C), True)
    lin("t_embedder.mlp.0", "t_embedder.mlp.0", (min(D, 1024), 256), True)
    lin("t_embedder.mlp.2", "t_embedder.mlp.2", (256, min(D, 1024)), True)
    sd["cap_embedder.0.weight"] = T("cap_embedder.0.weight", (CAP,))
    lin("cap_embedder.1", "cap_embedder.1", (D, CAP), True)
    sd["cap_pad_token"] = T("cap_pad_token", (D,)).reshape(1, D)
    sd["x_pad_token"] = T("x_pad_token", (D,)).reshape(1, D)
    blocks = [(f"noise_refiner.{i}", True) for i in range(REF)] + [(f"context_refiner.{i}", False) for i in range(REF)]
    blocks += [(f"layers.{i}", True) for i in range(LAYERS)]
    for b, modulation in blocks:
        blk = m.get_submodule(b)
        blk.feed_forward = zmod.FeedForward(D, FFN)
        blk.attention.norm_q.eps = 1e-6
        blk.attention.norm_k.eps = 1e-6
        qkv = T(b + ".attention.qkv.weight", (A * (H + 2 * K), D))
        q, k, v = torch.split(qkv, (A * H, A * K, A * K), dim=0)
        rep = H // K
        sd[b + ".attention.to_q.weight"] = q
        # Grouped-query attention: query head h reads key/value head h // rep.
        sd[b + ".attention.to_k.weight"] = k.reshape(K, A, D).repeat_interleave(rep, 0).reshape(A * H, D)
        sd[b + ".attention.to_v.weight"] = v.reshape(K, A, D).repeat_interleave(rep, 0).reshape(A * H, D)
        sd[b + ".attention.to_out.0.weight"] = T(b + ".attention.out.weight", (D, A * H))
        sd[b + ".attention.norm_q.weight"] = T(b + ".attention.q_norm.weight", (A,))
        sd[b + ".attention.norm_k.weight"] = T(b + ".attention.k_norm.weight", (A,))
        for w in ("w1", "w3"):
            sd[f"{b}.feed_forward.{w}.weight"] = T(f"{b}.feed_forward.{w}.weight", (FFN, D))
        sd[f"{b}.feed_forward.w2.weight"] = T(f"{b}.feed_forward.w2.weight", (D, FFN))
        for n in ("attention_norm1", "ffn_norm1", "attention_norm2", "ffn_norm2"):
            sd[f"{b}.{n}.weight"] = T(f"{b}.{n}.weight", (D,))
        if modulation:
            lin(b + ".adaLN_modulation.0", b + ".adaLN_modulation.0", (4 * D, min(D, 256)), True)
    lin("all_final_layer.2-1.linear", "final_layer.linear", (4 * C, D), True)
    lin("all_final_layer.2-1.adaLN_modulation.1", "final_layer.adaLN_modulation.1", (D, min(D, 256)), True)
    missing, unexpected = m.load_state_dict(sd, strict=False)
    assert not unexpected, unexpected
    assert not missing, missing
    return m.eval()


def stream(name, ggml_shape):
    n = int(np.prod(ggml_shape))
    return uniform_pm1(name, n).reshape(tuple(reversed(ggml_shape)))


def predict(m, W, Hh, S, t=700.0):
    x = torch.from_numpy(stream("z_image.x", (W, Hh, C, 1)).copy())[0]  # [C, H, W]
    ctx = torch.from_numpy(stream("z_image.context", (CAP, S, 1)).copy())[0]  # [S, CAP]
    ph, pw = (-Hh) % 2, (-W) % 2
    xp = torch.nn.functional.pad(x, (0, pw, 0, ph))
    with torch.no_grad():
        out = m([xp.unsqueeze(1)], torch.tensor([t / 1000.0]), [ctx], return_dict=False)[0][0]
    out = out[:, 0, :Hh, :W]
    return -out.numpy()  # ggml order [W, H, C, 1] flattened innermost first


def main():
    os.makedirs(OUT, exist_ok=True)
    m = build()
    cases = [("z_image_8x8", 8, 8, 6, 1), ("z_image_odd_7x5", 7, 5, 40, 1), ("z_image_127x3", 127, 3, 6, 1),
             ("z_image_129x65", 129, 65, 6, 37)]
    for name, W, Hh, S, stride in cases:
        out = predict(m, W, Hh, S).reshape(-1)
        write_prediction(OUT, name, (W, Hh, C, 1), S, stride, out)


if __name__ == "__main__":
    main()
