#!/usr/bin/env python3
"""Reference data of the Mage Flow transformer. No published package has
this network; it is the Qwen Image network with its own timestep features
and positions, so the reference is diffusers' QwenImageTransformer2DModel
(patch 1, 128 latent channels) with those two departures transcribed here
from their description, independently of the engine's code, and injected
into the diffusers model (weaker evidence than a package reference).

  timestep features: numpy float32 with bfloat16 rounding (round to nearest
  even) of the frequencies, of t / 1000 and of every cosine and sine;
  positions: text tokens all (0, 0, 0); image rows r - (H - H // 2),
  columns c - (W - W // 2); reference k with index k + 1, centred alike;
  no wrap periods.

Weights are the shared fixture values (tools/ref/fixture_weights.py) of each
name. Tiny size: 2 heads of 128, text width 64, 2 blocks; inputs are the
fixture streams "mage_flow.x", "mage_flow.context", "mage_flow.ref<i>".

Outputs in tests/fixtures/mage_flow/: features.txt (t and 256 values a
line), positions.txt (one case a line), and <case>.txt predictions (ggml
shape line, then values in ggml order).
"""
import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(__file__))
from fixture_weights import fixture_tensor, uniform_pm1  # noqa: E402
from ref_qwen_image import rotary_table, write  # noqa: E402

from diffusers import QwenImageTransformer2DModel  # noqa: E402

OUT = os.path.join(os.path.dirname(__file__), "..", "..", "tests", "fixtures", "mage_flow")
HEADS, HEAD_DIM, CTX, LATENT_C, N_TXT = 2, 128, 64, 128, 6


def bf16(x):
    """float32 -> bfloat16 (nearest, ties to even) -> float32."""
    x = np.atleast_1d(np.asarray(x, dtype=np.float32))
    u = x.view(np.uint32).astype(np.uint64)
    s16 = np.uint64(16)
    u = ((u + np.uint64(0x7FFF) + ((u >> s16) & np.uint64(1))) >> s16) << s16
    return u.astype(np.uint32).view(np.float32)


def frequencies():
    j = np.arange(128, dtype=np.float32)
    return bf16(np.exp((j * np.float32(-9.2103405)) * np.float32(0.0078125), dtype=np.float32))


def timestep_features(t):
    h = bf16(np.float32(t) / np.float32(1000.0))[0]
    a = (frequencies() * h) * np.float32(1000.0)
    return np.concatenate([bf16(np.cos(a, dtype=np.float32)), bf16(np.sin(a, dtype=np.float32))])


def positions(W, H, n_txt, refs):
    """refs are (W, H) pairs."""
    ids = [[0.0, 0.0, 0.0] for _ in range(n_txt)]

    def grid(index, w, h):
        return [[index, r - (h - h // 2), c - (w - w // 2)] for r in range(h) for c in range(w)]

    ids += grid(0, W, H)
    for k, (rw, rh) in enumerate(refs):
        ids += grid(k + 1, rw, rh)
    return ids


class HostFeatures(torch.nn.Module):
    """Stands in for diffusers' sinusoidal projection: the host features."""

    def __init__(self, feats):
        super().__init__()
        self.feats = torch.from_numpy(feats).view(1, 256)

    def forward(self, _t):
        return self.feats


def stream(name, shape):
    n = int(np.prod(shape))
    return torch.from_numpy(uniform_pm1(name, n).astype(np.float32).reshape(shape).copy())


def build(blocks):
    model = QwenImageTransformer2DModel(
        patch_size=1, in_channels=LATENT_C, out_channels=LATENT_C, num_layers=blocks, attention_head_dim=HEAD_DIM,
        num_attention_heads=HEADS, joint_attention_dim=CTX, axes_dims_rope=(16, 56, 56))
    sd = {n: torch.from_numpy(fixture_tensor(n, tuple(p.shape)).copy()) for n, p in model.state_dict().items()}
    model.load_state_dict(sd, strict=True)
    return model.eval()


def run(model, H, W, t, refs=()):
    """refs are (H, W) pairs; one token per latent pixel, row-major."""
    x = stream("mage_flow.x", (1, LATENT_C, H, W))
    ctx = stream("mage_flow.context", (1, N_TXT, CTX))
    seq = [x.permute(0, 2, 3, 1).reshape(1, H * W, LATENT_C)]
    shapes = [(1, H, W)]
    for i, (rh, rw) in enumerate(refs):
        r = stream("mage_flow.ref%d" % i, (1, LATENT_C, rh, rw))
        seq.append(r.permute(0, 2, 3, 1).reshape(1, rh * rw, LATENT_C))
        shapes.append((1, rh, rw))
    table = rotary_table(positions(W, H, N_TXT, [(rw, rh) for rh, rw in refs]), [])
    model.pos_embed.forward = lambda *a, **k: (table[N_TXT:], table[:N_TXT])
    model.time_text_embed.time_proj = HostFeatures(timestep_features(t))
    with torch.no_grad():
        out = model(hidden_states=torch.cat(seq, 1), encoder_hidden_states=ctx, timestep=torch.tensor([t / 1000.0]),
                    img_shapes=[shapes], return_dict=False)[0]
    return out[:, :H * W].reshape(1, H, W, LATENT_C).permute(0, 3, 1, 2)


def main():
    os.makedirs(OUT, exist_ok=True)
    with open(os.path.join(OUT, "features.txt"), "w") as f:
        for t in (1000.0, 0.0, 371.25, 999.0):
            f.write("%.9g " % t + " ".join("%.9g" % v for v in timestep_features(t)) + "\n")
        f.write("freqs " + " ".join("%.9g" % v for v in frequencies()) + "\n")
    cases = [("latent_5x4_two_refs", 5, 4, 3, [(3, 2), (4, 5)]), ("latent_2x3", 2, 3, 1, [])]
    with open(os.path.join(OUT, "positions.txt"), "w") as f:
        for name, W, H, n_txt, refs in cases:
            f.write("%s %d %d %d %d%s ids %s\n" % (
                name, W, H, n_txt, len(refs), "".join(" %d %d" % r for r in refs),
                " ".join("%g" % v for row in positions(W, H, n_txt, refs) for v in row)))
    two = build(2)
    write("mage_flow_5x4", run(two, 4, 5, 700.0), OUT)
    write("mage_flow_3x3_ref", run(two, 3, 3, 250.0, refs=((2, 4),)), OUT)


if __name__ == "__main__":
    main()
