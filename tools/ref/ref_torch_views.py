#!/usr/bin/env python3
"""Writes PyTorch checkpoints whose tensors are saved as views, for
tests/model_io/test_torch_ckpt.cpp.

torch.save keeps a view as it is: its storage whole, with the view's
offset and strides. The state dict here holds a transposed matrix, a
column slice, a permuted 3-D tensor, an expanded row (stride 0), a
positional table sliced and cloned (its axis of one element keeps the
stride of the full table), an F16 and an F64 transpose, and a dense tensor
beside them. Written in zip form (views_zip.pt) and legacy form
(views_legacy.pt), with views.expected.json listing for each tensor its
name, dtype, extents in ggml order, its strides as saved and its values as
torch.load gives them (raw little-endian bytes of the contiguous tensor,
in hex).

views_beyond_zip.pt and views_beyond_legacy.pt are the same files
hand-edited: one stride of the column slice raised by one, so that its last
element lies past the end of its storage. torch.load refuses them.

Run with the reference environment:
    .refenv/bin/python tools/ref/ref_torch_views.py
"""
import collections
import io
import json
import os
import pickletools
import zipfile

import torch

OUT = os.path.join(os.path.dirname(__file__), "..", "..", "tests", "fixtures", "model_io")
SLICE_STRIDE = 37  # the column slice's row stride, a number no other field of the pickles holds


def state_dict():
    g = torch.Generator().manual_seed(5)
    wide = torch.randn(3, SLICE_STRIDE, generator=g)
    table = torch.randn(1, 8, 6, generator=g)
    sd = collections.OrderedDict()
    sd["transposed"] = torch.randn(4, 3, generator=g).t()
    sd["slice"] = wide[:, SLICE_STRIDE - 5:]  # its last element the last of the storage
    sd["permuted"] = torch.randn(2, 3, 4, generator=g).permute(2, 0, 1)
    sd["expanded"] = torch.randn(5, generator=g).expand(3, 5)
    sd["pe"] = table[:, :5].clone()
    sd["f16.transposed"] = torch.randn(3, 2, generator=g).half().t()
    sd["f64.transposed"] = torch.randn(2, 3, generator=g, dtype=torch.float64).t()
    sd["dense"] = torch.randn(2, 2, generator=g)
    assert not sd["transposed"].is_contiguous() and not sd["slice"].is_contiguous()
    assert not sd["permuted"].is_contiguous() and sd["expanded"].stride() == (0, 1)
    assert sd["pe"].stride()[0] != 5 * 6, "the cloned table is to keep a stride of its own on its axis of one"
    return sd


def expected(sd):
    rows = []
    for name, t in sd.items():
        rows.append({"name": name, "dtype": str(t.dtype).replace("torch.", ""),
                     "ne": list(reversed(t.shape)), "strides": list(t.stride()),
                     "hex": t.contiguous().numpy().tobytes().hex()})
    return rows


def raise_slice_stride(pickle_bytes):
    """The pickle with the column slice's row stride one larger (the same
    opcode, so every other byte stays in place)."""
    hits = [pos for op, arg, pos in pickletools.genops(pickle_bytes)
            if op.name == "BININT1" and arg == SLICE_STRIDE]
    assert len(hits) == 1, hits
    edited = bytearray(pickle_bytes)
    edited[hits[0] + 1] += 1
    return bytes(edited)


def refused(path):
    try:
        torch.load(path, weights_only=True)
    except RuntimeError as e:
        return str(e).splitlines()[0]
    raise AssertionError(path + " was read")


def main():
    sd = state_dict()
    zpath, lpath = os.path.join(OUT, "views_zip.pt"), os.path.join(OUT, "views_legacy.pt")
    torch.save(sd, zpath)
    torch.save(sd, lpath, _use_new_zipfile_serialization=False)
    for path in (zpath, lpath):
        back = torch.load(path, weights_only=True)
        assert all(torch.equal(back[k], v) and back[k].stride() == v.stride() for k, v in sd.items())
    with open(os.path.join(OUT, "views.expected.json"), "w") as f:
        json.dump({"tensors": expected(sd)}, f, indent=1, sort_keys=True)

    # The zip form: its data.pkl edited, every other entry as written.
    with zipfile.ZipFile(zpath) as z:
        entries = [(i, z.read(i)) for i in z.infolist()]
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_STORED) as z:
        for info, data in entries:
            z.writestr(info, raise_slice_stride(data) if info.filename.endswith("data.pkl") else data)
    beyond_zip = os.path.join(OUT, "views_beyond_zip.pt")
    with open(beyond_zip, "wb") as f:
        f.write(out.getvalue())
    # The legacy form: the state-dict pickle is the fourth of the file.
    with open(lpath, "rb") as f:
        data = f.read()
    stream = io.BytesIO(data)
    for _ in range(3):
        pickletools.dis(stream, out=io.StringIO())
    start = stream.tell()
    pickletools.dis(stream, out=io.StringIO())
    end = stream.tell()
    beyond_legacy = os.path.join(OUT, "views_beyond_legacy.pt")
    with open(beyond_legacy, "wb") as f:
        f.write(data[:start] + raise_slice_stride(data[start:end]) + data[end:])
    for path in (beyond_zip, beyond_legacy):
        print(os.path.basename(path), "refused by torch.load:", refused(path))
    print("strides", {k: v.stride() for k, v in sd.items()})


if __name__ == "__main__":
    main()
