"""Scaffolding shared by the reference scripts (tools/ref/ref_*.py): where the
checkout, its vocabularies and fixtures lie, the command line of the scripts
that read the tokenizer sources, the engine's noise and flow sigma lists, the
fixture values poured into a PyTorch module, and the fixture files the
engine's tests read."""
import argparse
import json
import os
import sys

import numpy as np
import torch

from fixture_weights import fixture_tensor
from ref_samplers import philox_randn

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DEPS_VOCAB = os.path.join(ROOT, ".deps", "vocab")


def fixtures(*parts):
    """A folder (or file) below tests/fixtures of this checkout."""
    return os.path.join(ROOT, "tests", "fixtures", *parts)


def vocab_sources():
    """Where the set-up script keeps the published tokenizer sources."""
    return os.path.join(os.environ.get("XDG_CACHE_HOME", os.path.expanduser("~/.cache")),
                        "quendar-ruvidu-zodizodud", "vocab", "src")


def vocab_parser():
    """The command line of the scripts that read the tokenizer sources:
    [--vocab DIR], by default the set-up script's cache."""
    ap = argparse.ArgumentParser()
    ap.add_argument("--vocab", default=vocab_sources())
    return ap


def vocab_args():
    return vocab_parser().parse_args()


def require_scalar_normal_path():
    """The engine's "cpu" generator reproduces PyTorch's scalar normal path
    only; stop unless the run was asked to take it."""
    if os.environ.get("ATEN_CPU_CAPABILITY") != "default":
        sys.exit("run with ATEN_CPU_CAPABILITY=default (the engine reproduces the scalar normal path)")


def scalar_normal_run(out=None):
    """The start of a run that the engine's "cpu" generator must match:
    the scalar normal path, four threads, the output folder made."""
    require_scalar_normal_path()
    if out is not None:
        os.makedirs(out, exist_ok=True)
    torch.set_num_threads(4)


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


def check_sigmas(sigmas, engine, what="the pipeline did not run on"):
    """Stop unless a scheduler's sigma list starts with the engine's."""
    gap = float(np.abs(sigmas.numpy()[:len(engine)] - engine).max())
    assert gap < 1e-6, "%s the engine's sigmas (off by %g)" % (what, gap)


class FinalLatent:
    """A pipeline's step-end callback that keeps the latent of the last step
    (in .latent)."""

    latent = None

    def __call__(self, _pipe, _step, _t, kwargs):
        self.latent = kwargs["latents"].clone()
        return kwargs


def as_held_f16(v):
    """Matrices and kernels rounded through float16 as the test files store
    them; 1-D tensors as they are."""
    return v.astype(np.float16).astype(np.float32) if v.ndim >= 2 else v


def round_matrices_f16(module):
    """Every parameter of two or more axes of module rounded through
    float16, as the test file stores them."""
    with torch.no_grad():
        for p in module.parameters():
            if p.dim() >= 2:
                p.copy_(p.half().float())


def fill_params(params, value_name, held=lambda v: v):
    """Copy the fixture values into (name, parameter) pairs: the value of the
    tensor value_name(name), passed through held."""
    with torch.no_grad():
        for name, p in params:
            v = held(fixture_tensor(value_name(name), tuple(p.shape)))
            p.copy_(torch.from_numpy(np.ascontiguousarray(v)))


def write_run(out, cond, latent, image, meta):
    """cond.bin (when there is a conditioning), latent.bin, image.bin
    (little-endian float32) and meta.json in the folder out."""
    os.makedirs(out, exist_ok=True)
    for name, t in (("cond", cond), ("latent", latent), ("image", image)):
        if t is not None:
            t.numpy().astype("<f4").tofile(os.path.join(out, name + ".bin"))
    with open(os.path.join(out, "meta.json"), "w") as f:
        json.dump(meta, f, indent=1)


def write_generated(out, name, latent, image):
    """A generation's final latent and image as <name>_latent_<shape>.bin and
    <name>_image_<shape>.bin (shape as 1x4x8x8, little-endian float32) in
    out; gives the two file names."""
    files = []
    for kind, t in (("latent", latent), ("image", image)):
        files.append("%s_%s_%s.bin" % (name, kind, "x".join(str(d) for d in t.shape)))
        t.numpy().astype("<f4").tofile(os.path.join(out, files[-1]))
    return files


def write_cases(path, cases):
    """The record of a generation fixture's cases (and the PyTorch that ran
    them) as JSON."""
    with open(path, "w") as f:
        json.dump({"torch": torch.__version__, "cases": cases}, f, indent=1)
        f.write("\n")


def write_tensor(out, name, t, squeeze_past_4=False):
    """out/name.txt: the ggml shape (PyTorch's reversed; with squeeze_past_4,
    trailing axes of 1 beyond the fourth dropped), then the values in ggml
    order, one a line. A non-finite value stops the run: a fixture never
    holds one."""
    assert torch.isfinite(t).all(), name
    os.makedirs(out, exist_ok=True)
    shape = list(reversed(t.shape))
    while squeeze_past_4 and len(shape) > 4 and shape[-1] == 1:
        shape.pop()
    with open(os.path.join(out, name + ".txt"), "w") as f:
        f.write(" ".join(str(s) for s in shape) + "\n")
        for v in t.contiguous().reshape(-1).tolist():
            f.write("%.8g\n" % v)


def write_prediction(out, name, dims, steps, stride, values):
    """out/name.txt, a prediction fixture: the ggml shape line, the line
    "steps stride", then every stride-th value of the flattened prediction,
    one a line; says the prediction's peak."""
    with open(os.path.join(out, name + ".txt"), "w") as f:
        f.write(" ".join(str(d) for d in dims) + "\n" + f"{steps} {stride}\n")
        for v in values[::stride]:
            f.write(f"{v:.8g}\n")
    print(name, "peak", float(np.abs(values).max()))
