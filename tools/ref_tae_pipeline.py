#!/usr/bin/env python3
"""Reference run of diffusers' StableDiffusionPipeline with AutoencoderTiny as
its autoencoder, on the tiny SD 1.x test set and the engine's noise.

Networks and weights are those of tools/ref_txt2img.py (CLIP text model,
UNet) and of the tiny autoencoder file the pipeline test writes (diffusers
AutoencoderTiny, 4 latent channels, fixture values with kernels rounded
through float16 as the file stores them).

The run is the pipeline's own: its latent preparation, classifier-free
guidance on a batch of two, EulerAncestralDiscreteScheduler steps and the
decode of latents / scaling_factor (1.0 for AutoencoderTiny) followed by the
image processor's (x + 1) / 2 clamped to [0, 1]. What is handed in:
  * the prompt embeddings (last hidden state of the text model on the token
    ids of tools/ref_txt2img.py), since the pipeline has no tokenizer for the
    engine's built-in vocabulary;
  * the initial noise, drawn as the engine's "cpu" generator draws it, and the
    same PyTorch generator, so the scheduler's ancestral draws continue that
    stream as the engine's do;
  * the scaled-linear schedule with timestep_spacing "linspace": at 4 steps
    its timesteps are 999, 666, 333, 0, which give the engine's "discrete"
    sigmas exactly (asserted below against tests/fixtures/txt2img).

Writes tests/fixtures/tae/pipeline.json, the final latent (captured at the
last step) and the image as little-endian float32.

Run with ATEN_CPU_CAPABILITY=default (see tools/ref_txt2img.py).
"""
import json
import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(__file__))
import ref_txt2img as T  # noqa: E402
from fixture_weights import fixture_tensor  # noqa: E402
from diffusers import AutoencoderTiny, EulerAncestralDiscreteScheduler, StableDiffusionPipeline  # noqa: E402

ROOT = os.path.join(os.path.dirname(__file__), "..", "tests", "fixtures")
OUT = os.path.join(ROOT, "tae")
CASE_NAME = "lighthouse"


def build_tae():
    ae = AutoencoderTiny(latent_channels=4).eval()
    with torch.no_grad():
        for part in ("encoder", "decoder"):
            for name, p in getattr(ae, part).named_parameters():
                v = fixture_tensor(part + "." + name, tuple(p.shape))
                if v.ndim >= 2:
                    v = v.astype(np.float16).astype(np.float32)
                p.copy_(torch.from_numpy(np.ascontiguousarray(v)))
    return ae


def main():
    if os.environ.get("ATEN_CPU_CAPABILITY") != "default":
        sys.exit("run with ATEN_CPU_CAPABILITY=default (the engine reproduces the scalar normal path)")
    torch.set_num_threads(4)
    meta = json.load(open(os.path.join(ROOT, "txt2img", "meta.json")))
    engine_case = next(c for c in meta["cases"] if c["name"] == CASE_NAME)
    case = next(c for c in T.CASES if c["name"] == CASE_NAME)

    clip = T.build_clip()
    unet = T.build_unet()
    sched = EulerAncestralDiscreteScheduler(num_train_timesteps=1000, beta_start=0.00085, beta_end=0.012,
                                            beta_schedule="scaled_linear", timestep_spacing="linspace")
    pipe = StableDiffusionPipeline(vae=build_tae(), text_encoder=clip, tokenizer=None, unet=unet, scheduler=sched,
                                   safety_checker=None, feature_extractor=None, requires_safety_checker=False)
    pipe.set_progress_bar_config(disable=True)

    sched.set_timesteps(case["steps"])
    gap = float(np.abs(sched.sigmas.numpy() - np.array(engine_case["sigmas"], dtype=np.float32)).max())
    print("scheduler sigmas", [round(float(s), 5) for s in sched.sigmas], "max |diff| to the engine's", gap)
    assert gap < 1e-4 * max(engine_case["sigmas"]), "the pipeline must run on the engine's sigmas"

    with torch.no_grad():
        cond = clip(torch.tensor([T.chunk(case["prompt_ids"])])).last_hidden_state
        uncond = clip(torch.tensor([T.chunk(case["negative_ids"])])).last_hidden_state
    shape = (1, 4, case["height"] // 8, case["width"] // 8)
    gen = torch.Generator().manual_seed(case["seed"])
    noise = torch.randn(shape, generator=gen)
    final = {}

    def keep_latent(p, i, t, kwargs):
        final["latent"] = kwargs["latents"].clone()
        final["steps"] = i + 1
        return kwargs

    with torch.no_grad():
        image = pipe(prompt_embeds=cond, negative_prompt_embeds=uncond, height=case["height"], width=case["width"],
                     num_inference_steps=case["steps"], guidance_scale=case["cfg_scale"], eta=case["eta"],
                     generator=gen, latents=noise, output_type="pt", callback_on_step_end=keep_latent).images
    assert final["steps"] == case["steps"]
    latent = final["latent"]
    k_latent = np.fromfile(os.path.join(ROOT, "txt2img", engine_case["latent_file"]), dtype="<f4").reshape(shape)
    k_gap = float(np.abs(latent.numpy() - k_latent).max())
    print("final latent |max| %.3f, max |diff| to the k-diffusion run %.3g" % (float(latent.abs().max()), k_gap))

    latent_file = "pipeline_%s_latent_1x4x%dx%d.bin" % (CASE_NAME, shape[2], shape[3])
    image_file = "pipeline_%s_image_1x3x%dx%d.bin" % (CASE_NAME, case["height"], case["width"])
    latent.numpy().astype("<f4").tofile(os.path.join(OUT, latent_file))
    image.numpy().astype("<f4").tofile(os.path.join(OUT, image_file))
    import diffusers
    out = {k: v for k, v in case.items() if not k.endswith("_ids")}
    out.update({"sigmas": [float(s) for s in sched.sigmas], "latent_file": latent_file, "image_file": image_file,
                "kdiffusion_latent_max_abs_diff": k_gap})
    with open(os.path.join(OUT, "pipeline.json"), "w") as f:
        json.dump({"torch": torch.__version__, "diffusers": diffusers.__version__, "case": out}, f, indent=1)
        f.write("\n")


if __name__ == "__main__":
    main()
