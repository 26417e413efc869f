#!/usr/bin/env python3
"""Reference runs of LoKr files as LyCORIS writes them, on the small SD 2.x
set and request of tools/ref/ref_lora_files.py (StableDiffusionPipeline,
v-prediction, Euler on the engine's 4-step "discrete" sigmas).

Each file is made the way a kohya-style trainer makes it:
lycoris.kohya.create_network(..., algo="lokr", ...) on the pipeline's UNet,
apply_to, save_weights. The preset is LyCORIS's "full" UNet set of module
classes (attention blocks, resnets, down- and upsamplers) and conv_in /
conv_out, without the time embedding and without the text encoder, whose
key forms are another matter than the factors checked here. Linear layers
get rank 4 and alpha 2, convolutions rank 3 and alpha 6 (kernel sizes > 1;
1x1 convolutions take the linear rank), so that most layers hold
factor pairs whose scale is not 1.

FORMS are the files: with use_tucker, convolutions with a kernel larger than
1x1 hold their second factor as a core lokr_t2 [r, r, kh, kw] with
lokr_w2_a [r, out] and lokr_w2_b [r, in] (w2 = t2 contracted with both, as
LyCORIS's rebuild_tucker), at factor -1 with decompose_both (the larger
first factors as pairs too) and at factor 4; without it, factor -1 with
decompose_both and full_matrix, the forms that already applied.

LyCORIS initialises lokr_w2_b (or lokr_w2) to zero; every factor is
overwritten before saving with fixture_tensor("lora:" + key, shape) times
the file's FACTOR, key being the name in the saved file, so no difference is
trivial. LyCORIS 4.1.3 does not read a Tucker LoKr file back, so every
reference is the network object that wrote the file, applied to the
pipeline's UNet and set to each multiplier of the form's SCALES.

Writes tests/fixtures/lora_files/sd2_lokr.json (the adapted layers, by
their key in the files; per form and layer its alpha and the shapes of its
factors, each holding fixture_tensor("lora:" + key + "." + factor name,
shape) times the form's factor; the cases; the request is that of sd2.json,
whose run without a LoRA is the plain reference) and per case the final
latent and image, little-endian float32.

    ATEN_CPU_CAPABILITY=default .refenv/bin/python tools/ref/ref_lora_lokr.py
"""
import importlib.metadata
import json
import os
import sys
import tempfile

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(__file__))
import ref_lora_files as F  # noqa: E402
from fixture_weights import fixture_tensor  # noqa: E402
from ref_common import scalar_normal_run  # noqa: E402

from lycoris import kohya  # noqa: E402
from safetensors import safe_open  # noqa: E402

OUT = F.OUT
PRESET = """enable_conv = true
unet_target_module = ["Transformer2DModel", "ResnetBlock2D", "Downsample2D", "Upsample2D"]
unet_target_name = ["conv_in", "conv_out"]
text_encoder_target_module = []
text_encoder_target_name = []
"""
NETWORK = dict(network_dim=4, network_alpha=2.0, conv_dim=3, conv_alpha=6.0)
FORMS = [
    dict(name="tucker", args=dict(use_tucker=True, factor=-1, decompose_both=True), factor=0.7, scales=(1.0, 0.7)),
    dict(name="tucker_f4", args=dict(use_tucker=True, factor=4), factor=0.7, scales=(1.0,)),
    dict(name="pairs", args=dict(factor=-1, decompose_both=True), factor=0.7, scales=(1.0,)),
    dict(name="full_matrix", args=dict(factor=-1, full_matrix=True), factor=0.7, scales=(1.0,)),
]


def make_network(pipe, preset, form):
    net = kohya.create_network(1.0, NETWORK["network_dim"], NETWORK["network_alpha"], None, pipe.text_encoder,
                               pipe.unet, algo="lokr", conv_dim=NETWORK["conv_dim"],
                               conv_alpha=NETWORK["conv_alpha"], preset=preset, **form["args"])
    assert not net.text_encoder_loras and net.unet_loras
    net.apply_to(pipe.text_encoder, pipe.unet, apply_text_encoder=False, apply_unet=True)
    return net


def fill(net, factor):
    """Every factor of the network set to its fixture values (alpha as
    LyCORIS set it); the state dict save_weights writes."""
    with torch.no_grad():
        for lora in net.unet_loras:
            for name, p in lora.named_parameters():
                if not name.startswith("lokr_"):
                    continue
                key = lora.lora_name + "." + name
                v = fixture_tensor("lora:" + key, tuple(p.shape)) * np.float32(factor)
                p.copy_(torch.from_numpy(np.ascontiguousarray(v)))
    return net.state_dict()


def read_saved(path, factor):
    """The saved file by layer: {layer: [alpha, {factor name: shape}]}, after
    checking that every factor holds its fixture values (so the C++ test
    writes the same file from the shapes) and every alpha is a scalar."""
    layers = {}
    with safe_open(path, "pt") as f:
        for key in sorted(f.keys()):
            t = f.get_tensor(key)
            assert t.dtype == torch.float32, key
            layer, part = key.split(".")
            entry = layers.setdefault(layer, [None, {}])
            if part == "alpha":
                assert t.dim() == 0, key
                entry[0] = float(t)
                continue
            want = fixture_tensor("lora:" + key, tuple(t.shape)) * np.float32(factor)
            assert np.array_equal(t.numpy(), want), key
            entry[1][part] = list(t.shape)
    assert all(e[0] is not None for e in layers.values())
    return layers


def write_record(path, record, layer_names, forms):
    """The record as JSON, a layer to a line (the lists are long)."""
    def rows(items):
        return "[\n" + ",\n".join(json.dumps(i, separators=(",", ":")) for i in items) + "\n]"

    head = json.dumps(record, indent=1)[:-2]
    parts = [head + ',\n "layers": ' + rows(layer_names) + ',\n "forms": [']
    for i, form in enumerate(forms):
        body = {k: v for k, v in form.items() if k != "layers"}
        text = json.dumps(body, indent=1)[:-2]
        parts.append(text + ',\n "layers": ' + rows(form["layers"]) + "\n}" + ("," if i + 1 < len(forms) else ""))
    parts.append("]\n}\n")
    with open(path, "w") as f:
        f.write("\n".join(parts))
    json.load(open(path))


def main():
    scalar_normal_run(OUT)
    meta = json.load(open(os.path.join(OUT, "..", "txt2img", "meta.json")))
    sigmas = next(c for c in meta["cases"] if c["name"] == "lighthouse")["sigmas"]
    forms, layer_names = [], None
    with tempfile.TemporaryDirectory() as tmp:
        preset = os.path.join(tmp, "preset.toml")
        with open(preset, "w") as f:
            f.write(PRESET)
        for form in FORMS:
            pipe = F.sd2_pipeline(tmp)
            net = make_network(pipe, preset, form)
            fill(net, form["factor"])
            path = os.path.join(tmp, form["name"] + ".safetensors")
            net.save_weights(path, torch.float32, None)
            layers = read_saved(path, form["factor"])
            if layer_names is None:
                layer_names = sorted(layers)
            assert sorted(layers) == layer_names, form["name"]
            cores = sum(1 for e in layers.values() if "lokr_t2" in e[1])
            assert (cores > 0) == bool(form["args"].get("use_tucker")), (form["name"], cores)
            print(form["name"], len(layers), "layers,", cores, "Tucker cores")
            cases = []
            for scale in form["scales"]:
                net.set_multiplier(scale)
                rec = F.sd2_run(pipe, "sd2_lokr_%s_%g" % (form["name"], scale), sigmas)
                rec["scale"] = scale
                cases.append(rec)
            forms.append(dict(name=form["name"], args=form["args"], factor=form["factor"], cases=cases,
                              layers=[layers[n] for n in layer_names]))
    record = {"torch": torch.__version__, "lycoris": importlib.metadata.version("lycoris-lora"), "network": NETWORK,
              "preset": PRESET}
    write_record(os.path.join(OUT, "sd2_lokr.json"), record, layer_names, forms)


if __name__ == "__main__":
    main()
