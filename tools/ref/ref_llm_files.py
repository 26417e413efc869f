#!/usr/bin/env python3
"""Language-model text encoders in the files users download, for
tests/llm/test_llm_files.cpp.

Each form is the tiny language model of tools/ref/ref_llm.py (the same
fixture values under the engine's names), written the way the tool that
makes such files writes it, then read back and run by transformers:

  mistral_small3.2_model   Mistral Small 3.2 alone under plain "model." names
                           (model.embed_tokens, model.layers.N, model.norm),
                           saved with safetensors' torch API, F32; query and
                           key rows in the module's rotate-half order.
  mistral_small3.2_pruned  The same of a 40-layer model in bf16, cut to its
                           first 30 blocks (the states Flux.2 reads, 10, 20
                           and 30, need no more).
  mistral_small3.2_fp8     The 2-layer model with every block projection in
                           the per-layer 8-bit form: float8_e4m3fn weights
                           (weight / weight_scale, weight_scale = largest
                           magnitude / 448), "<layer>.weight_scale" and
                           "<layer>.input_scale" (1) as F32 scalars and
                           "<layer>.comfy_quant", the U8 bytes of the JSON
                           {"format": "float8_e4m3fn"}; the other tensors F32.
  ministral3.3b_gguf       Ministral 3 written with gguf.GGUFWriter under the
                           architecture "mistral3" as its converter writes a
                           llama-family model: the gguf package's tensor names
                           and each head's query and key rows reordered to
                           adjacent pairs (stored row 2i is row i, stored row
                           2i + 1 is row i + d/2 of the head), F32.
  gemma2_2b_gguf           Gemma 2 under the architecture "gemma2": the gguf
                           package's names (its four block norms attn_norm,
                           post_attention_norm, ffn_norm, post_ffw_norm) and
                           1 added to every norm weight, F32.
  gemma3_12b_gguf          Gemma 3 under "gemma3", written the same way.

Writes tests/fixtures/llm/files/<form>.txt: comment lines, the GGUF string
keys as "key value" lines, then one line per tensor of the file,
"name value-name d0,d1,... dtype digest" (PyTorch order, "-" for a scalar; digest as in
tools/ref/ref_llm_saved.py, over the values as stored). The value name is the
engine name whose fixture values the tensor holds, moved as the form moves
them; for a scale it is "=" and its value, for comfy_quant "=" and the JSON.
The states are ref_llm.py's cases where the model is theirs (checked here
against the reloaded file); the pruned and 8-bit models get cases of their
own, tests/fixtures/llm/mistral_small3.2_{pruned,fp8}[_120].txt, the 8-bit
one holding the states of the dequantised model.

    .refenv/bin/python tools/ref/ref_llm_files.py [--write DIR]

--write also keeps the files in DIR.
"""
import importlib.metadata
import json
import os
import shutil
import sys
import tempfile

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(__file__))
import ref_llm  # noqa: E402
from ref_llm_saved import digest  # noqa: E402

import gguf  # noqa: E402
import safetensors  # noqa: E402
import transformers as T  # noqa: E402
from safetensors.torch import load_file, save_file  # noqa: E402

OUT = os.path.join(ref_llm.OUT, "files")
SHORT, LONG = 16, 120
FP8_MAX = 448.0


def check(case, states, want_case, keys=None):
    _, rows, want = ref_llm.read(want_case)
    keys = keys or list(want)
    diff = max(float((states[k][rows].double() - want[k]).abs().max()) for k in keys)
    peak = max(float(want[k].abs().max()) for k in keys)
    print("%-26s reloaded vs %s.txt: %.3g (peak %.4g)" % (case, want_case, diff, peak))
    assert diff <= 1e-5 * peak, (case, want_case, diff)


def write_list(form, header, keys, lines):
    os.makedirs(OUT, exist_ok=True)
    with open(os.path.join(OUT, form + ".txt"), "w") as f:
        f.write("# %s\n" % header)
        f.write("# name value-name shape dtype digest\n")
        for k, v in keys:
            f.write("%s %s\n" % (k, v))
        for line in lines:
            f.write(line + "\n")


def tensor_line(name, value, shape, dtype, t):
    dims = ",".join(str(x) for x in shape) or "-"  # "-": a scalar
    return "%s %s %s %s %.9g" % (name, value, dims, dtype, digest(t))


def mistral(layers=2):
    m, _ = ref_llm.mistral(1e9, True, layers)(0)
    return m


def dtype_name(t):
    return {torch.float32: "F32", torch.bfloat16: "BF16", torch.float8_e4m3fn: "F8_E4M3", torch.uint8: "U8"}[t.dtype]


def state_file(model, keep_layers=None, dtype=torch.float32):
    """The language model's tensors under "model.", as the standalone
    encoder files hold them (no output head)."""
    out = {}
    for k, v in model.state_dict().items():
        if keep_layers is not None and k.startswith("layers.") and int(k.split(".")[1]) >= keep_layers:
            continue
        out["model." + k] = v.detach().to(dtype).contiguous()
    return out


def reload(path, config, layers, dequantise=False):
    """A MistralModel of `layers` layers of the file's tensors (8-bit weights
    times their scale)."""
    sd = load_file(path)
    config = T.MistralConfig(**dict(config.to_dict(), num_hidden_layers=layers))
    model = T.MistralModel(config).eval()
    own = {}
    for k, v in sd.items():
        if not k.startswith("model.") or k.endswith((".weight_scale", ".input_scale", ".comfy_quant")):
            continue
        if dequantise and v.dtype == torch.float8_e4m3fn:
            v = v.float() * sd[k[: -len("weight")] + "weight_scale"].float()
        own[k[len("model."):]] = v.float()
    missing, unexpected = model.load_state_dict(own, strict=False)
    assert not unexpected and all("rotary" in m for m in missing), (missing, unexpected)
    return model


def standalone(d):
    model = mistral()
    path = os.path.join(d, "mistral_small3.2_model.safetensors")
    tensors = state_file(model)
    save_file(tensors, path)
    back = reload(path, model.config, 2)
    for case, n in (("mistral_small3.2", SHORT), ("mistral_small3.2_120", LONG)):
        check("standalone F32", ref_llm.run(back, back.layers, n), case)
    lines = []
    with safetensors.safe_open(path, "pt") as f:
        for k in f.keys():
            t = f.get_tensor(k)
            lines.append(tensor_line(k, ref_llm.P + k[len("model."):], t.shape, dtype_name(t), t))
    write_list("mistral_small3.2_model", "safetensors.torch.save_file of safetensors %s" % safetensors.__version__,
               [], lines)


def pruned(d):
    full = mistral(40)
    # The published weights are bf16: the reference runs those values in F32.
    with torch.no_grad():
        for p in full.parameters():
            p.copy_(p.to(torch.bfloat16).float())
    path = os.path.join(d, "mistral_small3.2_pruned.safetensors")
    save_file(state_file(full, 30, torch.bfloat16), path)
    back = reload(path, full.config, 30)
    keys = ["layer10", "layer20", "layer30"]
    for case, n, rows in (("mistral_small3.2_pruned", SHORT, list(range(SHORT))),
                          ("mistral_small3.2_pruned_120", LONG, ref_llm.LONG_ROWS)):
        states = ref_llm.run(full, full.layers, n)
        ref_llm.write(case, "mistral_small3.2", n, 30, states, rows, keys)
        check("pruned bf16", ref_llm.run(back, back.layers, n), case)
    lines = []
    with safetensors.safe_open(path, "pt") as f:
        for k in f.keys():
            t = f.get_tensor(k)
            lines.append(tensor_line(k, ref_llm.P + k[len("model."):], t.shape, dtype_name(t), t))
    write_list("mistral_small3.2_pruned", "safetensors.torch.save_file of safetensors %s" % safetensors.__version__,
               [], lines)


QUANTISED = ("q_proj", "k_proj", "v_proj", "o_proj", "gate_proj", "up_proj", "down_proj")
COMFY_QUANT = json.dumps({"format": "float8_e4m3fn"})


def fp8(d):
    model = mistral()
    tensors = {}
    for k, v in state_file(model).items():
        layer = k[: -len(".weight")]
        if not (k.startswith("model.layers.") and k.endswith(".weight") and layer.split(".")[-1] in QUANTISED):
            tensors[k] = v
            continue
        scale = v.abs().max().float() / FP8_MAX
        tensors[k] = (v / scale).to(torch.float8_e4m3fn)
        tensors[layer + ".weight_scale"] = scale.reshape(())
        tensors[layer + ".input_scale"] = torch.tensor(1.0)
        tensors[layer + ".comfy_quant"] = torch.tensor(list(COMFY_QUANT.encode()), dtype=torch.uint8)
    path = os.path.join(d, "mistral_small3.2_fp8.safetensors")
    save_file(tensors, path)
    back = reload(path, model.config, 2, dequantise=True)
    for case, n, rows in (("mistral_small3.2_fp8", SHORT, list(range(SHORT))),
                          ("mistral_small3.2_fp8_120", LONG, ref_llm.LONG_ROWS)):
        ref_llm.write(case, "mistral_small3.2", n, 2, ref_llm.run(back, back.layers, n), rows)
    lines = []
    with safetensors.safe_open(path, "pt") as f:
        for k in f.keys():
            t = f.get_tensor(k)
            if k.endswith("_scale"):
                value = "=%.9g" % float(t)
            elif k.endswith(".comfy_quant"):
                value = "=" + COMFY_QUANT.replace(" ", "")
            else:
                value = ref_llm.P + k[len("model."):]
            lines.append(tensor_line(k, value, t.shape, dtype_name(t), t.float()))
    write_list("mistral_small3.2_fp8", "safetensors.torch.save_file of safetensors %s; comfy_quant holds %s"
               % (safetensors.__version__, COMFY_QUANT), [], lines)


def interleave_halves(w, head_dim):
    """Each head's rows from rotate-half order to adjacent pairs: stored row
    2i is row i, stored row 2i + 1 is row i + head_dim / 2."""
    heads = w.shape[0] // head_dim
    return w.reshape(heads, 2, head_dim // 2, *w.shape[1:]).swapaxes(1, 2).reshape(w.shape)


GGUF_FORMS = [
    # form, architecture, model builder, our names of its tensors, cases
    ("ministral3.3b_gguf", gguf.MODEL_ARCH.MISTRAL3, lambda: ref_llm.ministral3(0)[0],
     ("ministral3.3b", "ministral3.3b_long")),
    ("gemma2_2b_gguf", gguf.MODEL_ARCH.GEMMA2, lambda: ref_llm.gemma2_model(), ("gemma2_2b", "gemma2_2b_long")),
    ("gemma3_12b_gguf", gguf.MODEL_ARCH.GEMMA3, lambda: ref_llm.gemma3(0)[0], ("gemma3_12b_16", "gemma3_12b_120")),
]
GEMMA = (gguf.MODEL_ARCH.GEMMA2, gguf.MODEL_ARCH.GEMMA3)


def to_gguf(arch, name, v, cfg):
    """What the converter stores for a tensor of the module."""
    if arch == gguf.MODEL_ARCH.MISTRAL3 and name.endswith(("q_proj.weight", "k_proj.weight")):
        return interleave_halves(v, cfg.head_dim)
    if arch in GEMMA and "norm" in name:
        return v + 1.0  # the module multiplies by (1 + weight)
    return v


def from_gguf(arch, name, v, cfg):
    if arch == gguf.MODEL_ARCH.MISTRAL3 and name.endswith(("q_proj.weight", "k_proj.weight")):
        return ref_llm.interleaved_to_halves(v, v.shape[0] // cfg.head_dim, cfg.head_dim)
    if arch in GEMMA and "norm" in name:
        return v - 1.0
    return v


def gguf_form(d, form, arch, build, cases):
    model = build()
    cfg = model.config
    names = gguf.get_tensor_name_map(arch, cfg.num_hidden_layers)
    path = os.path.join(d, form + ".gguf")
    w = gguf.GGUFWriter(path, gguf.MODEL_ARCH_NAMES[arch])
    w.add_block_count(cfg.num_hidden_layers)
    w.add_embedding_length(cfg.hidden_size)
    w.add_head_count(cfg.num_attention_heads)
    w.add_head_count_kv(cfg.num_key_value_heads)
    theirs = {}
    for k, v in model.state_dict().items():
        if "rotary" in k:
            continue
        short = names.get_name("model." + k, try_suffixes=(".weight", ".bias"))
        assert short is not None, k
        theirs[short] = k
        w.add_tensor(short, to_gguf(arch, k, v.detach().float(), cfg).numpy())
    w.write_header_to_file()
    w.write_kv_data_to_file()
    w.write_tensors_to_file()
    w.close()

    reader = gguf.GGUFReader(path)
    architecture = reader.fields["general.architecture"]
    architecture = bytes(architecture.parts[architecture.data[0]]).decode()
    back = type(model)(cfg).eval()
    own, lines = {}, []
    for t in reader.tensors:
        v = torch.from_numpy(np.array(t.data)).reshape([int(x) for x in reversed(t.shape)])
        k = theirs[t.name]
        own[k] = from_gguf(arch, k, v, cfg)
        ours = ref_llm.gemma3_engine_name(k) if arch == gguf.MODEL_ARCH.GEMMA3 else k
        lines.append(tensor_line(t.name, ref_llm.P + ours, v.shape, t.tensor_type.name, v))
    missing, unexpected = back.load_state_dict(own, strict=False)
    assert not unexpected and all("rotary" in m for m in missing), (missing, unexpected)
    for case in cases:
        n = ref_llm.read(case)[0]
        check(form, ref_llm.run(back, back.layers, n), case)
    write_list(form, "gguf.GGUFWriter of gguf %s" % importlib.metadata.version("gguf"),
               [("general.architecture", architecture)], lines)


def main():
    keep = sys.argv[sys.argv.index("--write") + 1] if "--write" in sys.argv else None
    torch.manual_seed(0)
    d = tempfile.mkdtemp()
    try:
        standalone(d)
        pruned(d)
        fp8(d)
        for form, arch, build, cases in GGUF_FORMS:
            gguf_form(d, form, arch, build, cases)
        if keep:
            os.makedirs(keep, exist_ok=True)
            for f in os.listdir(d):
                shutil.copy(os.path.join(d, f), keep)
    finally:
        shutil.rmtree(d)


if __name__ == "__main__":
    main()
