#!/usr/bin/env python3
"""Reference outputs of the SigLIP vision tower for tests/siglip/: transformers'
SiglipVisionModel (its last_hidden_state: every patch token after the
post-norm, which is what HunyuanVideo's image-to-video pipeline reads) at the
small sizes of tools/test_model/siglip_vision.h, every weight holding the
fixture values of its own name (tools/ref/fixture_weights.py).

Cases (input: the fixture stream "siglip.pixels" as [1, 3, S, S] pixels in
[-1, 1]):
  tower_64:  width 64 (one head of 64), 2 layers, patch 8, 6 x 6 patches;
  tower_144: width 144 (two heads of 72, the so400m head width), 1 layer,
             patch 4, 5 x 5 patches.

Writes tests/fixtures/siglip/<case>.txt: the ggml shape [width, tokens], then
the values, one a line.

Image preparation: transformers' SiglipImageProcessor (the class the
HunyuanVideo 1.5 image-to-video pipeline uses: antialiased bicubic resize of
8-bit images, mean and std 0.5) at 48 x 48 on 8-bit RGB start images of
other sizes, their pixels (x, y, c) = prepared_pixel(x, y, c) below (the test
computes the same). Writes tests/fixtures/siglip/prepared_<W>x<H>.txt: the
input width and height, then the output's 8-bit levels (its values mapped
back from [-1, 1], checked to be whole) in the engine's order (channel,
row, column) as one hex string.

    .refenv/bin/python tools/ref/ref_siglip_vision.py
"""
import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fixture_weights import fixture_tensor, uniform_pm1  # noqa: E402
from ref_common import write_tensor  # noqa: E402

from transformers import SiglipVisionConfig, SiglipVisionModel  # noqa: E402

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "fixtures", "siglip")
CASES = {
    # name: (width, inner width, heads, layers, patch, patches per side)
    "tower_64": (64, 128, 1, 2, 8, 6),
    "tower_144": (144, 96, 2, 1, 4, 5),
}


def tower(width, inner, heads, layers, patch, grid):
    cfg = SiglipVisionConfig(hidden_size=width, intermediate_size=inner, num_attention_heads=heads,
                             num_hidden_layers=layers, patch_size=patch, image_size=patch * grid,
                             hidden_act="gelu_pytorch_tanh", layer_norm_eps=1e-6, attention_dropout=0.0)
    model = SiglipVisionModel(cfg).eval()
    # The published files name the tower "vision_model."; the values follow
    # those names.
    sd = {n: torch.from_numpy(fixture_tensor("vision_model." + n, tuple(p.shape)).copy())
          for n, p in model.state_dict().items()}
    model.load_state_dict(sd, strict=True)
    return model


def pixels(size):
    return torch.from_numpy(uniform_pm1("siglip.pixels", 3 * size * size).reshape(1, 3, size, size).copy())


def write(name, t):
    write_tensor(OUT, name, t)


PREPARED_SIZES = [(70, 37), (150, 101)]  # (width, height): one axis grows, both shrink past 2x


def prepared_pixel(x, y, c):
    return (x * x * 7 + y * 13 + c * 101 + x * y * 3) % 256


def write_prepared():
    from PIL import Image
    from transformers import SiglipImageProcessor

    proc = SiglipImageProcessor(size={"height": 48, "width": 48}, resample=3, image_mean=[0.5] * 3,
                                image_std=[0.5] * 3)
    for w, h in PREPARED_SIZES:
        a = np.array([[[prepared_pixel(x, y, c) for c in range(3)] for x in range(w)] for y in range(h)],
                     dtype=np.uint8)
        px = proc(images=Image.fromarray(a), return_tensors="pt").pixel_values[0].numpy()  # [3, 48, 48]
        levels = (px.astype(np.float64) * 0.5 + 0.5) * 255.0
        q = np.round(levels)
        assert np.abs(levels - q).max() < 1e-3, "the processor's output is not on 8-bit levels"
        name = "prepared_%dx%d" % (w, h)
        with open(os.path.join(OUT, name + ".txt"), "w") as f:
            f.write("%d %d\n%s\n" % (w, h, q.astype(np.uint8).tobytes().hex()))
        print(name, "levels", int(q.min()), "..", int(q.max()))


def main():
    write_prepared()
    torch.manual_seed(0)
    for name, sizes in CASES.items():
        model = tower(*sizes)
        with torch.no_grad():
            out = model(pixel_values=pixels(sizes[4] * sizes[5])).last_hidden_state[0]
        print(name, tuple(out.shape), float(out.abs().max()))
        write(name, out)


if __name__ == "__main__":
    main()
