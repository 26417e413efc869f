#!/usr/bin/env python3
"""Float8 checkpoints: files in the two scaled float8 forms and PyTorch
references computed on their dequantised weights.

The forms (tools/test_model/float8.h writes the same bytes for the tests):
  * "scaled": a marker tensor "scaled_fp8" (float8, 0 or 2 elements); each
    quantised weight stored as float8_e4m3fn next to "<layer>.scale_weight"
    (F32, [1] or 0-dim) and optionally "<layer>.scale_input";
  * "per_layer": "<layer>.comfy_quant" (U8 bytes of the JSON text
    {"format": "float8_e4m3fn"}), the float8 weight "<layer>.weight",
    "<layer>.weight_scale" (F32: 0-dim, [1], [out] or [out, 1]) and
    optionally "<layer>.input_scale";
  * plain float8 E4M3 and E5M2 weights without scales.
A weight is quantised as such files are made: scale = max |w| / 448 (over
the whole weight or over each output row), q = (w / scale) converted to
torch.float8_e4m3fn. The reference weight is q.float() * scale (float32);
the other tensors keep the set's values, stored as the case says (F32, F16
or BF16), and the references use the stored values.

Files are written with safetensors.torch.save_file; for each network case
the list of its tensors (name, dtype, shape and a checksum of the bytes
save_file wrote) goes to tests/fixtures/float8/<case>.files, so the test
knows that the file it writes holds exactly these bytes.

Network cases (the weights are the shared fixture values,
tools/ref/fixture_weights.py):
  * T5 v1.1 encoder of tools/ref/ref_t5.py (width 64, 2 blocks), in both
    forms: tests/fixtures/t5/t5_float8_<form>.txt (ref_t5.write_t5's
    format, 12 tokens, no mask);
  * Qwen 2.5-VL language model of tools/ref/ref_llm.py (hidden 64, 2
    layers), in both forms, the per-layer one with its other tensors in
    BF16: tests/fixtures/llm/qwen2.5vl_float8_<form>.txt (ref_llm.write's
    format, 16 tokens);
  * Ideogram 4 network of tools/ref/ref_ideogram4.py in the per-layer form
    with one scale per output row (the form its linears would otherwise
    apply at run time): tests/fixtures/ideogram4/i4_float8_8x6_t5.txt.

File cases (tests/fixtures/float8/*.safetensors, small tensors of the
fixture values) with tests/fixtures/float8/expected.json: for every tensor
the loader delivers, its type and values. A scaled weight's delivered value
is the exact product of the float8 value and its scale rounded once to F16
(F32 when 448 times the largest scale passes F16's range); "torch" holds
PyTorch's float32 product for the comparison with the dequantised weights.
"""
import json
import os
import struct
import sys
import tempfile

import numpy as np
import torch
from safetensors.torch import save_file

sys.path.insert(0, os.path.dirname(__file__))
from fixture_weights import fixture_tensor  # noqa: E402
from ref_common import fixtures, write_prediction  # noqa: E402

OUT = fixtures("float8")
F8_MAX = {"F8_E4M3": 448.0, "F8_E5M2": 57344.0}
F16_MAX = 65504.0


class Spec:
    """How a case stores its weights (tools/test_model/float8.h's Float8Spec)."""

    def __init__(self, form, scale="one", input_scales=False, marker=0, others="F32", multiplier=1.0):
        self.form, self.scale, self.input_scales = form, scale, input_scales
        self.marker, self.others, self.multiplier = marker, others, multiplier


TORCH_DTYPES = {"F32": torch.float32, "F16": torch.float16, "BF16": torch.bfloat16}


def is_float8_matrix(name, shape):
    """A linear layer's weight (float8.cpp's is_float8_matrix)."""
    return (len(shape) == 2 and name.endswith(".weight") and "embed" not in name and "shared." not in name
            and "relative_attention_bias" not in name)


def quantise(w, by_row, multiplier=1.0, dtype=torch.float8_e4m3fn):
    """(float8 values, float32 scales of shape [rows] or [1], reference)."""
    w = w.float()
    rows = w.shape[0] if by_row else 1
    flat = w.reshape(rows, -1)
    scale = flat.abs().amax(dim=1) / 448.0 * multiplier
    q = (flat / scale[:, None]).to(dtype)
    ref = (q.float() * scale[:, None]).reshape(w.shape)
    return q.reshape(w.shape), scale, ref


def scale_tensor(scale, shape_kind):
    return {"scalar": lambda s: s.reshape(()), "one": lambda s: s.reshape(1),
            "rows": lambda s: s.reshape(-1), "rows_column": lambda s: s.reshape(-1, 1)}[shape_kind](scale)


def comfy_quant(fmt):
    return torch.tensor(list(json.dumps({"format": fmt}).encode()), dtype=torch.uint8)


def store(name, values, spec, quantised, entries):
    """Adds the file tensors of one set tensor (in spec's form) to entries
    and gives the values the reference computes with."""
    w = torch.as_tensor(np.ascontiguousarray(values)).float()
    if not quantised:
        stored = w.to(TORCH_DTYPES[spec.others])
        entries[name] = stored.contiguous()
        return stored.float()
    if spec.form in ("e4m3", "e5m2"):
        q = w.to(torch.float8_e4m3fn if spec.form == "e4m3" else torch.float8_e5m2)
        entries[name] = q
        return q.float()
    layer = name[: -len(".weight")]
    q, scale, ref = quantise(w, spec.scale in ("rows", "rows_column"), spec.multiplier)
    legacy = spec.form == "scaled"
    entries[name] = q
    if legacy:
        entries.setdefault("scaled_fp8", torch.zeros(spec.marker, dtype=torch.float8_e4m3fn))
    else:
        entries[layer + ".comfy_quant"] = comfy_quant("float8_e4m3fn")
    entries[layer + (".scale_weight" if legacy else ".weight_scale")] = scale_tensor(scale, spec.scale).contiguous()
    if spec.input_scales:
        entries[layer + (".scale_input" if legacy else ".input_scale")] = torch.tensor(1.0)
    return ref


def raw_tensors(path):
    """name -> (dtype, shape, bytes) as the file holds them."""
    with open(path, "rb") as f:
        n = struct.unpack("<Q", f.read(8))[0]
        header = json.loads(f.read(n))
        data = f.read()
    out = {}
    for name, d in header.items():
        if name == "__metadata__":
            continue
        b, e = d["data_offsets"]
        out[name] = (d["dtype"], d["shape"], data[b:e])
    return out


def checksum(name, dtype, shape, data):
    """float8.cpp's float8_tensor_digest: FNV-1a over name, dtype and shape
    (each followed by a zero byte), then the sum of byte i times an odd
    weight (2 i + 1) * 0x9E3779B97F4A7C15, modulo 2^64."""
    h = 0xCBF29CE484222325
    for part in (name, dtype, ",".join(str(s) for s in shape)):
        for c in part.encode() + b"\0":
            h = ((h ^ c) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    b = np.frombuffer(data, dtype=np.uint8).astype(np.uint64)
    i = np.arange(b.size, dtype=np.uint64)
    with np.errstate(over="ignore"):
        weights = (i * np.uint64(2) + np.uint64(1)) * np.uint64(0x9E3779B97F4A7C15)
        s = int(np.sum(b * weights, dtype=np.uint64))
    return (h ^ s) & 0xFFFFFFFFFFFFFFFF


def write_file_list(case, entries):
    """Saves entries with save_file and writes the list of what it wrote."""
    os.makedirs(OUT, exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "model.safetensors")
        save_file(entries, path)
        raw = raw_tensors(path)
        size = os.path.getsize(path)
    with open(os.path.join(OUT, case + ".files"), "w") as f:
        f.write("# name dtype shape checksum, of the file safetensors.torch.save_file wrote (%d bytes)\n" % size)
        for name in sorted(raw):
            dtype, shape, data = raw[name]
            f.write("%s %s %s %016x\n" % (name, dtype, ",".join(str(s) for s in shape) or "-",
                                          checksum(name, dtype, shape, data)))


def fill_stored(model, spec, file_name, skip=()):
    """Every parameter of a filled model replaced by the values its file
    holds in spec's form; gives the file's tensors."""
    entries = {}
    with torch.no_grad():
        for name, p in model.named_parameters():
            if name in skip:
                continue
            fname = file_name(name)
            p.copy_(store(fname, p.detach().numpy(), spec, is_float8_matrix(fname, tuple(p.shape)), entries))
    return entries


# ------------------------------------------------------------------ networks

T5_SPECS = {"scaled": Spec("scaled", "one", input_scales=True, marker=0),
            "per_layer": Spec("per_layer", "rows_column", input_scales=True, others="F16")}
QWEN_SPECS = {"scaled": Spec("scaled", "scalar", marker=2),
              "per_layer": Spec("per_layer", "rows", input_scales=True, others="BF16")}
IDEOGRAM4_SPEC = Spec("per_layer", "rows")


def t5_cases():
    import ref_t5
    from transformers import T5Config, T5EncoderModel
    for form, spec in T5_SPECS.items():
        model = T5EncoderModel(T5Config(vocab_size=32128, d_model=64, d_kv=64, d_ff=128, num_layers=2, num_heads=2,
                                        relative_attention_num_buckets=32, relative_attention_max_distance=128,
                                        feed_forward_proj="gated-gelu", dropout_rate=0.0, layer_norm_epsilon=1e-6,
                                        tie_word_embeddings=False)).eval()
        ref_t5.fill(model)
        entries = fill_stored(model, spec, lambda n: n, skip=("encoder.embed_tokens.weight",))
        write_file_list("t5_" + form, entries)
        ids = ref_t5.t5_ids(12, 32128)
        with torch.no_grad():
            out = model(input_ids=torch.tensor([ids])).last_hidden_state[0].numpy()
        ref_t5.write_t5("t5_float8_" + form, ids, None, out)
        print("t5", form, "peak", float(np.abs(out).max()))


def qwen_cases():
    import ref_llm
    for form, spec in QWEN_SPECS.items():
        model, layers = ref_llm.qwen25vl(16)
        entries = fill_stored(model, spec, lambda n: "model." + n)
        write_file_list("qwen2.5vl_" + form, entries)
        states = ref_llm.run(model, layers, 16)
        ref_llm.write("qwen2.5vl_float8_" + form, "qwen2.5vl", 16, len(layers), states, [0, 1, 7, 15])


def ideogram4_case():
    import ref_ideogram4
    entries = {}
    spec = IDEOGRAM4_SPEC

    def stored(name, shape):
        v = fixture_tensor(name, shape)
        return store("model.diffusion_model." + name, v, spec, is_float8_matrix(name, shape), entries).numpy()
    ref_ideogram4.fixture_tensor = stored
    model = ref_ideogram4.build()
    write_file_list("ideogram4_per_layer", entries)
    out = ref_ideogram4.predict(model, 8, 6, 5, 700.0).reshape(-1)
    write_prediction(fixtures("ideogram4"), "i4_float8_8x6_t5", (8, 6, ref_ideogram4.C, 1), 5, 3, out)


# ------------------------------------------------------------------ files

def fx(name, shape):
    return torch.from_numpy(fixture_tensor(name, shape).copy())


def delivered(q, scale, f8):
    """The loader's value: the exact product rounded once into F16, or into
    F32 when the products may leave F16's range; PyTorch's float32
    product beside it."""
    exact = q.double().numpy().reshape(scale.shape[0], -1) * scale.double().numpy()[:, None]
    wide = F8_MAX[f8] * float(scale.abs().max()) > F16_MAX
    values = exact.astype(np.float32 if wide else np.float16).astype(np.float64)
    torch_values = (q.float().reshape(scale.shape[0], -1) * scale.float()[:, None]).double().numpy()
    return {"type": "F32" if wide else "F16", "shape": list(q.shape), "values": values.reshape(-1).tolist(),
            "torch": torch_values.reshape(-1).tolist()}


def scaled_weight(entries, expected, layer, shape, scale_name, scale_shape, by_row, multiplier=1.0,
                  f8=torch.float8_e4m3fn, scale_dtype=torch.float32, input_scale=None, magnitude=1.0):
    """A float8 weight of the fixture values times magnitude and its scale."""
    w = fx(layer + ".weight", shape) * magnitude
    q, scale, _ = quantise(w, by_row, multiplier, f8)
    scale = scale.to(scale_dtype).float()  # the scale as the file stores it
    q = (w.reshape(scale.shape[0], -1) / scale[:, None]).reshape(shape).to(f8)
    entries[layer + ".weight"] = q
    entries[layer + scale_name] = scale_tensor(scale, scale_shape).to(scale_dtype).contiguous()
    if input_scale:
        entries[layer + input_scale] = torch.tensor([0.5])
    expected[layer + ".weight"] = delivered(q, scale, "F8_E4M3" if f8 == torch.float8_e4m3fn else "F8_E5M2")


def widened(q):
    return {"type": "F16", "shape": list(q.shape), "values": q.double().reshape(-1).tolist(),
            "torch": q.float().double().reshape(-1).tolist()}


def plain(t):
    return {"type": {torch.float32: "F32", torch.float16: "F16", torch.bfloat16: "BF16", torch.int8: "I8"}[t.dtype],
            "shape": list(t.shape), "values": t.double().reshape(-1).tolist(), "torch": t.double().reshape(-1).tolist()}


def file_cases():
    os.makedirs(os.path.join(OUT, "sharded"), exist_ok=True)
    expected = {}

    # The scaled form: marker, [1] and 0-dim scales, an F16 scale, a
    # convolution kernel with a scale per output channel, a scale past F16's
    # range, a float8 weight without a scale, and a half-precision weight
    # whose "weight_scale" its layer applies at run time (left as it is).
    e, x = {}, {}
    e["scaled_fp8"] = torch.zeros(0, dtype=torch.float8_e4m3fn)
    scaled_weight(e, x, "a", (8, 16), ".scale_weight", "one", False, input_scale=".scale_input")
    scaled_weight(e, x, "b", (6, 16), ".scale_weight", "scalar", False)
    scaled_weight(e, x, "c", (4, 3, 3, 3), ".scale_weight", "rows", True)
    scaled_weight(e, x, "d", (8, 16), ".scale_weight", "one", False, scale_dtype=torch.float16)
    scaled_weight(e, x, "big", (4, 16), ".scale_weight", "one", False, magnitude=1.0e6)
    e["e.weight"] = fx("e.weight", (8, 16)).to(torch.float8_e4m3fn)
    x["e.weight"] = widened(e["e.weight"])
    e["f.weight"] = fx("f.weight", (8, 16)).half()
    e["f.weight_scale"] = fx("f.weight_scale", (8,))
    x["f.weight"], x["f.weight_scale"] = plain(e["f.weight"]), plain(e["f.weight_scale"])
    e["norm.weight"] = fx("norm.weight", (16,))
    x["norm.weight"] = plain(e["norm.weight"])
    save_file(e, os.path.join(OUT, "scaled.safetensors"))
    expected["scaled.safetensors"] = x

    # The per-layer form: scales [out, 1], 0-dim, [out] in BF16, an E5M2
    # layer whose scales pass F16's range, a float8 weight with a scale and
    # no descriptor, and an INT8 layer (its scale stays for the INT8 product).
    e, x = {}, {}
    for layer, fmt in (("p", "float8_e4m3fn"), ("q", "float8_e4m3fn"), ("r", "float8_e5m2"), ("i", "int8_tensorwise")):
        e[layer + ".comfy_quant"] = comfy_quant(fmt)
    scaled_weight(e, x, "p", (8, 16), ".weight_scale", "rows_column", True, input_scale=".input_scale")
    scaled_weight(e, x, "q", (8, 16), ".weight_scale", "scalar", False)
    scaled_weight(e, x, "r", (8, 16), ".weight_scale", "rows", True, multiplier=4.0, f8=torch.float8_e5m2,
                  scale_dtype=torch.bfloat16, magnitude=1.0e3)
    scaled_weight(e, x, "s", (8, 16), ".weight_scale", "rows", True)
    e["i.weight"] = (fx("i.weight", (8, 16)) * 127).round().to(torch.int8)
    e["i.weight_scale"] = fx("i.weight_scale", (8, 1)).abs() / 127
    x["i.weight"] = plain(e["i.weight"])
    x["i.weight_scale"] = {"type": "F32", "shape": [8], "values": e["i.weight_scale"].double().reshape(-1).tolist(),
                           "torch": e["i.weight_scale"].double().reshape(-1).tolist()}
    save_file(e, os.path.join(OUT, "per_layer.safetensors"))
    expected["per_layer.safetensors"] = x

    # Plain float8 of both kinds, no scales.
    e, x = {}, {}
    e["e4.weight"] = fx("e4.weight", (8, 16)).to(torch.float8_e4m3fn)
    e["e5.weight"] = fx("e5.weight", (8, 16)).to(torch.float8_e5m2)
    x["e4.weight"], x["e5.weight"] = widened(e["e4.weight"]), widened(e["e5.weight"])
    save_file(e, os.path.join(OUT, "plain.safetensors"))
    expected["plain.safetensors"] = x

    # A sharded set whose scales lie in the other shard than their weights.
    e1, e2, x = {}, {}, {}
    tmp = {}
    scaled_weight(tmp, x, "x", (8, 16), ".scale_weight", "one", False)
    scaled_weight(tmp, x, "y", (8, 16), ".scale_weight", "scalar", False)
    e1["x.weight"], e1["y.scale_weight"] = tmp["x.weight"], tmp["y.scale_weight"]
    e2["x.scale_weight"], e2["y.weight"] = tmp["x.scale_weight"], tmp["y.weight"]
    e2["scaled_fp8"] = torch.zeros(2, dtype=torch.float8_e4m3fn)
    shards = ["model-00001-of-00002.safetensors", "model-00002-of-00002.safetensors"]
    save_file(e1, os.path.join(OUT, "sharded", shards[0]))
    save_file(e2, os.path.join(OUT, "sharded", shards[1]))
    with open(os.path.join(OUT, "sharded", "model.safetensors.index.json"), "w") as f:
        json.dump({"metadata": {}, "weight_map": {**{n: shards[0] for n in e1}, **{n: shards[1] for n in e2}}},
                  f, indent=1, sort_keys=True)
    expected["sharded/model.safetensors.index.json"] = x

    # Forms the engine does not read: 4-bit blocks, float8 with block scales
    # in E8M0, and a float8 descriptor on a half-precision weight.
    e = {}
    e["blocks.0.attn.comfy_quant"] = comfy_quant("float8_e4m3fn")
    e["blocks.0.attn.weight"] = fx("blocks.0.attn.weight", (8, 16)).to(torch.float8_e4m3fn)
    for layer in ("blocks.1.attn", "blocks.2.attn"):
        e[layer + ".comfy_quant"] = comfy_quant("nvfp4")
        e[layer + ".weight"] = torch.zeros(8, 8, dtype=torch.uint8)
        e[layer + ".weight_scale"] = torch.ones(8, 1).to(torch.float8_e4m3fn)
        e[layer + ".weight_scale_2"] = torch.tensor(1.0)
    save_file(e, os.path.join(OUT, "nvfp4.safetensors"))
    e = {"m.comfy_quant": comfy_quant("mxfp8"), "m.weight": fx("m.weight", (8, 32)).to(torch.float8_e4m3fn),
         "m.weight_scale": torch.full((8, 1), 127, dtype=torch.uint8)}
    save_file(e, os.path.join(OUT, "mxfp8.safetensors"))
    e = {"h.comfy_quant": comfy_quant("float8_e4m3fn"), "h.weight": fx("h.weight", (8, 16)).half(),
         "h.weight_scale": torch.tensor(0.01)}
    save_file(e, os.path.join(OUT, "f16_marked_float8.safetensors"))

    with open(os.path.join(OUT, "expected.json"), "w") as f:
        json.dump({"torch": torch.__version__, "files": expected}, f, indent=0, sort_keys=True)
        f.write("\n")


def main():
    torch.manual_seed(0)
    only = set(sys.argv[1:])
    for name, run in (("files", file_cases), ("t5", t5_cases), ("qwen", qwen_cases), ("ideogram4", ideogram4_case)):
        if not only or name in only:
            run()


if __name__ == "__main__":
    main()
