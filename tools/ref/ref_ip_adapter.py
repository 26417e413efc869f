#!/usr/bin/env python3
"""Reference outputs of the IP-Adapter image projection and of one whole SD
1.x request with an IP-Adapter image, from diffusers.

Projections: diffusers' ImageProjection (the single linear layer) and
IPAdapterPlusImageProjection (the perceiver resampler), filled with the
shared fixture values under the names of the published adapter files
(tools/test_model/ip_adapter.cpp writes the same files); the resampler's
names are mapped onto diffusers' modules as its IP-Adapter loader maps them
(to_kv split into to_k and to_v, norm1/norm2 -> ln0/ln1, "1.0/1.1/1.3" ->
ff). F16 cases round matrices through float16 (the file stores them so) and
compute in float32. Inputs are the fixture streams (values 2u - 1) named
"input.ip_adapter.*".

Generation (--generate): tools/ref/ref_sd_pipeline.py's StableDiffusionPipeline
on the tiny SD 1.x set with a tiny CLIPVisionModelWithProjection (hidden 64,
2 heads, 3 layers, projection 48, GELU: tools/test_model/clip_vision.cpp)
as image_encoder, the adapter loaded with load_ip_adapter from a local
safetensors file in the published layout, set_ip_adapter_scale(strength),
and the IP image handed in as the CLIP pixel tensor of a 224 x 224 image
(no resize is needed at that size; the engine's preprocessing normalises
with the same means and deviations).

Forms (--generate-forms): each adapter form (the simple projection, the plus
resampler, a second resampler geometry) on the SD 1.x and the SDXL set,
unguided and guided, at two scales, through the family's pipeline
(generate_forms).

Legacy files (--check-legacy FILE...): the adapter files the test tools
write in torch.save's legacy serialisation, read back with torch.load and
compared with what torch.save writes for the same object (check_legacy).

Writes tests/fixtures/ip_adapter/.
"""
import json
import os
import sys
import tempfile

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(__file__))
from fixture_weights import conv_kernel_as_held, fixture_tensor, uniform_pm1  # noqa: E402
from ref_common import scalar_normal_run  # noqa: E402
from diffusers.models.embeddings import ImageProjection, IPAdapterPlusImageProjection  # noqa: E402

OUT = os.path.join(os.path.dirname(__file__), "..", "..", "tests", "fixtures", "ip_adapter")

# name, form, sizes, input shape (PyTorch order), f16
CASES = [
    {"name": "simple", "resampler": False, "image_width": 1024, "tokens": 4, "token_width": 768, "batch": 1,
     "f16": False},
    {"name": "simple_f16_b2", "resampler": False, "image_width": 1024, "tokens": 4, "token_width": 768,
     "batch": 2, "f16": True},
    {"name": "resampler_h20", "resampler": True, "image_width": 64, "tokens": 16, "token_width": 256,
     "dim": 1280, "depth": 4, "ff_inner": 320, "image_tokens": 257, "batch": 2, "f16": False},
    {"name": "resampler_gap", "resampler": True, "image_width": 64, "tokens": 8, "token_width": 96,
     "dim": 128, "depth": 5, "missing": [3], "ff_inner": 256, "image_tokens": 20, "batch": 1, "f16": False},
    {"name": "resampler_f16", "resampler": True, "image_width": 64, "tokens": 8, "token_width": 96,
     "dim": 128, "depth": 2, "ff_inner": 256, "image_tokens": 20, "batch": 2, "f16": True},
]


def value(name, shape, f16):
    v = fixture_tensor(name, shape)
    if f16 and len(shape) > 1:
        v = v.astype(np.float16).astype(np.float32)
    return torch.from_numpy(np.ascontiguousarray(v))


def simple_projection(c):
    m = ImageProjection(image_embed_dim=c["image_width"], cross_attention_dim=c["token_width"],
                        num_image_text_embeds=c["tokens"]).eval()
    names = {"image_embeds.weight": "image_proj.proj.weight", "image_embeds.bias": "image_proj.proj.bias",
             "norm.weight": "image_proj.norm.weight", "norm.bias": "image_proj.norm.bias"}
    with torch.no_grad():
        for n, p in m.named_parameters():
            p.copy_(value(names[n], tuple(p.shape), c["f16"]))
    return m


def resampler(c):
    depth = c["depth"] if not c.get("missing") else min(c["missing"])
    dim = c["dim"]
    m = IPAdapterPlusImageProjection(embed_dims=c["image_width"], output_dims=c["token_width"], hidden_dims=dim,
                                     depth=depth, dim_head=64, heads=dim // 64, num_queries=c["tokens"],
                                     ffn_ratio=c["ff_inner"] / dim).eval()
    p = "image_proj."
    src = {"latents": p + "latents"}
    for n in ("proj_in", "proj_out", "norm_out"):
        for k in ("weight", "bias"):
            src["%s.%s" % (n, k)] = "%s%s.%s" % (p, n, k)
    halves = {}
    for i in range(depth):
        lo, ld = "%slayers.%d." % (p, i), "layers.%d." % i
        for k in ("weight", "bias"):
            src[ld + "ln0." + k] = lo + "0.norm1." + k
            src[ld + "ln1." + k] = lo + "0.norm2." + k
            src[ld + "ff.0." + k] = lo + "1.0." + k
        src[ld + "attn.to_q.weight"] = lo + "0.to_q.weight"
        src[ld + "attn.to_out.0.weight"] = lo + "0.to_out.weight"
        src[ld + "ff.1.net.0.proj.weight"] = lo + "1.1.weight"
        src[ld + "ff.1.net.2.weight"] = lo + "1.3.weight"
        halves[ld + "attn.to_k.weight"] = (lo + "0.to_kv.weight", 0)
        halves[ld + "attn.to_v.weight"] = (lo + "0.to_kv.weight", 1)
    with torch.no_grad():
        for n, t in m.named_parameters():
            if n in halves:
                name, h = halves[n]
                full = value(name, (2 * dim, dim), c["f16"])
                t.copy_(full.chunk(2, dim=0)[h])
            else:
                t.copy_(value(src[n], tuple(t.shape), c["f16"]))
    return m


def write(path, shape, values):
    """Shape line (ggml order), then the values."""
    with open(path, "w") as f:
        f.write(" ".join(str(s) for s in shape) + "\n")
        f.write(" ".join("%.8g" % v for v in values.reshape(-1)) + "\n")


def projections():
    torch.set_num_threads(4)
    for c in CASES:
        if c["resampler"]:
            shape = (c["batch"], c["image_tokens"], c["image_width"])
            x = torch.from_numpy(uniform_pm1("input.ip_adapter." + c["name"], int(np.prod(shape))).reshape(shape))
            with torch.no_grad():
                y = resampler(c)(x)
        else:
            shape = (c["batch"], c["image_width"])
            x = torch.from_numpy(uniform_pm1("input.ip_adapter." + c["name"], int(np.prod(shape))).reshape(shape))
            with torch.no_grad():
                y = simple_projection(c)(x)
        write(os.path.join(OUT, c["name"] + ".txt"), list(reversed(y.shape)), y.numpy())
        print(c["name"], tuple(y.shape), "peak %.4g" % float(y.abs().max()))
    with open(os.path.join(OUT, "projections.json"), "w") as f:
        json.dump({"torch": torch.__version__, "cases": CASES}, f, indent=1)
        f.write("\n")


# ------------------------------------------------------------------ generation

TOWER = {"hidden": 64, "intermediate": 128, "heads": 2, "layers": 3, "projection": 48}
GENERATE = {"name": "fox_ip", "prompt_ids": [320, 736, 3240, 530, 518, 2583, 267, 2870, 3086],
            "prompt": "a red fox in the snow, oil painting", "negative_prompt": "", "negative_ids": [],
            "seed": 42, "steps": 4, "cfg_scale": 7.0, "eta": 1.0, "width": 64, "height": 64,
            "ip_adapter_strength": 0.8}


def ip_image_bytes(size=224):
    u = uniform_pm1("input.ip_adapter.image", size * size * 3)
    v = (u + np.float32(1.0)) * np.float32(0.5) * np.float32(255.0)
    return np.floor(v + np.float32(0.5)).astype(np.uint8).reshape(size, size, 3)


def tower():
    from transformers import CLIPVisionConfig, CLIPVisionModelWithProjection
    cfg = CLIPVisionConfig(hidden_size=TOWER["hidden"], intermediate_size=TOWER["intermediate"],
                           num_attention_heads=TOWER["heads"], num_hidden_layers=TOWER["layers"],
                           projection_dim=TOWER["projection"], image_size=224, patch_size=14, hidden_act="gelu",
                           layer_norm_eps=1e-5)
    m = CLIPVisionModelWithProjection(cfg).eval()
    with torch.no_grad():
        for n, p in m.named_parameters():
            p.copy_(torch.from_numpy(np.ascontiguousarray(conv_kernel_as_held(fixture_tensor(n, tuple(p.shape))))))
    return m


SD1_LAYERS = [(2 * i + 1, w) for i, w in
              enumerate([32, 32, 64, 64, 128, 128, 128, 128, 128, 64, 64, 64, 32, 32, 32, 128])]


def sdxl_layers():
    """tools/test_model/ip_adapter.cpp ip_adapter_tiny_sdxl_layers: (blocks,
    width) of each attention layer of the tiny SDXL UNet in the files' order."""
    out = []
    for blocks, w in [(2, 64), (2, 64), (10, 128), (10, 128), (10, 128), (10, 128), (10, 128), (2, 64), (2, 64),
                      (2, 64), (10, 128)]:
        for _ in range(blocks):
            out.append((2 * len(out) + 1, w))
    return out


def adapter_file(path, layers=SD1_LAYERS, cw=768, resampler=None):
    """An adapter of a generation test in the published safetensors layout
    (tools/test_model/ip_adapter.cpp): the simple form (4 tokens of cw over
    the tower's projection), or with resampler = {"dim", "ff_inner",
    "tokens"} the perceiver resampler over the tower's hidden states, with
    the 4 layers diffusers' loader reads. Without a path, only returns the
    tensors."""
    t = {}

    def add(name, shape):
        t[name] = torch.from_numpy(np.ascontiguousarray(fixture_tensor(name, shape)))

    def norm(name, width):
        add(name + ".weight", (width,))
        add(name + ".bias", (width,))

    p = "image_proj."
    if resampler is None:
        tokens = 4
        add(p + "proj.weight", (tokens * cw, TOWER["projection"]))
        add(p + "proj.bias", (tokens * cw,))
        norm(p + "norm", cw)
    else:
        dim, inner = resampler["dim"], resampler["ff_inner"]
        add(p + "latents", (1, resampler["tokens"], dim))
        add(p + "proj_in.weight", (dim, TOWER["hidden"]))
        add(p + "proj_in.bias", (dim,))
        add(p + "proj_out.weight", (cw, dim))
        add(p + "proj_out.bias", (cw,))
        norm(p + "norm_out", cw)
        for i in range(4):
            lp = "%slayers.%d." % (p, i)
            norm(lp + "0.norm1", dim)
            norm(lp + "0.norm2", dim)
            add(lp + "0.to_q.weight", (dim, dim))
            add(lp + "0.to_kv.weight", (2 * dim, dim))
            add(lp + "0.to_out.weight", (dim, dim))
            norm(lp + "1.0", dim)
            add(lp + "1.1.weight", (inner, dim))
            add(lp + "1.3.weight", (dim, inner))
    for i, w in layers:
        add("ip_adapter.%d.to_k_ip.weight" % i, (w, cw))
        add("ip_adapter.%d.to_v_ip.weight" % i, (w, cw))
    if path is not None:
        from safetensors.torch import save_file
        save_file(t, path)
    return t


def ip_pixels():
    img = ip_image_bytes()
    x = torch.from_numpy(img.astype(np.float32) / np.float32(255.0)).permute(2, 0, 1).unsqueeze(0)
    mean = torch.tensor([0.48145466, 0.4578275, 0.40821073]).view(1, 3, 1, 1)
    std = torch.tensor([0.26862954, 0.26130258, 0.27577711]).view(1, 3, 1, 1)
    return (x - mean) / std


def save_run(pipe, case, sigmas, pixels, latent, image, out):
    """Writes a run's final latent and image under out's file names, and
    records how far the same request without the adapter's image is from it
    (the test's bounds must be well inside that gap). Leaves the adapter's
    scale at 0."""
    import ref_sd_pipeline as P
    P.save(latent, OUT, out["latent_file"])
    P.save(image, OUT, out["image_file"])
    pipe.set_ip_adapter_scale(0.0)
    plain, _ = P.run(pipe, case, sigmas, ip_adapter_image=pixels)
    out["latent_gap_without_image"] = float((plain - latent).abs().max())


def generate():
    import ref_sd_pipeline as P
    scalar_normal_run()
    case = dict(GENERATE)
    meta = json.load(open(os.path.join(OUT, "..", "txt2img", "meta.json")))
    sigmas = next(c for c in meta["cases"] if c["steps"] == case["steps"])["sigmas"]
    pipe = P.make_pipeline(P.kl_autoencoder())
    pipe.register_modules(image_encoder=tower())
    tmp = tempfile.mkdtemp()
    adapter_file(os.path.join(tmp, "ip.safetensors"))
    pipe.load_ip_adapter(tmp, subfolder="", weight_name="ip.safetensors", image_encoder_folder=None)
    pipe.set_ip_adapter_scale(case["ip_adapter_strength"])
    pixels = ip_pixels()
    latent, image = P.run(pipe, case, sigmas, ip_adapter_image=pixels)
    shape = tuple(latent.shape)
    out = {k: v for k, v in case.items() if not k.endswith("_ids")}
    out.update({"sigmas": [float(s) for s in sigmas], "tower": TOWER,
                "latent_file": "%s_latent_1x4x%dx%d.bin" % (case["name"], shape[2], shape[3]),
                "image_file": "%s_image_1x3x%dx%d.bin" % (case["name"], case["height"], case["width"]),
                "ip_image": "input.ip_adapter.image"})
    save_run(pipe, case, sigmas, pixels, latent, image, out)
    print(case["name"], "latent |max| %.3f" % float(latent.abs().max()), "gap without image %.4f"
          % out["latent_gap_without_image"])
    import diffusers
    with open(os.path.join(OUT, "generate.json"), "w") as f:
        json.dump({"torch": torch.__version__, "diffusers": diffusers.__version__, "case": out}, f, indent=1)
        f.write("\n")


SDXL_GENERATE = dict(GENERATE, name="fox_ip_sdxl", negative_prompt="blurry",
                     negative_ids=[21977])


def generate_sdxl():
    """The same request on the tiny SDXL set (tools/ref/ref_sdxl.py) with
    StableDiffusionXLPipeline: the adapter (4 tokens of 2048) on every one of
    its 70 cross-attention layers. Also the run without the image (the
    adapter at scale 0 adds exactly nothing), the engine's plain SDXL
    request."""
    import ref_sd_pipeline as P
    import ref_sdxl as X
    scalar_normal_run()
    case = dict(SDXL_GENERATE)
    meta = json.load(open(os.path.join(OUT, "..", "txt2img", "meta.json")))
    sigmas = next(c for c in meta["cases"] if c["steps"] == case["steps"])["sigmas"]
    pipe = X.make_pipeline()
    pipe.register_modules(image_encoder=tower())
    tmp = tempfile.mkdtemp()
    adapter_file(os.path.join(tmp, "ip.safetensors"), sdxl_layers(), 2048)
    pipe.load_ip_adapter(tmp, subfolder="", weight_name="ip.safetensors", image_encoder_folder=None)
    pixels = ip_pixels()
    out = {k: v for k, v in case.items() if not k.endswith("_ids")}
    out.update({"sigmas": [float(s) for s in sigmas], "tower": TOWER, "ip_image": "input.ip_adapter.image"})
    runs = {}
    for tag, scale in (("image", case["ip_adapter_strength"]), ("plain", 0.0)):
        pipe.set_ip_adapter_scale(scale)
        latent, image = P.run(pipe, case, sigmas, ip_adapter_image=pixels)
        shape = tuple(latent.shape)
        out[tag + "_latent_file"] = "%s_%s_latent_1x4x%dx%d.bin" % (case["name"], tag, shape[2], shape[3])
        out[tag + "_image_file"] = "%s_%s_image_1x3x%dx%d.bin" % (case["name"], tag, case["height"], case["width"])
        P.save(latent, OUT, out[tag + "_latent_file"])
        P.save(image, OUT, out[tag + "_image_file"])
        runs[tag] = latent
        print(tag, "latent |max| %.3f" % float(latent.abs().max()))
    out["latent_gap_without_image"] = float((runs["plain"] - runs["image"]).abs().max())
    print("gap without image %.4f" % out["latent_gap_without_image"])
    import diffusers
    with open(os.path.join(OUT, "generate_sdxl.json"), "w") as f:
        json.dump({"torch": torch.__version__, "diffusers": diffusers.__version__, "case": out}, f, indent=1)
        f.write("\n")


# ------------------------------------------------------------------ the forms

# The projection of each adapter form (tests/ip_adapter/test_ip_adapter_forms.cpp
# builds the same files): the simple form; the plus form's resampler (16
# tokens, 64-wide heads, feed-forward 4 x its width, 4 layers as published);
# the plus-face files have the plus layout, here at another width and head
# count (one head) so that a second resampler geometry runs.
FORMS = {"basic": None, "plus": {"dim": 128, "ff_inner": 512, "tokens": 16},
         "face": {"dim": 64, "ff_inner": 256, "tokens": 16}}
# family, form, guidance, adapter scale, file kinds the engine reads (the
# pipeline reads every one from safetensors: the values are the same):
# "bin" is the checkpoint in torch.save's zip form, "legacy" the same
# checkpoint in its legacy serialisation; a run read from several kinds is
# one case per kind over the same reference files.
FORM_CASES = [
    ("sd1", "basic", 1.0, 1.0, ("bin", "legacy")), ("sd1", "basic", 5.0, 0.5, "safetensors"),
    ("sd1", "plus", 1.0, 0.5, "safetensors"), ("sd1", "plus", 5.0, 1.0, ("bin", "legacy")),
    ("sd1", "face", 1.0, 1.0, "bin"), ("sd1", "face", 5.0, 0.5, "safetensors"),
    ("sdxl", "basic", 1.0, 0.5, "safetensors"), ("sdxl", "basic", 5.0, 1.0, "bin"),
    ("sdxl", "plus", 1.0, 1.0, "bin"), ("sdxl", "plus", 5.0, 0.5, "safetensors"),
    ("sdxl", "face", 1.0, 0.5, "bin"), ("sdxl", "face", 5.0, 1.0, "safetensors"),
]
FORM_SIZE = 64


def generate_forms():
    """Each case of FORM_CASES through the family's pipeline with the adapter
    loaded by load_ip_adapter and the 224 x 224 picture as the pixel tensor
    (its unconditional input is then the pipeline's own: a zero embedding
    for the simple form, the tower's hidden states of the zero pixel tensor
    for a resampler). Also, how far each run is from the same request
    without the image, and for a guided resampler case from the run whose
    unconditional hidden states are zeros (the gaps the test's bounds must
    stay well inside)."""
    import ref_sd_pipeline as P
    import ref_sdxl as X
    scalar_normal_run()
    meta = json.load(open(os.path.join(OUT, "..", "txt2img", "meta.json")))
    sigmas = next(c for c in meta["cases"] if c["steps"] == GENERATE["steps"])["sigmas"]
    pixels = ip_pixels()
    pipes = {}
    cases = []
    for family, form, cfg, scale, kind in FORM_CASES:
        if (family, form) not in pipes:
            pipe = P.make_pipeline(P.kl_autoencoder()) if family == "sd1" else X.make_pipeline()
            pipe.register_modules(image_encoder=tower())
            tmp = tempfile.mkdtemp()
            layers, cw = (SD1_LAYERS, 768) if family == "sd1" else (sdxl_layers(), 2048)
            adapter_file(os.path.join(tmp, "ip.safetensors"), layers, cw, FORMS[form])
            pipe.load_ip_adapter(tmp, subfolder="", weight_name="ip.safetensors", image_encoder_folder=None)
            pipes[(family, form)] = pipe
        pipe = pipes[(family, form)]
        base = GENERATE if family == "sd1" else SDXL_GENERATE
        name = "%s_%s_cfg%g_s%g" % (family, form, cfg, scale)
        case = dict(base, name=name, cfg_scale=cfg, ip_adapter_strength=scale, width=FORM_SIZE, height=FORM_SIZE)
        pipe.set_ip_adapter_scale(scale)
        latent, image = P.run(pipe, case, sigmas, ip_adapter_image=pixels)
        out = {k: v for k, v in case.items() if not k.endswith("_ids")}
        out.update({"family": family, "form": form, "file": kind,
                    "latent_file": name + "_latent_1x4x%dx%d.bin" % (FORM_SIZE // 8, FORM_SIZE // 8),
                    "image_file": name + "_image_1x3x%dx%d.bin" % (FORM_SIZE, FORM_SIZE)})
        save_run(pipe, case, sigmas, pixels, latent, image, out)
        line = "%-22s latent |max| %.3f, gap without image %.4f" % (name, float(latent.abs().max()),
                                                                     out["latent_gap_without_image"])
        if FORMS[form] is not None and cfg > 1:
            # The request with zero hidden states for the unconditional pass.
            pipe.set_ip_adapter_scale(scale)
            with torch.no_grad():
                states = pipe.image_encoder(pixels, output_hidden_states=True).hidden_states[-2]
            embeds = [torch.cat([torch.zeros_like(states), states])[:, None]]
            zero_latent, zero_image = P.run(pipe, case, sigmas, ip_adapter_image_embeds=embeds)
            out["latent_gap_zero_uncond"] = float((zero_latent - latent).abs().max())
            out["image_gap_zero_uncond"] = float((zero_image - image).abs().max())
            line += ", gap with zero unconditional states %.4f (pixels %.4f)" % (out["latent_gap_zero_uncond"],
                                                                              out["image_gap_zero_uncond"])
        print(line)
        for k in (kind,) if isinstance(kind, str) else kind:
            cases.append(dict(out, file=k))
    import diffusers
    import transformers
    with open(os.path.join(OUT, "forms.json"), "w") as f:
        json.dump({"torch": torch.__version__, "diffusers": diffusers.__version__,
                   "transformers": transformers.__version__, "tower": TOWER, "forms": FORMS,
                   "ip_image": "input.ip_adapter.image", "sigmas": [float(x) for x in sigmas], "cases": cases},
                  f, indent=1)
        f.write("\n")


# ------------------------------------------------------------------ legacy files

def legacy_layout(path):
    """A legacy-serialised torch.save file as (the pickles' opcodes with
    their arguments, each storage's bytes), the storage keys replaced by
    their order of first use in the object's pickle: torch.save's own keys
    are addresses, so two saves of the same object differ only there."""
    import io
    import pickletools
    data = open(path, "rb").read()
    f = io.BytesIO(data)
    pickles = []
    for _ in range(5):
        pickles.append([(op.name, arg) for op, arg, _ in pickletools.genops(f)])
        f.seek(f.tell())
    keys = [arg for name, arg in pickles[4] if name == "BINUNICODE"]
    order = {}
    for name, arg in pickles[3]:
        if name == "BINUNICODE" and arg in keys:
            order.setdefault(arg, len(order))
    assert sorted(order) == sorted(keys)
    # The key list is sorted by the keys themselves: only its shape compares.
    pickles = [[(n, ("<storage>" if i == 4 else "<storage %d>" % order[a]) if n == "BINUNICODE" and a in order
                 else a) for n, a in p] for i, p in enumerate(pickles)]
    # Storage element sizes in the order of first use, from the loaded object.
    obj = torch.load(path, weights_only=True)
    sizes = [t.element_size() for g in obj.values() for t in g.values()]
    storages = {}
    pos = f.tell()
    for k in sorted(keys):
        count = int.from_bytes(data[pos:pos + 8], "little")
        n = count * sizes[order[k]]
        storages[order[k]] = data[pos:pos + 8 + n]
        pos += 8 + n
    assert pos == len(data), "%d bytes after the storages" % (len(data) - pos)
    return pickles, storages


def check_legacy(paths):
    """Checks adapter files the test tools wrote in the legacy serialisation
    (tests/ip_adapter/test_ip_adapter_forms.cpp's *_legacy.bin in the test
    model cache): torch.load reads them (with and without weights_only) as
    the SD 1.x adapter of their form, and torch.save of what it read, in
    legacy mode, writes the same pickles and storages (keys aside)."""
    for path in paths:
        form = next(f for f in FORMS if "_form_%s_" % f in os.path.basename(path))
        expected = adapter_file(None, SD1_LAYERS, 768, FORMS[form])
        for weights_only in (True, False):
            obj = torch.load(path, weights_only=weights_only)
            flat = {g + "." + k: v for g, d in obj.items() for k, v in d.items()}
            assert list(obj) == ["image_proj", "ip_adapter"], list(obj)
            assert sorted(flat) == sorted(expected), sorted(set(flat) ^ set(expected))
            for k, v in expected.items():
                assert flat[k].dtype == torch.float32 and torch.equal(flat[k], v), k
        again = os.path.join(tempfile.mkdtemp(), "again.bin")
        torch.save(obj, again, _use_new_zipfile_serialization=False)
        ours, theirs = legacy_layout(path), legacy_layout(again)
        assert ours[0] == theirs[0], next(
            (i, j, a, b) for i, (p, q) in enumerate(zip(ours[0], theirs[0])) for j, (a, b) in enumerate(zip(p, q))
            if a != b)
        assert ours[1] == theirs[1]
        print("%s: %d tensors as written, torch.save writes the same file (storage keys aside)" % (path, len(flat)))


if __name__ == "__main__":
    if "--check-legacy" in sys.argv:
        check_legacy(sys.argv[sys.argv.index("--check-legacy") + 1:])
        sys.exit(0)
    os.makedirs(OUT, exist_ok=True)
    if "--generate-forms" in sys.argv:
        generate_forms()
    elif "--generate-sdxl" in sys.argv:
        generate_sdxl()
    elif "--generate" in sys.argv:
        generate()
    else:
        projections()
