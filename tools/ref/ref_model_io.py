#!/usr/bin/env python3
"""Writes the small reference files of the model-file tests.

Each file is made by the real writer of the Python ecosystem (the safetensors
package, torch.save in zip and legacy form, the gguf package). Next to each
file an "<name>.expected.json" lists what an independent reader (the same
packages, or the file's own JSON header) says about every tensor: name,
dtype, extents in ggml order (innermost first), absolute data offset where
the format has one, and the tensor's raw little-endian bytes in hex.

Run once with the reference environment:
    .refenv/bin/python tools/ref/ref_model_io.py tests/fixtures/model_io
"""
import collections
import json
import os
import struct
import sys
import zipfile

import numpy as np
import torch
from safetensors.torch import save_file
import gguf

OUT = sys.argv[1] if len(sys.argv) > 1 else "tests/fixtures/model_io"
os.makedirs(OUT, exist_ok=True)


def raw_bytes(t):
    t = t.contiguous()
    if t.dtype in (torch.bfloat16, torch.float8_e4m3fn, torch.float8_e5m2):
        return t.view(torch.uint8).numpy().tobytes() if t.dtype != torch.bfloat16 else t.view(torch.int16).numpy().tobytes()
    return t.numpy().tobytes()


def ggml_order(shape):
    return list(reversed(list(shape)))


def dump(name, obj):
    with open(os.path.join(OUT, name), "w") as f:
        json.dump(obj, f, indent=1, sort_keys=True)


torch.manual_seed(1234)

# ---------------------------------------------------------------- safetensors
st = collections.OrderedDict()
st["b.f32"] = torch.randn(2, 3)
st["a.f16"] = torch.randn(4).half()
st["c.bf16"] = torch.randn(3, 1, 2).bfloat16()
st["d.i32"] = torch.tensor([1, -2, 3], dtype=torch.int32)
st["e.i64"] = torch.tensor([7, -9], dtype=torch.int64)
st["f.f64"] = torch.randn(2, 2, dtype=torch.float64)
st["g.i8"] = torch.tensor([[1, -1], [127, -128]], dtype=torch.int8)
st["h.u8"] = torch.tensor([1, 2, 3], dtype=torch.uint8)
st["i.f8e4m3"] = torch.randn(2, 3).to(torch.float8_e4m3fn)
st["j.f8e5m2"] = torch.randn(3).to(torch.float8_e5m2)
st["k.scalar"] = torch.tensor(2.5)
st["l.empty"] = torch.zeros(0, 4)
st["m.5d"] = torch.randn(1, 2, 1, 3, 2)
path = os.path.join(OUT, "basic.safetensors")
save_file(st, path, metadata={"format": "pt", "note": "reference"})

with open(path, "rb") as f:
    n = struct.unpack("<Q", f.read(8))[0]
    header = json.loads(f.read(n))
data_start = 8 + n
expected = {"metadata": header.get("__metadata__", {}), "tensors": []}
for name in sorted(k for k in header if k != "__metadata__"):
    h = header[name]
    t = st[name]
    expected["tensors"].append({
        "name": name,
        "dtype": h["dtype"],
        "ne": ggml_order(h["shape"]),
        "offset": data_start + h["data_offsets"][0],
        "nbytes_in_file": h["data_offsets"][1] - h["data_offsets"][0],
        "hex": raw_bytes(t).hex(),
    })
dump("basic.safetensors.expected.json", expected)

# ComfyUI INT8 tensorwise layer with its quantisation descriptor.
desc = json.dumps({"format": "int8_tensorwise", "convrot": True, "convrot_groupsize": 16}).encode()
cq = collections.OrderedDict()
cq["m.comfy_quant"] = torch.tensor(list(desc), dtype=torch.uint8)
cq["m.weight"] = torch.randint(-128, 127, (8, 64), dtype=torch.int8)
cq["m.weight_scale"] = torch.rand(8, 1)
cq["n.weight"] = torch.randn(2, 2)
save_file(cq, os.path.join(OUT, "comfy_int8.safetensors"))

# ---------------------------------------------------------------- torch.save
base = torch.arange(12, dtype=torch.float32).reshape(3, 4)
sd = collections.OrderedDict()
sd["w.f32"] = torch.randn(2, 3)
sd["w.f16"] = torch.randn(4).half()
sd["w.bf16"] = torch.randn(2, 2).bfloat16()
sd["w.f64"] = torch.randn(3, dtype=torch.float64)
sd["w.i64"] = torch.tensor([5, -6], dtype=torch.int64)
sd["w.i32"] = torch.tensor([1, 2, 3, 4, 5], dtype=torch.int32)
sd["view.row1"] = base[1]          # shares the storage of view.all at offset 4
sd["view.all"] = base
sd["w.scalar"] = torch.tensor(3.0)
sd["w.4d"] = torch.randn(1, 2, 3, 1)


def torch_expected(sd):
    out = []
    for name, t in sd.items():
        out.append({
            "name": name,
            "dtype": str(t.dtype).replace("torch.", ""),
            "ne": ggml_order(t.shape),
            "storage_offset_bytes": t.storage_offset() * t.element_size(),
            "hex": raw_bytes(t).hex(),
        })
    return out


zpath = os.path.join(OUT, "ckpt_zip.pt")
torch.save(sd, zpath)
with zipfile.ZipFile(zpath) as z:
    names = z.namelist()
dump("ckpt_zip.pt.expected.json", {"tensors": torch_expected(sd), "entries": names})

lpath = os.path.join(OUT, "ckpt_legacy.pt")
torch.save(sd, lpath, _use_new_zipfile_serialization=False)
dump("ckpt_legacy.pt.expected.json", {"tensors": torch_expected(sd)})

# A training checkpoint wraps its weights under a key.
nested = {"state_dict": collections.OrderedDict([("inner.w", torch.randn(2, 2))]), "epoch": 3}
npath = os.path.join(OUT, "ckpt_nested.pt")
torch.save(nested, npath)
dump("ckpt_nested.pt.expected.json", {"tensors": torch_expected(nested["state_dict"])})

# ---------------------------------------------------------------- gguf
gpath = os.path.join(OUT, "basic.gguf")
w = gguf.GGUFWriter(gpath, arch="reference")
w.add_custom_alignment(64)
w.add_array("reference.words", ["alpha", "beta", "gamma"])
w.add_uint8("reference.small", 7)
g = collections.OrderedDict()
g["t.f32"] = np.random.RandomState(1).randn(2, 3).astype(np.float32)
g["t.f16"] = np.random.RandomState(2).randn(5).astype(np.float16)
g["t.i32"] = np.array([[1, 2], [3, 4], [5, 6]], dtype=np.int32)
for name, a in g.items():
    w.add_tensor(name, a)
q = np.random.RandomState(3).randn(2, 64).astype(np.float32)
qd = gguf.quants.quantize(q, gguf.GGMLQuantizationType.Q8_0)
w.add_tensor("t.q8_0", qd, raw_shape=qd.shape, raw_dtype=gguf.GGMLQuantizationType.Q8_0)
w.write_header_to_file()
w.write_kv_data_to_file()
w.write_tensors_to_file()
w.close()

r = gguf.GGUFReader(gpath)
exp = []
for t in r.tensors:
    exp.append({
        "name": t.name,
        "type": int(t.tensor_type),
        "ne": [int(x) for x in t.shape],   # the gguf package lists ggml order
        "offset": int(t.data_offset),
        "hex": bytes(t.data.tobytes()).hex(),
    })
dump("basic.gguf.expected.json", {"tensors": exp, "alignment": 64})
print("written to", OUT)
