#!/usr/bin/env python3
"""Reference generations with ControlNets in diffusers' own layout: the files
`ControlNetModel.save_pretrained` writes, for the SD 1.x and the SD 2.x test
sets, run through diffusers' StableDiffusionControlNetPipeline.

Each ControlNet is made as users make one, with `ControlNetModel.from_unet`
on the set's diffusers UNet, filled with the shared fixture values, saved
with `save_pretrained` and loaded back with `from_pretrained` for the run.
The keys and shapes of the saved file are written to
tests/fixtures/control/<set>_diffusers_tensors.txt with the name whose
fixture values each holds, so the test writes the same file (matrices and
kernels as F16, which is why the values here are rounded through float16).

* "sd1": the SD 1.x test set (tools/ref/ref_txt2img.py). Its ControlNet
  holds the values of the original-layout test ControlNet
  (tools/ref/ref_control.py), so both files must give one image.
* "sd2": the SD 2.x test set of the shape sweep
  (tools/test_model/sd2.cpp): OpenCLIP ViT-H/14 at its width 1024 with two
  narrow layers (the engine takes the penultimate one, so the transformers
  model here has one), the SD 1.x UNet with every width doubled (64-channel
  heads, linear projections, a 1024-wide context), the SD 1.x autoencoder.
  The tokenizer pads with "!" (id 0) as SD 2.x's does, and the scheduler
  takes v-prediction (the test asks the engine for it).

The request is the one of tools/ref/ref_control.py --generate (64x64, 4
Euler-ancestral steps, cfg 7, the engine's noise and sigmas), at
conditioning scales 1 and 0.5.

Run with ATEN_CPU_CAPABILITY=default (see tools/ref/ref_txt2img.py).
Writes tests/fixtures/control/diffusers.json, the tensor lists and the final
latents and images (little-endian float32).
"""
import json
import os
import sys
import tempfile

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(__file__))
import ref_sd_pipeline as P  # noqa: E402
import ref_txt2img as T  # noqa: E402
from ref_common import scalar_normal_run  # noqa: E402
from ref_control import GENERATE, OUT, control_image_bytes, control_name  # noqa: E402
from ref_sd2_set import sd2_text_encoder, sd2_unet  # noqa: E402
from ref_t5_conditioners import clip_tokenizer  # noqa: E402
from diffusers import (ControlNetModel, EulerAncestralDiscreteScheduler,  # noqa: E402
                       StableDiffusionControlNetPipeline)
from safetensors import safe_open  # noqa: E402

STRENGTHS = (1.0, 0.5)


def saved_control_net(unet, list_name):
    """ControlNetModel.from_unet(unet) with the fixture values, through
    save_pretrained and from_pretrained; the saved keys go to list_name."""
    cn = ControlNetModel.from_unet(unet).eval()
    with torch.no_grad():
        for name, p in cn.named_parameters():
            p.copy_(T.stored("control_model." + control_name(name), tuple(p.shape)))
    tmp = tempfile.mkdtemp()
    cn.save_pretrained(tmp)
    path = os.path.join(tmp, "diffusion_pytorch_model.safetensors")
    rows = []
    with safe_open(path, "pt") as f:
        for key in f.keys():
            rows.append((key, "control_model." + control_name(key), tuple(f.get_slice(key).get_shape())))
    with open(os.path.join(OUT, list_name), "w") as f:
        f.write("# key of ControlNetModel.save_pretrained, the name whose fixture values it holds, PyTorch shape;"
                " diffusers %s\n" % __import__("diffusers").__version__)
        for key, vn, shape in sorted(rows):
            f.write("%s %s %s\n" % (key, vn, ",".join(str(s) for s in shape)))
    return ControlNetModel.from_pretrained(tmp).eval(), len(rows)


def pipeline(text_encoder, unet, control_net, pad_token, prediction):
    base = P.make_pipeline(P.kl_autoencoder(), clip=text_encoder, unet=unet)
    sched = EulerAncestralDiscreteScheduler(num_train_timesteps=1000, beta_start=0.00085, beta_end=0.012,
                                            beta_schedule="scaled_linear", timestep_spacing="linspace",
                                            steps_offset=1, prediction_type=prediction)
    pipe = StableDiffusionControlNetPipeline(vae=base.vae, text_encoder=text_encoder,
                                             tokenizer=clip_tokenizer(tempfile.mkdtemp(), pad_token), unet=unet,
                                             controlnet=control_net, scheduler=sched, safety_checker=None,
                                             feature_extractor=None, requires_safety_checker=False)
    pipe.set_progress_bar_config(disable=True)
    return pipe


def main():
    scalar_normal_run(OUT)
    case = dict(GENERATE)
    img = control_image_bytes(case["width"], case["height"])
    hint = torch.from_numpy(img.astype(np.float32) / np.float32(255.0)).permute(2, 0, 1).unsqueeze(0)
    meta = json.load(open(os.path.join(OUT, "..", "txt2img", "meta.json")))
    sigmas = next(c for c in meta["cases"] if c["steps"] == case["steps"])["sigmas"]

    sd1_unet = T.build_unet()
    sd2 = sd2_unet()
    sets = [
        ("sd1", T.build_clip(), sd1_unet, "<|endoftext|>", T.EOS, "epsilon"),
        ("sd2", sd2_text_encoder(), sd2, "!", 0, "v_prediction"),
    ]
    runs = []
    for name, te, unet, pad_token, pad_id, prediction in sets:
        cn, count = saved_control_net(unet, name + "_diffusers_tensors.txt")
        pipe = pipeline(te, unet, cn, pad_token, prediction)
        for strength in STRENGTHS:
            latent, image = P.run(pipe, case, sigmas, pad_id=pad_id, image=hint,
                                  controlnet_conditioning_scale=strength)
            stem = "%s_diffusers_s%g" % (name, strength)
            shape = tuple(latent.shape)
            files = {"latent_file": "%s_latent_1x4x%dx%d.bin" % (stem, shape[2], shape[3]),
                     "image_file": "%s_image_1x3x%dx%d.bin" % (stem, case["height"], case["width"])}
            P.save(latent, OUT, files["latent_file"])
            P.save(image, OUT, files["image_file"])
            runs.append(dict(set=name, control_strength=strength, prediction=prediction, **files))
            print(stem, count, "tensors; latent |max| %.3f" % float(latent.abs().max()),
                  "image mean %.4f" % float(image.mean()))
    out = {k: v for k, v in case.items() if not k.endswith("_ids") and k != "control_strength"}
    out["sigmas"] = [float(s) for s in sigmas]
    import diffusers
    with open(os.path.join(OUT, "diffusers.json"), "w") as f:
        json.dump({"torch": torch.__version__, "diffusers": diffusers.__version__, "case": out, "runs": runs}, f,
                  indent=1)
        f.write("\n")


if __name__ == "__main__":
    main()
