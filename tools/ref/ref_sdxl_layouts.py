#!/usr/bin/env python3
"""The tiny SDXL set (tools/ref/ref_sdxl.py) in the two layouts published SDXL
models come in, made and checked with the pinned libraries:
  * the diffusers folder, as StableDiffusionXLPipeline.save_pretrained
    writes it (unet/, text_encoder/ with the bare names of transformers 5's
    CLIPTextModel, text_encoder_2/ with CLIPTextModelWithProjection's). The
    autoencoder is the set's (its decoder is the pipeline's; its encoder,
    unused by text-to-image, has widths no AutoencoderKL configuration
    builds): it is handed to the pipeline as it is, and the folder's vae/
    is the set's diffusers form (tests/fixtures/vae);
  * the original single file: CLIP-L under
    "conditioner.embedders.0.transformer.text_model.", CLIP-G in the OpenCLIP
    form under "conditioner.embedders.1.model." (one fused in_proj per
    layer, the x.P text_projection, the transpose of the linear weight),
    the UNet and the autoencoder under the set's list names. The file is
    read back with StableDiffusionXLPipeline.from_single_file (diffusers' own
    converters) and must give the pipeline's UNet and text encoders bit for
    bit.
Both hold the weights of the set, and the plain SDXL request of
tools/ref/ref_ip_adapter.py (SDXL_GENERATE, no adapter) is run on the pipeline
read from the single file.

Writes into tests/fixtures/sdxl/:
  layouts.txt   per stored file of each layout ("file <path>" sections, the
                single file's text encoders as "file single"), one line per
                tensor: name, PyTorch shape, the set's value name(s) whose
                fixture values it holds ("a+b+c": joined along the first
                axis), their shape ("=" for the same) and "T" when the
                stored matrix is their transpose, "-" otherwise. The tensors
                are matched to the set's values by content, so the list says
                what the pinned libraries wrote, not what this script meant.
  layouts.json  the request, sigmas and the result files;
  layouts_latent_1x4x8x8.bin, layouts_image_1x3x64x64.bin  the pipeline's
                final latent and image on the "cpu" generator's noise;
  layouts_api_image_1x3x64x64.bin  its image on the Philox draws of the
                engine's default generator (the qd_sd_generate request).

    ATEN_CPU_CAPABILITY=default .refenv/bin/python tools/ref/ref_sdxl_layouts.py
"""
import hashlib
import json
import os
import sys
import tempfile

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(__file__))
import ref_sdxl as X  # noqa: E402
from ref_common import scalar_normal_run  # noqa: E402

FIXTURES = os.path.join(os.path.dirname(__file__), "..", "..", "tests", "fixtures")
OUT = os.path.join(FIXTURES, "sdxl")
G = "conditioner.embedders.1.model."
L = "conditioner.embedders.0.transformer.text_model."


def listed(path):
    out = []
    for line in open(path):
        line = line.strip()
        if line and not line.startswith("#"):
            name, shape = line.split(" ")
            out.append((name, tuple(int(s) for s in shape.split(","))))
    return out


def text_keys(spec):
    """The set's value names and shapes of one text tower (transformers
    names with the "text_model." scope)."""
    h, f = spec["hidden"], spec["intermediate"]
    keys = [("text_model.embeddings.token_embedding.weight", (49408, h)),
            ("text_model.embeddings.position_embedding.weight", (77, h)),
            ("text_model.final_layer_norm.weight", (h,)), ("text_model.final_layer_norm.bias", (h,))]
    for i in range(spec["layers"]):
        p = "text_model.encoder.layers.%d." % i
        for m in ("q_proj", "k_proj", "v_proj", "out_proj"):
            keys += [(p + "self_attn." + m + ".weight", (h, h)), (p + "self_attn." + m + ".bias", (h,))]
        for n in ("layer_norm1", "layer_norm2"):
            keys += [(p + n + ".weight", (h,)), (p + n + ".bias", (h,))]
        keys += [(p + "mlp.fc1.weight", (f, h)), (p + "mlp.fc1.bias", (f,)), (p + "mlp.fc2.weight", (h, f)),
                 (p + "mlp.fc2.bias", (h,))]
    if "projection" in spec:
        keys.append(("text_projection.weight", (spec["projection"], h)))
    return keys


def single_file_text():
    """(name, [value names], value shape, transposed) of the single file's
    text towers: CLIP-L in the transformers form, CLIP-G in OpenCLIP's."""
    rows = [(L + k[len("text_model."):], [k], s, False) for k, s in text_keys(X.CLIP_L)]
    g = dict(text_keys(X.CLIP_G))
    t = "text_model."
    rows += [(G + "token_embedding.weight", [t + "embeddings.token_embedding.weight"], None, False),
             (G + "positional_embedding", [t + "embeddings.position_embedding.weight"], None, False),
             (G + "ln_final.weight", [t + "final_layer_norm.weight"], None, False),
             (G + "ln_final.bias", [t + "final_layer_norm.bias"], None, False),
             (G + "text_projection", ["text_projection.weight"], None, True)]
    for i in range(X.CLIP_G["layers"]):
        src, dst = t + "encoder.layers.%d." % i, G + "transformer.resblocks.%d." % i
        for end in ("weight", "bias"):
            rows.append((dst + "attn.in_proj_" + end, [src + "self_attn.%s_proj.%s" % (m, end) for m in "qkv"], None,
                         False))
            for ours, theirs in (("self_attn.out_proj", "attn.out_proj"), ("layer_norm1", "ln_1"),
                                 ("layer_norm2", "ln_2"), ("mlp.fc1", "mlp.c_fc"), ("mlp.fc2", "mlp.c_proj")):
                rows.append((dst + theirs + "." + end, [src + ours + "." + end], None, False))
    return [(n, k, s if s is not None else g[k[0]], tr) for n, k, s, tr in rows]


def values(keys, shape, transposed):
    v = torch.cat([X.stored(k, shape) for k in keys], 0)
    return v.t().contiguous() if transposed else v


def digest(t):
    return hashlib.sha1(np.ascontiguousarray(t.detach().float().numpy()).tobytes()).hexdigest()


def value_index():
    """Content digest -> (value name, shape, transposed) for every tensor of
    the set (the transposes of matrices up to 4M values as well)."""
    index, clash = {}, set()

    def add(key, shape, transposed, t):
        d = digest(t)
        if d in index and index[d] != (key, shape, transposed):
            clash.add(d)
        index[d] = (key, shape, transposed)

    keys = listed(os.path.join(OUT, "unet_tensors.txt")) + listed(os.path.join(FIXTURES, "vae", "tensors.txt"))
    keys += text_keys(X.CLIP_L) + text_keys(X.CLIP_G)
    for key, shape in keys:
        v = X.stored(key, shape)
        add(key, shape, False, v)
        if v.dim() == 2 and v.numel() <= (1 << 22):
            add(key, shape, True, v.t().contiguous())
    for d in clash:
        del index[d]
    return index


def shape_text(shape):
    return ",".join(str(s) for s in shape) if len(shape) else "1"


def run_philox(pipe, case, sigmas):
    """The request as qd_sd_generate makes it: the engine's default Philox
    generator gives the initial noise (offset 0) and each ancestral step's
    noise (offsets 1, 2, ...), handed to the scheduler in its place."""
    import diffusers.schedulers.scheduling_euler_ancestral_discrete as EA
    import ref_sd_pipeline as P
    from ref_samplers import philox_randn
    calls = iter(range(1, 1000))

    def noise(shape, offset):
        bits = np.array(philox_randn(case["seed"], offset, int(np.prod(shape))), dtype=np.uint32)
        return torch.from_numpy(bits.view(np.float32).reshape(tuple(shape)).copy())

    original = EA.randn_tensor
    EA.randn_tensor = lambda shape, **kw: noise(shape, next(calls))
    real_randn = torch.randn
    shape = (1, 4, case["height"] // 8, case["width"] // 8)
    torch.randn = lambda *a, **kw: noise(shape, 0)
    try:
        return P.run(pipe, case, sigmas)
    finally:
        EA.randn_tensor = original
        torch.randn = real_randn


def main():
    from diffusers import StableDiffusionXLPipeline
    from safetensors import safe_open
    from safetensors.torch import save_file
    import ref_ip_adapter as IP
    import ref_sd_pipeline as P
    scalar_normal_run()
    keep = tempfile.TemporaryDirectory()
    tmp = keep.name
    ref = X.make_pipeline()
    ref.save_pretrained(os.path.join(tmp, "configs"))

    # The single file.
    sd = {}
    for name, shape in listed(os.path.join(OUT, "unet_tensors.txt")) + listed(
            os.path.join(FIXTURES, "vae", "tensors.txt")):
        sd[name] = X.stored(name, shape)
    text = single_file_text()
    for name, keys, shape, transposed in text:
        sd[name] = values(keys, shape, transposed)
    single = os.path.join(tmp, "sdxl.safetensors")
    save_file({k: v.contiguous() for k, v in sd.items()}, single)
    pipe = StableDiffusionXLPipeline.from_single_file(single, config=os.path.join(tmp, "configs"),
                                                      tokenizer=ref.tokenizer, tokenizer_2=ref.tokenizer_2,
                                                      scheduler=ref.scheduler, vae=ref.vae, local_files_only=True,
                                                      torch_dtype=torch.float32)
    pipe.set_progress_bar_config(disable=True)
    # diffusers' converters must give the set's weights: everything the
    # reference pipeline holds (its autoencoder encoder is not the set's).
    for part in ("unet", "text_encoder", "text_encoder_2"):
        mine, theirs = dict(getattr(pipe, part).state_dict()), dict(getattr(ref, part).state_dict())
        assert set(mine) == set(theirs), part
        for k, v in theirs.items():
            assert torch.equal(mine[k], v), "%s.%s differs after the single file's conversion" % (part, k)
    print("single file read back by from_single_file: same weights", flush=True)

    # The folder, and what each of its tensors holds.
    folder = os.path.join(tmp, "folder")
    pipe.save_pretrained(folder)
    index = value_index()
    lines = ["# The tiny SDXL set as the pinned libraries store it (tools/ref/ref_sdxl_layouts.py): name, PyTorch shape,",
             "# value name(s) ('+' joins along the first axis), their shape ('=' same), 'T' transposed or '-'."]
    for sub in ("unet/diffusion_pytorch_model.safetensors", "text_encoder/model.safetensors",
                "text_encoder_2/model.safetensors"):
        lines.append("file " + sub)
        with safe_open(os.path.join(folder, sub), "pt") as f:
            for name in sorted(f.keys()):
                t = f.get_tensor(name)
                assert t.dtype == torch.float32, (sub, name, t.dtype)
                found = index.get(digest(t))
                assert found is not None, "%s: %s holds none of the set's values" % (sub, name)
                key, shape, transposed = found
                same = tuple(shape) == tuple(t.shape)
                lines.append("%s %s %s %s %s" % (name, shape_text(t.shape), key, "=" if same else shape_text(shape),
                                                 "T" if transposed else "-"))
    lines.append("file single")
    for name, keys, shape, transposed in text:
        stored = tuple(sd[name].shape)
        lines.append("%s %s %s %s %s" % (name, shape_text(stored), "+".join(keys),
                                         "=" if tuple(shape) == stored else shape_text(shape),
                                         "T" if transposed else "-"))
    with open(os.path.join(OUT, "layouts.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")

    # The request on the pipeline read from the single file.
    case = dict(IP.SDXL_GENERATE, name="layouts")
    meta = json.load(open(os.path.join(FIXTURES, "txt2img", "meta.json")))
    sigmas = next(c for c in meta["cases"] if c["steps"] == case["steps"])["sigmas"]
    latent, image = P.run(pipe, case, sigmas)
    out = {k: v for k, v in case.items() if not k.endswith("_ids") and not k.startswith("ip_")}
    out["sigmas"] = [float(s) for s in sigmas]
    out["latent_file"] = "layouts_latent_1x4x%dx%d.bin" % tuple(latent.shape[2:])
    out["image_file"] = "layouts_image_1x3x%dx%d.bin" % (case["height"], case["width"])
    P.save(latent, OUT, out["latent_file"])
    P.save(image, OUT, out["image_file"])
    # The same request as qd_sd_generate asks for it.
    _, api_image = run_philox(pipe, case, sigmas)
    out["api_image_file"] = "layouts_api_image_1x3x%dx%d.bin" % (case["height"], case["width"])
    P.save(api_image, OUT, out["api_image_file"])
    # The same set ran the plain request of the IP-Adapter fixtures.
    plain = np.fromfile(os.path.join(FIXTURES, "ip_adapter", "fox_ip_sdxl_plain_latent_1x4x8x8.bin"), dtype="<f4")
    print("latent |max| %.3f, vs the IP-Adapter plain run %.3g" % (float(latent.abs().max()),
                                                                   float(np.abs(latent.numpy().ravel() - plain).max())))
    import diffusers
    import transformers
    with open(os.path.join(OUT, "layouts.json"), "w") as f:
        json.dump({"torch": torch.__version__, "diffusers": diffusers.__version__,
                   "transformers": transformers.__version__, "case": out}, f, indent=1)
        f.write("\n")


if __name__ == "__main__":
    main()
