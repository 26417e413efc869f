#!/usr/bin/env python3
"""Reference runs of adapter files as the training tools write them, on the
tiny SDXL, SD 2.x and SD 3.x sets (the pipelines of tools/ref/ref_sdxl.py and
tools/ref/ref_sd3.py, the requests of tools/ref/ref_lora_pipelines_image.py's
"sdxl" and "sd3" families; the SD 2.x one below), and the trainer keys of every family's layers
(trainer_keys). The SD 3.x form is described at run_sd3.

The SDXL file is written by LyCORIS itself, as kohya-style trainers do with
"--network_module lycoris.kohya --network_args algo=lora":
lycoris.kohya.create_network(...) over the pipeline's UNet and both text
encoders with its default preset "full" (every transformer, resnet,
down- and upsampler, conv_in / conv_out and time_embedding.linear_1/_2 by
name). On a diffusers UNet that preset stops on a duplicated name, as
time_embedding is a TimestepEmbedding of its class list and stands in its
name list too: the class comes out of the list, and its name list gains
add_embedding.linear_1/_2 (SDXL's other TimestepEmbedding), so both
embedders are adapted. The algorithm "lora" is LoCon on the convolutions.
Every factor is fixture_tensor("lora:" + key, shape), some scaled (ALGOS);
alpha ALPHA on rank RANK. save_weights writes the file; the text
encoders are transformers 5 CLIPTextModel, whose module tree has no
"text_model" level (its keys come out as "lora_te1_encoder_layers_N_…"), and
CLIPTextModelWithProjection, which keeps it ("lora_te2_text_model_…").

The reference is LyCORIS applying that file to a fresh pipeline
(create_network_from_weights, apply_to, set_multiplier) at each scale of
SCALES. The same factors under the original-model names kohya's SDXL
trainer uses ("lora_unet_input_blocks_4_1_transformer_blocks_0_attn1_to_q",
"lora_unet_time_embed_0", "lora_unet_label_emb_0_0", "lora_te1_text_model_…")
adapt the same layers, so the same runs are their reference too.

The SDXL file is written once per algorithm of ALGOS ("lora": LoCon on the
convolutions; "loha").

The SD 2.x file ("sd2") is LyCORIS's of the same preset and algorithm
"lora" on the SD 2.x set's UNet (one TimestepEmbedding, time_embedding) and
its one text encoder, handed over alone as a trainer does for SD 1.x / 2.x,
so its keys are "lora_te_encoder_layers_N_…" (transformers 5, no
"text_model" level); the pipeline and request are those of
tools/ref/ref_lora_files.py's SD 2.x case (v-prediction, Euler). The
reference is LyCORIS applying the file as for SDXL; the file is recorded in
LyCORIS's names only.

Writes tests/fixtures/lora_trainer_forms/<family>_<algo>.json (its forms, the
file as a table of modules with their name in each form, the shapes of
their factors and alpha; the request; the cases) and per scale the final latent
and the image, little-endian float32.

    ATEN_CPU_CAPABILITY=default .refenv/bin/python tools/ref/ref_lora_trainer_forms.py [keys] [sdxl] [sd3] [sd2]

"keys" writes tests/fixtures/lora_trainer_forms/keys.txt (see
trainer_keys); "sd3" the SD 3.x trainer form (see run_sd3); "sd2" the SD
2.x file; without arguments all four.
"""
import copy
import json
import os
import sys
import tempfile

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(__file__))
from fixture_weights import fixture_tensor  # noqa: E402
from ref_common import fixtures, scalar_normal_run, write_generated  # noqa: E402
from ref_lora_pipelines_image import sd_request, txt2img_sigmas, write_json  # noqa: E402

OUT = fixtures("lora_trainer_forms")
SCALES = (1.0, 0.7)
RANK, ALPHA = 4, 2.0
# The algorithms of the SDXL file: the factors of each that are scaled, and
# by what (lora_up of LoRA / LoCon; the first factor of both LoHa pairs, so
# that the product of the two pairs changes the picture about as much).
ALGOS = {"lora": (0.5, ("lora_up.weight",)), "loha": (3.0, ("hada_w1_a", "hada_w2_a"))}


def preset_file(tmp, unet):
    """LyCORIS's "full" preset as a diffusers UNet can take it, as a preset
    file (what a trainer's "preset=<file>" network argument reads): the
    class TimestepEmbedding out of its list, the layers of every embedder of
    that class in its name list instead."""
    import toml
    from diffusers.models.embeddings import TimestepEmbedding
    from lycoris.config import BUILTIN_PRESET_CONFIGS
    p = BUILTIN_PRESET_CONFIGS["full"].to_dict()
    p["unet_target_module"] = [m for m in p["unet_target_module"] if m != "TimestepEmbedding"]
    names = list(p["unet_target_name"])
    for embedder, m in unet.named_modules():
        if isinstance(m, TimestepEmbedding):
            names += [n for n in (embedder + ".linear_1", embedder + ".linear_2") if n not in names]
    p["unet_target_name"] = names
    path = os.path.join(tmp, "preset.toml")
    with open(path, "w") as f:
        toml.dump(p, f)
    return path


def text_encoders(pipe):
    """The text encoders as a trainer hands them to LyCORIS: SDXL's two as
    a list (keys "lora_te1_…", "lora_te2_…"), a single one as itself (keys
    "lora_te_…")."""
    tes = [e for e in (pipe.text_encoder, getattr(pipe, "text_encoder_2", None)) if e is not None]
    return tes if len(tes) > 1 else tes[0]


def write_lycoris_file(pipe, path, tmp, algo):
    """The trainer's path: create_network, apply_to, the factors set,
    save_weights."""
    from lycoris import kohya
    tes = text_encoders(pipe)
    net = kohya.create_network(1.0, RANK, ALPHA, pipe.vae, tes, pipe.unet, algo=algo,
                               preset=preset_file(tmp, pipe.unet))
    net.apply_to(tes, pipe.unet, apply_text_encoder=True, apply_unet=True)
    with torch.no_grad():
        for module in net.unet_loras + net.text_encoder_loras:
            for name, p in module.named_parameters():
                key = module.lora_name + "." + name
                v = fixture_tensor("lora:" + key, tuple(p.shape))
                if name in ALGOS[algo][1]:
                    v = v * np.float32(ALGOS[algo][0])
                p.copy_(torch.from_numpy(np.ascontiguousarray(v)))
    net.save_weights(path, torch.float32, None)


def original_module(module, up_has_attn):
    """The kohya original-model name of a LyCORIS module name of the
    diffusers UNet or the transformers-5 text encoders."""
    import ref_sdxl as X
    for head in ("lora_te1_", "lora_te2_"):
        if module.startswith(head):
            # CLIPTextModelWithProjection keeps its "text_model" level
            rest = module[len(head):]
            return head + ("" if rest.startswith("text_model_") else "text_model_") + rest
    assert module.startswith("lora_unet_"), module
    dotted = diffusers_module(module[len("lora_unet_"):])
    name = X.single_file_name(dotted + ".weight", up_has_attn)
    return "lora_unet_" + name[len(X.PREFIX):-len(".weight")].replace(".", "_")


_UNET_MODULES = {}


def diffusers_module(flat):
    """The UNet module a flattened name stands for (its module paths)."""
    import ref_sdxl as X
    if not _UNET_MODULES:
        _UNET_MODULES.update({n.replace(".", "_"): n for n, _ in X.unet_model().named_modules() if n})
    return _UNET_MODULES[flat]


def module_table(path, rename, b_factor, scaled):
    """The file as rows [module, its name in the other form (none when
    rename is None), {factor: shape}, alpha]; each factor holds fixture_tensor("lora:" + module + "."
    + factor, shape), those of scaled times b_factor."""
    from safetensors import safe_open
    rows = {}
    with safe_open(path, "pt") as f:
        keys = sorted(f.keys())
        for key in keys:
            t = f.get_tensor(key)
            module, factor = key.split(".", 1)
            row = rows.setdefault(module, [module] + ([rename(module)] if rename else []) + [{}, None])
            if factor == "alpha":
                row[-1] = float(t.item())
                continue
            want = fixture_tensor("lora:" + key, tuple(t.shape)) * np.float32(b_factor if factor in scaled else 1.0)
            assert np.array_equal(t.numpy(), want), key
            row[-2][factor] = list(t.shape)
    assert all(r[-1] is not None for r in rows.values())
    assert len(keys) == sum(len(r[-2]) + 1 for r in rows.values())
    return list(rows.values())


def trainer_keys():
    """keys.txt: "<family> <key>" with the kohya key ("lora_unet_…",
    "lora_te_…", "lora_te1_…", "lora_te2_…": the module path with its dots
    made "_") of every linear and convolution layer of each family's
    diffusers network and transformers-5 CLIP text encoders, the module
    tree a trainer names its layers from. That covers every layer any preset
    of LyCORIS and kohya's own networks can adapt there (their presets pick
    among these by class and name; the text projection of a CLIP with one
    is in none of their attention and MLP classes, and not listed)."""
    import ref_flux
    import ref_flux_generate as G
    import ref_sd3 as S
    import ref_sdxl as X
    import ref_txt2img as T
    from ref_sd2_set import sd2_text_encoder, sd2_unet
    families = {
        "sd1": ("lora_unet", T.build_unet(), [("lora_te", T.build_clip())]),
        "sd2": ("lora_unet", sd2_unet(), [("lora_te", sd2_text_encoder())]),
        "sdxl": ("lora_unet", X.unet_model(), [("lora_te1", X.build_text(X.CLIP_L, X.CLIP_L_PREFIX)),
                                               ("lora_te2", X.build_text(X.CLIP_G, X.CLIP_G_PREFIX))]),
        "sd3": ("lora_unet", S.transformer("rms", lists=False),
                [("lora_te1", S.text_encoders()[0]), ("lora_te2", S.text_encoders()[1])]),
        "flux": ("lora_unet", ref_flux.build(double=1, single=1), [("lora_te1", G.build_clip())]),
    }
    lines = []
    for family, (unet_prefix, net, encoders) in families.items():
        for prefix, root in [(unet_prefix, net)] + encoders:
            for name, m in root.named_modules():
                if isinstance(m, (torch.nn.Linear, torch.nn.Conv2d)) and name != "text_projection":
                    lines.append("%s %s_%s.lora_down.weight" % (family, prefix, name.replace(".", "_")))
    with open(os.path.join(OUT, "keys.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")


# SD 3.x in the form kohya's SD 3.x trainer writes ("lora_unet_" + the
# original module path: "joint_blocks_0_x_block_attn_qkv", "…_context_block_…",
# "…_mlp_fc1", "…_adaLN_modulation_1", "…_x_block_attn2_…" of the blocks with a
# second attention), which neither diffusers nor LyCORIS reads: the
# reference is the pipeline whose original weights have the factors merged
# in (W + scale x alpha / rank x up down) before they are spread over the
# diffusers modules. Block 0 (with the second attention) and the last block
# (whose context half only prepares the context), the embedders and the
# final layer; alpha SD3_ALPHA on rank RANK, lora_up times SD3_B.
SD3_ALPHA, SD3_B = 4.0, 0.5


def sd3_modules(last):
    full = ["x_block.attn.qkv", "x_block.attn.proj", "x_block.mlp.fc1", "x_block.mlp.fc2",
            "x_block.adaLN_modulation.1", "context_block.attn.qkv", "context_block.adaLN_modulation.1"]
    mods = ["joint_blocks.0." + m for m in full + ["context_block.attn.proj", "context_block.mlp.fc1",
                                                   "context_block.mlp.fc2", "x_block.attn2.qkv",
                                                   "x_block.attn2.proj"]]
    mods += ["joint_blocks.%d.%s" % (last, m) for m in full]
    return mods + ["t_embedder.mlp.0", "y_embedder.mlp.0", "context_embedder", "x_embedder.proj", "final_layer.linear",
                   "final_layer.adaLN_modulation.1"]


def sd3_trainer_form(shapes):
    """The file as rows [module, {factor: shape}, alpha] (the factors'
    values as module_table's, lora_up times SD3_B), and the difference of
    every adapted original weight at scale 1."""
    import ref_sd3 as S
    rows, deltas = [], {}
    for module in sd3_modules(S.LAYERS - 1):
        out, *rest = shapes[S.P + module + ".weight"]
        fan_in = int(np.prod(rest))
        key = "lora_unet_" + module.replace(".", "_")
        down_shape = [RANK] + rest
        up_shape = [out, RANK] + [1] * (len(rest) - 1)
        down = fixture_tensor("lora:" + key + ".lora_down.weight", tuple(down_shape))
        up = fixture_tensor("lora:" + key + ".lora_up.weight", tuple(up_shape)) * np.float32(SD3_B)
        rows.append([key, {"lora_down.weight": down_shape, "lora_up.weight": up_shape}, SD3_ALPHA])
        d = up.reshape(out, RANK).astype(np.float64) @ down.reshape(RANK, fan_in).astype(np.float64)
        deltas[S.P + module + ".weight"] = (d * (SD3_ALPHA / RANK)).reshape([out] + rest)
    return rows, deltas


def run_sd3():
    import ref_sd3 as S
    case = dict(S.CASES[0])
    shapes = S.original_shapes(S.transformer("rms", lists=False))
    table, deltas = sd3_trainer_form(shapes)
    encoders, ae = S.text_encoders(), S.vae()
    cases = []
    for scale in SCALES:
        def adjust(orig, w, scale=scale):
            return (w + scale * deltas[orig]).astype(np.float32) if orig in deltas else w
        with tempfile.TemporaryDirectory() as tmp, tempfile.TemporaryDirectory() as tmp2:
            pipe = S.make_pipeline(S.transformer("rms", lists=False, adjust=adjust), encoders, ae, tmp, tmp2)
            pipe.set_progress_bar_config(disable=True)
            latent, image = S.generate(pipe, case)[:2]
        latent_file, image_file = write_generated(OUT, "sd3_lora_%g" % scale, latent, image)
        cases.append({"scale": scale, "latent_file": latent_file, "image_file": image_file})
        print("sd3 at %g: latent |max| %.3f, image mean %.4f" % (scale, float(latent.abs().max()),
                                                                 float(image.mean())), flush=True)
    import diffusers
    write_json(os.path.join(OUT, "sd3_lora.json"),
               {"torch": torch.__version__, "diffusers": diffusers.__version__, "forms": ["trainer"],
                "b_factor": SD3_B, "scaled": ["lora_up.weight"], "modules": table, "request": dict(sd_request(case, "euler"), rng="cpu"),
                "cases": cases})


def main():
    which = sys.argv[1:] or ["keys", "sdxl", "sd3", "sd2"]
    scalar_normal_run(OUT)
    if "keys" in which:
        trainer_keys()
    if "sd3" in which:
        run_sd3()
    if "sd2" in which:
        run_lycoris(sd2_family(), "lora")
    for algo in ALGOS:
        if "sdxl" in which:
            run_lycoris(sdxl_family(), algo)


def sdxl_family():
    """The SDXL set's pipeline, its request, and the original-model names."""
    import ref_ip_adapter as IP
    import ref_sd_pipeline as P
    import ref_sdxl as X
    case = dict(IP.SDXL_GENERATE)
    sigmas = txt2img_sigmas(lambda c: c["steps"] == case["steps"])
    up_has_attn = [hasattr(b, "attentions") for b in X.unet_model().up_blocks]

    def generate(pipe, name):
        return write_generated(OUT, name, *P.run(pipe, case, sigmas))

    return dict(name="sdxl", pipeline=lambda tmp: X.make_pipeline(), generate=generate,
                request=sd_request(case, "euler_a"), rename=lambda m: original_module(m, up_has_attn),
                forms=["lycoris", "original"])


def sd2_family():
    """The SD 2.x set in StableDiffusionPipeline (v-prediction) and its
    request, as tools/ref/ref_lora_files.py runs them; the file in LyCORIS's
    names only."""
    import ref_lora_files as F
    sigmas = txt2img_sigmas(lambda c: c["name"] == "lighthouse")

    def generate(pipe, name):
        rec = F.sd2_run(pipe, name, sigmas, OUT)
        return rec["latent_file"], rec["image_file"]

    return dict(name="sd2", pipeline=F.sd2_pipeline, generate=generate,
                request=dict(sd_request(F.SD2_CASE, "euler"), prediction="v"), rename=None, forms=["lycoris"])


def run_lycoris(family, algo):
    """family's file of algo as LyCORIS writes it, against LyCORIS applying
    it to a fresh pipeline at each scale of SCALES."""
    import diffusers
    import importlib.metadata
    from lycoris import kohya
    name = family["name"]
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "lycoris.safetensors")
        write_lycoris_file(family["pipeline"](tmp), path, tmp, algo)
        b_factor, scaled = ALGOS[algo]
        table = module_table(path, family["rename"], b_factor, scaled)
        if family["rename"]:
            assert len({r[1] for r in table}) == len(table)
        pipe = family["pipeline"](tmp)
        tes = text_encoders(pipe)
        net, _ = kohya.create_network_from_weights(1.0, path, pipe.vae, tes, pipe.unet)
        net.apply_to(tes, pipe.unet, apply_text_encoder=True, apply_unet=True)
        modules = len(net.unet_loras) + len(net.text_encoder_loras)
        # every module of the file was read back onto a layer
        assert modules == len(table), (modules, len(table))
        cases = []
        for scale in SCALES:
            net.set_multiplier(scale)
            latent_file, image_file = family["generate"](pipe, "%s_%s_%g" % (name, algo, scale))
            cases.append({"scale": scale, "latent_file": latent_file, "image_file": image_file})
            print("%s %s at %g: %d modules" % (name, algo, scale, modules), flush=True)
    write_json(os.path.join(OUT, "%s_%s.json" % (name, algo)),
               {"torch": torch.__version__, "diffusers": diffusers.__version__,
                "lycoris": importlib.metadata.version("lycoris-lora"), "algo": algo, "forms": family["forms"],
                "b_factor": b_factor, "scaled": list(scaled), "modules": table,
                "request": family["request"], "cases": cases})


if __name__ == "__main__":
    main()
