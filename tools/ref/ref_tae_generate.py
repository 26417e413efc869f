#!/usr/bin/env python3
"""Reference images of the SD 1.x text-to-image runs with the tiny
autoencoder as first stage.

The runs of tools/ref/ref_txt2img.py (the tiny SD 1.x test set, k-diffusion's
Euler-ancestral sampler on the seeded CPU noise) end in the final latents
kept in tests/fixtures/txt2img/; the first stage does not take part in
sampling, so a run with the tiny autoencoder ends in the same latents. This
script decodes them with diffusers' AutoencoderTiny (4 latent channels,
weights as in tools/ref/ref_tae.py; its decode takes the latent as it is,
without the KL autoencoder's 1/0.18215 scale) and writes the [0, 1] images
the engine must produce (before clamping to bytes) to tests/fixtures/tae/.
"""
import json
import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(__file__))
from ref_tae import build  # noqa: E402

ROOT = os.path.join(os.path.dirname(__file__), "..", "..", "tests", "fixtures")


def main():
    meta = json.load(open(os.path.join(ROOT, "txt2img", "meta.json")))
    ae = build(4, False)
    with torch.no_grad():
        for c in meta["cases"]:
            h, w = c["height"] // 8, c["width"] // 8
            lat = np.fromfile(os.path.join(ROOT, "txt2img", c["latent_file"]), dtype="<f4").reshape(1, 4, h, w)
            img = ae.decode(torch.from_numpy(lat)).sample  # [-1, 1]
            img = (img + 1) / 2  # unclamped: the decoder output as it is
            name = "generate_%s_1x3x%dx%d.bin" % (c["name"], c["height"], c["width"])
            img.numpy().astype("<f4").tofile(os.path.join(ROOT, "tae", name))
            print(name, "latent |max| %.3f" % float(np.abs(lat).max()), "mean %.4f" % float(img.mean()))


if __name__ == "__main__":
    main()
