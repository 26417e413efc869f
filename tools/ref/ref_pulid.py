#!/usr/bin/env python3
"""Independent PyTorch transcription of the identity cross-attention block
that the Flux network runs with an identity embedding, written from the
block's description (no published package holds it), so it is weaker
evidence than a reference implementation:

  x        = LayerNorm(kv_dim, eps 1e-5)  "norm1" (identity tokens)
  latents  = LayerNorm(dim, eps 1e-5)     "norm2" (image tokens)
  q        = "to_q"(latents)              dim -> heads * dim_head, no bias
  k, v     = halves of "to_kv"(x)         kv_dim -> 2 * heads * dim_head, no bias
  a        = softmax(q k^T / sqrt(dim_head)) v per head
  result   = "to_out"(a)                  heads * dim_head -> dim, no bias

Weights are the shared fixture values under the names
"model.diffusion_model.pulid_ca.0.*" (tools/test_model/pulid.cpp writes the
same), F32. Inputs are the fixture streams (values 2u - 1) named
"input.pulid.id" [N, n_id, kv_dim] and "input.pulid.img" [N, n_img, dim].

Writes tests/fixtures/pulid/ca_block.txt: a shape line (ggml order), then
the values.
"""
import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(__file__))
from fixture_weights import fixture_tensor, uniform_pm1  # noqa: E402

OUT = os.path.join(os.path.dirname(__file__), "..", "..", "tests", "fixtures", "pulid")
CASE = {"dim": 256, "dim_head": 128, "heads": 16, "kv_dim": 2048, "n_id": 32, "n_img": 4, "batch": 2}
PREFIX = "model.diffusion_model.pulid_ca.0."


def w(name, shape):
    return torch.from_numpy(np.ascontiguousarray(fixture_tensor(PREFIX + name, shape)))


def stream(name, shape):
    return torch.from_numpy(uniform_pm1(name, int(np.prod(shape))).reshape(shape))


def ca_block(x, latents, c):
    dim, dh, heads, kv = c["dim"], c["dim_head"], c["heads"], c["kv_dim"]
    inner = dh * heads
    x = torch.nn.functional.layer_norm(x, (kv,), w("norm1.weight", (kv,)), w("norm1.bias", (kv,)), 1e-5)
    latents = torch.nn.functional.layer_norm(latents, (dim,), w("norm2.weight", (dim,)), w("norm2.bias", (dim,)),
                                             1e-5)
    q = latents @ w("to_q.weight", (inner, dim)).T
    kvp = x @ w("to_kv.weight", (2 * inner, kv)).T
    k, v = kvp[..., :inner], kvp[..., inner:]
    n, lq, lk = q.shape[0], q.shape[1], k.shape[1]
    q = q.reshape(n, lq, heads, dh).transpose(1, 2)
    k = k.reshape(n, lk, heads, dh).transpose(1, 2)
    v = v.reshape(n, lk, heads, dh).transpose(1, 2)
    att = torch.softmax(q @ k.transpose(-1, -2) / np.sqrt(dh), dim=-1)
    a = (att @ v).transpose(1, 2).reshape(n, lq, inner)
    return a @ w("to_out.weight", (dim, inner)).T


def main():
    os.makedirs(OUT, exist_ok=True)
    c = CASE
    x = stream("input.pulid.id", (c["batch"], c["n_id"], c["kv_dim"]))
    img = stream("input.pulid.img", (c["batch"], c["n_img"], c["dim"]))
    with torch.no_grad():
        y = ca_block(x, img, c)
    with open(os.path.join(OUT, "ca_block.txt"), "w") as f:
        f.write(" ".join(str(s) for s in reversed(y.shape)) + "\n")
        f.write(" ".join("%.8g" % v for v in y.numpy().reshape(-1)) + "\n")
    print("ca_block", tuple(y.shape), "peak %.4g" % float(y.abs().max()))


if __name__ == "__main__":
    main()
