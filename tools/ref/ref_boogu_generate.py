#!/usr/bin/env python3
"""Reference Euler loop of whole Boogu Image generations on the tiny set of
tests/boogu/test_boogu_generate.cpp (the transformer of tools/ref/ref_boogu.py).

There is no reference pipeline class for this family, so the loop is the
script's own: x <- x + (sigma_next - sigma) * prediction over the engine's
sigma list with a final 0, the prediction being the transcribed network's
(negated, as the engine's flow denoiser takes it). It runs on exactly the
engine's inputs, which the C++ test writes when QD_BOOGU_DUMP names a
directory: the starting latent, the sigma of every evaluation, the
conditioning from the engine's text encoder and the reference latents from
its autoencoder. The conditioning and the reference latents are therefore
the engine's own (their encoders are checked by their own tests); what this
checks is the network over four steps, the time and sign conventions and
the way references and caption reach the network.

    QD_BOOGU_DUMP=build/boogu_dump build/test_boogu_generate --gtest_filter='*ReferenceLoop'
    .refenv/bin/python tools/ref/ref_boogu_generate.py build/boogu_dump

The final latent is decoded as tools/ref/ref_flux_generate.py decodes the same
16-channel test autoencoder (diffusers Decoder, latent / 0.3611 + 0.1159,
(x + 1) / 2 clamped to [0, 1]).

Writes tests/fixtures/boogu/generate/<case>.bin (the final latent [16, H, W])
and <case>_image.bin (pixels [3, 64, 64] in [0, 1]), little-endian float32.
"""
import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(__file__))
import ref_boogu  # noqa: E402
from ref_flux_generate import SCALE, SHIFT, build_decoder  # noqa: E402

OUT = os.path.join(os.path.dirname(__file__), "..", "..", "tests", "fixtures", "boogu", "generate")
W = H = 8  # 64 x 64 pixels


def load(path, shape):
    return torch.from_numpy(np.fromfile(path, dtype=np.float32).reshape(shape).copy())


def main():
    dump = sys.argv[1]
    os.makedirs(OUT, exist_ok=True)
    m = ref_boogu.build()
    dec = build_decoder()
    for case in ("t2i", "ref1", "ref6"):
        d = os.path.join(dump, case)
        with open(os.path.join(d, "meta.txt")) as f:
            lines = f.read().split("\n")
        S = int(lines[0])
        n_refs = int(lines[3])
        sigmas = [float(v) for v in lines[1].split()] + [0.0]
        refs = []
        for i in range(n_refs):
            rw, rh = (int(v) for v in lines[4 + i].split())
            refs.append(load(os.path.join(d, "ref%d.bin" % i), (1, ref_boogu.CH, rh, rw)))
        x = load(os.path.join(d, "x.bin"), (1, ref_boogu.CH, H, W))
        ctx = load(os.path.join(d, "context.bin"), (1, S, ref_boogu.CAP))
        for i in range(len(sigmas) - 1):
            pred = ref_boogu.forward(m, x, ctx, sigmas[i], refs)
            x = x + (sigmas[i + 1] - sigmas[i]) * pred[None]
        out = x[0].numpy().astype(np.float32)
        out.tofile(os.path.join(OUT, case + ".bin"))
        with torch.no_grad():
            image = ((dec(x / SCALE + SHIFT) + 1.0) * 0.5).clamp(0.0, 1.0)
        image[0].numpy().astype("<f4").tofile(os.path.join(OUT, case + "_image.bin"))
        engine = np.fromfile(os.path.join(d, "engine_latent.bin"), dtype=np.float32)
        print(case, "peak", float(np.abs(out).max()), "engine diff", float(np.abs(engine - out.reshape(-1)).max()))


if __name__ == "__main__":
    main()
