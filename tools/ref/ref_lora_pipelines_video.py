#!/usr/bin/env python3
"""Reference runs of LoRA files in the forms users hold them for Wan 2.1,
Wan 2.2 (two experts), Qwen Image and LTX 2, against each family's diffusers
pipeline after its own load_lora_weights, on the tiny sets and requests of
tools/ref/ref_wan_generate.py, tools/ref/ref_qwen_image_pipeline.py and
tools/ref/ref_ltxav_generate.py.

Every factor holds fixture_tensor("lora:" + value name, shape) times a
factor (tools/ref/fixture_weights.py); the forms:

Wan (WanPipeline, 4 steps on the engine's noise and custom sigmas):
  * saved: peft on the transformer, rank 4, lora_alpha 8, alpha_pattern
    {"blocks.1.attn2.to_k": 2, "proj_out": 16}, on the attention
    projections, both feed-forward layers, the timestep modulation
    projection (condition_embedder.time_proj), the first text-embedder layer
    and the output projection, written by WanPipeline.save_lora_weights
    ("transformer.blocks.N.attn1.to_q.lora_A.weight", alpha only in the
    metadata); at 1 and 0.7;
  * flat: "lora_unet_blocks_N_self_attn_q.lora_down.weight" / ".lora_up" /
    ".alpha" pairs (module names flattened with underscores) for every attention projection and both feed-forward
    layers of each block; at 0.7;
  * full: "diffusion_model.blocks.N.self_attn.q.lora_down.weight" /
    ".lora_up" / ".alpha" with a bias difference ".diff_b" for each, a full
    difference of the output projection ("head.head.diff") with its bias
    difference, and a pair without alpha plus a bias difference on the
    modulation projection ("time_projection.1"); all float32; at 0.7 and 1;
  * two experts: the saved file on the main model (transformer_2) at 1 and
    on the high-noise expert (transformer) at 0.7;
  * Wan 2.2 TI2V (tools/ref/ref_wan_ti2v_generate.py, text to video, 32 x 32):
    the same adapter saved from that transformer (48 latent channels), at 0.7.

Qwen Image (QwenImagePipeline, 3 steps on the engine's noise and sigmas):
  * saved: peft on the transformer, rank 4, lora_alpha 8, alpha_pattern
    {"transformer_blocks.1.attn.add_k_proj": 2, "img_in": 16}, on the image
    and text attention projections, one feed-forward layer of each stream,
    the image modulation, both input projections, the first timestep
    embedder layer and the output norm's modulation, written by
    QwenImagePipeline.save_lora_weights; at 1 and 0.7;
  * peft: the same factors as "diffusion_model.<module>.lora_A.weight" /
    ".lora_B.weight" with each layer's alpha as "diffusion_model.<module>.alpha";
  * flat: the same as "lora_unet_<module, dots as underscores>.lora_down.weight"
    / ".lora_up.weight" / ".alpha".
  The three forms load to the same adapter: their runs at 0.7 are checked to
  agree here and share one reference.

LTX 2 (the transformer of LTX2Pipeline after load_lora_weights in the loop of
tools/ref/ref_ltxav_generate.py, 4 steps, the empty prompt):
  * saved: peft on the transformer, rank 4, lora_alpha 8, alpha_pattern
    {"transformer_blocks.1.audio_attn1.to_v": 2, "proj_in": 16}, on every
    attention projection (both streams, text and cross-modal attentions),
    the video feed-forward layers and the audio one's first, both input
    projections and the video timestep modulation ("time_embed.linear"),
    written by LTX2Pipeline.save_lora_weights; at 1 and 0.7; the final video
    and audio latents as ltxav_saved_<scale>_latent.txt / _audio_latent.txt
    (ggml shape line, then the values).

Writes tests/fixtures/lora_pipelines/wan.json, qwen_image.json and ltxav.json (each
form's tensors as [name, shape, value name, factor], a scalar as
[name, [], "", value]; the metadata; the cases) and the cases' final latents
and images, little-endian float32 (Wan: frames [F, H, W, 3] and the latent
[C, T, H, W]; Qwen Image: the latent [1, 16, 8, 8] and pixels [1, 3, 64, 64]).

    ATEN_CPU_CAPABILITY=default .refenv/bin/python tools/ref/ref_lora_pipelines_video.py [--vocab DIR]
        [--families wan,qwen_image,ltxav]
"""
import json
import os
import sys
import tempfile

os.environ.setdefault("ATEN_CPU_CAPABILITY", "default")

import numpy as np  # noqa: E402
import torch  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ref_ltxav  # noqa: E402
import ref_ltxav_generate as LG  # noqa: E402
import ref_qwen_image_pipeline as QP  # noqa: E402
import ref_wan  # noqa: E402
import ref_wan_generate as WG  # noqa: E402
import ref_wan_ti2v_generate as TI  # noqa: E402
from fixture_weights import fixture_tensor  # noqa: E402
from ref_common import fixtures, vocab_parser, write_tensor  # noqa: E402
import ref_lora_files  # noqa: E402
from ref_lora_files import fill_lora, peft_alphas, read_saved  # noqa: E402

from diffusers import LTX2Pipeline, QwenImagePipeline, WanPipeline  # noqa: E402
from peft import LoraConfig  # noqa: E402
from safetensors.torch import save_file  # noqa: E402

OUT = fixtures("lora_pipelines")
RANK = 4
WAN_B_FACTOR = 4.0
QWEN_B_FACTOR = 4.0
LTX_B_FACTOR = 4.0

WAN_CONFIG = dict(r=RANK, lora_alpha=8,
                  target_modules=["to_q", "to_k", "to_v", "to_out.0", "ffn.net.0.proj", "ffn.net.2",
                                  "condition_embedder.time_proj", "text_embedder.linear_1", "proj_out"],
                  alpha_pattern={"blocks.1.attn2.to_k": 2, "proj_out": 16}, init_lora_weights=False)
QWEN_CONFIG = dict(r=RANK, lora_alpha=8,
                   target_modules=["to_q", "to_k", "to_v", "add_q_proj", "add_k_proj", "add_v_proj", "to_out.0",
                                   "to_add_out", "img_mlp.net.0.proj", "txt_mlp.net.2", "img_mod.1", "img_in",
                                   "txt_in", "timestep_embedder.linear_1", "norm_out.linear"],
                   alpha_pattern={"transformer_blocks.1.attn.add_k_proj": 2, "img_in": 16}, init_lora_weights=False)

LTX_CONFIG = dict(r=RANK, lora_alpha=8,
                  target_modules=["to_q", "to_k", "to_v", "to_out.0", "ff.net.0.proj", "ff.net.2",
                                  "audio_ff.net.0.proj", "proj_in", "audio_proj_in", "time_embed.linear"],
                  alpha_pattern={"transformer_blocks.1.audio_attn1.to_v": 2, "proj_in": 16}, init_lora_weights=False)

# The Wan modules of a block in the checkpoint's names, with their widths.
WAN_BLOCK = [("self_attn." + p, 256, 256) for p in "qkvo"] + [("cross_attn." + p, 256, 256) for p in "qkvo"] + \
    [("ffn.0", 256, 512), ("ffn.2", 512, 256)]


class Form:
    """The tensors of one file: entries [name, shape, value name, factor]
    (a scalar: [name, [], "", value]) and the state dict they make."""

    def __init__(self):
        self.entries = []
        self.state = {}

    def factor(self, name, shape, value_name=None, factor=1.0):
        value_name = value_name or name
        v = fixture_tensor("lora:" + value_name, tuple(shape)) * np.float32(factor)
        self.entries.append([name, list(shape), value_name, factor])
        self.state[name] = torch.from_numpy(np.ascontiguousarray(v, dtype=np.float32))

    def scalar(self, name, value):
        self.entries.append([name, [], "", value])
        self.state[name] = torch.tensor(float(value), dtype=torch.float32)

    def write(self, path):
        save_file(self.state, path)
        return path


def save_peft(pipe_cls, pipe, config, b_factor, tmp):
    """pipe's transformer with a peft adapter of config holding the fixture
    values (lora_B times b_factor), written by the pipeline class's
    save_lora_weights; the saved names, the file's metadata and the path."""
    ref_lora_files.B_FACTOR = b_factor
    pipe.transformer.add_adapter(LoraConfig(**config))
    state = fill_lora(pipe.transformer, "transformer")
    out = os.path.join(tmp, "saved")
    pipe_cls.save_lora_weights(out, transformer_lora_layers=state,
                               transformer_lora_adapter_metadata=pipe.transformer.peft_config["default"].to_dict())
    path = os.path.join(out, "pytorch_lora_weights.safetensors")
    names, metadata = read_saved(path)
    form = Form()
    for name, shape in names:
        form.entries.append([name, shape, name, b_factor if ".lora_B." in name else 1.0])
    return form, metadata, path


def wan_flat():
    form = Form()
    alphas = {"self_attn.q": 2, "cross_attn.k": 16, "ffn.2": 4}
    for i in range(2):
        for module, d_in, d_out in WAN_BLOCK:
            key = "lora_unet_blocks_%d_%s" % (i, module.replace(".", "_"))
            form.factor(key + ".lora_down.weight", (RANK, d_in))
            form.factor(key + ".lora_up.weight", (d_out, RANK), factor=8.0)
            form.scalar(key + ".alpha", alphas.get(module, 8))
    return form


def wan_full():
    form = Form()
    for i in range(2):
        for module, d_in, d_out in WAN_BLOCK:
            key = "diffusion_model.blocks.%d.%s" % (i, module)
            form.factor(key + ".lora_down.weight", (RANK, d_in))
            form.factor(key + ".lora_up.weight", (d_out, RANK), factor=4.0)
            form.scalar(key + ".alpha", 2 if module == "cross_attn.v" else 8)
            form.factor(key + ".diff_b", (d_out,), factor=2.0)
    form.factor("diffusion_model.head.head.diff", (64, 256), factor=2.0)
    form.factor("diffusion_model.head.head.diff_b", (64,), factor=2.0)
    form.factor("diffusion_model.time_projection.1.lora_down.weight", (RANK, 256))
    form.factor("diffusion_model.time_projection.1.lora_up.weight", (6 * 256, RANK), factor=4.0)
    form.factor("diffusion_model.time_projection.1.diff_b", (6 * 256,), factor=2.0)
    return form


class TransformerHolder:
    """What save_peft needs of a pipeline: its transformer."""

    def __init__(self, transformer):
        self.transformer = transformer


def save_wan(name, frames, latent):
    files = {"frames_file": "wan_%s_frames.bin" % name, "latent_file": "wan_%s_latent.bin" % name}
    frames.astype("<f4").tofile(os.path.join(OUT, files["frames_file"]))
    latent[0].numpy().astype("<f4").tofile(os.path.join(OUT, files["latent_file"]))
    print("wan", name, "latent |max| %.3f" % float(latent.abs().max()))
    return files


def wan():
    cases = []
    forms = {}
    plain_frames, _ = WG.run(False)
    with tempfile.TemporaryDirectory() as tmp:
        saved, metadata, saved_path = save_peft(WanPipeline, WG.pipeline(False), WAN_CONFIG, WAN_B_FACTOR, tmp)
        forms["saved"] = {"tensors": saved.entries, "metadata": metadata}
        flat, full = wan_flat(), wan_full()
        forms["flat"] = {"tensors": flat.entries}
        forms["full"] = {"tensors": full.entries}
        files = {"saved": saved_path, "flat": flat.write(os.path.join(tmp, "flat.safetensors")),
                 "full": full.write(os.path.join(tmp, "full.safetensors"))}
        for form, scales in (("saved", (1.0, 0.7)), ("flat", (0.7,)), ("full", (0.7, 1.0))):
            pipe = WG.pipeline(False)
            pipe.load_lora_weights(files[form], adapter_name="style")
            if form == "saved":
                alphas = peft_alphas((("transformer", pipe.transformer),))
                assert alphas["transformer.blocks.1.attn2.to_k"] == 2.0 and alphas["transformer.proj_out"] == 16.0
                assert len(alphas) * 2 == len(saved.entries)
            for scale in scales:
                pipe.set_adapters(["style"], adapter_weights=[scale])
                frames, latent = WG.generate(pipe)
                # the LoRA moves the video well past the comparison's bounds
                moved = float(np.abs(frames - plain_frames).max())
                assert moved > 0.05, (form, moved)
                name = "%s_%g" % (form, scale)
                cases.append(dict(save_wan(name, frames, latent), form=form, scale=scale, set="t2v", side=16))
        # Two experts: the same file on the main model at 1, on the
        # high-noise expert at 0.7.
        pipe = WG.pipeline(True)
        pipe.load_lora_weights(saved_path, adapter_name="main", load_into_transformer_2=True)
        pipe.load_lora_weights(saved_path, adapter_name="high")
        pipe.transformer_2.set_adapters(["main"], weights=[1.0])
        pipe.transformer.set_adapters(["high"], weights=[0.7])
        frames, latent = WG.generate(pipe)
        plain2, _ = WG.run(True)
        moved = float(np.abs(frames - plain2).max())
        assert moved > 0.05, moved
        cases.append(dict(save_wan("two_experts", frames, latent), form="saved", scale=1.0, high_noise_scale=0.7,
                          set="two_experts", side=16))
        # Wan 2.2 TI2V (48 latent channels, per-frame timesteps): a file saved
        # the same way from that transformer, at 0.7.
        ti2v, ti2v_metadata, ti2v_path = save_peft(WanPipeline, TransformerHolder(ref_wan.build(in_dim=48, out_dim=48)),
                                                   WAN_CONFIG, WAN_B_FACTOR, os.path.join(tmp, "ti2v"))
        forms["saved_ti2v"] = {"tensors": ti2v.entries, "metadata": ti2v_metadata}
        plain_ti2v, _ = TI.run(False)

        def with_lora(pipe):
            pipe.load_lora_weights(ti2v_path, adapter_name="style")
            pipe.set_adapters(["style"], adapter_weights=[0.7])

        frames, latent = TI.run(False, with_lora)
        moved = float(np.abs(frames - plain_ti2v).max())
        assert moved > 0.05, moved
        cases.append(dict(save_wan("ti2v_saved_0.7", frames, latent), form="saved_ti2v", scale=0.7, set="ti2v",
                          side=32))
    return {"forms": forms, "cases": cases}


def qwen_forms(saved, alphas):
    """The saved adapter as "diffusion_model." lora_A / lora_B / .alpha and in
    the flat form, the same values."""
    peft_form, flat = Form(), Form()
    for name, shape, _, factor in saved.entries:
        down = ".lora_A.weight" in name
        module = name[len("transformer."):-len(".lora_A.weight")]
        peft_form.factor("diffusion_model." + name[len("transformer."):], shape, name, factor)
        key = "lora_unet_" + module.replace(".", "_")
        flat.factor(key + (".lora_down.weight" if down else ".lora_up.weight"), shape, name, factor)
        if down:
            peft_form.scalar("diffusion_model." + module + ".alpha", alphas["transformer." + module])
            flat.scalar(key + ".alpha", alphas["transformer." + module])
    return peft_form, flat


def qwen(vocab):
    forms = {}
    cases = []
    _, plain_pixels = QP.generate(QP.pipeline(vocab))

    def save(name, latent, pixels):
        files = {"latent_file": "qwen_image_%s_latent.bin" % name, "image_file": "qwen_image_%s_image.bin" % name}
        latent.numpy().astype("<f4").tofile(os.path.join(OUT, files["latent_file"]))
        pixels.numpy().astype("<f4").tofile(os.path.join(OUT, files["image_file"]))
        print("qwen_image", name, "latent |max| %.3f" % float(latent.abs().max()))
        return files

    with tempfile.TemporaryDirectory() as tmp:
        saved, metadata, saved_path = save_peft(QwenImagePipeline, QP.pipeline(vocab), QWEN_CONFIG, QWEN_B_FACTOR, tmp)
        pipe = QP.pipeline(vocab)
        pipe.load_lora_weights(saved_path, adapter_name="style")
        alphas = peft_alphas((("transformer", pipe.transformer),))
        assert alphas["transformer.img_in"] == 16.0
        assert alphas["transformer.transformer_blocks.1.attn.add_k_proj"] == 2.0
        assert len(alphas) * 2 == len(saved.entries)
        peft_form, flat = qwen_forms(saved, alphas)
        forms = {"saved": {"tensors": saved.entries, "metadata": metadata}, "peft": {"tensors": peft_form.entries},
                 "flat": {"tensors": flat.entries}}
        results = {}
        for scale in (1.0, 0.7):
            pipe.set_adapters(["style"], adapter_weights=[scale])
            latent, pixels = QP.generate(pipe)
            moved = float((pixels - plain_pixels).abs().max())
            assert moved > 0.05, moved
            results[scale] = latent
            files = save("saved_%g" % scale, latent, pixels)
            cases.append(dict(files, form="saved", scale=scale))
        at_07 = cases[-1]
        for form, f in (("peft", peft_form), ("flat", flat)):
            other = QP.pipeline(vocab)
            other.load_lora_weights(f.write(os.path.join(tmp, form + ".safetensors")), adapter_name="style")
            other.set_adapters(["style"], adapter_weights=[0.7])
            latent, _ = QP.generate(other)
            gap = float((latent - results[0.7]).abs().max())
            assert gap < 1e-4, (form, gap)
            cases.append(dict(at_07, form=form))
    return {"forms": forms, "cases": cases}


def ltx():
    """The saved file on the LTX audio-video transformer: LTX2Pipeline after
    load_lora_weights (its transformer), in the pipeline's loop of
    tools/ref/ref_ltxav_generate.py; the final video and audio latents."""
    torch.manual_seed(0)
    cv, ca = LG.empty_prompt_contexts()
    plain, _ = LG.run(ref_ltxav.build(False), cv, ca, None, None)
    cases = []
    with tempfile.TemporaryDirectory() as tmp:
        holder = TransformerHolder(ref_ltxav.build(False))
        saved, metadata, path = save_peft(LTX2Pipeline, holder, LTX_CONFIG, LTX_B_FACTOR, tmp)
        model = ref_ltxav.build(False)
        pipe = LTX2Pipeline(scheduler=None, vae=None, audio_vae=None, text_encoder=None, tokenizer=None,
                            connectors=None, transformer=model, vocoder=None)
        pipe.load_lora_weights(path, adapter_name="style")
        alphas = peft_alphas((("transformer", model),))
        assert alphas["transformer.proj_in"] == 16.0 and len(alphas) * 2 == len(saved.entries)
        for scale in (1.0, 0.7):
            pipe.set_adapters(["style"], adapter_weights=[scale])
            x, a = LG.run(model, cv, ca, None, None)
            moved = float((x - plain).abs().max())
            assert moved > 0.1, moved
            name = "ltxav_saved_%g" % scale
            write_tensor(OUT, name + "_latent", x[0])
            write_tensor(OUT, name + "_audio_latent", a)
            print("ltxav", name, "latent |max| %.3f, moved %.3f" % (float(x.abs().max()), moved))
            cases.append(dict(form="saved", scale=scale, latent_file=name + "_latent.txt",
                              audio_latent_file=name + "_audio_latent.txt"))
    return {"forms": {"saved": {"tensors": saved.entries, "metadata": metadata}}, "cases": cases}


def main():
    ap = vocab_parser()
    ap.add_argument("--families", default="wan,qwen_image,ltxav")
    a = ap.parse_args()
    os.makedirs(OUT, exist_ok=True)
    import diffusers
    import peft
    versions = {"torch": torch.__version__, "diffusers": diffusers.__version__, "peft": peft.__version__,
                "rank": RANK}
    runs = {"wan": wan, "qwen_image": lambda: qwen(a.vocab), "ltxav": ltx}
    for family in a.families.split(","):
        record = runs[family]()
        with open(os.path.join(OUT, family + ".json"), "w") as f:
            json.dump(dict(versions, **record), f, indent=1)
            f.write("\n")


if __name__ == "__main__":
    main()
