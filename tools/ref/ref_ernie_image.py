#!/usr/bin/env python3
"""Reference predictions of the Ernie Image transformer from diffusers'
ErnieImageTransformer2DModel, filled with the shared fixture values
(tools/ref/fixture_weights.py) under the checkpoint names of the test set of
tools/test_model/ernie_image.cpp (diffusers uses the same names).

Tiny sets: width 128 = 1 head of 128, rotary axes 32/48/48, 2 layers,
feed-forward 256, 128 latent channels, text width 64 (a text projection),
patch 1 and patch 2.

Inputs are the fixture streams of the C++ test (values 2u - 1, ggml order):
"ernie.x" the latent [W, H, 128, 1], "ernie.context" the text [64, S, 1];
time 700 used as given. A latent whose sides are not whole patches is padded
with zeros and the prediction cropped back.

Each case goes to tests/fixtures/ernie_image/<case>.txt: the ggml shape line,
a line "S stride", then every stride-th value of the prediction in ggml
order.
"""
import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(__file__))
from fixture_weights import fixture_tensor, uniform_pm1  # noqa: E402
from ref_common import write_prediction  # noqa: E402

from diffusers import ErnieImageTransformer2DModel  # noqa: E402

OUT = os.path.join(os.path.dirname(__file__), "..", "..", "tests", "fixtures", "ernie_image")
D, HEADS, LAYERS, FFN, C, TXT = 128, 1, 2, 256, 128, 64


def build(p):
    m = ErnieImageTransformer2DModel(hidden_size=D, num_attention_heads=HEADS, num_layers=LAYERS, ffn_hidden_size=FFN,
                                     in_channels=C, out_channels=C, patch_size=p, text_in_dim=TXT)
    sd = {k: torch.from_numpy(fixture_tensor(k, tuple(v.shape)).copy()) for k, v in m.state_dict().items()}
    m.load_state_dict(sd, strict=True)
    return m.eval()


def stream(name, ggml_shape):
    return uniform_pm1(name, int(np.prod(ggml_shape))).reshape(tuple(reversed(ggml_shape)))


def predict(m, p, W, H, S, t=700.0):
    x = torch.from_numpy(stream("ernie.x", (W, H, C, 1)).copy())  # [1, C, H, W]
    ctx = torch.from_numpy(stream("ernie.context", (TXT, S, 1)).copy())  # [1, S, TXT]
    xp = torch.nn.functional.pad(x, (0, (-W) % p, 0, (-H) % p))
    with torch.no_grad():
        out = m(xp, torch.tensor([t]), ctx, torch.tensor([S]), return_dict=False)[0]
    return out[0, :, :H, :W].numpy()


def main():
    os.makedirs(OUT, exist_ok=True)
    cases = [("ernie_p1_8x6", 1, 8, 6, 7, 1), ("ernie_p2_8x8", 2, 8, 8, 7, 1), ("ernie_p2_odd_7x5", 2, 7, 5, 12, 1),
             ("ernie_p2_127x3", 2, 127, 3, 7, 7), ("ernie_p2_129x65", 2, 129, 65, 7, 211)]
    models = {1: build(1), 2: build(2)}
    for name, p, W, H, S, stride in cases:
        out = predict(models[p], p, W, H, S).reshape(-1)
        write_prediction(OUT, name, (W, H, C, 1), S, stride, out)


if __name__ == "__main__":
    main()
