#!/usr/bin/env python3
"""Reference runs of LoRA files as each image family's diffusers pipeline
saves them, on the families' tiny sets (the networks, weights, noise and
sigmas of each family's own pipeline reference script).

For every family the pipeline's components get a peft adapter (rank 4,
alpha other than the rank, an alpha_pattern on one layer) over attention,
feed-forward and some modulation and embedder layers; every lora_A is
fixture_tensor("lora:" + key, shape) and every lora_B the same times the
family's B_FACTOR, key being the name in the saved file. The adapter is
written with the pipeline class's own save_lora_weights (alpha only in the
file's "lora_adapter_metadata"), loaded into a fresh pipeline with
load_lora_weights and run at the adapter weights of SCALES (set_adapters);
the last scale is run once more after fuse_lora to report how far the two
peft forms are apart.

Families (pipeline, the loader mixin its class has, the components saved):
  sd1      StableDiffusionPipeline (StableDiffusionLoraLoaderMixin): unet,
           text_encoder; Euler ancestral, cfg 7;
  sdxl     StableDiffusionXLPipeline (StableDiffusionXLLoraLoaderMixin):
           unet, text_encoder, text_encoder_2; Euler ancestral, cfg 7;
  sd3      StableDiffusion3Pipeline (SD3LoraLoaderMixin): transformer,
           text_encoder (CLIP-L), text_encoder_2 (CLIP-G); Euler, cfg 4.5;
  flux     FluxPipeline (FluxLoraLoaderMixin): the transformer's
           feed-forward, modulation, fused single-block and final layers
           (its attention and CLIP-L are tools/ref/ref_lora_files.py's);
  chroma   ChromaPipeline (FluxLoraLoaderMixin): transformer;
  chroma_t5  the same with a part for the pipeline's T5 encoder too
           (attention and gated feed-forward of both blocks), which the
           mixin's save_lora_weights writes under "text_encoder." (as
           Flux's CLIP-L). Its load_lora_weights refuses that part (the
           text-encoder loader recognises a peft state dict by CLIP's
           q_proj, k_proj, v_proj and out_proj and raises ValueError "Could
           not automatically infer state dict type" on T5's q, k, v, o,
           wi_0, wi_1, wo), so the reference loads the file's transformer
           part with load_lora_weights and hands the T5 part to the
           T5EncoderModel's own load_adapter, with the LoraConfig the
           file's metadata holds under "text_encoder." (as the mixin builds
           a text encoder's config);
  z_image  ZImagePipeline (ZImageLoraLoaderMixin): transformer, on the set
           with as many key/value heads as query heads (as the published
           model: a LoRA saved there adapts every head's key and value);
  klein    Flux2KleinPipeline, flux2 Flux2Pipeline (Flux2LoraLoaderMixin):
           transformer.
SD 2.x (StableDiffusionPipeline) has its saved file in
tools/ref/ref_lora_files.py.

Writes tests/fixtures/lora_pipelines/<family>.json (the saved file's names,
shapes and metadata, so the C++ test writes the same file; the alpha peft
gave each layer; the request; the cases) and per scale the final latent and
the image, little-endian float32.

    ATEN_CPU_CAPABILITY=default .refenv/bin/python tools/ref/ref_lora_pipelines_image.py [family ...]
"""
import json
import os
import re
import sys
import tempfile

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(__file__))
from ref_common import fixtures, scalar_normal_run, vocab_sources, write_generated  # noqa: E402
from ref_lora_files import fill_lora, peft_alphas, read_saved  # noqa: E402

from peft import LoraConfig  # noqa: E402

OUT = fixtures("lora_pipelines")
SCALES = (1.0, 0.7)
RANK = 4


def lora(alpha, targets, pattern=None):
    return dict(r=RANK, lora_alpha=alpha, target_modules=targets, alpha_pattern=pattern or {},
                init_lora_weights=False)


# CLIP text encoders: attention projections and MLP of the given layers.
def clip_targets(layers):
    return r"(text_model\.)?encoder\.layers\.(%s)\.(self_attn\.(q_proj|k_proj|v_proj|out_proj)|mlp\.(fc1|fc2))" % (
        "|".join(str(i) for i in layers))


class Family:
    """build() -> a fresh pipeline; adapters: component -> LoraConfig
    arguments; run(pipe) -> (final latent, image in [0, 1]); request: what
    the engine's test asks for (prompt, size, seed, steps, sampler ...);
    load(pipe, path, tmp) puts the saved file on the pipeline as adapter
    "style" (by default the pipeline's own load_lora_weights)."""

    def __init__(self, build, adapters, run, request, b_factor=1.0, load=None):
        self.build, self.adapters, self.run, self.request, self.b_factor = build, adapters, run, request, b_factor
        self.load = load or (lambda pipe, path, tmp: pipe.load_lora_weights(path, adapter_name="style"))


def txt2img_sigmas(pick):
    meta = json.load(open(fixtures("txt2img", "meta.json")))
    return next(c for c in meta["cases"] if pick(c))["sigmas"]


def sd_request(case, sampler):
    return dict(prompt=case["prompt"], negative_prompt=case["negative_prompt"], width=case["width"],
                height=case["height"], seed=case["seed"], steps=case["steps"], cfg=case["cfg_scale"],
                eta=case.get("eta", 0.0), sampler=sampler, scheduler="discrete", rng="cpu")


# UNet layers of the SD families: every attention projection and
# feed-forward layer, the projections into and out of the first transformer
# of each level, the first resnet's convolution and time projection of each
# level, the time embedder's first layer and the input convolution.
UNET_TARGETS = (r".*attn[12]\.(to_q|to_k|to_v|to_out\.0)|.*ff\.net\.(0\.proj|2)|.*attentions\.0\.(proj_in|proj_out)"
                r"|.*resnets\.0\.(conv1|time_emb_proj)|time_embedding\.linear_1|conv_in")


def sd1():
    import ref_lora_e2e as E
    import ref_sd_pipeline as P
    case = dict(E.CASE)
    sigmas = txt2img_sigmas(lambda c: c["name"] == "lighthouse")
    return Family(lambda: P.make_pipeline(P.kl_autoencoder()),
                  {"unet": lora(8, UNET_TARGETS, {"attn2.to_k": 2}),
                   "text_encoder": lora(6, clip_targets(range(12)), {"layers.11.mlp.fc2": 3})},
                  lambda pipe: P.run(pipe, case, sigmas), sd_request(case, "euler_a"))


def sdxl():
    import ref_ip_adapter as IP
    import ref_sd_pipeline as P
    import ref_sdxl as X
    case = dict(IP.SDXL_GENERATE)
    sigmas = txt2img_sigmas(lambda c: c["steps"] == case["steps"])
    return Family(X.make_pipeline,
                  {"unet": lora(8, UNET_TARGETS + r"|add_embedding\.linear_1", {"attn2.to_k": 2}),
                   "text_encoder": lora(6, clip_targets(range(3))),
                   "text_encoder_2": lora(2, clip_targets(range(3)), {"layers.0.self_attn.v_proj": 8})},
                  lambda pipe: P.run(pipe, case, sigmas), sd_request(case, "euler_a"))


def sd3():
    import ref_sd3 as S
    case = dict(S.CASES[0])
    keep = []

    def build():
        tmp, tmp2 = tempfile.TemporaryDirectory(), tempfile.TemporaryDirectory()
        keep.extend((tmp, tmp2))
        pipe = S.make_pipeline(S.transformer("rms", lists=False), S.text_encoders(), S.vae(), tmp.name, tmp2.name)
        pipe.set_progress_bar_config(disable=True)
        return pipe

    # Block 0 (with the second attention) and the last block (which only
    # prepares the context: its context norm has two chunks), the final
    # norm, the embedders.
    blocks = (r"transformer_blocks\.(0|23)\.(attn2?\.(to_q|to_k|to_v|add_q_proj|add_k_proj|add_v_proj|to_out\.0"
              r"|to_add_out)|ff(_context)?\.net\.(0\.proj|2)|norm1(_context)?\.linear)"
              r"|norm_out\.linear|context_embedder|time_text_embed\.timestep_embedder\.linear_1")
    return Family(build, {"transformer": lora(8, blocks, {"transformer_blocks.23.norm1_context.linear": 2}),
                          "text_encoder": lora(6, clip_targets((0, 11))),
                          "text_encoder_2": lora(2, clip_targets((0, 1)))},
                  lambda pipe: S.generate(pipe, case)[:2],
                  dict(sd_request(case, "euler"), rng="cpu"), b_factor=0.5)


def flux():
    import ref_flux_generate as G
    import ref_lora_files as F
    case = dict(F.CASE)
    dec = G.build_decoder()
    keep = []

    def build():
        tmp = tempfile.TemporaryDirectory()
        keep.append(tmp)
        return F.make_pipeline(tmp.name)

    targets = (r"transformer_blocks\.0\.((ff|ff_context)\.net\.(0\.proj|2)|norm1(_context)?\.linear)"
               r"|single_transformer_blocks\.0\.(proj_mlp|proj_out|norm\.linear)|norm_out\.linear|proj_out|x_embedder"
               r"|context_embedder|time_text_embed\.(timestep_embedder|text_embedder|guidance_embedder)\.linear_1")
    return Family(build, {"transformer": lora(8, targets, {"norm_out.linear": 2})},
                  lambda pipe: G.generate(pipe, dec, case)[:2],
                  dict(prompt=case["prompt"], negative_prompt="", width=case["width"], height=case["height"],
                       seed=case["seed"], steps=case["steps"], cfg=1.0, guidance=case["guidance"], sampler="euler",
                       scheduler="flux", rng="cpu"))


# T5 encoder layers: both blocks' attention projections and gated
# feed-forward.
T5_TARGETS = r"encoder\.block\.(0|1)\.layer\.(0\.SelfAttention\.(q|k|v|o)|1\.DenseReluDense\.(wi_0|wi_1|wo))"


def load_with_t5_adapter(pipe, path, tmp):
    """The saved file on a pipeline whose load_lora_weights takes no T5
    part: the transformer part (a copy of the file without the
    "text_encoder." tensors and config) through load_lora_weights, the T5
    part through the T5EncoderModel's load_adapter with the LoraConfig of
    the file's metadata, as the mixin makes a text encoder's."""
    from safetensors import safe_open
    from safetensors.torch import save_file
    te = "text_encoder."
    with safe_open(path, "pt") as f:
        metadata = f.metadata()
        tensors = {k: f.get_tensor(k) for k in f.keys()}
    config = json.loads(metadata["lora_adapter_metadata"])
    rest = dict(metadata, lora_adapter_metadata=json.dumps({k: v for k, v in config.items() if not k.startswith(te)}))
    rest_path = os.path.join(tmp, "without_t5.safetensors")
    save_file({k: v for k, v in tensors.items() if not k.startswith(te)}, rest_path, metadata=rest)
    pipe.load_lora_weights(rest_path, adapter_name="style")
    pipe.text_encoder.load_adapter(adapter_name="style",
                                   adapter_state_dict={k[len(te):]: v for k, v in tensors.items() if k.startswith(te)},
                                   peft_config=LoraConfig(**{k[len(te):]: v for k, v in config.items()
                                                             if k.startswith(te)}))


def chroma(t5=False):
    import ref_chroma_generate as C
    import ref_flux_generate as G
    case = dict(C.CASES[0])
    dec = G.build_decoder()
    targets = (r".*attn\.(to_q|to_k|to_v|add_q_proj|add_k_proj|add_v_proj|to_out\.0|to_add_out)"
               r"|.*(ff|ff_context)\.net\.(0\.proj|2)|single_transformer_blocks\.0\.(proj_mlp|proj_out)|proj_out"
               r"|x_embedder|context_embedder|distilled_guidance_layer\.(in_proj|out_proj|layers\.0\.linear_1)")
    adapters = {"transformer": lora(8, targets, {"attn.to_out.0": 16})}
    if t5:
        adapters["text_encoder"] = lora(6, T5_TARGETS, {"block.1.layer.1.DenseReluDense.wo": 3})

    def run(pipe):
        return C.generate(pipe, pipe.tokenizer, pipe.text_encoder, dec, case)[:2]

    return Family(lambda: C.make_pipeline()[0], adapters, run,
                  dict(prompt=case["prompt"], negative_prompt=case["negative"], width=case["width"],
                       height=case["height"], seed=case["seed"], steps=case["steps"], cfg=case["cfg"],
                       sampler="euler", scheduler="flux", rng="cpu"),
                  load=load_with_t5_adapter if t5 else None)


def z_image():
    import ref_z_image
    import ref_z_image_pipeline as Z
    targets = (r".*attention\.(to_q|to_k|to_v|to_out\.0)|.*feed_forward\.(w1|w2|w3)"
               r"|(layers|noise_refiner)\.\d+\.adaLN_modulation\.0|all_final_layer\.2-1\.(linear|adaLN_modulation\.1)"
               r"|all_x_embedder\.2-1|cap_embedder\.1|t_embedder\.mlp\.0")
    return Family(lambda: Z.make_pipeline(vocab_sources(), ref_z_image.build(K=ref_z_image.H)),
                  {"transformer": lora(8, targets, {"layers.1.attention.to_k": 2})},
                  lambda pipe: Z.generate(pipe)[2:],
                  dict(prompt=Z.PROMPT, negative_prompt="", width=Z.WIDTH, height=Z.HEIGHT, seed=Z.SEED,
                       steps=Z.STEPS, cfg=1.0, sampler="euler", scheduler="discrete", rng="default"))


def flux2_family(name, single):
    import ref_flux2_pipeline as F2
    _, req, _ = F2.CASES[name]
    targets = (r"transformer_blocks\.0\.(attn\.(to_q|to_k|to_v|add_q_proj|add_k_proj|add_v_proj|to_out\.0|to_add_out)"
               r"|(ff|ff_context)\.(linear_in|linear_out))"
               r"|single_transformer_blocks\.(%s)\.attn\.(to_qkv_mlp_proj|to_out)|norm_out\.linear"
               r"|double_stream_modulation_(img|txt)\.linear|single_stream_modulation\.linear|x_embedder"
               r"|context_embedder|time_guidance_embed\.timestep_embedder\.linear_1") % single
    request = dict(prompt=F2.PROMPT, negative_prompt="", width=req["width"], height=req["height"], seed=F2.SEED,
                   steps=req["steps"], cfg=1.0, sampler="euler", scheduler="discrete", rng="default")
    if "guidance" in req:
        request["guidance"] = req["guidance"]
    return Family(lambda: F2.make_pipeline(name, vocab_sources()),
                  {"transformer": lora(8, targets, {"norm_out.linear": 2})},
                  lambda pipe: F2.generate(name, pipe)[1:], request)


FAMILIES = {"sd1": sd1, "sdxl": sdxl, "sd3": sd3, "flux": flux, "chroma": chroma,
            "chroma_t5": lambda: chroma(t5=True), "z_image": z_image,
            "klein": lambda: flux2_family("klein", "0|1"), "flux2": lambda: flux2_family("flux2", "0|47")}


def save_adapter(fam, tmp):
    pipe = fam.build()
    layers, metadata = {}, {}
    for component, config in fam.adapters.items():
        module = getattr(pipe, component)
        module.add_adapter(LoraConfig(**config))
        layers[component + "_lora_layers"] = fill_lora(module, component, fam.b_factor)
        metadata[component + "_lora_adapter_metadata"] = module.peft_config["default"].to_dict()
    out = os.path.join(tmp, "adapter")
    type(pipe).save_lora_weights(out, **layers, **metadata)
    return os.path.join(out, "pytorch_lora_weights.safetensors")


def run_family(name):
    fam = FAMILIES[name]()
    with tempfile.TemporaryDirectory() as tmp:
        path = save_adapter(fam, tmp)
        names, metadata = read_saved(path, fam.b_factor)
        metadata = dict(sorted(metadata.items()))  # the file's own order varies from run to run
        pipe = fam.build()
        fam.load(pipe, path, tmp)
        alphas = peft_alphas([(c, getattr(pipe, c)) for c in fam.adapters])
        # every pair of the file became a peft layer of its component
        assert len(alphas) * 2 == len(names), (len(alphas), len(names))
        cases = []
        for scale in SCALES:
            pipe.set_adapters(["style"], adapter_weights=[scale])
            # the weight reached every adapted layer, however it was loaded
            now = peft_alphas([(c, getattr(pipe, c)) for c in fam.adapters])
            assert all(abs(now[k] - scale * a) <= 1e-6 * a for k, a in alphas.items()), (scale, now)
            latent, image = fam.run(pipe)
            latent_file, image_file = write_generated(OUT, "%s_%g" % (name, scale), latent, image)
            cases.append({"scale": scale, "latent_file": latent_file, "image_file": image_file})
            print("%s at %g: latent |max| %.3f, image mean %.4f" % (name, scale, float(latent.abs().max()),
                                                                    float(image.mean())), flush=True)
        # The same adapter fused into the weights (at the last scale).
        pipe.fuse_lora(components=list(fam.adapters), lora_scale=1.0)
        pipe.unload_lora_weights()
        fused, _ = fam.run(pipe)
        gap = float(np.abs(fused.numpy() - latent.numpy()).max())
        print("%s: fused vs unfused final latent max |diff| %.3g" % (name, gap), flush=True)
    import diffusers
    import peft
    write_json(os.path.join(OUT, name + ".json"),
               {"torch": torch.__version__, "diffusers": diffusers.__version__, "peft": peft.__version__,
                "pipeline": type(pipe).__name__, "b_factor": fam.b_factor, "tensors": names, "metadata": metadata,
                "request": fam.request, "fused_vs_unfused_latent_max_abs": gap, "cases": cases})


def write_json(path, record):
    """The record with one line per [name, shape] pair and per number list."""
    text = json.dumps(record, indent=1)
    text = re.sub(r"\[\s*(-?[\d.e+-]+(?:,\s*-?[\d.e+-]+)*)\s*\]",
                  lambda m: "[" + ", ".join(v.strip() for v in m.group(1).split(",")) + "]", text)
    text = re.sub(r"\[\s*(\"[^\"]*\"),\s*(\[[^\[\]]*\])\s*\]", r"[\1, \2]", text)
    assert json.loads(text) == record
    with open(path, "w") as f:
        f.write(text + "\n")


def main():
    scalar_normal_run(OUT)
    for name in sys.argv[1:] or list(FAMILIES):
        run_family(name)


if __name__ == "__main__":
    main()
