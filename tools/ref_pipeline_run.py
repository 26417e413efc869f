"""Pieces shared by the scripts that run a diffusers pipeline on the engine's
inputs (tools/ref_*_pipeline.py): the engine's noise and "discrete" flow
sigma list, and the fixture files the engine's pipeline-match test reads
(tests/common/pipeline_match.h)."""
import json
import os

import numpy as np
import torch

from ref_samplers import philox_randn


def engine_noise(seed, shape):
    """The engine's initial noise for the seed (the "cuda" Philox generator),
    as a float32 tensor of the PyTorch shape given (ggml order reversed)."""
    n = int(np.prod(shape))
    bits = np.array(philox_randn(seed, 0, n), dtype=np.uint32)
    return torch.from_numpy(bits.view(np.float32).reshape(shape).copy())


def discrete_flow_sigmas(n, shift):
    """The engine's "discrete" flow schedule of n steps with the given shift:
    t = linspace(999, 0, n), x = (t + 1) / 1000, sigma = shift x / ((shift - 1) x + 1)."""
    t = np.float32(999.0) - np.arange(n, dtype=np.float32) * np.float32(999.0 / (n - 1))
    x = (t + np.float32(1.0)) / np.float32(1000.0)
    return (np.float32(shift) * x / ((np.float32(shift) - 1) * x + 1)).astype(np.float32)


def write_run(out, cond, latent, image, meta):
    """cond.bin, latent.bin, image.bin (little-endian float32) and meta.json
    in the folder out."""
    os.makedirs(out, exist_ok=True)
    for name, t in (("cond", cond), ("latent", latent), ("image", image)):
        t.numpy().astype("<f4").tofile(os.path.join(out, name + ".bin"))
    with open(os.path.join(out, "meta.json"), "w") as f:
        json.dump(meta, f, indent=1)
