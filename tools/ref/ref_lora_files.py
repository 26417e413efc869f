#!/usr/bin/env python3
"""Reference runs of a LoRA file as diffusers writes it, on the tiny Flux set
of tools/ref/ref_flux_generate.py (same networks, weights, noise and sigmas).

The adapter is made with peft on the pipeline's transformer and CLIP-L text
encoder and saved by FluxPipeline.save_lora_weights, which keeps alpha only
in the safetensors metadata ("lora_adapter_metadata"):
  * transformer: rank 4, lora_alpha 8, alpha_pattern
    {"single_transformer_blocks.0.attn.to_k": 2, "attn.to_out.0": 16}, on
    to_q, to_k, to_v, add_k_proj and to_out.0 -- no proj_mlp, so the single
    block's fused first linear layer (q, k, v and the MLP input) is covered
    in its q, k and v rows only;
  * text encoder: rank 4, lora_alpha 2, on q_proj, k_proj, v_proj, out_proj.
Every lora_A is fixture_tensor("lora:" + key, shape), every lora_B the same
times B_FACTOR, key being the name in the saved file.

The file is then loaded into a fresh pipeline by load_lora_weights and run at
the adapter weights of SCALES (set_adapters), next to a run without it.

Writes tests/fixtures/lora_files/flux.json (the file's names, shapes and
metadata, so the C++ test writes the same file; the cases) and the final
latents and images, little-endian float32.

Run with ATEN_CPU_CAPABILITY=default (see tools/ref/ref_flux_generate.py).
"""
import json
import os
import sys
import tempfile

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(__file__))
import ref_flux  # noqa: E402
import ref_flux_generate as G  # noqa: E402
from fixture_weights import fixture_tensor  # noqa: E402
from ref_common import scalar_normal_run, write_generated  # noqa: E402
from ref_t5_conditioners import VOCAB, clip_tokenizer  # noqa: E402

from diffusers import FlowMatchEulerDiscreteScheduler, FluxPipeline  # noqa: E402
from peft import LoraConfig  # noqa: E402
from peft.utils import get_peft_model_state_dict  # noqa: E402
from safetensors import safe_open  # noqa: E402
from transformers import T5TokenizerFast  # noqa: E402

OUT = os.path.join(os.path.dirname(__file__), "..", "..", "tests", "fixtures", "lora_files")
B_FACTOR = 1.0
SCALES = (1.0, 0.6)
CASE = dict(G.CASES[0])
TRANSFORMER_CONFIG = dict(r=4, lora_alpha=8, target_modules=["to_q", "to_k", "to_v", "add_k_proj", "to_out.0"],
                          alpha_pattern={"single_transformer_blocks.0.attn.to_k": 2, "attn.to_out.0": 16},
                          init_lora_weights=False)
TEXT_CONFIG = dict(r=4, lora_alpha=2, target_modules=["q_proj", "k_proj", "v_proj", "out_proj"],
                   init_lora_weights=False)


def make_pipeline(tmp):
    scheduler = FlowMatchEulerDiscreteScheduler(shift=1.0, use_dynamic_shifting=False)
    tok = clip_tokenizer(tmp, "<|endoftext|>")
    tok2 = T5TokenizerFast(tokenizer_file=os.path.join(VOCAB, "t5_tokenizer.json"), model_max_length=512)
    pipe = FluxPipeline(scheduler=scheduler, vae=None, text_encoder=G.build_clip(), tokenizer=tok,
                        text_encoder_2=G.build_t5(), tokenizer_2=tok2, transformer=ref_flux.build(double=1, single=1))
    pipe.set_progress_bar_config(disable=True)
    return pipe


def fill_lora(module, prefix, b_factor=B_FACTOR):
    """Sets the adapter's factors to the fixture values of their saved names
    (lora_B times b_factor); gives the state dict save_lora_weights is
    handed."""
    with torch.no_grad():
        for name, p in module.named_parameters():
            if ".lora_A." not in name and ".lora_B." not in name:
                continue
            key = prefix + "." + name.replace(".default", "")
            v = fixture_tensor("lora:" + key, tuple(p.shape))
            if ".lora_B." in name:
                v = v * np.float32(b_factor)
            p.copy_(torch.from_numpy(np.ascontiguousarray(v)))
    return get_peft_model_state_dict(module)


def save_adapter(tmp):
    pipe = make_pipeline(tmp)
    pipe.transformer.add_adapter(LoraConfig(**TRANSFORMER_CONFIG))
    pipe.text_encoder.add_adapter(LoraConfig(**TEXT_CONFIG))
    t_sd = fill_lora(pipe.transformer, "transformer")
    te_sd = fill_lora(pipe.text_encoder, "text_encoder")
    out = os.path.join(tmp, "adapter")
    FluxPipeline.save_lora_weights(out, transformer_lora_layers=t_sd, text_encoder_lora_layers=te_sd,
                                   transformer_lora_adapter_metadata=pipe.transformer.peft_config["default"].to_dict(),
                                   text_encoder_lora_adapter_metadata=pipe.text_encoder.peft_config["default"].to_dict())
    path = os.path.join(out, "pytorch_lora_weights.safetensors")
    names, metadata = read_saved(path)
    return path, names, metadata


def read_saved(path, b_factor=B_FACTOR):
    """The saved file's [name, shape] list and its metadata; every tensor
    holds the fixture values fill_lora gave it, and no alpha is a tensor."""
    names = []
    with safe_open(path, "pt") as f:
        metadata = f.metadata()
        for key in sorted(f.keys()):
            t = f.get_tensor(key)
            want = fixture_tensor("lora:" + key, tuple(t.shape)) * np.float32(b_factor if ".lora_B." in key else 1.0)
            assert np.array_equal(t.numpy(), want), key
            names.append([key, list(t.shape)])
    assert not any(k.endswith(".alpha") for k, _ in names)
    return names, metadata


def peft_alphas(components):
    """The alpha peft gave every adapted layer (scaling times rank) of the
    "style" adapter, by the layer's name in the saved file; components are
    (saved prefix, module) pairs."""
    alphas = {}
    for prefix, module in components:
        for name, m in module.named_modules():
            # (a T5 attention's own "scaling" is a number)
            if isinstance(getattr(m, "scaling", None), dict) and "style" in m.scaling:
                alphas[prefix + "." + name] = float(m.scaling["style"] * m.r["style"])
    return alphas


def run_case(pipe, dec, name):
    case = dict(CASE, name=name)
    rec = G.run_case(pipe, dec, case)
    # G.run_case writes into the Flux fixtures: move the pair here.
    for key in ("latent_file", "image_file"):
        os.replace(os.path.join(G.OUT, rec[key]), os.path.join(OUT, rec[key]))
    return rec


# The text encoders each pipeline saves LoRA layers of, by save_lora_weights'
# component name, with the transformers class the pipeline uses.
TEXT_ENCODERS = {
    "sd1": [("text_encoder", "CLIPTextModel")],
    "sd2": [("text_encoder", "CLIPTextModel")],
    "sdxl": [("text_encoder", "CLIPTextModel"), ("text_encoder_2", "CLIPTextModelWithProjection")],
    "sd3": [("text_encoder", "CLIPTextModelWithProjection"), ("text_encoder_2", "CLIPTextModelWithProjection")],
    "flux": [("text_encoder", "CLIPTextModel")],
}


def write_text_encoder_keys():
    """te_keys.txt: "<family> <key>" for every LoRA tensor a pipeline's
    save_lora_weights writes for a one-layer CLIP text encoder adapted on its
    attention projections and MLP (the keys are the state dict's, with the
    component in front, as _save_lora_weights packs them)."""
    import transformers
    from diffusers.loaders.lora_base import LoraBaseMixin
    lines = []
    for family, encoders in TEXT_ENCODERS.items():
        for component, cls in encoders:
            config = transformers.CLIPTextConfig(hidden_size=32, intermediate_size=37, num_hidden_layers=1,
                                                 num_attention_heads=2, vocab_size=100, eos_token_id=2)
            model = getattr(transformers, cls)(config)
            model.add_adapter(LoraConfig(r=2, target_modules=["q_proj", "k_proj", "v_proj", "out_proj", "fc1", "fc2"]))
            packed = LoraBaseMixin.pack_weights(get_peft_model_state_dict(model), component)
            lines += ["%s %s" % (family, k) for k in sorted(packed)]
    with open(os.path.join(OUT, "te_keys.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")


# ---- SD 2.x: the shape sweep's small SD 2.x set (the SD 1.x set's UNet with
# every width doubled, a 1024-wide context and linear projections; OpenCLIP
# ViT-H/14 at 1024 wide with two narrow layers, of which SD 2.x uses the
# first: the pipeline's text encoder is that layer and the final norm) in
# StableDiffusionPipeline, v-prediction, Euler on the engine's 4-step
# "discrete" sigmas. The adapter: UNet rank 4, lora_alpha 8, alpha_pattern
# {"attn2.to_k": 2} on to_q, to_k, to_v, to_out.0; text encoder rank 4,
# lora_alpha 6 on the attention projections and the MLP.
SD2_CASE = {"prompt": "a red fox in the snow", "negative_prompt": "", "seed": 7, "steps": 4, "cfg_scale": 7.0,
            "eta": 0.0, "width": 64, "height": 64}
SD2_UNET_CONFIG = dict(r=4, lora_alpha=8, target_modules=["to_q", "to_k", "to_v", "to_out.0"],
                       alpha_pattern={"attn2.to_k": 2}, init_lora_weights=False)
SD2_TEXT_CONFIG = dict(r=4, lora_alpha=6, target_modules=["q_proj", "k_proj", "v_proj", "out_proj", "fc1", "fc2"],
                       init_lora_weights=False)


def sd2_pipeline(tmp):
    import ref_sd_pipeline as P
    from ref_sd2_set import sd2_text_encoder, sd2_unet
    from diffusers import EulerDiscreteScheduler, StableDiffusionPipeline
    unet = sd2_unet()
    clip = sd2_text_encoder()
    sched = EulerDiscreteScheduler(num_train_timesteps=1000, beta_start=0.00085, beta_end=0.012,
                                   beta_schedule="scaled_linear", timestep_spacing="linspace", steps_offset=1,
                                   prediction_type="v_prediction")
    pipe = StableDiffusionPipeline(vae=P.kl_autoencoder(), text_encoder=clip, tokenizer=clip_tokenizer(tmp, "!"),
                                   unet=unet, scheduler=sched, safety_checker=None, feature_extractor=None,
                                   requires_safety_checker=False)
    pipe.set_progress_bar_config(disable=True)
    return pipe


def sd2_run(pipe, name, sigmas, out=OUT):
    case = SD2_CASE
    pipe.scheduler.set_timesteps(case["steps"])
    gap = float(np.abs(pipe.scheduler.sigmas.numpy() - np.array(sigmas, dtype=np.float32)).max())
    assert gap < 1e-4 * max(sigmas), "the pipeline must run on the engine's sigmas (off by %g)" % gap
    gen = torch.Generator().manual_seed(case["seed"])
    noise = torch.randn((1, 4, case["height"] // 8, case["width"] // 8), generator=gen)
    final = {}

    def keep_latent(p, i, t, kwargs):
        final["latent"] = kwargs["latents"].clone()
        return kwargs

    with torch.no_grad():
        image = pipe(prompt=case["prompt"], negative_prompt=case["negative_prompt"], height=case["height"],
                     width=case["width"], num_inference_steps=case["steps"], guidance_scale=case["cfg_scale"],
                     generator=gen, latents=noise, output_type="pt", callback_on_step_end=keep_latent).images
    latent_file, image_file = write_generated(out, name, final["latent"], image)
    print(name, "latent |max| %.3f" % float(final["latent"].abs().max()), "image mean %.4f" % float(image.mean()))
    return dict(case, name=name, latent_file=latent_file, image_file=image_file)


def sd2():
    from diffusers import StableDiffusionPipeline
    meta = json.load(open(os.path.join(OUT, "..", "txt2img", "meta.json")))
    sigmas = next(c for c in meta["cases"] if c["name"] == "lighthouse")["sigmas"]
    with tempfile.TemporaryDirectory() as tmp:
        pipe = sd2_pipeline(tmp)
        pipe.unet.add_adapter(LoraConfig(**SD2_UNET_CONFIG))
        pipe.text_encoder.add_adapter(LoraConfig(**SD2_TEXT_CONFIG))
        u_sd = fill_lora(pipe.unet, "unet")
        te_sd = fill_lora(pipe.text_encoder, "text_encoder")
        out = os.path.join(tmp, "adapter")
        StableDiffusionPipeline.save_lora_weights(
            out, unet_lora_layers=u_sd, text_encoder_lora_layers=te_sd,
            unet_lora_adapter_metadata=pipe.unet.peft_config["default"].to_dict(),
            text_encoder_lora_adapter_metadata=pipe.text_encoder.peft_config["default"].to_dict())
        path = os.path.join(out, "pytorch_lora_weights.safetensors")
        names, metadata = read_saved(path)
        pipe = sd2_pipeline(tmp)
        plain = sd2_run(pipe, "sd2_plain", sigmas)
        pipe.load_lora_weights(path, adapter_name="style")
        alphas = peft_alphas((("unet", pipe.unet), ("text_encoder", pipe.text_encoder)))
        assert len(alphas) * 2 == len(names)
        assert alphas["unet.down_blocks.0.attentions.0.transformer_blocks.0.attn2.to_k"] == 2.0
        assert alphas["text_encoder.encoder.layers.0.mlp.fc1"] == 6.0
        cases = []
        for scale in SCALES:
            pipe.set_adapters(["style"], adapter_weights=[scale])
            rec = sd2_run(pipe, "sd2_lora_%g" % scale, sigmas)
            rec["scale"] = scale
            cases.append(rec)
    with open(os.path.join(OUT, "sd2.json"), "w") as f:
        json.dump({"torch": torch.__version__, "b_factor": B_FACTOR, "tensors": names, "metadata": metadata,
                   "alphas": alphas, "sigmas": sigmas, "plain": plain, "cases": cases}, f, indent=1)
        f.write("\n")


def main():
    scalar_normal_run(OUT)
    os.makedirs(OUT, exist_ok=True)
    write_text_encoder_keys()
    sd2()
    dec = G.build_decoder()
    with tempfile.TemporaryDirectory() as tmp:
        path, names, metadata = save_adapter(tmp)
        pipe = make_pipeline(tmp)
        plain = run_case(pipe, dec, "flux_plain")
        pipe.load_lora_weights(path, adapter_name="style")
        # peft took alpha from the metadata: scaling = alpha / rank per layer.
        scaling = {
            "transformer_blocks.0.attn.to_q": 2.0, "single_transformer_blocks.0.attn.to_k": 0.5,
            "transformer_blocks.0.attn.to_out.0": 4.0,
        }
        modules = dict(pipe.transformer.named_modules())
        for m, want in scaling.items():
            assert abs(modules[m].scaling["style"] - want) < 1e-6, (m, modules[m].scaling)
        te = dict(pipe.text_encoder.named_modules())
        assert abs(te["encoder.layers.0.self_attn.q_proj"].scaling["style"] - 0.5) < 1e-6
        # The C++ test writes the same adapter in the kohya form with these
        # as ".alpha".
        alphas = peft_alphas((("transformer", pipe.transformer), ("text_encoder", pipe.text_encoder)))
        assert len(alphas) * 2 == len(names)
        cases = []
        for scale in SCALES:
            pipe.set_adapters(["style"], adapter_weights=[scale])
            rec = run_case(pipe, dec, "flux_lora_%g" % scale)
            rec["scale"] = scale
            cases.append(rec)
    import diffusers
    import peft
    with open(os.path.join(OUT, "flux.json"), "w") as f:
        json.dump({"torch": torch.__version__, "diffusers": diffusers.__version__, "peft": peft.__version__,
                   "b_factor": B_FACTOR, "tensors": names, "metadata": metadata, "alphas": alphas, "plain": plain, "cases": cases},
                  f, indent=1)
        f.write("\n")


if __name__ == "__main__":
    main()
