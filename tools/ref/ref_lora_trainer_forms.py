#!/usr/bin/env python3
"""Reference runs of adapter files as the training tools write them, on the
tiny SDXL set (tools/ref/ref_sdxl.py's pipeline, the request of
tools/ref/ref_lora_pipelines_image.py's "sdxl" family).

The file is written by LyCORIS itself, as kohya-style trainers do with
"--network_module lycoris.kohya --network_args algo=lora":
lycoris.kohya.create_network(...) over the pipeline's UNet and both text
encoders with its default preset "full" (every transformer, resnet,
down- and upsampler, conv_in / conv_out and time_embedding.linear_1/_2 by
name). On a diffusers UNet that preset stops on a duplicated name, as
time_embedding is a TimestepEmbedding of its class list and stands in its
name list too: the class comes out of the list, and its name list gains
add_embedding.linear_1/_2 (SDXL's other TimestepEmbedding), so both
embedders are adapted. The algorithm "lora" is LoCon on the convolutions.
Every factor is fixture_tensor("lora:" + key, shape), lora_up times
B_FACTOR; alpha ALPHA on rank RANK. save_weights writes the file; the text
encoders are transformers 5 CLIPTextModel / CLIPTextModelWithProjection,
whose module tree has no "text_model" level, so their keys come out as
"lora_te1_encoder_layers_N_…" / "lora_te2_…".

The reference is LyCORIS applying that file to a fresh pipeline
(create_network_from_weights, apply_to, set_multiplier) at each scale of
SCALES. The same factors under the original-model names kohya's SDXL
trainer uses ("lora_unet_input_blocks_4_1_transformer_blocks_0_attn1_to_q",
"lora_unet_time_embed_0", "lora_unet_label_emb_0_0", "lora_te1_text_model_…")
adapt the same layers, so the same runs are their reference too.

Writes tests/fixtures/lora_trainer_forms/sdxl.json (both forms' names,
shapes and scalars, the request, the cases) and per scale the final latent
and the image, little-endian float32.

    ATEN_CPU_CAPABILITY=default .refenv/bin/python tools/ref/ref_lora_trainer_forms.py [keys] [sdxl] [sd3]

"keys" writes tests/fixtures/lora_trainer_forms/keys.txt (see
trainer_keys); "sd3" the SD 3.x trainer form (see run_sd3); without
arguments all three.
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
RANK, ALPHA, B_FACTOR = 4, 2.0, 0.5


def preset_file(tmp):
    """LyCORIS's "full" preset as a diffusers UNet can take it, as a preset
    file (what a trainer's "preset=<file>" network argument reads)."""
    import toml
    from lycoris.config import BUILTIN_PRESET_CONFIGS
    p = BUILTIN_PRESET_CONFIGS["full"].to_dict()
    p["unet_target_module"] = [m for m in p["unet_target_module"] if m != "TimestepEmbedding"]
    p["unet_target_name"] = list(p["unet_target_name"]) + ["add_embedding.linear_1", "add_embedding.linear_2"]
    path = os.path.join(tmp, "preset.toml")
    with open(path, "w") as f:
        toml.dump(p, f)
    return path


def write_lycoris_file(pipe, path, tmp):
    """The trainer's path: create_network, apply_to, the factors set,
    save_weights."""
    from lycoris import kohya
    tes = [pipe.text_encoder, pipe.text_encoder_2]
    net = kohya.create_network(1.0, RANK, ALPHA, pipe.vae, tes, pipe.unet, algo="lora", preset=preset_file(tmp))
    net.apply_to(tes, pipe.unet, apply_text_encoder=True, apply_unet=True)
    with torch.no_grad():
        for module in net.unet_loras + net.text_encoder_loras:
            for name, p in module.named_parameters():
                key = module.lora_name + "." + name
                v = fixture_tensor("lora:" + key, tuple(p.shape))
                if ".lora_up." in key:
                    v = v * np.float32(B_FACTOR)
                p.copy_(torch.from_numpy(np.ascontiguousarray(v)))
    net.save_weights(path, torch.float32, None)


def original_module(key, up_has_attn):
    """The kohya original-model key of a LyCORIS key of the diffusers UNet or
    the transformers-5 text encoders."""
    import ref_sdxl as X
    module, ending = key.split(".", 1)
    for head in ("lora_te1_", "lora_te2_"):
        if module.startswith(head):
            return head + "text_model_" + module[len(head):] + "." + ending
    assert module.startswith("lora_unet_"), key
    dotted = diffusers_module(module[len("lora_unet_"):])
    name = X.single_file_name(dotted + ".weight", up_has_attn)
    return "lora_unet_" + name[len(X.PREFIX):-len(".weight")].replace(".", "_") + "." + ending


_UNET_MODULES = {}


def diffusers_module(flat):
    """The UNet module a flattened name stands for (its module paths)."""
    import ref_sdxl as X
    if not _UNET_MODULES:
        _UNET_MODULES.update({n.replace(".", "_"): n for n, _ in X.unet_model().named_modules() if n})
    return _UNET_MODULES[flat]


def records(path, rename=lambda k: k):
    from safetensors import safe_open
    out = []
    with safe_open(path, "pt") as f:
        for key in sorted(f.keys()):
            t = f.get_tensor(key)
            name = rename(key)
            if key.endswith(".alpha"):
                out.append([name, [], "", float(t.item())])
                continue
            factor = B_FACTOR if ".lora_up." in key else 1.0
            want = fixture_tensor("lora:" + key, tuple(t.shape)) * np.float32(factor)
            assert np.array_equal(t.numpy(), want), key
            out.append([name, list(t.shape), key, factor])
    return out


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
    """The file's [name, shape, value name, factor] and scalar records, and
    the difference of every adapted original weight at scale 1."""
    import ref_sd3 as S
    form, deltas = [], {}
    for module in sd3_modules(S.LAYERS - 1):
        out, *rest = shapes[S.P + module + ".weight"]
        fan_in = int(np.prod(rest))
        key = "lora_unet_" + module.replace(".", "_")
        down_shape = [RANK] + rest
        up_shape = [out, RANK] + [1] * (len(rest) - 1)
        down = fixture_tensor("lora:" + key + ".lora_down.weight", tuple(down_shape))
        up = fixture_tensor("lora:" + key + ".lora_up.weight", tuple(up_shape)) * np.float32(SD3_B)
        form += [[key + ".lora_down.weight", down_shape, key + ".lora_down.weight", 1.0],
                 [key + ".lora_up.weight", up_shape, key + ".lora_up.weight", SD3_B],
                 [key + ".alpha", [], "", SD3_ALPHA]]
        d = up.reshape(out, RANK).astype(np.float64) @ down.reshape(RANK, fan_in).astype(np.float64)
        deltas[S.P + module + ".weight"] = (d * (SD3_ALPHA / RANK)).reshape([out] + rest)
    return form, deltas


def run_sd3():
    import ref_sd3 as S
    case = dict(S.CASES[0])
    shapes = S.original_shapes(S.transformer("rms", lists=False))
    form, deltas = sd3_trainer_form(shapes)
    encoders, ae = S.text_encoders(), S.vae()
    cases = []
    for scale in SCALES:
        def adjust(orig, w, scale=scale):
            return (w + scale * deltas[orig]).astype(np.float32) if orig in deltas else w
        with tempfile.TemporaryDirectory() as tmp, tempfile.TemporaryDirectory() as tmp2:
            pipe = S.make_pipeline(S.transformer("rms", lists=False, adjust=adjust), encoders, ae, tmp, tmp2)
            pipe.set_progress_bar_config(disable=True)
            latent, image = S.generate(pipe, case)[:2]
        latent_file, image_file = write_generated(OUT, "sd3_%g" % scale, latent, image)
        cases.append({"scale": scale, "latent_file": latent_file, "image_file": image_file})
        print("sd3 at %g: latent |max| %.3f, image mean %.4f" % (scale, float(latent.abs().max()),
                                                                 float(image.mean())), flush=True)
    import diffusers
    write_json(os.path.join(OUT, "sd3.json"),
               {"torch": torch.__version__, "diffusers": diffusers.__version__, "modules": len(deltas),
                "forms": {"trainer": form}, "request": dict(sd_request(case, "euler"), rng="cpu"), "cases": cases})


def main():
    which = sys.argv[1:] or ["keys", "sdxl", "sd3"]
    scalar_normal_run(OUT)
    if "keys" in which:
        trainer_keys()
    if "sd3" in which:
        run_sd3()
    if "sdxl" in which:
        run_sdxl()


def run_sdxl():
    import diffusers
    import importlib.metadata
    import ref_ip_adapter as IP
    import ref_sd_pipeline as P
    import ref_sdxl as X
    from lycoris import kohya
    case = dict(IP.SDXL_GENERATE)
    sigmas = txt2img_sigmas(lambda c: c["steps"] == case["steps"])
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "lycoris.safetensors")
        write_lycoris_file(X.make_pipeline(), path, tmp)
        up_has_attn = [hasattr(b, "attentions") for b in X.unet_model().up_blocks]
        lycoris_form = records(path)
        original_form = records(path, lambda k: original_module(k, up_has_attn))
        assert len({r[0] for r in original_form}) == len(original_form)
        pipe = X.make_pipeline()
        net, _ = kohya.create_network_from_weights(1.0, path, pipe.vae, [pipe.text_encoder, pipe.text_encoder_2],
                                                   pipe.unet)
        net.apply_to([pipe.text_encoder, pipe.text_encoder_2], pipe.unet, apply_text_encoder=True, apply_unet=True)
        modules = len(net.unet_loras) + len(net.text_encoder_loras)
        # every module of the file was read back onto a layer
        assert modules * 3 == len(lycoris_form), (modules, len(lycoris_form))
        cases = []
        for scale in SCALES:
            net.set_multiplier(scale)
            latent, image = P.run(pipe, case, sigmas)
            latent_file, image_file = write_generated(OUT, "sdxl_%g" % scale, latent, image)
            cases.append({"scale": scale, "latent_file": latent_file, "image_file": image_file})
            print("sdxl at %g: latent |max| %.3f, image mean %.4f" % (scale, float(latent.abs().max()),
                                                                      float(image.mean())), flush=True)
    write_json(os.path.join(OUT, "sdxl.json"),
               {"torch": torch.__version__, "diffusers": diffusers.__version__, "lycoris": importlib.metadata.version("lycoris-lora"),
                "modules": modules, "forms": {"lycoris": lycoris_form, "original": original_form},
                "request": sd_request(case, "euler_a"), "cases": cases})


if __name__ == "__main__":
    main()
