"""Deterministic pseudo-random tensors shared by the reference scripts and the
C++ tests (tests/common/fixture_weights.h computes the same values bit for
bit), so that no weights need to be committed.

Element i of a tensor named N is h(seed(N) ^ (i * 0x9E3779B9)) where seed is
the FNV-1a hash of the name and h the "lowbias32" integer hash; its top 24
bits give u in [0, 1) and the value is 2u - 1 (exact in float32) times a
scale chosen from the shape:
  1-D ".weight" (norms):  1 + 0.1 (2u - 1)
  other 1-D (biases ...): 0.1 (2u - 1)
  n-D:                    (2u - 1) / sqrt(fan_in), fan_in = numel / shape[0]
"""
import numpy as np


def fnv1a32(text: str) -> int:
    h = 0x811C9DC5
    for b in text.encode("utf-8"):
        h ^= b
        h = (h * 0x01000193) & 0xFFFFFFFF
    return h


def uniform_pm1(name: str, n: int) -> np.ndarray:
    seed = np.uint32(fnv1a32(name))
    with np.errstate(over="ignore"):
        x = (np.arange(n, dtype=np.uint32) * np.uint32(0x9E3779B9)) ^ seed
        x ^= x >> np.uint32(16)
        x *= np.uint32(0x7FEB352D)
        x ^= x >> np.uint32(15)
        x *= np.uint32(0x846CA68B)
        x ^= x >> np.uint32(16)
    u = (x >> np.uint32(8)).astype(np.float32) * np.float32(1.0 / 16777216.0)
    return u * np.float32(2.0) - np.float32(1.0)


def fixture_tensor(name: str, shape) -> np.ndarray:
    """The values of a tensor named name with the PyTorch shape given."""
    shape = tuple(int(s) for s in shape)
    n = int(np.prod(shape)) if len(shape) else 1
    v = uniform_pm1(name, n)
    if len(shape) <= 1:
        v = v * np.float32(0.1)
        if name.endswith(".weight"):
            v = v + np.float32(1.0)
    else:
        fan_in = n // shape[0]
        v = v * np.float32(1.0 / np.sqrt(np.float64(fan_in)))
    return v.reshape(shape)


def conv_kernel_as_held(v: np.ndarray) -> np.ndarray:
    """Convolution kernels (4 axes and more) rounded through float16: the
    engine holds them that way whatever the file stores; other tensors as
    they are."""
    return v.astype(np.float16).astype(np.float32) if v.ndim >= 4 else v
