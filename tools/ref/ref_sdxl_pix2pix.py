#!/usr/bin/env python3
"""SDXL Instruct-Pix2Pix on the tiny SDXL set (tools/ref/ref_sdxl.py):
diffusers' StableDiffusionXLInstructPix2PixPipeline with is_cosxl_edit=True,
the form whose image latent is the autoencoder's posterior mean times the
scaling factor (the CosXL edit models'; the pipeline's default leaves it
unscaled). The set's UNet takes 8 input channels (the noisy latent and the
image latent), conv_in holding the fixture values of its checkpoint name at
that shape; the autoencoder is the set's with its encoder.

Before the runs, the pipeline is saved with save_pretrained and its network
files are checked against the SDXL folder list (tests/fixtures/sdxl/
layouts.txt): the same names and shapes except conv_in's input channels, so
the engine's test can build the Instruct-Pix2Pix folder from that list.

Each case runs as tools/ref/ref_sd_pipeline.py runs a request (the engine's
"cpu" generator noise, Euler ancestral on the "discrete" sigmas) with the
input picture and one (guidance, image guidance) pair; the pipeline turns
guidance off unless guidance > 1 and image guidance >= 1.

Writes into tests/fixtures/sdxl/:
  pix2pix.json  the requests, sigmas and result files;
  pix2pix_input_64x64x3.u8  the input picture, 8-bit RGB rows;
  pix2pix_<case>_latent_1x4x8x8.bin, pix2pix_<case>_image_1x3x64x64.bin.

    ATEN_CPU_CAPABILITY=default .refenv/bin/python tools/ref/ref_sdxl_pix2pix.py
"""
import json
import os
import sys
import tempfile

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(__file__))
import ref_sdxl as X  # noqa: E402
from fixture_weights import uniform_pm1  # noqa: E402
from ref_common import scalar_normal_run  # noqa: E402

FIXTURES = os.path.join(os.path.dirname(__file__), "..", "..", "tests", "fixtures")
OUT = X.OUT
W = H = 64
GUIDANCE = [("g1_i1", 1.0, 1.0), ("g7.5_i1.5", 7.5, 1.5), ("g4_i1", 4.0, 1.0)]


def picture():
    """A colour ramp with fixture noise, bytes [H, W, 3]."""
    y, x = np.mgrid[0:H, 0:W].astype(np.float32)
    base = np.stack([x / W, y / H, (x + y) / (W + H)], axis=-1)
    noise = uniform_pm1("pix2pix.input", H * W * 3).reshape(H, W, 3) * 0.25
    return np.clip(np.round((base * 0.75 + noise + 0.125) * 255.0), 0, 255).astype(np.uint8)


def make_pipeline():
    import ref_sd_pipeline as P
    from diffusers import StableDiffusionXLInstructPix2PixPipeline
    base = X.make_pipeline()
    vae = P.kl_autoencoder(with_encoder=True)
    vae.register_to_config(scaling_factor=X.SCALE_FACTOR, force_upcast=False)
    pipe = StableDiffusionXLInstructPix2PixPipeline(
        vae=vae, text_encoder=base.text_encoder, text_encoder_2=base.text_encoder_2, tokenizer=base.tokenizer,
        tokenizer_2=base.tokenizer_2, unet=X.build_unet(in_channels=8), scheduler=base.scheduler,
        force_zeros_for_empty_prompt=True, add_watermarker=False, is_cosxl_edit=True)
    pipe.set_progress_bar_config(disable=True)
    return pipe


def folder_matches_layouts(pipe):
    """The saved folder's network files hold the names and shapes of the SDXL
    folder list, conv_in.weight taking 8 input channels."""
    from safetensors import safe_open
    listed, current = {}, None
    for line in open(os.path.join(OUT, "layouts.txt")):
        f = line.split()
        if not f or f[0].startswith("#"):
            continue
        if f[0] == "file":
            current = listed.setdefault(f[1], {}) if f[1] != "single" else None
        elif current is not None:
            current[f[0]] = tuple(int(s) for s in f[1].split(","))
    listed["unet/diffusion_pytorch_model.safetensors"]["conv_in.weight"] = (32, 8, 3, 3)
    with tempfile.TemporaryDirectory() as tmp:
        pipe.save_pretrained(tmp)
        for sub, want in listed.items():
            if not sub.startswith(("unet/", "text_encoder")):
                continue
            with safe_open(os.path.join(tmp, sub), "pt") as f:
                got = {k: tuple(f.get_slice(k).get_shape()) for k in f.keys()}
            assert got == want, "%s: the saved names or shapes differ from layouts.txt" % sub


def run(pipe, case, image, sigmas):
    """One case (the ip2p pipeline takes the old step callback, so the final
    latent is read there); returns the final latent and the image."""
    from PIL import Image
    pipe.scheduler.set_timesteps(case["steps"])
    gap = float(np.abs(pipe.scheduler.sigmas.numpy() - np.array(sigmas, dtype=np.float32)).max())
    assert gap < 1e-4 * max(sigmas), "the pipeline must run on the engine's sigmas (off by %g)" % gap
    gen = torch.Generator().manual_seed(case["seed"])
    noise = torch.randn((1, 4, H // 8, W // 8), generator=gen)
    final = {}

    def keep(i, t, latents):
        final["latent"], final["steps"] = latents.clone(), i + 1

    with torch.no_grad():
        out = pipe(prompt=case["prompt"], negative_prompt=case["negative_prompt"], image=Image.fromarray(image),
                   height=H, width=W, num_inference_steps=case["steps"], guidance_scale=case["cfg_scale"],
                   image_guidance_scale=case["img_cfg_scale"], eta=case["eta"], generator=gen, latents=noise,
                   output_type="pt", callback=keep, callback_steps=1).images
    assert final["steps"] == case["steps"]
    return final["latent"], out


def main():
    import ref_ip_adapter as IP
    import ref_sd_pipeline as P
    scalar_normal_run()
    pipe = make_pipeline()
    folder_matches_layouts(pipe)
    print("saved folder: the SDXL folder list, conv_in with 8 input channels", flush=True)
    image = picture()
    image.tofile(os.path.join(OUT, "pix2pix_input_%dx%dx3.u8" % (H, W)))
    meta = json.load(open(os.path.join(FIXTURES, "txt2img", "meta.json")))
    cases = []
    for name, cfg, img_cfg in GUIDANCE:
        case = {k: v for k, v in IP.SDXL_GENERATE.items() if not k.endswith("_ids") and not k.startswith("ip_")}
        case.update(name="pix2pix_" + name, cfg_scale=cfg, img_cfg_scale=img_cfg, width=W, height=H)
        sigmas = next(c for c in meta["cases"] if c["steps"] == case["steps"])["sigmas"]
        latent, out = run(pipe, case, image, sigmas)
        case["sigmas"] = [float(s) for s in sigmas]
        case["latent_file"] = "%s_latent_1x4x%dx%d.bin" % ((case["name"],) + tuple(latent.shape[2:]))
        case["image_file"] = "%s_image_1x3x%dx%d.bin" % (case["name"], H, W)
        P.save(latent, OUT, case["latent_file"])
        P.save(out, OUT, case["image_file"])
        # What the pipeline's default (an unscaled image latent) gives for
        # the same request, for the record.
        pipe.is_cosxl_edit = False
        plain, _ = run(pipe, case, image, sigmas)
        pipe.is_cosxl_edit = True
        print("%s: latent |max| %.3f; the unscaled image latent moves it by %.3g" %
              (case["name"], float(latent.abs().max()), float((plain - latent).abs().max())), flush=True)
        cases.append(case)
    import diffusers
    import transformers
    with open(os.path.join(OUT, "pix2pix.json"), "w") as f:
        json.dump({"torch": torch.__version__, "diffusers": diffusers.__version__,
                   "transformers": transformers.__version__, "input_file": "pix2pix_input_%dx%dx3.u8" % (H, W),
                   "cases": cases}, f, indent=1)
        f.write("\n")


if __name__ == "__main__":
    main()
